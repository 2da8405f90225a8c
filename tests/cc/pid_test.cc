#include "tessivar_pid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tessivar_detection.h"

namespace tessivar {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

TEST(PidConfig, Defaults) {
  const PidConfig c;
  const float got[] = {c.kp, c.ki_fast, c.ki_slow, c.kd, c.kf,
                       c.warn_gain, c.halt_gain, c.integrator_decay, c.step_change_threshold};
  const float want[] = {1.0f, 0.5f, 0.3f, 2.0f, 0.3f, 0.5f, 1.0f, 0.99f, 0.5f};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(got[i], want[i]) << "field " << i;
  EXPECT_EQ(c.validate(), std::nullopt);
}

TEST(PidConfig, Validate) {
  const char* const decay_above = "integrator_decay must be > 0.9 (chronic must decay slower than acute=0.9)";
  struct Case {
    const char* name;
    std::function<void(PidConfig&)> edit;
    const char* message;  // nullptr: valid
  };
  // Only the first failure is reported. Ranges come first, then decay below 1, then warn below
  // halt, then the decay floor. A decay of exactly 1 passes its range check and fails the next
  // one; 1.01 already fails the range.
  const Case cases[] = {
      {"kp NaN", [](PidConfig& c) { c.kp = NaN; }, "kp must be in [0.0, 5.0]"},
      {"kp negative", [](PidConfig& c) { c.kp = -0.001f; }, "kp must be in [0.0, 5.0]"},
      {"kp upper bound", [](PidConfig& c) { c.kp = 5.0f; }, nullptr},
      {"kp above", [](PidConfig& c) { c.kp = 5.001f; }, "kp must be in [0.0, 5.0]"},
      {"kp first of several", [](PidConfig& c) { c.kp = -1; c.ki_fast = -1; }, "kp must be in [0.0, 5.0]"},
      {"ki_fast above", [](PidConfig& c) { c.ki_fast = 3.01f; }, "ki_fast must be in [0.0, 3.0]"},
      {"ki_slow infinite", [](PidConfig& c) { c.ki_slow = Inf; }, "ki_slow must be in [0.0, 3.0]"},
      {"kd above", [](PidConfig& c) { c.kd = 5.5f; }, "kd must be in [0.0, 5.0]"},
      {"kf negative", [](PidConfig& c) { c.kf = -Inf; }, "kf must be in [0.0, 1.0]"},
      {"warn_gain NaN", [](PidConfig& c) { c.warn_gain = NaN; }, "warn_gain must be in [0.0, 1.0]"},
      {"halt_gain above", [](PidConfig& c) { c.halt_gain = 1.5f; }, "halt_gain must be in [0.0, 1.0]"},
      {"decay above range", [](PidConfig& c) { c.integrator_decay = 1.01f; }, "integrator_decay must be in [0.0, 1.0)"},
      {"decay NaN", [](PidConfig& c) { c.integrator_decay = NaN; }, "integrator_decay must be in [0.0, 1.0)"},
      {"step threshold above", [](PidConfig& c) { c.step_change_threshold = 1.1f; }, "step_change_threshold must be in [0.0, 1.0]"},
      {"decay exactly 1", [](PidConfig& c) { c.integrator_decay = 1.0f; }, "integrator_decay must be < 1.0"},
      {"decay 1 before gain order", [](PidConfig& c) { c.integrator_decay = 1.0f; c.warn_gain = 1.0f; }, "integrator_decay must be < 1.0"},
      {"warn equals halt", [](PidConfig& c) { c.warn_gain = 1.0f; }, "warn_gain must be < halt_gain"},
      {"both gains zero", [](PidConfig& c) { c.warn_gain = 0.0f; c.halt_gain = 0.0f; }, "warn_gain must be < halt_gain"},
      {"gain order before decay floor", [](PidConfig& c) { c.warn_gain = 1.0f; c.integrator_decay = 0.5f; }, "warn_gain must be < halt_gain"},
      {"decay 0.9", [](PidConfig& c) { c.integrator_decay = 0.9f; }, nullptr},
      {"decay just above 0.899", [](PidConfig& c) { c.integrator_decay = 0.8995f; }, nullptr},
      {"decay 0.899", [](PidConfig& c) { c.integrator_decay = 0.899f; }, decay_above},
      {"decay 0", [](PidConfig& c) { c.integrator_decay = 0.0f; }, decay_above},
      {"all lower bounds but gains", [](PidConfig& c) { c = PidConfig{0, 0, 0, 0, 0, 0, 0.1f, 0.95f, 0}; }, nullptr},
  };
  for (const Case& c : cases) {
    PidConfig cfg;
    // Each case edits a fresh default config, so only the fields it names depart from a valid one.
    c.edit(cfg);
    const auto got = cfg.validate();
    if (c.message == nullptr) {
      EXPECT_EQ(got, std::nullopt) << c.name << ": " << got.value_or("");
    } else {
      EXPECT_EQ(got, std::optional<std::string_view>(c.message)) << c.name;
    }
  }
}

// One call: in and cfg go in, before becomes after, and risk is what comes back.
struct StepCase {
  const char* name;
  PidConfig cfg;
  PidInput in;
  PidState before;
  float risk;
  PidState after;
};

void run_steps(const StepCase* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const StepCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // A copy, because the call updates the state in place and the table is const.
    PidState s = c.before;
    const float risk = compute_pid_score_inner(c.in, c.cfg, s);
    EXPECT_FLOAT_EQ(risk, c.risk);
    EXPECT_FLOAT_EQ(s.acute_entropy, c.after.acute_entropy);
    EXPECT_FLOAT_EQ(s.chronic_entropy, c.after.chronic_entropy);
    EXPECT_FLOAT_EQ(s.prev_pressure_norm, c.after.prev_pressure_norm);
  }
}

// Sets the plain and the capped entropy alike; an e of 0.5 then adds 0.65 to both integrators.
PidInput with_entropy(float e) {
  PidInput in;
  in.entropy_norm = e;
  in.entropy_norm_capped = e;
  return in;
}

PidInput with_pressure(uint8_t pct) {
  PidInput in;
  in.pressure_pct = pct;
  return in;
}

TEST(Pid, IntegrationAndAntiWindup) {
  PidConfig low_halt;
  // Keeps warn below halt, as validate demands, once halt drops to 0.5, the default warn gain.
  low_halt.warn_gain = 0.4f;
  low_halt.halt_gain = 0.5f;
  PidInput saturated = with_entropy(1.0f);
  saturated.body_load = 1.0f;
  saturated.deviation_norm = 1.0f;
  PidInput p50_entropy = with_entropy(0.5f);
  p50_entropy.pressure_pct = 50;
  // Acute keeps 0.9 of itself per call and chronic 0.99: 0.5 becomes 0.45 or 0.495 before new
  // input is added. Once the total reaches the halt gain the input is not added and both shrink by
  // 0.999 instead, 0.5 to 0.4995. A pressure jump above 0.5 since the last call doubles P, so 100
  // after 0 gives 2, capped at 1.
  const StepCase cases[] = {
      {"all zero", {}, {}, {}, 0.0f, {}},
      {"entropy 0.5", {}, with_entropy(0.5f), {}, 0.52f, {0.65f, 0.65f, 0.0f}},
      {"integrators clamp at 1", {}, with_entropy(0.5f), {0.65f, 0.65f, 0.0f}, 0.8f,
       {1.0f, 1.0f, 0.0f}},
      {"integrators retain 0.9 and the decay", {}, with_entropy(0.1f), {0.5f, 0.5f, 0.0f},
       0.5f * (0.45f + 0.13f) + 0.3f * (0.495f + 0.13f), {0.45f + 0.13f, 0.495f + 0.13f, 0.0f}},
      {"integrators saturate at 1", {}, saturated, {}, 0.8f, {1.0f, 1.0f, 0.0f}},
      {"body load feeds acute, deviation feeds chronic", {},
       [] { PidInput in; in.body_load = 0.4f; in.deviation_norm = 0.2f; return in; }(),
       {}, 0.5f * 0.2f + 0.3f * 0.1f, {0.2f, 0.1f, 0.0f}},
      // Exactly 0.5 jump is not a step; total 0.5 = halt_gain only leaks.
      {"total at halt gain leaks", low_halt, p50_entropy, {0.0f, 0.0f, 0.0f}, 0.5f, {0.0f, 0.0f, 0.5f}},
      {"step doubles P and leaks", {}, with_pressure(100), {0.5f, 0.5f, 0.0f}, 1.0f,
       {0.4995f, 0.4995f, 1.0f}},
      {"pressure capped at 1", {}, with_pressure(200), {}, 1.0f, {0.0f, 0.0f, 1.0f}},
      {"no step when load stays", {}, with_pressure(100), {0.0f, 0.0f, 1.0f}, 1.0f, {0.0f, 0.0f, 1.0f}},
      {"small load, no step", {}, with_pressure(30), {}, 0.3f, {0.0f, 0.0f, 0.3f}},
  };
  run_steps(cases, std::size(cases));
}

// Each gain is isolated by zeroing the inputs of the other terms.
TEST(Pid, FlagsScaleGains) {
  // A jump of 0.1 stays below the step threshold, so P is not doubled.
  PidInput p10 = with_pressure(10);  // P = 0.1 kp'
  PidInput trend = {};
  // The trend is divided by 65535, leaving 0.2 to multiply the default kd of 2.0: 0.4.
  trend.trend = 65535.0 * 0.2;  // D = 0.2 kd'
  PidInput prob = {};
  prob.probability = 0.5f;  // F = 0.5 kf'
  // With no input the integrators only decay, so the risk shows the gain alone: 0.5 * 0.45 without
  // flags, 0.65 * 0.45 when DECAYING multiplies ki_fast by 1.3.
  const PidState acute{0.5f, 0.0f, 0.0f};    // acute becomes 0.45
  const PidState chronic{0.0f, 0.5f, 0.0f};  // chronic becomes 0.495
  struct Case {
    uint8_t flags;
    PidInput in;
    PidState before;
    float risk;
  };
  const PidState zero{};
  // STUCK multiplies kp and ki_slow by 1.3, DRIFTING kd by 1.2 and ANOMALY kd by 1.5; with both,
  // 1.5 applies rather than their product 1.8. LOW_CONFIDENCE multiplies kf by 1.5. All flags on
  // zero inputs still give 0.
  const Case cases[] = {
      {0, p10, zero, 0.1f},
      {FLAG_STUCK, p10, zero, 0.13f},
      {FLAG_ADVERSARIAL | FLAG_DECAYING | FLAG_ANOMALY, p10, zero, 0.1f},
      {0, trend, zero, 0.4f},
      {FLAG_ANOMALY, trend, zero, 0.6f},
      {FLAG_DRIFTING, trend, zero, 0.48f},
      {FLAG_ANOMALY | FLAG_DRIFTING, trend, zero, 0.6f},
      {0, prob, zero, 0.15f},
      {FLAG_LOW_CONFIDENCE, prob, zero, 0.225f},
      {0, {}, acute, 0.5f * 0.45f},
      {FLAG_DECAYING, {}, acute, 0.65f * 0.45f},
      {FLAG_STUCK, {}, acute, 0.5f * 0.45f},
      {0, {}, chronic, 0.3f * 0.495f},
      {FLAG_STUCK, {}, chronic, 0.39f * 0.495f},
      {FLAG_DECAYING, {}, chronic, 0.3f * 0.495f},
      {DETECTION_FLAGS_MASK, {}, {}, 0.0f},
  };
  for (const Case& c : cases) {
    PidInput in = c.in;
    in.flags = c.flags;
    PidState s = c.before;
    EXPECT_FLOAT_EQ(compute_pid_score_inner(in, PidConfig{}, s), c.risk)
        << "flags 0x" << std::hex << int{c.flags} << " trend " << c.in.trend;
  }

  // STUCK with ANOMALY together: kp and ki_slow x1.3, kd x1.5, DRIFTING adds nothing.
  PidInput all = with_pressure(10);
  all.trend = 65535.0 * 0.2;
  all.flags = FLAG_STUCK | FLAG_ANOMALY | FLAG_DRIFTING;
  PidState s = chronic;
  // The sum is about 0.923, below the cap of 1, so the cap does not hide the separate factors.
  EXPECT_FLOAT_EQ(compute_pid_score_inner(all, PidConfig{}, s), 0.13f + 0.6f + 0.39f * 0.495f);
}

// The trend term counts size, not sign: minus infinity gives 1.0 as well. A NaN entropy fills both
// integrators, 0.5 + 0.3 = 0.8.
TEST(Pid, NonFiniteInputsNeverGiveNaN) {
  struct Case {
    const char* name;
    PidInput in;
    float risk;
  };
  PidInput nan_prob;
  nan_prob.probability = NaN;
  PidInput nan_trend;
  nan_trend.trend = std::numeric_limits<double>::quiet_NaN();
  PidInput inf_trend;
  inf_trend.trend = -std::numeric_limits<double>::infinity();
  PidInput huge_trend;
  huge_trend.trend = 1e300;  // beyond f32: converts to infinity
  PidInput nan_entropy;
  nan_entropy.entropy_norm = NaN;
  // A NaN is clamped as the worst case: probability 1, trend term at its cap.
  const Case cases[] = {
      {"probability NaN", nan_prob, 0.3f},
      {"trend NaN", nan_trend, 1.0f},
      {"trend -inf", inf_trend, 1.0f},
      {"trend 1e300", huge_trend, 1.0f},
      {"entropy NaN", nan_entropy, 0.8f},
  };
  for (const Case& c : cases) {
    PidState s;
    const float risk = compute_pid_score_inner(c.in, PidConfig{}, s);
    EXPECT_FLOAT_EQ(risk, c.risk) << c.name;
    // The state is checked too, because a NaN stored there would carry into later scores.
    EXPECT_FALSE(std::isnan(s.acute_entropy) || std::isnan(s.chronic_entropy)) << c.name;
  }
}

}  // namespace
}  // namespace tessivar
