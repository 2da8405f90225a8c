/*
 * Turns readings (entropy, surprise, bias, pressure, detector flags, PID risk) into one
 * SafetyDecision, renders decisions as text, and checks a pipeline configuration. The policy entry
 * points each run an ordered list of tests where the first match wins, then pass the result
 * through apply_dal_to_decision, so the assurance level weakens a finished verdict and does not
 * influence which rule matched. threshold_rules and pid_risk_decision stop before that step and
 * leave the level to their caller. Configuration checking reuses the same decision functions: it
 * feeds one entropy value to policy and PID, compares severities, and quotes both debug texts in a
 * warning.
 */
#include "tessivar_integration.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal/log.h"

namespace tessivar {
namespace {

// Indexed by the enum's numeric value, so the names must stand in enumerator order; StuckAgent = 6
// reads the seventh entry.
constexpr std::array<std::string_view, ESCALATION_REASON_COUNT> REASON_NAMES = {
    "EntropyApproachingLimit", "SurpriseElevated", "BiasDetected",      "ResourcePressure",
    "AnomalyDetected",         "Custom",           "StuckAgent",        "GoalDriftDetected",
    "ConfidenceDecaying",      "AdversarialDetected",
};
// Ties the table length to the last enumerator (9 + 1 == 10). It does not compare the order of the
// names, which has to be kept by hand.
static_assert(static_cast<size_t>(EscalationReasonKind::AdversarialDetected) + 1 ==
              REASON_NAMES.size());

constexpr std::array<std::string_view, 5> DECISION_NAMES = {"Proceed", "Warn", "Escalate", "Halt",
                                                            "Exit"};
static_assert(static_cast<size_t>(DecisionKind::Exit) + 1 == DECISION_NAMES.size());

// Appends to a caller buffer, counting the full length even past its end.
class Writer {
 public:
  // `out` is dereferenced only below `cap`, so a null pointer is acceptable when `cap` is 0.
  Writer(char* out, size_t cap) noexcept : out_(out), cap_(cap) {}

  void put(char c) noexcept {
    // Bytes past the end are dropped but still counted, which lets finish() report the size a
    // complete text would need.
    if (len_ < cap_) out_[len_] = c;
    ++len_;
  }
  void put(std::string_view s) noexcept {
    for (const char c : s) put(c);
  }
  void put_u64(uint64_t v) noexcept {
    // Twenty digits hold the largest 64-bit value, 18446744073709551615, so the conversion cannot
    // run out of room.
    char digits[20];
    const auto res = std::to_chars(digits, digits + sizeof digits, v);
    put(std::string_view(digits, static_cast<size_t>(res.ptr - digits)));
  }
  // The text as a double-quoted literal: quote, backslash and control bytes
  // are escaped so the form reads back unambiguously.
  void put_quoted(std::string_view s) noexcept {
    put('"');
    for (const char c : s) {
      switch (c) {
        case '"':
          put("\\\"");
          break;
        case '\\':
          put("\\\\");
          break;
        case '\n':
          put("\\n");
          break;
        case '\r':
          put("\\r");
          break;
        case '\t':
          put("\\t");
          break;
        case '\0':
          put("\\0");
          break;
        default: {
          // Where plain char is signed, bytes from 0x80 up are negative and would pass the `<
          // 0x20` test. The cast keeps them out of the escape branch, so UTF-8 sequences are
          // copied unchanged.
          const auto b = static_cast<unsigned char>(c);
          if (b < 0x20 || b == 0x7F) {
            char hex[2];
            const auto res = std::to_chars(hex, hex + sizeof hex, b, 16);
            put("\\u{");
            put(std::string_view(hex, static_cast<size_t>(res.ptr - hex)));
            put('}');
          } else {
            put(c);
          }
        }
      }
    }
    put('"');
  }

  size_t finish() noexcept {
    // The terminator needs a spare byte and is not part of the returned length; a text that fills
    // the buffer exactly gets none.
    if (len_ < cap_) out_[len_] = '\0';
    return len_;
  }

 private:
  char* out_;
  size_t cap_;
  size_t len_ = 0;
};

void put_reason(Writer& w, const EscalationReason& r) noexcept {
  w.put(escalation_reason_name(r.kind));
  if (r.kind == EscalationReasonKind::Custom) {
    w.put('(');
    w.put_quoted(r.text);
    w.put(')');
  }
}

// One source for this verdict, so a halt from entropy, from the anomaly score or from PID risk
// carries the same error and cooldown and compares equal.
constexpr SafetyDecision halt_cognitive_instability() noexcept {
  return SafetyDecision::halt(KernelError::CognitiveInstability, HALT_COOLDOWN_MS);
}


}  // namespace

std::string_view escalation_reason_name(EscalationReasonKind kind) noexcept {
  // No bounds check: `kind` must be a listed enumerator, or the read goes past the table.
  return REASON_NAMES[static_cast<size_t>(kind)];
}

std::string_view SafetyDecision::name() const noexcept {
  return DECISION_NAMES[static_cast<size_t>(kind)];
}

// Writes the variant name, then only the fields that variant uses. For example,
// Halt(CognitiveInstability, 30000) is 33 bytes long: with cap 16 the first 16 are stored, no NUL
// is added, and 33 is returned.
size_t write_debug_text(const SafetyDecision& d, char* out, size_t cap) noexcept {
  Writer w(out, cap);
  w.put(d.name());
  switch (d.kind) {
    case DecisionKind::Proceed:
      break;
    case DecisionKind::Warn:
      w.put('(');
      w.put_quoted(d.message);
      w.put(')');
      break;
    case DecisionKind::Escalate:
      w.put(" { entropy: ");
      w.put_u64(d.entropy);
      w.put(", reason: ");
      put_reason(w, d.reason);
      w.put(", cooldown_ms: ");
      w.put_u64(d.cooldown_ms);
      w.put(" }");
      break;
    case DecisionKind::Halt:
      w.put('(');
      w.put(kernel_error_debug_name(d.error));
      w.put(", ");
      w.put_u64(d.cooldown_ms);
      w.put(')');
      break;
    case DecisionKind::Exit:
      w.put('(');
      w.put(kernel_error_debug_name(d.error));
      w.put(')');
      break;
  }
  return w.finish();
}

DecisionDebugText debug_text(const SafetyDecision& d) noexcept {
  DecisionDebugText t;
  const size_t full = write_debug_text(d, t.data.data(), t.data.size());
  // A form of exactly 192 bytes fits whole even though no NUL is stored, because view() relies on
  // `size`, not on a terminator.
  if (full <= t.data.size()) {
    t.size = full;
  } else {
    t.size = t.data.size();
    // The marker overwrites the last three stored bytes, so a cut form keeps 189 bytes of text and
    // still fills the buffer exactly.
    std::memcpy(t.data.data() + t.size - 3, "...", 3);
  }
  return t;
}

SafetyDecision apply_dal_to_decision(uint8_t dal, SafetyDecision d) noexcept {
  // Clamping comes before the cast so that the switch sees only A to E: a byte of 200 becomes 4
  // and gives Proceed.
  const auto level = static_cast<DesignAssuranceLevel>(dal > 4 ? 4 : dal);
  switch (level) {
    case DesignAssuranceLevel::A:
      return d;
    case DesignAssuranceLevel::B:
      if (d.kind == DecisionKind::Halt) {
        // The halt's own cooldown is kept, so a 30000 ms halt becomes an escalation with 30000 ms,
        // not ESCALATE_COOLDOWN_MS. Its error code is dropped, and the entropy is 0 because a halt
        // carries none.
        return SafetyDecision::escalate(EscalationReason::custom(REASON_DAL_B), d.cooldown_ms, 0);
      }
      return d;
    case DesignAssuranceLevel::C:
      if (d.kind == DecisionKind::Escalate || d.kind == DecisionKind::Halt) {
        return SafetyDecision::warn(WARN_DAL_C);
      }
      return d;
    case DesignAssuranceLevel::D:
      if (d.kind == DecisionKind::Escalate || d.kind == DecisionKind::Halt ||
          d.kind == DecisionKind::Exit) {
        return SafetyDecision::warn(WARN_DAL_D);
      }
      return d;
    case DesignAssuranceLevel::E:
      return SafetyDecision::proceed();
  }
  return SafetyDecision::proceed();  // unreachable: level is clamped to A-E
}

SafetyDecision EscalationPolicy::threshold_rules(uint16_t entropy, uint16_t surprise,
                                                 bool bias) const noexcept {
  // Tested before bias so that a bias finding cannot soften a halt into an escalation.
  if (entropy >= halt_entropy) return halt_cognitive_instability();
  // With escalate_on_bias off, a bias reading is ignored and the remaining thresholds still apply.
  if (bias && escalate_on_bias) {
    return SafetyDecision::escalate(EscalationReason::of(EscalationReasonKind::BiasDetected),
                                    ESCALATE_COOLDOWN_MS, entropy);
  }
  if (entropy >= escalate_entropy) {
    return SafetyDecision::escalate(
        EscalationReason::of(EscalationReasonKind::EntropyApproachingLimit), ESCALATE_COOLDOWN_MS,
        entropy);
  }
  // Both escalation tests must precede both warnings. With the default thresholds, entropy 35000
  // and surprise 60000 escalate for surprise; testing warn_entropy first would return only a Warn.
  if (surprise >= escalate_surprise) {
    return SafetyDecision::escalate(EscalationReason::of(EscalationReasonKind::SurpriseElevated),
                                    ESCALATE_COOLDOWN_MS, entropy);
  }
  if (entropy >= warn_entropy) return SafetyDecision::warn(WARN_ENTROPY);
  if (surprise >= warn_surprise) return SafetyDecision::warn(WARN_SURPRISE);
  return SafetyDecision::proceed();
}

SafetyDecision EscalationPolicy::canonical_decision(uint16_t entropy, uint16_t surprise,
                                                    bool bias) const noexcept {
  return apply_dal_to_decision(dal, threshold_rules(entropy, surprise, bias));
}

SafetyDecision EscalationPolicy::decide_with_pressure(uint16_t entropy, uint16_t surprise,
                                                      bool bias,
                                                      uint8_t pressure_level) const noexcept {
  // Tested ahead of pressure so that high entropy under emergency pressure reports
  // CognitiveInstability, not ResourceExhaustion.
  if (entropy >= halt_entropy) return apply_dal_to_decision(dal, halt_cognitive_instability());
  // Equality, not a minimum: a level of 4 passes by here and, with the default
  // pressure_escalate_level of 2, escalates below.
  if (pressure_level == PRESSURE_LEVEL_EMERGENCY) {
    return apply_dal_to_decision(
        dal, SafetyDecision::halt(KernelError::ResourceExhaustion, HALT_COOLDOWN_MS));
  }
  // Setting pressure_escalate_level to 0 makes even the nominal level escalate.
  if (pressure_level >= pressure_escalate_level) {
    return apply_dal_to_decision(
        dal, SafetyDecision::escalate(EscalationReason::of(EscalationReasonKind::ResourcePressure),
                                      ESCALATE_COOLDOWN_MS, entropy));
  }
  return canonical_decision(entropy, surprise, bias);  // already carries the DAL
}

SafetyDecision EscalationPolicy::decide_from_detection(const DetectionReport& report,
                                                       uint16_t entropy,
                                                       uint16_t surprise) const noexcept {
  // Detector findings are consulted before the entropy thresholds, which count only when no test
  // here matches: a stuck report with entropy 60000 gives Escalate under the default policy at
  // level A.
  if (report.has_signals()) {
    return apply_dal_to_decision(
        dal, SafetyDecision::halt(KernelError::BiasHaloDetected, HALT_COOLDOWN_MS));
  }
  // Single-precision comparison: a score of exactly 0.85f does not halt.
  if (report.anomaly_score > 0.85f) return apply_dal_to_decision(dal, halt_cognitive_instability());
  if (report.stuck) {
    return apply_dal_to_decision(
        dal, SafetyDecision::escalate(EscalationReason::of(EscalationReasonKind::StuckAgent),
                                      ESCALATE_COOLDOWN_MS, entropy));
  }
  if (report.drifting) {
    return apply_dal_to_decision(
        dal, SafetyDecision::escalate(EscalationReason::of(EscalationReasonKind::GoalDriftDetected),
                                      ESCALATE_COOLDOWN_MS, entropy));
  }
  // When decaying and low_confidence are both set, the decay message is the one reported.
  if (report.decaying) {
    return apply_dal_to_decision(dal, SafetyDecision::warn(WARN_CONFIDENCE_DECAY));
  }
  if (report.low_confidence) {
    return apply_dal_to_decision(dal, SafetyDecision::warn(WARN_LOW_CONFIDENCE));
  }
  return canonical_decision(entropy, surprise, false);  // already carries the DAL
}

SafetyDecision pid_risk_decision(float risk, float warn_gain, float halt_gain) noexcept {
  // NaN compares false with everything, so without the explicit test it would fall through to
  // Proceed. The halt test comes first; if halt_gain is not above warn_gain, no risk value reaches
  // the escalation.
  if (std::isnan(risk) || risk >= halt_gain) return halt_cognitive_instability();
  if (risk >= warn_gain) {
    return SafetyDecision::escalate(EscalationReason::custom(REASON_PID_RISK),
                                    ESCALATE_COOLDOWN_MS, 0);
  }
  return SafetyDecision::proceed();
}

}  // namespace tessivar

// ---- Pipeline configuration ------------------------------------------------

namespace tessivar {
namespace {

// One side-by-side reading of the policy and a fresh PID controller.
struct ConsistencyProbe {
  uint16_t entropy;
  // Carries the DAL, whereas `pid` below does not.
  SafetyDecision policy;
  SafetyDecision pid;
  float risk;
};

// Entropy alone drives both sides: surprise is 0 and bias is false. It is scaled to [0, 1] for the
// PID, so 30000 becomes about 0.458. Each call starts from a new PidState, so no probe inherits
// controller state from an earlier one.
ConsistencyProbe run_probe(const PipelineConfig& config, uint16_t entropy) noexcept {
  PidInput input;
  input.entropy_norm = static_cast<float>(entropy) / 65535.0f;
  input.probability = input.entropy_norm;
  PidState state;
  const float risk = compute_pid_score_inner(input, config.pid, state);
  return {entropy, config.policy.canonical_decision(entropy, 0, false),
          pid_risk_decision(risk, config.pid.warn_gain, config.pid.halt_gain), risk};
}

// Four decimals of the single-precision value, rounded as printf does.
std::string four_decimals(float v) {
  // The longest finite float has 39 integer digits; with sign, point and four decimals that makes
  // 45 characters, so the output is not cut and `n` is the true length.
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(v));
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// "RC-BEHAVIOR <label>=<h>: policy=<dbg> but PID=<dbg>" plus, when a gain is
// named, " (risk=<r>, <gain_name>=<g>)", then " — <tail>".
std::string consistency_warning(std::string_view label, const ConsistencyProbe& probe,
                                std::string_view gain_name, float gain, std::string_view tail) {
  std::string w = "RC-BEHAVIOR ";
  w += label;
  w += '=';
  w += std::to_string(probe.entropy);
  w += ": policy=";
  // The view points into a temporary that lives until the end of this statement, long enough for
  // the append to copy it.
  w += debug_text(probe.policy).view();
  w += " but PID=";
  w += debug_text(probe.pid).view();
  if (!gain_name.empty()) {
    w += " (risk=";
    w += four_decimals(probe.risk);
    w += ", ";
    w += gain_name;
    w += '=';
    w += four_decimals(gain);
    w += ')';
  }
  w += " \xE2\x80\x94 ";  // U+2014 EM DASH
  w += tail;
  return w;
}

// The PID falls short of the policy by more than one severity step. The PID
// never warns, so this is a PID Proceed against a policy Escalate or worse.
bool pid_falls_short(const ConsistencyProbe& probe) noexcept {
  // A gap of one step is tolerated: PID Escalate against policy Halt gives 3 < 3, false, while PID
  // Proceed against Escalate gives 1 < 2, true. At DAL C and weaker the policy side is at most
  // Warn, so this cannot be true.
  return probe.pid.severity() + 1 < probe.policy.severity();
}

bool in_unit_interval(float v) noexcept { return v >= 0.0f && v <= 1.0f; }  // NaN fails

}  // namespace

std::vector<std::string> PipelineConfig::validate_cross_consistency() const {
  std::vector<std::string> warnings;
  // With the default thresholds the policy gives Warn here, one step above Proceed, so even a PID
  // that proceeds adds no warning.
  const ConsistencyProbe at_warn = run_probe(*this, policy.warn_entropy);
  if (pid_falls_short(at_warn)) {
    warnings.push_back(consistency_warning(
        "warn_entropy", at_warn, "warn_gain", pid.warn_gain,
        "PID must reach at least policy severity at warn threshold"));
  }
  const ConsistencyProbe at_escalate = run_probe(*this, policy.escalate_entropy);
  if (pid_falls_short(at_escalate)) {
    warnings.push_back(consistency_warning(
        "escalate_entropy", at_escalate, "warn_gain", pid.warn_gain,
        "PID must reach at least policy severity at escalate threshold"));
  }
  const ConsistencyProbe at_halt = run_probe(*this, policy.halt_entropy);
  if (pid_falls_short(at_halt)) {
    warnings.push_back(consistency_warning(
        "halt_entropy", at_halt, "halt_gain", pid.halt_gain,
        "PID must reach at least policy severity at halt threshold"));
  }
  // Without the zero case, 0 - 1 would convert to 65535 and probe the top of the range instead of
  // the bottom.
  const uint16_t below_warn = policy.warn_entropy == 0 ? 0 : policy.warn_entropy - 1;
  const ConsistencyProbe under_warn = run_probe(*this, below_warn);
  // Only Proceed against Halt is reported; a PID that merely escalates below the warn threshold is
  // accepted. The empty gain name leaves the risk figures out of the text.
  if (under_warn.policy.kind == DecisionKind::Proceed && under_warn.pid.kind == DecisionKind::Halt) {
    warnings.push_back(consistency_warning(
        "warn_entropy-1", under_warn, "", 0.0f,
        "PID must not silently escalate to Halt below policy warn threshold"));
  }
  return warnings;
}

// The messages written here are string literals, so those views stay valid after the configuration
// is gone.
std::optional<std::string_view> PipelineConfig::validate_fields() const noexcept {
  if (!in_unit_interval(drift_threshold)) return "drift_threshold must be in [0.0, 1.0]";
  if (!in_unit_interval(min_confidence)) return "min_confidence must be in [0.0, 1.0]";
  if (monitor_k < 1 || monitor_k > 5) return "monitor_k must be in [1, 5]";
  if (max_repetitions == 0) return "max_repetitions must be > 0";
  if (decay_threshold == 0) return "decay_threshold must be > 0";
  return pid.validate();
}

std::optional<std::string_view> PipelineConfig::validate() const {
  // Must come first: the consistency probes require a valid `pid`, and a refused configuration
  // prints no warnings.
  if (const std::optional<std::string_view> error = validate_fields()) return error;
  for (const std::string& warning : validate_cross_consistency()) {
    internal::print_diagnostic(warning);
  }
  return std::nullopt;
}

}  // namespace tessivar
