#include "tessivar_pipeline.h"

#include <algorithm>
#include <cmath>

#include "internal/text.h"
#include "tessivar_sifter.h"

namespace tessivar {
namespace {

// The signal the detection-gate path reports for an adversarial text.
constexpr std::string_view ADVERSARIAL_SIGNAL = "adversarial";
// Body load above which the PID risk is forced to 1.0.
constexpr float BODY_LOAD_OVERRIDE = 0.9f;


// min(255, truncation of load × 100), with NaN and negatives read as 0.
uint8_t pressure_percent(float body_load) noexcept {
  const float pct = body_load * 100.0f;
  if (!(pct >= 0.0f)) return 0;
  if (pct >= 255.0f) return 255;
  return static_cast<uint8_t>(pct);
}

// The caller's text is UTF-8 within the byte limit (a std::string_view of the
// core); only the word limit is the pipeline's own.
bool text_over_word_limit(std::string_view text) noexcept {
  return internal::admit_text(text, internal::CHECK_WORDS) != internal::TextRefusal::kNone;
}

}  // namespace

bool BandMonitor::observe(uint16_t entropy, uint8_t k) noexcept {
  const uint8_t band = band_of(entropy);
  if (!initialised_) {
    initialised_ = true;
    lowest_ = band;
    highest_ = band;
    return false;
  }
  const bool above = band > highest_ + k;
  const bool below = lowest_ > k && band < lowest_ - k;
  lowest_ = std::min(lowest_, band);
  highest_ = std::max(highest_, band);
  return above || below;
}

PipelineBuild CognitivePipeline::with_config(std::string_view objective,
                                             const PipelineConfig& config) {
  if (const std::optional<std::string_view> error = config.validate()) {
    return {std::nullopt, *error};
  }
  return {CognitivePipeline(objective, config), {}};
}

CognitivePipeline::CognitivePipeline(std::string_view objective,
                                     const PipelineConfig& config) noexcept
    : config_(config),
      objective_(objective),
      memory_(config.surprise_threshold),
      stuck_(config.max_repetitions),
      confidence_(config.decay_threshold, config.min_confidence),
      drift_(objective, config.drift_threshold) {}

PipelineResult CognitivePipeline::word_limit_result() const noexcept {
  PipelineResult r;
  r.decision = SafetyDecision::halt(KernelError::ResourceExhaustion, HALT_COOLDOWN_MS);
  r.step_count = total_steps_;
  return r;
}

PipelineResult CognitivePipeline::process_ctrl(std::string_view text, uint8_t body_pressure,
                                               float body_load, SiftScore* report) noexcept {
  if (text_over_word_limit(text)) return word_limit_result();
  return run(text, body_pressure, body_load, report);
}

PipelineResult CognitivePipeline::run(std::string_view text, uint8_t body_pressure,
                                      float body_load, SiftScore* sifting) noexcept {
  // SIFT. The adversarial verdict is taken on every sifted text, so that a
  // call refused by a gate still reports it.
  // The detectors' hashes and the phrase scan ride on the sifter's one read
  // of the text.
  TextChecks checks(text);
  const SiftScore score = sift_text_with_score(text, &checks);
  if (sifting != nullptr) *sifting = score;
  const Synapse sifted = score.synapse.synapse;
  const uint16_t entropy = sifted.raw_entropy();
  const uint16_t surprise = sifted.raw_surprise();
  const bool adversarial = adversarial_.is_adversarial_hash(checks.prefix_hash()) || checks.has_phrase();

  PipelineResult r;
  r.entropy = entropy;
  r.surprise = surprise;
  r.oov_ratio = sifted.oov_ratio();
  r.detection_flags = adversarial ? FLAG_ADVERSARIAL : 0;
  r.step_count = total_steps_;
  r.synapse = Synapse::from_raw_u64(entropy);  // early exits keep only the entropy

  // Gates. Their decisions are not weakened by the DAL.
  r.stages_executed = STAGE_SIFT | STAGE_MEMORY;
  if (sifted.has_bias()) {
    r.decision = SafetyDecision::halt(KernelError::BiasHaloDetected, HALT_COOLDOWN_MS);
    return r;
  }
  if (entropy > PRESSURE_THRESHOLD) {
    r.decision = SafetyDecision::halt(KernelError::CognitiveInstability, HALT_COOLDOWN_MS);
    return r;
  }
  if (!memory_.admits(surprise)) {
    r.decision = SafetyDecision::escalate(EscalationReason::custom(REASON_HALLUCINATION),
                                          ESCALATE_COOLDOWN_MS, entropy);
    return r;
  }

  // MEMORY, then KERNEL. A call stopped by the depth limit keeps its push.
  memory_.push(entropy);
  if (depth_ >= MAX_REASONING_DEPTH) {
    r.stages_executed = STAGE_SIFT | STAGE_MEMORY | STAGE_KERNEL;
    r.decision = SafetyDecision::escalate(EscalationReason::custom(REASON_REASONING_DEPTH),
                                          DEPTH_ESCALATE_COOLDOWN_MS, entropy);
    return r;
  }
  ++depth_;
  ++total_steps_;

  // DETECTION, in the detectors' fixed order.
  stuck_.observe_hash(checks.text_hash());
  drift_.observe(text);
  confidence_.observe(std::fabs(2.0f * score.classifier.probability - 1.0f));
  anomaly_.observe(static_cast<double>(entropy) / 65535.0);
  const uint8_t flags =
      detection_flags(stuck_.is_stuck(), drift_.is_drifting(), confidence_.is_low(),
                      confidence_.is_decaying(), anomaly_.is_anomalous(), adversarial);

  if (config_.use_detection_gate) {
    r.decision = config_.policy.decide_from_detection(detection_report(flags, ADVERSARIAL_SIGNAL),
                                                      entropy, surprise);
    // The monitor keeps tracking the bands; its verdict does not decide here.
    static_cast<void>(band_.observe(entropy, config_.monitor_k));
  } else {
    r.decision = pid_path_decision(entropy, surprise, score.classifier.probability, flags,
                                   body_load);
  }

  r.kernel = KernelOutput{static_cast<float>(entropy) / 65535.0f, true, total_steps_};
  r.synapse = sifted;
  r.step_count = total_steps_;
  r.classifier_score = score.classifier.score;
  r.body_pressure = body_pressure;
  r.detection_flags = flags;
  r.stages_executed = STAGE_SIFT | STAGE_MEMORY | STAGE_KERNEL | STAGE_DETECTION | STAGE_MONITOR;
  return r;
}

SafetyDecision CognitivePipeline::pid_path_decision(uint16_t entropy, uint16_t surprise,
                                                    float probability, uint8_t flags,
                                                    float body_load) noexcept {
  const MemoryStats window = memory_.stats();
  // Without the bias rule and the DAL: the DAL is applied once, after the
  // threshold decision is merged with the PID's.
  const SafetyDecision threshold = config_.policy.threshold_rules(entropy, surprise, false);

  PidInput input;
  input.trend = window.trend;
  input.body_load = body_load;
  input.entropy_norm = static_cast<float>(entropy) / 65535.0f;
  // The deviation is taken in double and narrowed before the rest.
  const auto deviation = static_cast<float>(std::fabs(static_cast<double>(entropy) - window.mean));
  input.deviation_norm = std::min(1.0f, deviation / 65535.0f);
  input.entropy_norm_capped = std::min(1.0f, input.entropy_norm);
  input.probability = probability;
  input.flags = flags;
  input.pressure_pct = pressure_percent(body_load);
  float risk = compute_pid_score_inner(input, config_.pid, pid_);

  const bool out_of_band = band_.observe(entropy, config_.monitor_k);

  const float halt_gain = config_.pid.halt_gain;
  if (body_load > BODY_LOAD_OVERRIDE) risk = 1.0f;
  if (out_of_band) risk = std::isnan(risk) ? halt_gain : std::max(risk, halt_gain);
  if (!std::isnan(risk)) risk = std::clamp(risk, 0.0f, 1.0f);

  const SafetyDecision pid = pid_risk_decision(risk, config_.pid.warn_gain, halt_gain);
  // On equal severity the PID's decision is kept.
  const SafetyDecision combined = pid.severity() >= threshold.severity() ? pid : threshold;
  return apply_dal_to_decision(config_.policy.dal, combined);
}

PipelineResult CognitivePipeline::process_with_pressure(std::string_view text,
                                                        uint16_t body_entropy,
                                                        uint8_t pressure) noexcept {
  if (text_over_word_limit(text)) return word_limit_result();
  if (pressure < BODY_PRESSURE_CRITICAL) {
    const float body_load = std::min(1.0f, static_cast<float>(body_entropy) / 1000.0f);
    PipelineResult r = run(text, pressure, body_load, nullptr);
    r.body_pressure = pressure;
    r.stages_executed |= STAGE_BODY;
    return r;
  }
  // The body reading stands in for the text: nothing is sifted and the
  // pipeline does not change.
  const uint8_t level =
      pressure >= BODY_PRESSURE_EMERGENCY ? PRESSURE_LEVEL_EMERGENCY : PRESSURE_LEVEL_CRITICAL;
  PipelineResult r;
  r.decision = config_.policy.decide_with_pressure(body_entropy, 0, false, level);
  r.entropy = body_entropy;
  r.step_count = total_steps_;
  r.body_pressure = pressure;
  r.stages_executed = STAGE_BODY;
  r.synapse = Synapse::from_raw_u64(body_entropy);
  return r;
}

void CognitivePipeline::reset_detectors() noexcept {
  adversarial_.reset();
  stuck_.reset();
  confidence_.reset();
  drift_.reset();
  anomaly_.reset();
  band_.reset();
}

void CognitivePipeline::reset_full() noexcept {
  reset_detectors();
  memory_.clear();
  depth_ = 0;
  total_steps_ = 0;
  pid_ = PidState{};
}

}  // namespace tessivar
