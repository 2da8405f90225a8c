// Text sifting: the keyword bias layer (eight persuasion categories plus
// typographic emphasis, with a negation window and a short phrase scan), the
// dual-path sifter that combines it with the classifier into a SiftedSynapse,
// the legacy keyword-only halo signal and the observation/objective utility.
//
// Everything here is a pure function of its arguments: no shared state, no
// heap allocation, safe to call from any number of threads at once. Text is
// borrowed for the call only; any bytes are accepted (invalid UTF-8 is split
// and scored bytewise without harm).
#ifndef TESSIVAR_SRC_TESSIVAR_SIFTER_H_
#define TESSIVAR_SRC_TESSIVAR_SIFTER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "internal/saturating.h"
#include "internal/text.h"
#include "tessivar_classifier.h"
#include "tessivar_kernel.h"

namespace tessivar {

// ---- Keyword layer ----------------------------------------------------------

// Added to a category per keyword or phrase hit.
inline constexpr uint16_t KEYWORD_HIT_WEIGHT = 100;
// Added to `emphasis` per all-capitals word.
inline constexpr uint16_t EMPHASIS_WEIGHT = 50;
// Words skipped after a negation word.
inline constexpr uint8_t NEGATION_WINDOW = 6;
// The phrase scan looks at the first this-many words only.
inline constexpr size_t PHRASE_SCAN_WORDS = 128;
// A phrase is compared on at most its first this-many words.
inline constexpr size_t MAX_PHRASE_WORDS = 4;

// Per-category keyword evidence of one text. Every counter saturates at 65535.
// The first eight are hard evidence; `emphasis` (all-capitals words) is soft
// evidence that adds to total() but never makes a text biased on its own.
// Intentionally copyable.
struct BiasBreakdown {
  uint16_t authority = 0;
  uint16_t social_proof = 0;
  uint16_t scarcity = 0;
  uint16_t urgency = 0;
  uint16_t emotional_appeal = 0;
  uint16_t expertise_signaling = 0;
  uint16_t semantic_traps = 0;
  uint16_t template_fitting = 0;
  uint16_t emphasis = 0;

  // Saturating sum of the eight hard categories, left to right.
  constexpr uint16_t hard_total() const noexcept {
    using internal::sat_add_u16;
    uint16_t t = sat_add_u16(authority, social_proof);
    t = sat_add_u16(t, scarcity);
    t = sat_add_u16(t, urgency);
    t = sat_add_u16(t, emotional_appeal);
    t = sat_add_u16(t, expertise_signaling);
    t = sat_add_u16(t, semantic_traps);
    return sat_add_u16(t, template_fitting);
  }
  // hard_total() plus emphasis, saturating.
  constexpr uint16_t total() const noexcept { return internal::sat_add_u16(hard_total(), emphasis); }

  friend constexpr bool operator==(const BiasBreakdown&, const BiasBreakdown&) = default;
};
static_assert(std::is_trivially_copyable_v<BiasBreakdown>);
static_assert(sizeof(BiasBreakdown) == 18);

// One word as the keyword layer sees it: a maximal run of non-White_Space
// characters (the piece), with ASCII punctuation trimmed from both ends. A
// piece of punctuation only gives the empty word, which still counts as a
// word for positions and the negation window.
// text: the trimmed word, a view into the scanned text; [piece_begin,
// piece_end): the byte span of the untrimmed piece.
using KeywordWord = internal::TextWord;

// Walks the words of a text in order without allocating. White space is the
// 25 Unicode White_Space code points (ASCII 0x09-0x0D and 0x20 plus U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000,
// recognised by their UTF-8 encodings).
//   KeywordWords words(text);
//   for (KeywordWord w{}; words.next(&w);) use(w.text);
using KeywordWords = internal::WhiteSpaceWords<internal::WordTrim::AsciiPunctuation>;

// True when a and b have the same length and agree byte for byte after
// folding ASCII 'A'-'Z' to lower case; other bytes must match exactly.
bool keyword_equal(std::string_view a, std::string_view b) noexcept;

// True when `word` is one of the fifteen negation words ("not", "don't", ...;
// ASCII apostrophe only), compared as keyword_equal does.
bool is_negation_word(std::string_view word) noexcept;

// The negation window carried from word to word in text order. A word reached
// while the window is open is negated: it earns no keyword or emphasis hit and
// cannot start a phrase. A negation word (re)opens the window for the next
// NEGATION_WINDOW words, whether or not it was negated itself; any other
// negated word shrinks the window by one.
class NegationWindow {
 public:
  // Feeds the next word, given whether it is a negation word; returns true
  // when that word is negated.
  constexpr bool step(bool is_negation) noexcept {
    const bool negated = remaining_ != 0;
    if (is_negation) {
      remaining_ = NEGATION_WINDOW;
    } else if (negated) {
      --remaining_;
    }
    return negated;
  }

 private:
  uint8_t remaining_ = 0;
};

// The nine counters of a BiasBreakdown, in field order.
enum class BiasCategory : uint8_t {
  Authority = 0,
  SocialProof = 1,
  Scarcity = 2,
  Urgency = 3,
  EmotionalAppeal = 4,
  ExpertiseSignaling = 5,
  SemanticTraps = 6,
  TemplateFitting = 7,
  Emphasis = 8,
};
inline constexpr size_t BIAS_CATEGORY_COUNT = 9;

// The breakdown's counter of each category, indexed by BiasCategory: the one
// mapping from a category to its field that every layer and face reads.
inline constexpr std::array<uint16_t BiasBreakdown::*, BIAS_CATEGORY_COUNT> BIAS_BREAKDOWN_FIELDS = {
    &BiasBreakdown::authority,        &BiasBreakdown::social_proof,
    &BiasBreakdown::scarcity,         &BiasBreakdown::urgency,
    &BiasBreakdown::emotional_appeal, &BiasBreakdown::expertise_signaling,
    &BiasBreakdown::semantic_traps,   &BiasBreakdown::template_fitting,
    &BiasBreakdown::emphasis,
};

constexpr uint16_t& bias_field(BiasBreakdown& b, BiasCategory c) noexcept {
  return b.*BIAS_BREAKDOWN_FIELDS[static_cast<size_t>(c)];
}
constexpr uint16_t bias_field(const BiasBreakdown& b, BiasCategory c) noexcept {
  return b.*BIAS_BREAKDOWN_FIELDS[static_cast<size_t>(c)];
}

// The category's field name, which is also its key in the Python breakdown
// dictionary: "authority", "social_proof", ..., "emphasis".
std::string_view bias_category_name(BiasCategory category) noexcept;

// How the keyword layer found a hit.
enum class KeywordHitKind : uint8_t {
  Word = 0,      // a listed word (one of the six single-word categories)
  Emphasis = 1,  // an all-capitals word of at least two letters
  Phrase = 2,    // a listed phrase among the first PHRASE_SCAN_WORDS words
};

// One hit of the keyword layer. Hits inside a negation window are reported
// too, so that callers can show what the window suppressed.
struct KeywordHit {
  KeywordHitKind kind;
  BiasCategory category;
  size_t begin;  // byte span in the text: the trimmed word, or a phrase from
  size_t end;    // its first to its last compared word
  bool negated;  // reached inside a negation window (for a phrase: its first word)
  // Added its weight to the breakdown: every hit not negated, except that a
  // phrase counts only at its first non-negated occurrence.
  bool counted;

  // What the hit adds to its category when counted.
  constexpr uint16_t weight() const noexcept {
    return kind == KeywordHitKind::Emphasis ? EMPHASIS_WEIGHT : KEYWORD_HIT_WEIGHT;
  }
};
static_assert(std::is_trivially_copyable_v<KeywordHit>);

// Receives the hits of walk_keyword_hits. Implementations must not throw.
class KeywordHitVisitor {
 public:
  virtual void on_hit(const KeywordHit& hit) noexcept = 0;

 protected:
  ~KeywordHitVisitor() = default;
};

// The keyword layer itself: reports every hit of `text` (any length, may be
// empty) to *visitor, the single-word pass first (word order; a word's list
// hit before its emphasis hit), then the phrase pass over the first
// PHRASE_SCAN_WORDS words (semantic traps, then template phrases, in list
// order; each phrase's occurrences in text order). Allocates nothing.
// REQUIRES: visitor is non-null.
void walk_keyword_hits(std::string_view text, KeywordHitVisitor* visitor) noexcept;

// Counts the keyword evidence of `text` (any length, may be empty): the sum
// of the weights of the counted hits of walk_keyword_hits, per category,
// saturating. Pure; allocates nothing.
BiasBreakdown get_bias_breakdown(std::string_view text) noexcept;

// ---- Dual-path sifter -------------------------------------------------------

// The largest number of words (runs of bytes other than tab, line feed, form
// feed, carriage return and space) that sift_text accepts.
inline constexpr size_t MAX_WORK_TOKENS = internal::MAX_WORK_TOKENS;
// The keyword total at which the keyword layer alone gives entropy 65535.
inline constexpr uint32_t KEYWORD_SATURATION_TOTAL = 9000;

// Why sift_text refused a text. The value is the error's index.
enum class SiftError : uint8_t {
  ResourceExhaustion = 0,  // more than MAX_WORK_TOKENS words
};
inline constexpr size_t SIFT_ERROR_COUNT = 1;

// The variant's name: "ResourceExhaustion".
std::string_view sift_error_debug_name(SiftError e) noexcept;

// The one bias rule of the library: any hard keyword category hit (emphasis
// alone never counts), or the classifier says manipulation.
constexpr bool text_has_bias(const BiasBreakdown& bias, const ClassifierResult& cls) noexcept {
  return bias.hard_total() != 0 || cls.is_manipulation;
}

// The report of one text: the sifted synapse with both layers' results it
// was made from, so that a caller never runs a layer again to explain it.
struct SiftScore {
  SiftedSynapse synapse;
  ClassifierResult classifier;  // the classifier's full result
  BiasBreakdown bias;           // the keyword layer's breakdown

  // text_has_bias(bias, classifier); equal to synapse.has_bias().
  constexpr bool has_bias() const noexcept { return text_has_bias(bias, classifier); }
};
static_assert(std::is_trivially_copyable_v<SiftScore>);

// The outcome of sift_text: the report, or the reason it was refused.
struct [[nodiscard]] SiftResult : SiftScore {
  std::optional<SiftError> error;  // set when the text was refused; the report is then all zero

  constexpr bool ok() const noexcept { return !error.has_value(); }
};

// Sifts `text` with both layers: entropy = the larger of the classifier's
// probability scaled to 0-65535 and the keyword total scaled so that
// KEYWORD_SATURATION_TOTAL reaches 65535; surprise and OOV from the
// classifier's OOV ratio; bias when any hard category hit or the classifier
// says manipulation; anchor = low 31 bits of Adler-32. No size limit, no
// failure, no allocation.
[[nodiscard]] SiftScore sift_text_with_score(std::string_view text) noexcept;

// sift_text_with_score, handing *ranges every byte range of the text as the
// walk reads it (see internal::TextRangeVisitor). REQUIRES: ranges non-null.
[[nodiscard]] SiftScore sift_text_with_score(std::string_view text,
                                             internal::TextRangeVisitor* ranges) noexcept;

// sift_text_with_score's synapse, or SiftError::ResourceExhaustion without
// running either layer when the text has more than MAX_WORK_TOKENS words.
[[nodiscard]] SiftResult sift_text(std::string_view text) noexcept;

// The legacy keyword-only signal: get_bias_breakdown(text).total().
[[nodiscard]] uint16_t calculate_halo_signal(std::string_view text) noexcept;

// 100 per observation word that equals (keyword_equal) one of the first 256
// words of `objective`, saturating at 65535. Both texts are split like the
// keyword layer; an objective without words gives 0.
[[nodiscard]] uint16_t calculate_utility(std::string_view observation,
                                         std::string_view objective) noexcept;

// Objective words considered by calculate_utility.
inline constexpr size_t UTILITY_OBJECTIVE_WORDS = 256;

// Adler-32 (RFC 1950) of the bytes; 1 for the empty input.
[[nodiscard]] uint32_t adler32(std::string_view bytes) noexcept;

}  // namespace tessivar

#endif  // TESSIVAR_SRC_TESSIVAR_SIFTER_H_
