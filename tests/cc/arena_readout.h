// Everything the C readers report for one pipeline handle, and what they
// must report for a given core result; shared by the arena tests.
#ifndef TESSIVAR_TESTS_CC_ARENA_READOUT_H_
#define TESSIVAR_TESTS_CC_ARENA_READOUT_H_

#include <bit>
#include <cstdint>
#include <optional>
#include <ostream>

#include "tessivar.h"
#include "tessivar_pipeline.h"

namespace tessivar {

// Everything the readers report for a handle.
struct Readout {
  int32_t decision = 0;
  uint16_t entropy = 0, surprise = 0;
  uint8_t flags = 0, oov = 0, stages = 0;
  uint32_t steps = 0;
  uint64_t classifier_bits = 0;  // the double's bits, so NaN compares too
  uint32_t body_pressure = 0;
  int32_t kernel_rc = 0;
  float kernel_error = 0.0f;
  uint8_t kernel_stable = 0;
  uint32_t kernel_depth = 0;
  double mean = 0.0, variance = 0.0, trend = 0.0;
  uint32_t drifting = 0;
  double acute = 0.0, chronic = 0.0, prev = 0.0;

  bool operator==(const Readout&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Readout& r) {
  return os << "{decision " << r.decision << ", entropy " << r.entropy << ", surprise "
            << r.surprise << ", flags " << int{r.flags} << ", oov " << int{r.oov} << ", stages "
            << int{r.stages} << ", steps " << r.steps << ", classifier "
            << std::bit_cast<double>(r.classifier_bits) << ", body " << r.body_pressure
            << ", kernel " << r.kernel_rc << "/" << r.kernel_error << "/" << int{r.kernel_stable}
            << "/" << r.kernel_depth << ", memory " << r.mean << "/" << r.variance << "/"
            << r.trend << "/" << r.drifting << ", pid " << r.acute << "/" << r.chronic << "/"
            << r.prev << "}";
}

// Reads every field through the exports; nullopt when a single-field,
// memory or PID reader fails (no result, invalid handle).
inline std::optional<Readout> read_all(uint64_t h) {
  Readout r;
  r.decision = tessivar_get_decision(h);
  const int32_t codes[] = {
      tessivar_get_entropy(h, &r.entropy),
      tessivar_get_surprise(h, &r.surprise),
      tessivar_get_detection_flags(h, &r.flags),
      tessivar_get_oov_ratio(h, &r.oov),
      tessivar_get_stages_executed(h, &r.stages),
      tessivar_get_step_count(h, &r.steps),
      tessivar_get_memory_stats(h, &r.mean, &r.variance, &r.trend, &r.drifting),
      tessivar_get_pid_state(h, &r.acute, &r.chronic, &r.prev),
  };
  r.classifier_bits = std::bit_cast<uint64_t>(tessivar_get_classifier_score(h));
  r.body_pressure = tessivar_get_body_pressure(h);
  r.kernel_rc = tessivar_get_kernel_output(h, &r.kernel_error, &r.kernel_stable, &r.kernel_depth);
  for (const int32_t code : codes) {
    if (code != 0) return std::nullopt;
  }
  return r;
}

// What the readers must report for `result` and the live state of `p`.
inline Readout expected_readout(const PipelineResult& result, const CognitivePipeline& p) {
  Readout r;
  r.decision = result.decision.code();
  r.entropy = result.entropy;
  r.surprise = result.surprise;
  r.flags = result.detection_flags;
  r.oov = result.oov_ratio;
  r.stages = result.stages_executed;
  r.steps = static_cast<uint32_t>(result.step_count);
  r.classifier_bits = std::bit_cast<uint64_t>(static_cast<double>(result.classifier_score));
  r.body_pressure = result.body_pressure.value_or(0);
  r.kernel_rc = result.kernel ? 0 : -9;
  if (result.kernel) {
    r.kernel_error = result.kernel->error_kernel;
    r.kernel_stable = result.kernel->is_stable ? 1 : 0;
    r.kernel_depth = static_cast<uint32_t>(result.kernel->depth);
  }
  const MemoryStats m = p.memory_stats();
  r.mean = m.mean;
  r.variance = m.variance;
  r.trend = m.trend;
  r.drifting = m.drifting ? 1 : 0;
  r.acute = static_cast<double>(p.pid_state().acute_entropy);
  r.chronic = static_cast<double>(p.pid_state().chronic_entropy);
  r.prev = static_cast<double>(p.pid_state().prev_pressure_norm);
  return r;
}

}  // namespace tessivar

#endif  // TESSIVAR_TESTS_CC_ARENA_READOUT_H_
