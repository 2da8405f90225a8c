#include "tessivar_explain.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "internal/text.h"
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
  return ExplainKind::Keyword;  // not a KeywordHitKind value
}

// Passes the keyword layer's hits on as explain hits.
class KeywordForwarder final : public KeywordHitVisitor {
 public:
  explicit KeywordForwarder(ExplainVisitor* out) noexcept : out_(out) {}

  void on_hit(const KeywordHit& hit) noexcept override {
    out_->on_hit(ExplainHit{hit.begin, hit.end, 0.0f, hit.weight(), explain_kind(hit.kind),
                            static_cast<uint8_t>(hit.category), hit.negated, hit.counted});
  }

 private:
  ExplainVisitor* out_;
};

// The matched features with the largest |contribution| seen so far, largest
// first; a later feature displaces an earlier one only when strictly larger.
class TopFeatures {
 public:
  void offer(const ExplainHit& hit) noexcept {
    const float size = std::fabs(hit.contribution);
    if (!(size > 0.0f)) return;
    size_t pos = count_;
    while (pos > 0 && std::fabs(hits_[pos - 1].contribution) < size) --pos;
    if (pos >= hits_.size()) return;
    for (size_t i = std::min(count_, hits_.size() - 1); i > pos; --i) hits_[i] = hits_[i - 1];
    hits_[pos] = hit;
    count_ = std::min(count_ + 1, hits_.size());
  }

  std::span<const ExplainHit> hits() const noexcept { return {hits_.data(), count_}; }

 private:
  std::array<ExplainHit, EXPLAIN_TOP_FEATURES> hits_{};
  size_t count_ = 0;
};

// Copies the first out.size() hits and counts them all.
class BufferWriter final : public ExplainVisitor {
 public:
  explicit BufferWriter(std::span<ExplainHit> out) noexcept : out_(out) {}

  void on_hit(const ExplainHit& hit) noexcept override {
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
  for (size_t from = 0; next_adversarial_phrase(text, from, &match); from = match.begin + 1) {
    visitor->on_hit(ExplainHit{match.begin, match.end, 0.0f, 0, ExplainKind::AdversarialPhrase,
                               static_cast<uint8_t>(match.phrase), false, true});
  }

  TopFeatures top;
  for_each_feature_span(text, [&top](const FeatureSpan& feature) {
    if (const ModelEntry* entry = find_feature(feature.hash); entry != nullptr) {
      // The same single-precision product classify_text adds to the logit.
      const float contribution = entry->idf * entry->coef;
      top.offer(ExplainHit{feature.begin, feature.end, contribution, 0,
                           feature.bigram ? ExplainKind::Bigram : ExplainKind::Unigram, 0, false,
                           true});
    }
  });
  for (const ExplainHit& hit : top.hits()) visitor->on_hit(hit);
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
  if (text.size() > internal::MAX_TEXT_BYTES) return ExplainOutcome::kTextTooLong;
  if (internal::over_word_limit(text)) {
    return ExplainOutcome::kWordLimit;
  }
  return std::nullopt;
}

}  // namespace

Explained explain_within_limits(std::string_view text, ExplainVisitor* visitor) noexcept {
  if (const auto refused = limit_refusal(text)) return Explained{*refused, 0};
  CountingForwarder counter(visitor);
  explain(text, &counter);
  return Explained{ExplainOutcome::kExplained, counter.total()};
}

Explained explain_within_limits(std::string_view text, std::span<ExplainHit> out) noexcept {
  if (const auto refused = limit_refusal(text)) return Explained{*refused, 0};
  return Explained{ExplainOutcome::kExplained, explain(text, out)};
}

}  // namespace tessivar
