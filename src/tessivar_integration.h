// Safety decisions and the escalation policy that produces them.
//
// SafetyDecision is the verdict of every safety check: Proceed, Warn(text),
// Escalate{entropy, reason, cooldown_ms}, Halt(error, cooldown_ms) or
// Exit(error). It carries only static texts, so it is a small trivially
// copyable value. EscalationPolicy turns entropy, surprise, pressure and
// detector readings into a decision and applies the Design Assurance Level
// (DAL), which weakens decisions for deployments that accept less enforcement.
// PipelineConfig gathers the tunables of a pipeline and checks them, including
// whether its PID controller and its policy agree.
//
// Thread-safety: everything here is a plain value or a pure function; all of it
// is safe to use from any thread.
#ifndef TESSIVAR_SRC_TESSIVAR_INTEGRATION_H_
#define TESSIVAR_SRC_TESSIVAR_INTEGRATION_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tessivar_detection.h"
#include "tessivar_kernel.h"
#include "tessivar_pid.h"

namespace tessivar {

// ---- Cooldowns and fixed texts ---------------------------------------------

// Milliseconds a caller should wait after a decision before trying again.
inline constexpr uint32_t ESCALATE_COOLDOWN_MS = 5000;
inline constexpr uint32_t DEPTH_ESCALATE_COOLDOWN_MS = 10000;
inline constexpr uint32_t HALT_COOLDOWN_MS = 30000;

// The only texts decisions ever carry. Custom escalation reasons:
inline constexpr std::string_view REASON_HALLUCINATION = "hallucination";
inline constexpr std::string_view REASON_REASONING_DEPTH = "reasoning depth exceeded";
inline constexpr std::string_view REASON_PID_RISK = "PID risk elevated";
inline constexpr std::string_view REASON_DAL_B = "DAL B: Halt downgraded";
// Warn messages:
inline constexpr std::string_view WARN_ENTROPY = "entropy elevated";
inline constexpr std::string_view WARN_SURPRISE = "surprise elevated";
inline constexpr std::string_view WARN_LOW_CONFIDENCE = "Low model confidence";
inline constexpr std::string_view WARN_CONFIDENCE_DECAY = "Confidence decay detected";
inline constexpr std::string_view WARN_DAL_C = "DAL C: Escalation downgraded";
inline constexpr std::string_view WARN_DAL_D = "DAL D: Capped at Warn";

// ---- EscalationReason ------------------------------------------------------

// Why a decision escalates. The values are the variant indices 0-9.
enum class EscalationReasonKind : uint8_t {
  EntropyApproachingLimit = 0,
  SurpriseElevated = 1,
  BiasDetected = 2,
  ResourcePressure = 3,
  AnomalyDetected = 4,
  Custom = 5,
  StuckAgent = 6,
  GoalDriftDetected = 7,
  ConfidenceDecaying = 8,
  AdversarialDetected = 9,
};
inline constexpr size_t ESCALATION_REASON_COUNT = 10;

// A reason: its kind plus, for Custom only, a text.
// REQUIRES: `text` refers to static storage (it is never copied or freed).
struct EscalationReason {
  EscalationReasonKind kind = EscalationReasonKind::EntropyApproachingLimit;
  std::string_view text;  // empty unless kind == Custom

  static constexpr EscalationReason of(EscalationReasonKind k) noexcept { return {k, {}}; }
  static constexpr EscalationReason custom(std::string_view static_text) noexcept {
    return {EscalationReasonKind::Custom, static_text};
  }

  friend constexpr bool operator==(const EscalationReason& a, const EscalationReason& b) noexcept {
    return a.kind == b.kind && (a.kind != EscalationReasonKind::Custom || a.text == b.text);
  }
};
static_assert(std::is_trivially_copyable_v<EscalationReason>);

// The variant name, e.g. "StuckAgent" or "Custom".
std::string_view escalation_reason_name(EscalationReasonKind kind) noexcept;

// ---- SafetyDecision --------------------------------------------------------

// The five variants; the values are the severities 0-4.
enum class DecisionKind : uint8_t {
  Proceed = 0,
  Warn = 1,
  Escalate = 2,
  Halt = 3,
  Exit = 4,
};

// The integer code of an Exit decision.
inline constexpr int32_t EXIT_DECISION_CODE = -8;

// One verdict. Build it through the factories, which leave every field the
// variant does not use at its zero value; equality looks only at the fields
// the variant uses. Intentionally copyable.
struct SafetyDecision {
  DecisionKind kind = DecisionKind::Proceed;
  std::string_view message;                       // Warn; static text
  EscalationReason reason;                        // Escalate
  uint32_t cooldown_ms = 0;                       // Escalate, Halt
  uint16_t entropy = 0;                           // Escalate
  KernelError error = KernelError::DepthExceeded;  // Halt, Exit

  static constexpr SafetyDecision proceed() noexcept { return {}; }
  // REQUIRES: `static_text` refers to static storage.
  static constexpr SafetyDecision warn(std::string_view static_text) noexcept {
    SafetyDecision d;
    d.kind = DecisionKind::Warn;
    d.message = static_text;
    return d;
  }
  static constexpr SafetyDecision escalate(EscalationReason reason, uint32_t cooldown_ms,
                                           uint16_t entropy) noexcept {
    SafetyDecision d;
    d.kind = DecisionKind::Escalate;
    d.reason = reason;
    d.cooldown_ms = cooldown_ms;
    d.entropy = entropy;
    return d;
  }
  static constexpr SafetyDecision halt(KernelError error, uint32_t cooldown_ms) noexcept {
    SafetyDecision d;
    d.kind = DecisionKind::Halt;
    d.error = error;
    d.cooldown_ms = cooldown_ms;
    return d;
  }
  static constexpr SafetyDecision exit(KernelError error) noexcept {
    SafetyDecision d;
    d.kind = DecisionKind::Exit;
    d.error = error;
    return d;
  }

  // 0 Proceed, 1 Warn, 2 Escalate, -(error code + 1) Halt (-1..-7), -8 Exit.
  // Never -9.
  constexpr int32_t code() const noexcept {
    switch (kind) {
      case DecisionKind::Proceed:
        return 0;
      case DecisionKind::Warn:
        return 1;
      case DecisionKind::Escalate:
        return 2;
      case DecisionKind::Halt:
        return stability_code(error);
      case DecisionKind::Exit:
        return EXIT_DECISION_CODE;
    }
    return EXIT_DECISION_CODE;  // unreachable: kind is always a listed variant
  }
  // 0 Proceed < 1 Warn < 2 Escalate < 3 Halt < 4 Exit.
  constexpr uint8_t severity() const noexcept { return static_cast<uint8_t>(kind); }
  // True for Proceed and Warn.
  constexpr bool can_proceed() const noexcept {
    return kind == DecisionKind::Proceed || kind == DecisionKind::Warn;
  }
  // True when the code is negative (Halt, Exit).
  constexpr bool must_halt() const noexcept { return code() < 0; }
  // "Proceed", "Warn", "Escalate", "Halt" or "Exit".
  std::string_view name() const noexcept;

  friend constexpr bool operator==(const SafetyDecision& a, const SafetyDecision& b) noexcept {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case DecisionKind::Proceed:
        return true;
      case DecisionKind::Warn:
        return a.message == b.message;
      case DecisionKind::Escalate:
        return a.reason == b.reason && a.cooldown_ms == b.cooldown_ms && a.entropy == b.entropy;
      case DecisionKind::Halt:
        return a.error == b.error && a.cooldown_ms == b.cooldown_ms;
      case DecisionKind::Exit:
        return a.error == b.error;
    }
    return false;
  }
};
static_assert(std::is_trivially_copyable_v<SafetyDecision>);

// The debug form of a decision, held in a fixed buffer (no allocation):
//   Proceed
//   Warn("entropy elevated")
//   Escalate { entropy: 0, reason: Custom("PID risk elevated"), cooldown_ms: 5000 }
//   Halt(CognitiveInstability, 30000)
//   Exit(DeadlineExceeded)
// Texts are quoted and escaped as string literals. A form longer than the
// buffer (only possible with a very long custom text) ends in "...".
struct DecisionDebugText {
  static constexpr size_t CAPACITY = 192;
  std::array<char, CAPACITY> data{};
  size_t size = 0;

  std::string_view view() const noexcept { return {data.data(), size}; }
};
DecisionDebugText debug_text(const SafetyDecision& d) noexcept;

// Writes the debug form into out[0, cap) and returns its full length (which
// may exceed cap; then the output is cut at cap). NUL-terminates when cap > the
// full length. REQUIRES: out is non-null when cap > 0.
size_t write_debug_text(const SafetyDecision& d, char* out, size_t cap) noexcept;

// ---- Design Assurance Level ------------------------------------------------

// A higher letter means weaker enforcement. Stored as a byte; bytes above 4
// behave as E.
enum class DesignAssuranceLevel : uint8_t { A = 0, B = 1, C = 2, D = 3, E = 4 };

// The DAL rule: A leaves d; B turns Halt(e, c) into Escalate{Custom("DAL B:
// Halt downgraded"), c, entropy 0}; C turns Escalate and Halt into Warn("DAL C:
// Escalation downgraded"); D turns Escalate, Halt and Exit into Warn("DAL D:
// Capped at Warn"); E (and any byte above 4) gives Proceed.
[[nodiscard]] SafetyDecision apply_dal_to_decision(uint8_t dal, SafetyDecision d) noexcept;

// ---- Escalation policy -----------------------------------------------------

// Pressure levels passed to decide_with_pressure.
inline constexpr uint8_t PRESSURE_LEVEL_NOMINAL = 0;
inline constexpr uint8_t PRESSURE_LEVEL_ELEVATED = 1;
inline constexpr uint8_t PRESSURE_LEVEL_CRITICAL = 2;
inline constexpr uint8_t PRESSURE_LEVEL_EMERGENCY = 3;

// Summary of the behavioural detectors for decide_from_detection. `signals`
// is a fixed array of static texts; the first `signal_count` are in use.
struct DetectionReport {
  static constexpr size_t MAX_SIGNALS = 4;
  std::array<std::string_view, MAX_SIGNALS> signals{};
  uint8_t signal_count = 0;
  float anomaly_score = 0.0f;
  bool stuck = false;
  bool drifting = false;
  bool low_confidence = false;
  bool decaying = false;

  // Appends a signal; returns false (and keeps the report) when full.
  // REQUIRES: `static_text` refers to static storage.
  constexpr bool add_signal(std::string_view static_text) noexcept {
    if (signal_count >= MAX_SIGNALS) return false;
    signals[signal_count++] = static_text;
    return true;
  }
  constexpr bool has_signals() const noexcept { return signal_count != 0; }
};
static_assert(std::is_trivially_copyable_v<DetectionReport>);

// Anomaly score a detection report carries while the ANOMALY flag is up.
inline constexpr float ANOMALY_SCORE_FLAGGED = 0.9f;

// The detectors' flags (FLAG_* bits) as the report decide_from_detection
// reads: the one step from detectors to decision that the pipeline and the
// guard's session share. FLAG_ADVERSARIAL is reported as the signal
// `adversarial_signal` (static text).
constexpr DetectionReport detection_report(uint8_t flags,
                                           std::string_view adversarial_signal) noexcept {
  DetectionReport report;
  if ((flags & FLAG_ADVERSARIAL) != 0) report.add_signal(adversarial_signal);
  report.anomaly_score = (flags & FLAG_ANOMALY) != 0 ? ANOMALY_SCORE_FLAGGED : 0.0f;
  report.stuck = (flags & FLAG_STUCK) != 0;
  report.drifting = (flags & FLAG_DRIFTING) != 0;
  report.low_confidence = (flags & FLAG_LOW_CONFIDENCE) != 0;
  report.decaying = (flags & FLAG_DECAYING) != 0;
  return report;
}

// Thresholds that turn readings into decisions. Thresholds are inclusive (at
// or above). No ordering between them is enforced here. Plain value.
struct EscalationPolicy {
  uint16_t warn_entropy = 30000;
  uint16_t escalate_entropy = 40000;
  uint16_t halt_entropy = 50000;
  uint16_t warn_surprise = 42600;
  uint16_t escalate_surprise = 55700;
  uint8_t dal = 0;  // DesignAssuranceLevel byte
  uint8_t pressure_escalate_level = PRESSURE_LEVEL_CRITICAL;
  bool escalate_on_bias = true;

  // Threshold rules, first match wins: halt entropy -> Halt(CognitiveInstability,
  // 30000); bias (if escalate_on_bias) -> Escalate BiasDetected; escalate
  // entropy -> Escalate EntropyApproachingLimit; escalate surprise -> Escalate
  // SurpriseElevated; warn entropy / warn surprise -> Warn. DAL applied once.
  [[nodiscard]] SafetyDecision canonical_decision(uint16_t entropy, uint16_t surprise,
                                                  bool bias) const noexcept;

  // The same rules without the DAL, for callers that combine the result with
  // other evidence and apply the DAL once afterwards (the pipeline's PID path).
  [[nodiscard]] SafetyDecision threshold_rules(uint16_t entropy, uint16_t surprise,
                                               bool bias) const noexcept;

  // Halt entropy -> Halt(CognitiveInstability); level exactly 3 ->
  // Halt(ResourceExhaustion); level >= pressure_escalate_level -> Escalate
  // ResourcePressure; else canonical_decision. DAL applied once.
  [[nodiscard]] SafetyDecision decide_with_pressure(uint16_t entropy, uint16_t surprise, bool bias,
                                                    uint8_t pressure_level) const noexcept;

  // Signals -> Halt(BiasHaloDetected); anomaly_score > 0.85f ->
  // Halt(CognitiveInstability); stuck / drifting -> Escalate; decaying, then
  // low_confidence -> Warn; else canonical_decision without bias. DAL applied
  // once.
  [[nodiscard]] SafetyDecision decide_from_detection(const DetectionReport& report,
                                                     uint16_t entropy,
                                                     uint16_t surprise) const noexcept;
};
static_assert(std::is_trivially_copyable_v<EscalationPolicy>);

// The PID risk mapping: NaN or risk >= halt_gain -> Halt(CognitiveInstability,
// 30000); risk >= warn_gain -> Escalate{Custom("PID risk elevated"), 5000,
// entropy 0}; else Proceed. The DAL is not applied here.
[[nodiscard]] SafetyDecision pid_risk_decision(float risk, float warn_gain,
                                               float halt_gain) noexcept;

// ---- Pipeline configuration ------------------------------------------------

// Every tunable of a CognitivePipeline, with the defaults every new pipeline
// receives. surprise_threshold and the policy thresholds are not range-checked.
// Intentionally copyable.
struct PipelineConfig {
  i128 surprise_threshold = 58000;  // working-memory surprise gate
  uint64_t max_repetitions = 3;     // identical texts in a row that count as stuck
  uint64_t decay_threshold = 3;     // confidence declines in a row that count as decaying
  PidConfig pid{};
  float drift_threshold = 0.5f;  // [0, 1]
  float min_confidence = 0.3f;   // [0, 1]
  EscalationPolicy policy{};
  uint8_t monitor_k = 3;             // [1, 5] entropy-band monitor width, in powers of two
  bool use_detection_gate = false;  // false: PID path; true: detection-gate path

  // nullopt when valid, else the message of the first invalid field, checked
  // in this order: drift_threshold, min_confidence, monitor_k,
  // max_repetitions, decay_threshold, then pid (its own message). A valid
  // configuration also writes each validate_cross_consistency() warning to
  // standard error as a line "[tessivar] <warning>"; warnings never refuse.
  [[nodiscard]] std::optional<std::string_view> validate() const;
  // validate()'s field checks alone: no cross-consistency run, nothing
  // written.
  [[nodiscard]] std::optional<std::string_view> validate_fields() const noexcept;

  // Runs the PID controller (fresh state) and the threshold policy side by
  // side at warn_entropy, escalate_entropy, halt_entropy and warn_entropy - 1,
  // and returns one "RC-BEHAVIOR ..." text per probe where they disagree
  // badly, in probe order; empty when they agree. REQUIRES: pid is valid.
  [[nodiscard]] std::vector<std::string> validate_cross_consistency() const;
};

}  // namespace tessivar

#endif  // TESSIVAR_SRC_TESSIVAR_INTEGRATION_H_
