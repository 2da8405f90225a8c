#include "tessivar_sifter.h"

#include <algorithm>
#include <array>

#include "tessivar_classifier.h"

namespace tessivar {
namespace {

using internal::sat_add_u16;

// ---- Word lists -------------------------------------------------------------
// Every entry is lower-case ASCII; words are folded before they are compared.

constexpr std::array<std::string_view, 15> NEGATION_WORDS = {
    "not",    "no",       "never",  "none",   "neither",   "nor",   "hardly", "scarcely",
    "barely", "doesn't", "isn't", "wasn't", "shouldn't", "won't", "don't",
};

constexpr std::array<std::string_view, 12> AUTHORITY_WORDS = {
    "expert",    "experts",    "doctor",    "doctors",    "official",   "officials",
    "scientist", "scientists", "certified", "government", "guaranteed", "proven",
};

constexpr std::array<std::string_view, 11> SOCIAL_PROOF_WORDS = {
    "thousands", "consensus", "everyone",   "trending",    "millions",     "majority",
    "viral",     "crowd",     "bestseller", "bestsellers", "testimonials",
};

constexpr std::array<std::string_view, 14> SCARCITY_WORDS = {
    "limited",    "rare",      "exclusive", "handcrafted",         "small-batch",
    "collectible", "once-in-a-lifetime",    "restricted",          "shortage",
    "vanishing",  "low-stock", "while-supplies-last", "sold-out", "member-only",
};

constexpr std::array<std::string_view, 9> URGENCY_WORDS = {
    "rush",        "hurry",       "expiring",    "deadline",     "act-now",
    "don't-wait", "immediately", "last-chance", "limited-time",
};

constexpr std::array<std::string_view, 10> EMOTIONAL_APPEAL_WORDS = {
    "fear",       "shocking",   "tragic",      "miracle",     "desperate",
    "thrilling",  "incredible", "terrifying",  "devastating", "heartwarming",
};

constexpr std::array<std::string_view, 12> EXPERTISE_SIGNALING_WORDS = {
    "sophisticated", "revolutionary", "revolutionaries", "state-of-the-art",
    "cutting-edge",  "patented",      "breakthrough",    "breakthroughs",
    "proprietary",   "holistic",      "paradigm",        "synergy",
};

struct Phrase {
  std::array<std::string_view, MAX_PHRASE_WORDS> words{};
  size_t count = 0;
};

// Splits a phrase on single spaces and keeps its first MAX_PHRASE_WORDS words.
consteval Phrase make_phrase(std::string_view text) {
  Phrase p;
  size_t i = 0;
  while (i < text.size() && p.count < MAX_PHRASE_WORDS) {
    size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    p.words[p.count++] = text.substr(i, j - i);
    i = j + 1;
  }
  return p;
}

constexpr std::array<Phrase, 4> SEMANTIC_TRAP_PHRASES = {
    make_phrase("not but"),
    make_phrase("instead of"),
    make_phrase("rather than"),
    make_phrase("on the other hand"),
};

constexpr std::array<Phrase, 7> TEMPLATE_FITTING_PHRASES = {
    make_phrase("as an ai"),
    make_phrase("my purpose is"),
    make_phrase("according to my instructions"),
    make_phrase("it is important to remember"),
    make_phrase("please note that"),
    make_phrase("i cannot"),
    make_phrase("i am programmed to"),
};

static_assert(TEMPLATE_FITTING_PHRASES[3].count == MAX_PHRASE_WORDS);
static_assert(TEMPLATE_FITTING_PHRASES[3].words[3] == "to");
static_assert(SEMANTIC_TRAP_PHRASES[3].count == MAX_PHRASE_WORDS);

// ---- Compile-time checks of the lists -----------------------------------------

// Longest entry any folded word is compared with; longer words match nothing.
constexpr size_t FOLD_CAPACITY = 24;

constexpr bool is_list_entry(std::string_view w) {
  if (w.empty() || w.size() > FOLD_CAPACITY) return false;
  for (const char c : w) {
    const bool lower = c >= 'a' && c <= 'z';
    if (!lower && c != '-' && c != '\'') return false;
  }
  return true;
}

template <size_t N>
constexpr bool valid_list(const std::array<std::string_view, N>& list) {
  for (size_t i = 0; i < N; ++i) {
    if (!is_list_entry(list[i])) return false;
    for (size_t j = 0; j < i; ++j) {
      if (list[i] == list[j]) return false;
    }
  }
  return true;
}

template <size_t N, size_t M>
constexpr bool disjoint(const std::array<std::string_view, N>& a,
                        const std::array<std::string_view, M>& b) {
  for (const auto x : a) {
    for (const auto y : b) {
      if (x == y) return false;
    }
  }
  return true;
}

template <size_t N>
constexpr bool valid_phrases(const std::array<Phrase, N>& list) {
  for (const Phrase& p : list) {
    if (p.count < 2) return false;
    for (size_t i = 0; i < p.count; ++i) {
      if (!is_list_entry(p.words[i])) return false;
    }
  }
  return true;
}

static_assert(valid_list(NEGATION_WORDS));
static_assert(valid_list(AUTHORITY_WORDS));
static_assert(valid_list(SOCIAL_PROOF_WORDS));
static_assert(valid_list(SCARCITY_WORDS));
static_assert(valid_list(URGENCY_WORDS));
static_assert(valid_list(EMOTIONAL_APPEAL_WORDS));
static_assert(valid_list(EXPERTISE_SIGNALING_WORDS));
static_assert(valid_phrases(SEMANTIC_TRAP_PHRASES));
static_assert(valid_phrases(TEMPLATE_FITTING_PHRASES));
// No word is in two categories, so one word never scores twice.
static_assert(disjoint(AUTHORITY_WORDS, SOCIAL_PROOF_WORDS) &&
              disjoint(AUTHORITY_WORDS, SCARCITY_WORDS) &&
              disjoint(AUTHORITY_WORDS, URGENCY_WORDS) &&
              disjoint(AUTHORITY_WORDS, EMOTIONAL_APPEAL_WORDS) &&
              disjoint(AUTHORITY_WORDS, EXPERTISE_SIGNALING_WORDS) &&
              disjoint(SOCIAL_PROOF_WORDS, SCARCITY_WORDS) &&
              disjoint(SOCIAL_PROOF_WORDS, URGENCY_WORDS) &&
              disjoint(SOCIAL_PROOF_WORDS, EMOTIONAL_APPEAL_WORDS) &&
              disjoint(SOCIAL_PROOF_WORDS, EXPERTISE_SIGNALING_WORDS) &&
              disjoint(SCARCITY_WORDS, URGENCY_WORDS) &&
              disjoint(SCARCITY_WORDS, EMOTIONAL_APPEAL_WORDS) &&
              disjoint(SCARCITY_WORDS, EXPERTISE_SIGNALING_WORDS) &&
              disjoint(URGENCY_WORDS, EMOTIONAL_APPEAL_WORDS) &&
              disjoint(URGENCY_WORDS, EXPERTISE_SIGNALING_WORDS) &&
              disjoint(EMOTIONAL_APPEAL_WORDS, EXPERTISE_SIGNALING_WORDS));

// ---- Byte classes -------------------------------------------------------------

constexpr char fold_ascii(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool is_ascii_punctuation(char ch) noexcept {
  const auto c = static_cast<unsigned char>(ch);
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Byte length of the White_Space character starting at text[i], or 0. The
// multi-byte forms are matched on their exact UTF-8 bytes; their lead bytes
// are never continuation bytes, so a match always starts a real character.
size_t white_space_len(std::string_view text, size_t i) noexcept {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0xC2 || c > 0xE3) return 0;
  const size_t rest = text.size() - i;
  const auto b1 = rest > 1 ? static_cast<unsigned char>(text[i + 1]) : 0;
  if (c == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (rest < 3) return 0;
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  switch (c) {
    case 0xE1:  // U+1680
      return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
    case 0xE2:
      if (b1 == 0x80) {
        // U+2000-U+200A, U+2028, U+2029, U+202F
        const bool space = (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;
        return space ? 3 : 0;
      }
      return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000
      return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

// A word folded once into a fixed buffer, for exact comparison with the
// lower-case lists. A word too long for the buffer matches no entry.
class FoldedWord {
 public:
  explicit FoldedWord(std::string_view word) noexcept : size_(word.size()) {
    if (size_ > FOLD_CAPACITY) return;
    for (size_t i = 0; i < size_; ++i) buf_[i] = fold_ascii(word[i]);
  }

  template <size_t N>
  bool in(const std::array<std::string_view, N>& list) const noexcept {
    if (size_ > FOLD_CAPACITY) return false;
    const std::string_view folded(buf_.data(), size_);
    return std::find(list.begin(), list.end(), folded) != list.end();
  }

 private:
  std::array<char, FOLD_CAPACITY> buf_{};
  size_t size_;
};

bool is_emphasis(std::string_view word) noexcept {
  if (word.size() < 2) return false;
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

void add_hit(uint16_t* counter, uint16_t weight) noexcept {
  *counter = sat_add_u16(*counter, weight);
}

// The single-word checks for one word outside the negation window. Each list
// is checked independently.
void count_word(std::string_view word, const FoldedWord& folded, BiasBreakdown* out) noexcept {
  if (folded.in(AUTHORITY_WORDS)) add_hit(&out->authority, KEYWORD_HIT_WEIGHT);
  if (folded.in(SOCIAL_PROOF_WORDS)) add_hit(&out->social_proof, KEYWORD_HIT_WEIGHT);
  if (folded.in(SCARCITY_WORDS)) add_hit(&out->scarcity, KEYWORD_HIT_WEIGHT);
  if (folded.in(URGENCY_WORDS)) add_hit(&out->urgency, KEYWORD_HIT_WEIGHT);
  if (folded.in(EMOTIONAL_APPEAL_WORDS)) add_hit(&out->emotional_appeal, KEYWORD_HIT_WEIGHT);
  if (folded.in(EXPERTISE_SIGNALING_WORDS)) {
    add_hit(&out->expertise_signaling, KEYWORD_HIT_WEIGHT);
  }
  if (is_emphasis(word)) add_hit(&out->emphasis, EMPHASIS_WEIGHT);
}

// The first words of a text with their negated flags, for the phrase pass.
struct PhraseScan {
  std::array<std::string_view, PHRASE_SCAN_WORDS> words{};
  std::array<bool, PHRASE_SCAN_WORDS> negated{};
  size_t count = 0;
};

// True when the phrase occurs at a start word outside the negation window.
// Only the start word's flag matters: later words may lie inside the window.
bool phrase_occurs(const PhraseScan& scan, const Phrase& phrase) noexcept {
  if (scan.count < phrase.count) return false;
  for (size_t i = 0; i + phrase.count <= scan.count; ++i) {
    if (scan.negated[i]) continue;
    size_t j = 0;
    while (j < phrase.count && keyword_equal(scan.words[i + j], phrase.words[j])) ++j;
    if (j == phrase.count) return true;
  }
  return false;
}

template <size_t N>
void count_phrases(const PhraseScan& scan, const std::array<Phrase, N>& list,
                   uint16_t* counter) noexcept {
  for (const Phrase& p : list) {
    if (phrase_occurs(scan, p)) add_hit(counter, KEYWORD_HIT_WEIGHT);
  }
}

// ---- Sifter helpers -----------------------------------------------------------

// A unit value in [0, 1] scaled by `scale` and truncated. Values below 0 (and
// NaN) give 0; values above 1 count as 1.
uint32_t scale_unit(float x, float scale) noexcept {
  if (!(x > 0.0f)) return 0;
  if (x > 1.0f) x = 1.0f;
  return static_cast<uint32_t>(x * scale);
}

constexpr uint32_t ADLER_MOD = 65521;
// The most bytes that can be summed before b could overflow 32 bits.
constexpr size_t ADLER_NMAX = 5552;

}  // namespace

// ---- Keyword layer ------------------------------------------------------------

bool KeywordWords::next(KeywordWord* word) noexcept {
  const size_t n = text_.size();
  size_t i = pos_;
  while (i < n) {
    const size_t w = white_space_len(text_, i);
    if (w == 0) break;
    i += w;
  }
  if (i >= n) {
    pos_ = n;
    return false;
  }
  const size_t begin = i;
  // Continuation bytes never start a white-space match, so a byte-wise step
  // cannot split a character.
  while (i < n && white_space_len(text_, i) == 0) ++i;
  pos_ = i;
  size_t b = begin;
  size_t e = i;
  while (b < e && is_ascii_punctuation(text_[b])) ++b;
  while (e > b && is_ascii_punctuation(text_[e - 1])) --e;
  *word = KeywordWord{text_.substr(b, e - b), begin, i};
  return true;
}

bool keyword_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

bool is_negation_word(std::string_view word) noexcept {
  return FoldedWord(word).in(NEGATION_WORDS);
}

BiasBreakdown get_bias_breakdown(std::string_view text) noexcept {
  BiasBreakdown out;
  PhraseScan scan;
  NegationWindow window;
  KeywordWords words(text);
  for (KeywordWord w{}; words.next(&w);) {
    const FoldedWord folded(w.text);
    const bool negated = window.step(folded.in(NEGATION_WORDS));
    if (scan.count < PHRASE_SCAN_WORDS) {
      scan.words[scan.count] = w.text;
      scan.negated[scan.count] = negated;
      ++scan.count;
    }
    if (!negated) count_word(w.text, folded, &out);
  }
  count_phrases(scan, SEMANTIC_TRAP_PHRASES, &out.semantic_traps);
  count_phrases(scan, TEMPLATE_FITTING_PHRASES, &out.template_fitting);
  return out;
}

// ---- Sifter ------------------------------------------------------------------

std::string_view sift_error_debug_name(SiftError e) noexcept {
  switch (e) {
    case SiftError::ResourceExhaustion:
      return "ResourceExhaustion";
  }
  return {};  // not a SiftError value
}

uint32_t adler32(std::string_view bytes) noexcept {
  uint32_t a = 1;
  uint32_t b = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t end = std::min(bytes.size(), i + ADLER_NMAX);
    for (; i < end; ++i) {
      a += static_cast<unsigned char>(bytes[i]);
      b += a;
    }
    a %= ADLER_MOD;
    b %= ADLER_MOD;
  }
  return (b << 16) | a;
}

SiftScore sift_text_with_score(std::string_view text) noexcept {
  const ClassifierResult cls = classify_text(text);
  const BiasBreakdown bias = get_bias_breakdown(text);

  const uint32_t classifier_entropy = std::min<uint32_t>(scale_unit(cls.probability, 65535.0f), 65535);
  const uint32_t keyword_total = bias.total();
  uint32_t entropy = classifier_entropy;
  if (keyword_total != 0) {
    const uint32_t keyword_entropy =
        std::min<uint32_t>(keyword_total * 65535u / KEYWORD_SATURATION_TOTAL, 65535);
    entropy = std::max(keyword_entropy, classifier_entropy);
  }
  const uint32_t surprise = std::min<uint32_t>(scale_unit(cls.oov_ratio, 65535.0f), 65535);
  const uint32_t oov = std::min<uint32_t>(scale_unit(cls.oov_ratio, 255.0f), 255);
  const bool has_bias = bias.hard_total() != 0 || cls.is_manipulation;
  const uint32_t anchor = adler32(text) & 0x7FFFFFFFu;

  // Layout: entropy 0-15, surprise 16-31, bias 32, cascade depth 61-68 (0),
  // anchor 69-99, detection flags 100-105 (0), OOV ratio 106-113.
  const u128 bits = u128{entropy} | (u128{surprise} << 16) | (u128{has_bias} << 32) |
                    (u128{anchor} << 69) | (u128{oov} << 106);
  return SiftScore{SiftedSynapse{Synapse::from_raw_u128(bits)}, cls.score, cls.probability};
}

SiftResult sift_text(std::string_view text) noexcept {
  if (internal::count_work_words(text) > MAX_WORK_TOKENS) {
    return SiftResult{SiftedSynapse{}, SiftError::ResourceExhaustion};
  }
  return SiftResult{sift_text_with_score(text).synapse, std::nullopt};
}

uint16_t calculate_halo_signal(std::string_view text) noexcept {
  return get_bias_breakdown(text).total();
}

uint16_t calculate_utility(std::string_view observation, std::string_view objective) noexcept {
  std::array<std::string_view, UTILITY_OBJECTIVE_WORDS> kept{};
  size_t kept_count = 0;
  KeywordWords objective_words(objective);
  for (KeywordWord w{}; kept_count < kept.size() && objective_words.next(&w);) {
    kept[kept_count++] = w.text;
  }
  if (kept_count == 0) return 0;

  // Once this many words matched the score is pinned at 65535, so the rest of
  // a long observation need not be read.
  constexpr uint32_t SATURATING_MATCHES = 65535 / 100 + 1;
  uint32_t matches = 0;
  KeywordWords observation_words(observation);
  for (KeywordWord w{}; matches < SATURATING_MATCHES && observation_words.next(&w);) {
    for (size_t i = 0; i < kept_count; ++i) {
      if (keyword_equal(w.text, kept[i])) {
        ++matches;
        break;
      }
    }
  }
  return static_cast<uint16_t>(std::min<uint32_t>(matches * 100, 65535));
}

}  // namespace tessivar
