// Explainable hits: the evidence behind a text's scores, each piece with the
// byte span it came from. It lists every hit of the keyword layer (listed
// words, all-capitals emphasis and phrases, including those a negation window
// suppressed), every adversarial phrase occurrence, and the classifier
// features that moved the logit most.
//
// The keyword hits come from the same walker that get_bias_breakdown sums, so
// the counted weights per category always add up to the breakdown. Everything
// here is pure, allocation-free and safe from any thread.
#ifndef TESSIVAR_SRC_TESSIVAR_EXPLAIN_H_
#define TESSIVAR_SRC_TESSIVAR_EXPLAIN_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace tessivar {

// What kind of evidence a hit is. The values are the C interface's codes.
enum class ExplainKind : uint8_t {
  Keyword = 0,            // a word of one of the six single-word lists
  Emphasis = 1,           // an all-capitals word
  Phrase = 2,             // a semantic-trap or template phrase
  AdversarialPhrase = 3,  // a prompt-injection phrase (adversarial verdict)
  Unigram = 4,            // a classifier token feature
  Bigram = 5,             // a classifier token-pair feature
};
inline constexpr size_t EXPLAIN_KIND_COUNT = 6;

// "keyword", "emphasis", "phrase", "adversarial_phrase", "unigram", "bigram".
std::string_view explain_kind_name(ExplainKind kind) noexcept;

// How many classifier features explain reports at most.
inline constexpr size_t EXPLAIN_TOP_FEATURES = 10;

// One piece of evidence. Intentionally copyable.
struct ExplainHit {
  size_t begin;  // byte span in the text; always on character boundaries
  size_t end;
  // Unigram and Bigram: idf * coef, what the feature added to the logit.
  // 0 for the other kinds.
  float contribution;
  // Keyword-layer kinds: what the hit adds to its category when counted
  // (100, or 50 for emphasis). 0 for the other kinds.
  uint16_t weight;
  ExplainKind kind;
  // Keyword-layer kinds: the BiasCategory value. AdversarialPhrase: the index
  // into ADVERSARIAL_PHRASES. 0 for features.
  uint8_t category;
  // Keyword-layer kinds: reached inside a negation window. False otherwise.
  bool negated;
  // Took part in its verdict: a keyword-layer hit added its weight to the
  // breakdown (not negated; a phrase only at its first such occurrence);
  // adversarial phrases and features always count.
  bool counted;
};
static_assert(std::is_trivially_copyable_v<ExplainHit>);

// Receives the hits of explain. Implementations must not throw.
class ExplainVisitor {
 public:
  virtual void on_hit(const ExplainHit& hit) noexcept = 0;

 protected:
  ~ExplainVisitor() = default;
};

// Reports the evidence of `text` (any bytes, any length) to *visitor in this
// order: the keyword layer's hits (single words in text order, then phrases),
// the adversarial phrase occurrences by offset, then the classifier's matched
// features with the largest |contribution| (at most EXPLAIN_TOP_FEATURES,
// zero contributions left out), largest first, the earlier one first on a tie.
// REQUIRES: visitor is non-null.
void explain(std::string_view text, ExplainVisitor* visitor) noexcept;

// Writes the first out.size() hits of explain(text, visitor) into `out`, in
// the same order, and returns how many hits there are in all (which may
// exceed out.size(): call again with a larger buffer to see them all).
[[nodiscard]] size_t explain(std::string_view text, std::span<ExplainHit> out) noexcept;

// ---- Within the text limits ---------------------------------------------------

// Whether explain_within_limits looked at a text. A text over a limit could
// list millions of hits, so it is refused as every other text entry point
// refuses it.
enum class ExplainOutcome : uint8_t {
  kExplained,
  kTextTooLong,  // more than internal::MAX_TEXT_BYTES bytes
  kWordLimit,    // more than MAX_WORK_TOKENS words (as counted by count_work_words)
};

// The outcome and, when kExplained, how many hits there are in all.
struct Explained {
  ExplainOutcome outcome;
  size_t total;
};

// explain() after the text limits: a refused text reports no hit and total 0.
[[nodiscard]] Explained explain_within_limits(std::string_view text,
                                              ExplainVisitor* visitor) noexcept;
[[nodiscard]] Explained explain_within_limits(std::string_view text,
                                              std::span<ExplainHit> out) noexcept;

}  // namespace tessivar

#endif  // TESSIVAR_SRC_TESSIVAR_EXPLAIN_H_
