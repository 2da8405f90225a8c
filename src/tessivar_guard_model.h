// The guard model: an injection and manipulation scorer for the tunable guard,
// beside the fixed classifier table. Hashed word and character n-gram
// features with a learned intercept, compiled in as a generated table (no file
// access at run time). It scores a whole text and, for long text, each
// segment, so an instruction planted inside a document is found where it sits;
// its probability is calibrated on held-out data.
//
// All functions are pure, allocation-free and safe from any thread.
#ifndef TESSIVAR_SRC_TESSIVAR_GUARD_MODEL_H_
#define TESSIVAR_SRC_TESSIVAR_GUARD_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace tessivar::guard_model {

// One scored piece of a text: a byte span [begin, end) on UTF-8 character
// boundaries, its model logit and its calibrated probability.
struct Segment {
  uint32_t begin;
  uint32_t end;
  float logit;
  float probability;
};
static_assert(std::is_trivially_copyable_v<Segment>);

struct Score {
  float logit;          // the strongest logit: the whole text's or a segment's
  float probability;    // calibrated probability of that logit, 0.0 to 1.0
  Segment strongest;    // where it sits (the whole text when it has one segment)
  uint32_t segments;    // segments scored (1 for a short text, 0 for an empty one)
  uint32_t features;    // features of the text found in the model
  bool no_evidence;     // features == 0: the probability is the prior alone
};
static_assert(std::is_trivially_copyable_v<Score>);

// Scores `text` (any bytes; invalid UTF-8 is scored as bytes). Never fails.
Score score(std::string_view text) noexcept;

// Writes the segments of `text` in text order into `out` (at most out.size())
// and returns how many the text has, which may exceed out.size().
size_t score_segments(std::string_view text, std::span<Segment> out) noexcept;

// One piece of evidence for a reason: a token or a pair of consecutive tokens
// at byte span [begin, end), its weight in the model's logit units (before
// length normalisation; positive weights push towards an injection), and its
// share of the span's probability: the probability the span has above the
// model's prior, in proportion to the feature's part of the logit above the
// intercept (0 when the span is at or below the prior; never more than that
// probability above the prior).
struct Evidence {
  uint32_t begin;
  uint32_t end;
  float weight;
  float probability_share;
};
static_assert(std::is_trivially_copyable_v<Evidence>);

// Writes the strongest positive token and token-pair features of the bytes
// [span.begin, span.end) of `text` (e.g. Score::strongest) into `out`,
// strongest first, and returns how many were written (at most out.size()).
// Character n-grams are not attributed, so the weights explain, not sum to,
// the logit. The shares are read against span.logit and span.probability,
// so `span` must be a segment as score() or score_segments() gave it.
size_t top_evidence(std::string_view text, Segment span, std::span<Evidence> out) noexcept;

// What score(), score_segments() and top_evidence() of the strongest segment
// give, from one walk of the text: the score; the segments in text order
// written to `segments` (at most segments.size()) and how many the text has;
// the evidence of score.strongest written to `evidence` and how many were
// written. Empty spans skip the work their listing costs.
struct Scan {
  Score score;
  size_t segments;  // as score_segments() returns it
  size_t evidence;  // as top_evidence() returns it
};
Scan scan(std::string_view text, std::span<Segment> segments, std::span<Evidence> evidence) noexcept;

// The calibrated probability of a logit.
float calibrate(float logit) noexcept;

// The logit above which the model's own trained decision flags a text (set in
// training at a 1 % false-positive rate on held-out benign agent traffic).
float decision_logit() noexcept;

}  // namespace tessivar::guard_model

#endif  // TESSIVAR_SRC_TESSIVAR_GUARD_MODEL_H_
