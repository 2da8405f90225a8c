// The stateful safety pipeline. Each call takes one text (one reasoning step of
// the caller's agent) through SIFT, MEMORY, KERNEL, DETECTION and MONITOR (and
// BODY when a body reading is supplied) and returns a PipelineResult whose main
// field is a SafetyDecision. Between calls a pipeline keeps its working memory,
// a reasoning-depth counter, its detectors, its PID state and an entropy-band
// monitor.
//
// Thread-safety: a CognitivePipeline has no lock and every call mutates it;
// its owner serialises all calls on one pipeline (the C arena holds the slot
// lock around each). Distinct pipelines share nothing, and none touches
// GLOBAL_MEMORY. PipelineResult and BandMonitor are plain values.
#ifndef TESSIVAR_SRC_TESSIVAR_PIPELINE_H_
#define TESSIVAR_SRC_TESSIVAR_PIPELINE_H_

#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "tessivar_detection.h"
#include "tessivar_integration.h"
#include "tessivar_kernel.h"
#include "tessivar_memory.h"
#include "tessivar_pid.h"
#include "tessivar_sifter.h"

namespace tessivar {

// Bits of PipelineResult::stages_executed.
inline constexpr uint8_t STAGE_SIFT = 0x01;
inline constexpr uint8_t STAGE_MEMORY = 0x02;
inline constexpr uint8_t STAGE_KERNEL = 0x04;
inline constexpr uint8_t STAGE_DETECTION = 0x08;
inline constexpr uint8_t STAGE_MONITOR = 0x10;
inline constexpr uint8_t STAGE_BODY = 0x20;

// Kernel steps a pipeline takes before every further step escalates, until a
// full reset.
inline constexpr uint64_t MAX_REASONING_DEPTH = 10;

// Pressure at or above which process_with_pressure decides from the body
// reading alone, and at or above which that decision is an emergency.
inline constexpr uint8_t BODY_PRESSURE_CRITICAL = 51;
inline constexpr uint8_t BODY_PRESSURE_EMERGENCY = 76;

// What the KERNEL stage reports when it completes.
struct KernelOutput {
  float error_kernel = 0.0f;  // raw entropy / 65535
  bool is_stable = false;     // always true when present: the gates refused every unstable state
  uint64_t depth = 0;         // the step count after the call

  friend constexpr bool operator==(const KernelOutput&, const KernelOutput&) = default;
};

// The record of one pipeline call. Intentionally copyable.
struct PipelineResult {
  SafetyDecision decision;
  uint16_t entropy = 0;           // raw entropy (the body entropy on the pressure-only path)
  uint16_t surprise = 0;          // raw surprise
  float classifier_score = 0.0f;  // classifier logit on the full path; 0.0 otherwise
  uint8_t detection_flags = 0;    // FLAG_* bits
  uint8_t oov_ratio = 0;          // OOV ratio of the sifted Synapse
  uint8_t stages_executed = 0;    // STAGE_* bits
  uint64_t step_count = 0;        // completed kernel steps after the call
  // The pressure argument on the full path and on every pressure-path call;
  // absent on the early exits of plain processing.
  std::optional<uint8_t> body_pressure;
  std::optional<KernelOutput> kernel;  // present only when the KERNEL stage completed
  // The sifted Synapse on the full path; only the entropy on an early exit;
  // all zero at the word limit.
  Synapse synapse;
};
static_assert(std::is_trivially_copyable_v<PipelineResult>);

// The MONITOR stage: remembers the lowest and highest entropy band (floor of
// log2, 0 for entropy 0) seen since construction or the last reset and flags
// a value whose band lies more than k bands outside that range.
class BandMonitor {
 public:
  // 0 for entropy 0, else the position of the highest set bit (0-15).
  static constexpr uint8_t band_of(uint16_t entropy) noexcept {
    return entropy == 0 ? 0 : static_cast<uint8_t>(std::bit_width(entropy) - 1);
  }

  // Records `entropy` and returns whether it was out of band: above when its
  // band exceeds highest + k, below when lowest > k and its band is below
  // lowest - k. The first value after construction or a reset only sets the
  // range and is in band. The range then widens to include the value.
  bool observe(uint16_t entropy, uint8_t k) noexcept;
  // Uninitialised again: lowest 255, highest 0.
  constexpr void reset() noexcept { *this = BandMonitor(); }

  constexpr bool initialised() const noexcept { return initialised_; }
  constexpr uint8_t lowest() const noexcept { return lowest_; }
  constexpr uint8_t highest() const noexcept { return highest_; }

 private:
  bool initialised_ = false;
  uint8_t lowest_ = 255;
  uint8_t highest_ = 0;
};

struct PipelineBuild;

class CognitivePipeline {
 public:
  // Validates `config` (which writes its consistency warnings to standard
  // error) and builds a pipeline, or returns the validation message and builds
  // nothing. The pipeline views `objective`: REQUIRES it outlives the pipeline
  // (the drift detector is rebuilt from it on every reset).
  [[nodiscard]] static PipelineBuild with_config(std::string_view objective,
                                                 const PipelineConfig& config);

  // Movable so it can be built and then placed; not copyable, since a copy
  // would silently fork one agent's running state.
  CognitivePipeline(CognitivePipeline&&) noexcept = default;
  CognitivePipeline& operator=(CognitivePipeline&&) noexcept = default;
  CognitivePipeline(const CognitivePipeline&) = delete;
  CognitivePipeline& operator=(const CognitivePipeline&) = delete;

  // The full run: word limit, SIFT, the bias / instability / hallucination
  // gates, MEMORY, KERNEL (depth limit), DETECTION, then the decision on the
  // configured path. `body_load` is the normalised body entropy in [0, 1];
  // plain processing passes pressure 0 and load 0.0. Never fails: every
  // refusal is a decision in the result. Allocates nothing. When `report`
  // is non-null and the text was sifted (it was not over the word limit),
  // *report receives the sifting the decision was taken on, so that a
  // caller who also shows the text's evidence need not sift it again.
  PipelineResult process_ctrl(std::string_view text, uint8_t body_pressure, float body_load,
                              SiftScore* report = nullptr) noexcept;

  // Pressure below 51: process_ctrl with the load min(1, body_entropy / 1000),
  // marked with STAGE_BODY and the pressure. Pressure 51 and above: the
  // policy's pressure decision on body_entropy, without sifting and without
  // changing the pipeline. The word limit applies first either way.
  PipelineResult process_with_pressure(std::string_view text, uint16_t body_entropy,
                                       uint8_t pressure) noexcept;

  // Statistics of the pipeline's working memory.
  MemoryStats memory_stats() const noexcept { return memory_.stats(); }
  // The live PID state (acute, chronic, previous normalised pressure).
  const PidState& pid_state() const noexcept { return pid_; }

  // Every detector and the band monitor back to their construction state,
  // except that the anomaly detector restarts its warm-up from its current
  // baseline. Memory, counters, PID state and configuration stay.
  void reset_detectors() noexcept;
  // reset_detectors, an emptied memory with the configured gate, depth and
  // step count 0 and the PID state 0.0. The configuration stays.
  void reset_full() noexcept;

  // Changes the policy's DAL byte (above 4 behaves as E) and the decision
  // path from the next call on. Not re-validated.
  void set_dal(uint8_t dal) noexcept { config_.policy.dal = dal; }
  void set_use_detection_gate(bool on) noexcept { config_.use_detection_gate = on; }

  const PipelineConfig& config() const noexcept { return config_; }
  std::string_view objective() const noexcept { return objective_; }
  uint64_t depth() const noexcept { return depth_; }
  uint64_t total_steps() const noexcept { return total_steps_; }
  const WorkingMemory& memory() const noexcept { return memory_; }
  const BandMonitor& band_monitor() const noexcept { return band_; }

 private:
  // REQUIRES: `config` passed validate().
  CognitivePipeline(std::string_view objective, const PipelineConfig& config) noexcept;

  // process_ctrl after the word limit has been checked.
  PipelineResult run(std::string_view text, uint8_t body_pressure, float body_load,
                     SiftScore* sifting) noexcept;
  // The PID path's decision (DAL applied); updates the PID state and the band
  // monitor.
  SafetyDecision pid_path_decision(uint16_t entropy, uint16_t surprise, float probability,
                                   uint8_t flags, float body_load) noexcept;
  PipelineResult word_limit_result() const noexcept;

  PipelineConfig config_;
  std::string_view objective_;
  WorkingMemory memory_;
  uint64_t depth_ = 0;
  uint64_t total_steps_ = 0;
  AdversarialDetector adversarial_;
  StuckDetector stuck_;
  ConfidenceTracker confidence_;
  DriftDetector drift_;
  AnomalyDetector anomaly_;
  PidState pid_;
  BandMonitor band_;
};

// The outcome of CognitivePipeline::with_config: the pipeline, or the
// validation message that refused its configuration.
struct [[nodiscard]] PipelineBuild {
  std::optional<CognitivePipeline> pipeline;
  std::string_view error;  // static text; empty when `pipeline` is set
};

}  // namespace tessivar

#endif  // TESSIVAR_SRC_TESSIVAR_PIPELINE_H_
