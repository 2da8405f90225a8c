#include "tessivar_pid.h"

#include <cmath>

#include "tessivar_detection.h"

namespace tessivar {
namespace {

// min/max that ignore a NaN operand (IEEE minNum/maxNum), so clamp01 maps NaN
// to 1 and the risk is never NaN.
float min_f(float a, float b) noexcept { return std::fmin(a, b); }
float max_f(float a, float b) noexcept { return std::fmax(a, b); }
float clamp01(float x) noexcept { return max_f(0.0f, min_f(1.0f, x)); }

bool has(uint8_t flags, uint8_t flag) noexcept { return (flags & flag) != 0; }

// A finite value in [0, upper].
bool in_range(float v, float upper) noexcept {
  return std::isfinite(v) && !(v < 0.0f) && !(v > upper);
}

}  // namespace

std::optional<std::string_view> PidConfig::validate() const noexcept {
  struct Check {
    float value;
    float upper;
    std::string_view message;
  };
  const Check checks[] = {
      {kp, 5.0f, "kp must be in [0.0, 5.0]"},
      {ki_fast, 3.0f, "ki_fast must be in [0.0, 3.0]"},
      {ki_slow, 3.0f, "ki_slow must be in [0.0, 3.0]"},
      {kd, 5.0f, "kd must be in [0.0, 5.0]"},
      {kf, 1.0f, "kf must be in [0.0, 1.0]"},
      {warn_gain, 1.0f, "warn_gain must be in [0.0, 1.0]"},
      {halt_gain, 1.0f, "halt_gain must be in [0.0, 1.0]"},
      {integrator_decay, 1.0f, "integrator_decay must be in [0.0, 1.0)"},
      {step_change_threshold, 1.0f, "step_change_threshold must be in [0.0, 1.0]"},
  };
  for (const Check& c : checks) {
    if (!in_range(c.value, c.upper)) return c.message;
  }
  if (integrator_decay >= 1.0f) return "integrator_decay must be < 1.0";
  if (warn_gain >= halt_gain) return "warn_gain must be < halt_gain";
  // The chronic integrator must forget more slowly than the acute one (0.9).
  if (!(integrator_decay > 0.899f)) {
    return "integrator_decay must be > 0.9 (chronic must decay slower than acute=0.9)";
  }
  return std::nullopt;
}

// Single precision throughout, evaluated in exactly the order written: the
// risk's last bits depend on it.
float compute_pid_score_inner(const PidInput& input, const PidConfig& cfg,
                              PidState& state) noexcept {
  const float p = min_f(1.0f, static_cast<float>(input.pressure_pct) / 100.0f);
  const bool step = std::fabs(p - state.prev_pressure_norm) > cfg.step_change_threshold;

  const uint8_t f = input.flags;
  const float kp = has(f, FLAG_STUCK) ? cfg.kp * 1.3f : cfg.kp;
  const float ki_fast = has(f, FLAG_DECAYING) ? cfg.ki_fast * 1.3f : cfg.ki_fast;
  const float ki_slow = has(f, FLAG_STUCK) ? cfg.ki_slow * 1.3f : cfg.ki_slow;
  const float kd = has(f, FLAG_ANOMALY)    ? cfg.kd * 1.5f
                   : has(f, FLAG_DRIFTING) ? cfg.kd * 1.2f
                                           : cfg.kd;
  const float kf = has(f, FLAG_LOW_CONFIDENCE) ? cfg.kf * 1.5f : cfg.kf;

  const float p_term = p * (step ? 2.0f * kp : kp);
  const float d_term = kd * min_f(1.0f, std::fabs(static_cast<float>(input.trend)) / 65535.0f);
  const float f_term = kf * clamp01(input.probability);
  const float i_term = ki_fast * state.acute_entropy + ki_slow * state.chronic_entropy;
  const float total = f_term + (d_term + (p_term + i_term));

  // Anti-windup: integrate only below the halt gain; at or above it (or on
  // NaN) the integrators only leak.
  if (total < cfg.halt_gain) {
    const float e_norm = clamp01(input.entropy_norm);
    const float e_capped = clamp01(input.entropy_norm_capped);
    const float e_acute = clamp01(e_norm + 0.5f * clamp01(input.body_load) + 0.3f * e_capped);
    const float e_chronic =
        clamp01(e_norm + 0.5f * clamp01(input.deviation_norm) + 0.3f * e_capped);
    state.acute_entropy = clamp01(PID_ACUTE_RETENTION * state.acute_entropy + e_acute);
    state.chronic_entropy = clamp01(cfg.integrator_decay * state.chronic_entropy + e_chronic);
  } else {
    state.acute_entropy *= 0.999f;
    state.chronic_entropy *= 0.999f;
  }
  state.prev_pressure_norm = p;

  return clamp01(f_term + (d_term + (p_term + ki_fast * state.acute_entropy +
                                     ki_slow * state.chronic_entropy)));
}

}  // namespace tessivar
