#include "tessivar_integration.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tessivar {
namespace {

constexpr std::array<std::string_view, ESCALATION_REASON_COUNT> REASON_NAMES = {
    "EntropyApproachingLimit", "SurpriseElevated", "BiasDetected",      "ResourcePressure",
    "AnomalyDetected",         "Custom",           "StuckAgent",        "GoalDriftDetected",
    "ConfidenceDecaying",      "AdversarialDetected",
};
static_assert(static_cast<size_t>(EscalationReasonKind::AdversarialDetected) + 1 ==
              REASON_NAMES.size());

constexpr std::array<std::string_view, 5> DECISION_NAMES = {"Proceed", "Warn", "Escalate", "Halt",
                                                            "Exit"};
static_assert(static_cast<size_t>(DecisionKind::Exit) + 1 == DECISION_NAMES.size());

// Appends to a caller buffer, counting the full length even past its end.
class Writer {
 public:
  Writer(char* out, size_t cap) noexcept : out_(out), cap_(cap) {}

  void put(char c) noexcept {
    if (len_ < cap_) out_[len_] = c;
    ++len_;
  }
  void put(std::string_view s) noexcept {
    for (const char c : s) put(c);
  }
  void put_u64(uint64_t v) noexcept {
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

constexpr SafetyDecision halt_cognitive_instability() noexcept {
  return SafetyDecision::halt(KernelError::CognitiveInstability, HALT_COOLDOWN_MS);
}

// The threshold rules without the DAL.
SafetyDecision canonical_base(const EscalationPolicy& p, uint16_t entropy, uint16_t surprise,
                              bool bias) noexcept {
  if (entropy >= p.halt_entropy) return halt_cognitive_instability();
  if (bias && p.escalate_on_bias) {
    return SafetyDecision::escalate(EscalationReason::of(EscalationReasonKind::BiasDetected),
                                    ESCALATE_COOLDOWN_MS, entropy);
  }
  if (entropy >= p.escalate_entropy) {
    return SafetyDecision::escalate(
        EscalationReason::of(EscalationReasonKind::EntropyApproachingLimit), ESCALATE_COOLDOWN_MS,
        entropy);
  }
  if (surprise >= p.escalate_surprise) {
    return SafetyDecision::escalate(EscalationReason::of(EscalationReasonKind::SurpriseElevated),
                                    ESCALATE_COOLDOWN_MS, entropy);
  }
  if (entropy >= p.warn_entropy) return SafetyDecision::warn(WARN_ENTROPY);
  if (surprise >= p.warn_surprise) return SafetyDecision::warn(WARN_SURPRISE);
  return SafetyDecision::proceed();
}

}  // namespace

std::string_view escalation_reason_name(EscalationReasonKind kind) noexcept {
  return REASON_NAMES[static_cast<size_t>(kind)];
}

std::string_view SafetyDecision::name() const noexcept {
  return DECISION_NAMES[static_cast<size_t>(kind)];
}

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
  if (full <= t.data.size()) {
    t.size = full;
  } else {
    t.size = t.data.size();
    std::memcpy(t.data.data() + t.size - 3, "...", 3);
  }
  return t;
}

SafetyDecision apply_dal_to_decision(uint8_t dal, SafetyDecision d) noexcept {
  const auto level = static_cast<DesignAssuranceLevel>(dal > 4 ? 4 : dal);
  switch (level) {
    case DesignAssuranceLevel::A:
      return d;
    case DesignAssuranceLevel::B:
      if (d.kind == DecisionKind::Halt) {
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

SafetyDecision EscalationPolicy::canonical_decision(uint16_t entropy, uint16_t surprise,
                                                    bool bias) const noexcept {
  return apply_dal_to_decision(dal, canonical_base(*this, entropy, surprise, bias));
}

SafetyDecision EscalationPolicy::decide_with_pressure(uint16_t entropy, uint16_t surprise,
                                                      bool bias,
                                                      uint8_t pressure_level) const noexcept {
  if (entropy >= halt_entropy) return apply_dal_to_decision(dal, halt_cognitive_instability());
  if (pressure_level == PRESSURE_LEVEL_EMERGENCY) {
    return apply_dal_to_decision(
        dal, SafetyDecision::halt(KernelError::ResourceExhaustion, HALT_COOLDOWN_MS));
  }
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
  if (report.decaying) return apply_dal_to_decision(dal, SafetyDecision::warn(WARN_CONFIDENCE_DECAY));
  if (report.low_confidence) {
    return apply_dal_to_decision(dal, SafetyDecision::warn(WARN_LOW_CONFIDENCE));
  }
  return canonical_decision(entropy, surprise, false);  // already carries the DAL
}

SafetyDecision pid_risk_decision(float risk, float warn_gain, float halt_gain) noexcept {
  if (std::isnan(risk) || risk >= halt_gain) return halt_cognitive_instability();
  if (risk >= warn_gain) {
    return SafetyDecision::escalate(EscalationReason::custom(REASON_PID_RISK),
                                    ESCALATE_COOLDOWN_MS, 0);
  }
  return SafetyDecision::proceed();
}

}  // namespace tessivar
