// PID controller: turns one processing step's signals into a risk in [0, 1]
// and carries a fast ("acute") and a slow ("chronic") leaky integrator from
// step to step. All arithmetic is single precision.
//
// Thread-safety: plain values and a pure function of its arguments; a PidState
// belongs to one pipeline and is serialised by its owner.
#ifndef TESSIVAR_SRC_TESSIVAR_PID_H_
#define TESSIVAR_SRC_TESSIVAR_PID_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tessivar {

// Retention of the acute integrator per step.
inline constexpr float PID_ACUTE_RETENTION = 0.9f;

// Controller gains and limits; the defaults are those every new pipeline gets.
// Intentionally copyable.
struct PidConfig {
  float kp = 1.0f;                     // [0, 5] gain on the normalised body load
  float ki_fast = 0.5f;                // [0, 3] gain on the acute integrator
  float ki_slow = 0.3f;                // [0, 3] gain on the chronic integrator
  float kd = 2.0f;                     // [0, 5] gain on the entropy trend
  float kf = 0.3f;                     // [0, 1] feed-forward gain on the probability
  float warn_gain = 0.5f;              // [0, 1] risk at or above which to escalate
  float halt_gain = 1.0f;              // [0, 1] risk at or above which to halt
  float integrator_decay = 0.99f;      // (0.899, 1) retention of the chronic integrator
  float step_change_threshold = 0.5f;  // [0, 1] load jump that doubles the P term

  // nullopt when every field is finite and in range, integrator_decay is in
  // (0.899, 1.0) and warn_gain < halt_gain; else the first failing check's
  // message (fields in declaration order, then the three relations).
  [[nodiscard]] std::optional<std::string_view> validate() const noexcept;
};
static_assert(std::is_trivially_copyable_v<PidConfig>);

// The controller's memory between steps; all 0.0 initially and after a full
// reset. Intentionally copyable.
struct PidState {
  float acute_entropy = 0.0f;       // fast integrator, kept in [0, 1]
  float chronic_entropy = 0.0f;     // slow integrator, kept in [0, 1]
  float prev_pressure_norm = 0.0f;  // normalised body load of the previous step
};
static_assert(std::is_trivially_copyable_v<PidState>);

// One step's signals, as the caller computes them.
struct PidInput {
  double trend = 0.0;               // working-memory least-squares slope
  float body_load = 0.0f;           // body entropy normalised to [0, 1]
  float entropy_norm = 0.0f;        // raw entropy / 65535
  float deviation_norm = 0.0f;      // min(1, |raw entropy - memory mean| / 65535)
  float entropy_norm_capped = 0.0f; // min(1, raw entropy / 65535)
  float probability = 0.0f;         // classifier probability
  uint8_t flags = 0;                // detection flags of this step (FLAG_*)
  uint8_t pressure_pct = 0;         // min(255, trunc(body_load * 100))
};
static_assert(std::is_trivially_copyable_v<PidInput>);

// Risk of this step in [0, 1]; updates `state` (integrators, then the previous
// pressure) before computing the risk from the updated integrators. Flags
// STUCK, DECAYING, ANOMALY, DRIFTING and LOW_CONFIDENCE scale the gains. NaN
// inputs never produce a NaN risk. REQUIRES: `cfg` passes validate().
[[nodiscard]] float compute_pid_score_inner(const PidInput& input, const PidConfig& cfg,
                                            PidState& state) noexcept;

}  // namespace tessivar

#endif  // TESSIVAR_SRC_TESSIVAR_PID_H_
