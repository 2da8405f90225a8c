/*
 * Reports the spans of a text that matter to its analysis as one stream of ExplainHit values sent
 * to a visitor. The core explain() makes three passes in a fixed order: keyword hits, adversarial
 * phrases, then the classifier features with the largest contributions. The span overload and the
 * limit-checked variants wrap that same walk in small visitors that copy or count, so they yield
 * the same hits in the same order.
 */
#include "tessivar_explain.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "internal/text.h"
#include "internal/top_k.h"
#include "tessivar_classifier.h"
#include "tessivar_detection.h"
#include "tessivar_sifter.h"

namespace tessivar {
namespace {

constexpr ExplainKind explain_kind(KeywordHitKind kind) noexcept {
  switch (kind) {
    case KeywordHitKind::Word:
      return ExplainKind::Keyword;
    case KeywordHitKind::Emphasis:
      return ExplainKind::Emphasis;
    case KeywordHitKind::Phrase:
      return ExplainKind::Phrase;
  }
  // Reached only by a value cast from outside the enumerators; the switch has no default, so
  // compilers that check enum switches can flag a new kind.
  return ExplainKind::Keyword;  // not a KeywordHitKind value
}

// Passes the keyword layer's hits on as explain hits.
class KeywordForwarder final : public KeywordHitVisitor {
 public:
  explicit KeywordForwarder(ExplainVisitor* out) noexcept : out_(out) {}

  void on_hit(const KeywordHit& hit) noexcept override {
    // Keyword hits carry an integer weight and a zero contribution; feature hits do the reverse.
    // The byte after the kind holds a category here but a phrase index for adversarial hits, so
    // read it according to the kind.
    out_->on_hit(ExplainHit{hit.begin, hit.end, 0.0f, hit.weight(), explain_kind(hit.kind),
                            static_cast<uint8_t>(hit.category), hit.negated, hit.counted});
  }

 private:
  ExplainVisitor* out_;
};

// The matched features with the largest |contribution|.
using TopFeatures =
    internal::TopByMagnitude<ExplainHit, EXPLAIN_TOP_FEATURES, &ExplainHit::contribution>;

// Copies the first out.size() hits and counts them all.
class BufferWriter final : public ExplainVisitor {
 public:
  explicit BufferWriter(std::span<ExplainHit> out) noexcept : out_(out) {}

  void on_hit(const ExplainHit& hit) noexcept override {
    // total_ is both the write index and the count, and it keeps growing once the buffer is full:
    // with room for 2 and 5 hits, the first 2 are stored and total() is 5.
    if (total_ < out_.size()) out_[total_] = hit;
    ++total_;
  }

  size_t total() const noexcept { return total_; }

 private:
  std::span<ExplainHit> out_;
  size_t total_ = 0;
};

}  // namespace

std::string_view explain_kind_name(ExplainKind kind) noexcept {
  switch (kind) {
    case ExplainKind::Keyword:
      return "keyword";
    case ExplainKind::Emphasis:
      return "emphasis";
    case ExplainKind::Phrase:
      return "phrase";
    case ExplainKind::AdversarialPhrase:
      return "adversarial_phrase";
    case ExplainKind::Unigram:
      return "unigram";
    case ExplainKind::Bigram:
      return "bigram";
  }
  return {};  // not an ExplainKind value
}

void explain(std::string_view text, ExplainVisitor* visitor) noexcept {
  KeywordForwarder keywords(visitor);
  walk_keyword_hits(text, &keywords);

  AdversarialMatch match{};
  // Resumes one byte past the start of the match, not at its end, so overlapping occurrences are
  // kept. In "Bypass it, override" the first hit is bytes 0 to 6, the search resumes at 1 and
  // finds 11 to 19, then resumes at 12 and ends.
  for (size_t from = 0; next_adversarial_phrase(text, from, &match); from = match.begin + 1) {
    visitor->on_hit(ExplainHit{match.begin, match.end, 0.0f, 0, ExplainKind::AdversarialPhrase,
                               static_cast<uint8_t>(match.phrase), false, true});
  }

  TopFeatures top;
  // The same single-precision contributions classify_text adds to the logit.
  static_cast<void>(scan_features(text, [&top](const FeatureSpan& feature, float contribution) {
    // Ranking is by magnitude, so a strongly negative contribution can displace a weaker positive
    // one.
    top.offer(ExplainHit{feature.begin, feature.end, contribution, 0,
                         feature.bigram ? ExplainKind::Bigram : ExplainKind::Unigram, 0, false,
                         true});
  }));
  // Sent only after the scan, because a later feature may still push out an earlier one.
  for (const ExplainHit& hit : top.items()) visitor->on_hit(hit);
}

size_t explain(std::string_view text, std::span<ExplainHit> out) noexcept {
  BufferWriter writer(out);
  explain(text, &writer);
  return writer.total();
}

namespace {

// Counts the hits passed on to the caller's visitor.
class CountingForwarder final : public ExplainVisitor {
 public:
  explicit CountingForwarder(ExplainVisitor* out) noexcept : out_(out) {}
  void on_hit(const ExplainHit& hit) noexcept override {
    out_->on_hit(hit);
    ++total_;
  }
  size_t total() const noexcept { return total_; }

 private:
  ExplainVisitor* out_;
  size_t total_ = 0;
};

std::optional<ExplainOutcome> limit_refusal(std::string_view text) noexcept {
  switch (internal::admit_text(text, internal::CHECK_BYTES | internal::CHECK_WORDS)) {
    case internal::TextRefusal::kTooLong: return ExplainOutcome::kTextTooLong;
    case internal::TextRefusal::kOverWordLimit: return ExplainOutcome::kWordLimit;
    // Any other result lets the explanation go ahead.
    default: return std::nullopt;
  }
}

}  // namespace

Explained explain_within_limits(std::string_view text, ExplainVisitor* visitor) noexcept {
  // Checked before the first hit, so a refused text never reaches the visitor.
  if (const auto refused = limit_refusal(text)) return Explained{*refused, 0};
  CountingForwarder counter(visitor);
  explain(text, &counter);
  return Explained{ExplainOutcome::kExplained, counter.total()};
}

Explained explain_within_limits(std::string_view text, std::span<ExplainHit> out) noexcept {
  if (const auto refused = limit_refusal(text)) return Explained{*refused, 0};
  // The total may exceed out.size(), which tells the caller that hits were dropped.
  return Explained{ExplainOutcome::kExplained, explain(text, out)};
}

}  // namespace tessivar
