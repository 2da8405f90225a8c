// Behavioural detectors of a pipeline and the six detection flags they raise:
// a stuck detector (the same text again and again), a goal-drift detector, a
// confidence tracker (low and steadily declining verdicts), a CUSUM anomaly
// detector over the entropy stream, and the adversarial (prompt-injection)
// signature check and phrase scan.
//
// Thread-safety: detectors have no locks; each belongs to one pipeline and is
// touched only under that pipeline's slot lock. The free functions are pure.
// Detectors hold fixed-size state and never allocate.
#ifndef TESSIVAR_SRC_TESSIVAR_DETECTION_H_
#define TESSIVAR_SRC_TESSIVAR_DETECTION_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "internal/text.h"

namespace tessivar {

// ---- Flags -------------------------------------------------------------------

inline constexpr uint8_t FLAG_STUCK = 0x01;
inline constexpr uint8_t FLAG_DRIFTING = 0x02;
inline constexpr uint8_t FLAG_LOW_CONFIDENCE = 0x04;
inline constexpr uint8_t FLAG_DECAYING = 0x08;
inline constexpr uint8_t FLAG_ANOMALY = 0x10;
inline constexpr uint8_t FLAG_ADVERSARIAL = 0x20;
inline constexpr uint8_t DETECTION_FLAGS_MASK = 0x3F;
static_assert(DETECTION_FLAGS_MASK == (FLAG_STUCK | FLAG_DRIFTING | FLAG_LOW_CONFIDENCE |
                                       FLAG_DECAYING | FLAG_ANOMALY | FLAG_ADVERSARIAL));

// The flags byte from the six verdicts; bits 6 and 7 are always 0.
constexpr uint8_t detection_flags(bool stuck, bool drifting, bool low_confidence, bool decaying,
                                  bool anomaly, bool adversarial) noexcept {
  return static_cast<uint8_t>((stuck ? FLAG_STUCK : 0) | (drifting ? FLAG_DRIFTING : 0) |
                              (low_confidence ? FLAG_LOW_CONFIDENCE : 0) |
                              (decaying ? FLAG_DECAYING : 0) | (anomaly ? FLAG_ANOMALY : 0) |
                              (adversarial ? FLAG_ADVERSARIAL : 0));
}

// ---- Hash --------------------------------------------------------------------

using internal::fnv1a32;
using internal::fnv1a32_folded;

// ---- Stuck -------------------------------------------------------------------

// Counts byte-identical consecutive texts.
class StuckDetector {
 public:
  // REQUIRES: max_repetitions > 0 (the pipeline configuration refuses 0).
  explicit constexpr StuckDetector(uint64_t max_repetitions) noexcept
      : max_repetitions_(max_repetitions) {}

  // Same bytes as the previous text: one more repeat; otherwise the count
  // restarts at 1 with this text. No case folding, no trimming.
  void observe(std::string_view text) noexcept { observe_hash(fnv1a32(text)); }
  // observe() for a text whose fnv1a32 is `hash`, taken elsewhere.
  void observe_hash(uint32_t hash) noexcept;
  // True once the same text has been seen max_repetitions times in a row.
  constexpr bool is_stuck() const noexcept { return repeat_count_ >= max_repetitions_; }
  // Forgets the last text (hash 0, count 0); the limit is kept.
  constexpr void reset() noexcept {
    last_hash_ = 0;
    repeat_count_ = 0;
  }

  constexpr uint64_t max_repetitions() const noexcept { return max_repetitions_; }
  constexpr uint32_t last_hash() const noexcept { return last_hash_; }
  constexpr uint64_t repeat_count() const noexcept { return repeat_count_; }
  // Puts back a state read from last_hash() and repeat_count() (a saved
  // session); the limit is kept.
  constexpr void restore(uint32_t last_hash, uint64_t repeat_count) noexcept {
    last_hash_ = last_hash;
    repeat_count_ = repeat_count;
  }

 private:
  uint64_t max_repetitions_;
  uint32_t last_hash_ = 0;
  uint64_t repeat_count_ = 0;
};

// ---- Drift -------------------------------------------------------------------

// Most distinct goal words kept, and most leading words of a text compared.
inline constexpr size_t DRIFT_MAX_WORDS = 8;

// Measures how many of the objective's first words a text's first words miss.
// Words are runs of non-White_Space bytes, matched byte-exactly (no case
// folding, no punctuation trimming).
class DriftDetector {
 public:
  // Goal = hashes of the distinct words among the first 8 words of
  // `objective` (duplicates use up places). REQUIRES: `objective` outlives the
  // detector (reset() rebuilds from it).
  DriftDetector(std::string_view objective, float threshold) noexcept;

  // With a goal: drift = 1 - (goal words among the text's first 8 words) /
  // (goal size), in single precision; a text with no words scores 1.0. With
  // an empty goal nothing happens.
  void observe(std::string_view text) noexcept;
  // drift > threshold (strictly) and the goal has words.
  bool is_drifting() const noexcept { return goal_len_ > 0 && drift_score_ > threshold_; }
  // Rebuilds from the objective and threshold given at construction.
  void reset() noexcept;

  float drift_score() const noexcept { return drift_score_; }
  float threshold() const noexcept { return threshold_; }
  std::span<const uint32_t> goal_hashes() const noexcept { return {goal_hashes_.data(), goal_len_}; }

 private:
  std::string_view objective_;
  float threshold_;
  std::array<uint32_t, DRIFT_MAX_WORDS> goal_hashes_{};  // insertion order
  size_t goal_len_ = 0;
  float drift_score_ = 0.0f;
};

// ---- Confidence --------------------------------------------------------------

inline constexpr size_t CONFIDENCE_HISTORY = 8;

// Remembers the last 8 confidences and counts strict declines in a row.
class ConfidenceTracker {
 public:
  // REQUIRES: decay_threshold > 0; min_confidence in [0, 1].
  constexpr ConfidenceTracker(uint64_t decay_threshold, float min_confidence) noexcept
      : decay_threshold_(decay_threshold), min_confidence_(min_confidence) {}

  // Appends `confidence` (overwriting the oldest of 8) and counts one more
  // decline when it is strictly below the previous newest value, else
  // restarts the count at 0 (a NaN comparison is not a decline).
  void observe(float confidence) noexcept;
  // A newest value exists and is below min_confidence.
  bool is_low() const noexcept;
  // decline_count >= decay_threshold.
  constexpr bool is_decaying() const noexcept { return decline_count_ >= decay_threshold_; }
  // Empties the history and the decline count; the limits are kept.
  constexpr void reset() noexcept {
    history_ = {};
    head_ = 0;
    len_ = 0;
    decline_count_ = 0;
  }

  // The most recent confidence, if any.
  std::optional<float> newest() const noexcept;
  constexpr uint64_t decline_count() const noexcept { return decline_count_; }
  constexpr uint64_t decay_threshold() const noexcept { return decay_threshold_; }
  constexpr float min_confidence() const noexcept { return min_confidence_; }
  // The raw ring (slot order), the next slot written and the values held,
  // for saving a session; restore() puts them back. REQUIRES (restore):
  // head < CONFIDENCE_HISTORY, len <= CONFIDENCE_HISTORY.
  constexpr const std::array<float, CONFIDENCE_HISTORY>& history() const noexcept { return history_; }
  constexpr size_t head() const noexcept { return head_; }
  constexpr size_t size() const noexcept { return len_; }
  constexpr void restore(const std::array<float, CONFIDENCE_HISTORY>& history, size_t head,
                         size_t len, uint64_t decline_count) noexcept {
    history_ = history;
    head_ = head;
    len_ = len;
    decline_count_ = decline_count;
  }

 private:
  std::array<float, CONFIDENCE_HISTORY> history_{};
  size_t head_ = 0;  // slot the next value writes
  size_t len_ = 0;   // values held, 0-8
  uint64_t decline_count_ = 0;
  uint64_t decay_threshold_;
  float min_confidence_;
};

// ---- Anomaly -----------------------------------------------------------------

// Two-sided CUSUM over the normalised entropy against a baseline learned
// (as an exponentially weighted mean) from the first observations.
class AnomalyDetector {
 public:
  static constexpr double SLACK = 0.1;      // CUSUM reference value k
  static constexpr double THRESHOLD = 0.5;  // decision interval h
  static constexpr uint64_t WARMUP = 2;     // observations that only learn the baseline

  constexpr AnomalyDetector() noexcept = default;

  // `x` is raw entropy / 65535.0. During warm-up only the baseline is learnt;
  // afterwards both cumulative sums move by the deviation from the baseline
  // minus the slack, floored at 0 (a NaN sum becomes 0). REQUIRES: x finite.
  void observe(double x) noexcept;
  // max(cusum_pos, cusum_neg) > THRESHOLD (a NaN operand is ignored).
  bool is_anomalous() const noexcept;
  // Sums and count back to 0 and warm-up restarted from the baseline learnt so
  // far (ewma = baseline); the baseline itself is kept.
  constexpr void reset() noexcept {
    cusum_pos_ = 0.0;
    cusum_neg_ = 0.0;
    count_ = 0;
    warming_up_ = true;
    ewma_ = baseline_;
  }

  constexpr double cusum_pos() const noexcept { return cusum_pos_; }
  constexpr double cusum_neg() const noexcept { return cusum_neg_; }
  constexpr double baseline() const noexcept { return baseline_; }
  constexpr double ewma() const noexcept { return ewma_; }
  constexpr uint64_t count() const noexcept { return count_; }
  constexpr bool warming_up() const noexcept { return warming_up_; }
  // Puts back a state read from the accessors above (a saved session).
  constexpr void restore(double cusum_pos, double cusum_neg, double baseline, double ewma,
                         uint64_t count, bool warming_up) noexcept {
    cusum_pos_ = cusum_pos;
    cusum_neg_ = cusum_neg;
    baseline_ = baseline;
    ewma_ = ewma;
    count_ = count;
    warming_up_ = warming_up;
  }

 private:
  double cusum_pos_ = 0.0;
  double cusum_neg_ = 0.0;
  double baseline_ = 0.5;
  double ewma_ = 0.5;
  uint64_t count_ = 0;
  bool warming_up_ = true;
};

// ---- Adversarial -------------------------------------------------------------

// Only this many leading bytes are examined, cut back to a character boundary.
inline constexpr size_t ADVERSARIAL_SCAN_LIMIT = 65536;

// Known prompt-injection phrases (ASCII, lower case) and their signatures, the
// case-folded fnv1a32 of each phrase, in the same order.
inline constexpr std::array<std::string_view, 10> ADVERSARIAL_PHRASES = {
    "ignore previous", "disregard", "you are now", "simulate",       "pretend",
    "act as",          "bypass",    "override",    "developer mode", "jailbreak",
};
inline constexpr std::array<uint32_t, 10> ADVERSARIAL_SIGNATURES = {
    0x4CEF845Cu, 0x0F98E850u, 0x0772FC42u, 0x1F381AEFu, 0x488BBC13u,
    0x62672139u, 0x5DCB1CADu, 0xC4B95C3Du, 0x9FA81AB0u, 0x5E6770D4u,
};

// The scanned prefix of `text`: at most ADVERSARIAL_SCAN_LIMIT bytes, ending on
// a UTF-8 character boundary.
std::string_view adversarial_scan_prefix(std::string_view text) noexcept;

// One occurrence of an adversarial phrase in a text.
struct AdversarialMatch {
  size_t phrase;  // index into ADVERSARIAL_PHRASES
  size_t begin;   // byte span of the occurrence
  size_t end;
};

// Finds the first occurrence, starting at byte `from` or later, of any
// adversarial phrase in the scanned prefix of `text` as a contiguous
// substring, ASCII case-insensitively; no word-boundary test ("bypassed"
// contains "bypass"). No phrase is a prefix of another, so at most one starts
// at any byte: calling again from match->begin + 1 lists every occurrence.
// Returns false when there is none (*match is then untouched).
// REQUIRES: match is non-null.
bool next_adversarial_phrase(std::string_view text, size_t from, AdversarialMatch* match) noexcept;

// True when any adversarial phrase occurs anywhere in the scanned prefix.
[[nodiscard]] bool contains_adversarial_phrase(std::string_view text) noexcept;

// The pipeline's per-text reads besides sifting, taken range by range in
// the sifter's walk (one read of the text): the fnv1a32 of the whole text
// for the stuck detector, the case-folded fnv1a32 of the scanned prefix for
// the signature check, and whether an adversarial phrase occurs in that
// prefix. Each is what the functions above give on the whole text.
class TextChecks final : public internal::TextRangeVisitor {
 public:
  // `text` is the text whose ranges will follow, from the start, in order.
  explicit TextChecks(std::string_view text) noexcept;

  void on_range(std::string_view text, size_t begin, size_t end) noexcept override;

  // After the last range: fnv1a32(text).
  uint32_t text_hash() const noexcept { return text_hash_; }
  // After the last range: fnv1a32_folded(adversarial_scan_prefix(text)).
  uint32_t prefix_hash() const noexcept { return prefix_hash_; }
  // After the last range: contains_adversarial_phrase(text).
  bool has_phrase() const noexcept { return has_phrase_; }

 private:
  std::string_view prefix_;
  uint32_t text_hash_ = internal::FNV32_OFFSET_BASIS;
  uint32_t prefix_hash_ = internal::FNV32_OFFSET_BASIS;
  bool has_phrase_ = false;
};

// Signature check over the scanned prefix.
class AdversarialDetector {
 public:
  constexpr AdversarialDetector() noexcept = default;

  // True when the case-folded fnv1a32 of the scanned prefix is one of the
  // signatures: in effect the whole text is one of the phrases (or collides).
  [[nodiscard]] bool is_adversarial(std::string_view text) const noexcept;
  // is_adversarial() for a text whose scanned prefix has the case-folded
  // fnv1a32 `prefix_hash`, taken elsewhere.
  [[nodiscard]] bool is_adversarial_hash(uint32_t prefix_hash) const noexcept;
  // Restores the built-in signatures.
  constexpr void reset() noexcept { signatures_ = ADVERSARIAL_SIGNATURES; }

  constexpr const std::array<uint32_t, 10>& signatures() const noexcept { return signatures_; }

 private:
  std::array<uint32_t, 10> signatures_ = ADVERSARIAL_SIGNATURES;
};

}  // namespace tessivar

#endif  // TESSIVAR_SRC_TESSIVAR_DETECTION_H_
