/*
 * Checks how safety decisions are built, printed, compared and chosen from entropy, surprise,
 * bias, pressure, detection and PID risk inputs. Small helpers build the expected decisions, and
 * tables of cases compare them with what the code under test returns. The policy methods try their
 * rules in a fixed priority, then lower the winning decision according to the policy's dal value.
 * RuleTable pins that lowering on its own, so a failure in a policy table that also fails there
 * points at the lowering and not at the thresholds.
 */
#include "tessivar_integration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tessivar {
namespace {

using R = EscalationReasonKind;

// Builds the expected escalation for a built-in reason. The entropy is part of what gets compared,
// so callers must pass the same reading that they feed to the policy. Note that entropy comes
// second here but last in SafetyDecision::escalate.
SafetyDecision esc(R kind, uint16_t entropy, uint32_t cooldown = ESCALATE_COOLDOWN_MS) {
  return SafetyDecision::escalate(EscalationReason::of(kind), cooldown, entropy);
}
// Here the cooldown has no default, because custom reasons carry different ones: 5000 for PID
// risk, and the cooldown of the replaced halt at DAL 1. Entropy defaults to 0, which is what both
// of those results hold.
SafetyDecision esc_custom(std::string_view text, uint32_t cooldown, uint16_t entropy = 0) {
  return SafetyDecision::escalate(EscalationReason::custom(text), cooldown, entropy);
}
// The default cooldown prints as 30000 in DebugForms, and the policy halts below are expected to
// carry it.
SafetyDecision halt(KernelError e, uint32_t cooldown = HALT_COOLDOWN_MS) {
  return SafetyDecision::halt(e, cooldown);
}

// Copies the characters into a string, so that the result does not depend on how long the object
// returned by debug_text lives.
std::string dbg(const SafetyDecision& d) { return std::string(debug_text(d).view()); }

// Codes 0 to 2 stand for decisions without a halt. A halt reports the negative code of its error,
// while an exit reports -8 whatever the error is. Severity follows the variant alone, from 0 to 4.
// An escalation is the middle case: it may not proceed, yet it does not have to halt.
TEST(SafetyDecision, CodesSeverityAndPredicates) {
  struct Case {
    SafetyDecision d;
    int32_t code;
    uint8_t severity;
    bool can_proceed;
    bool must_halt;
    const char* name;
  };
  const Case cases[] = {
      {SafetyDecision::proceed(), 0, 0, true, false, "Proceed"},
      {SafetyDecision::warn(WARN_ENTROPY), 1, 1, true, false, "Warn"},
      {esc(R::StuckAgent, 7), 2, 2, false, false, "Escalate"},
      {halt(KernelError::DepthExceeded), -1, 3, false, true, "Halt"},
      {halt(KernelError::CognitiveInstability), -2, 3, false, true, "Halt"},
      {halt(KernelError::BiasHaloDetected), -3, 3, false, true, "Halt"},
      {halt(KernelError::ResourceExhaustion), -5, 3, false, true, "Halt"},
      {halt(KernelError::DeadlineExceeded), -7, 3, false, true, "Halt"},
      {SafetyDecision::exit(KernelError::DepthExceeded), -8, 4, false, true, "Exit"},
      {SafetyDecision::exit(KernelError::DeadlineExceeded), -8, 4, false, true, "Exit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dbg(c.d));
    EXPECT_EQ(c.d.code(), c.code);
    EXPECT_EQ(c.d.severity(), c.severity);
    EXPECT_EQ(c.d.can_proceed(), c.can_proceed);
    EXPECT_EQ(c.d.must_halt(), c.must_halt);
    EXPECT_EQ(c.d.name(), c.name);
  }
}

// Custom reasons compare by their characters, so the constant equals a literal with the same text.
// A different entropy, cooldown, warning text or variant makes two decisions unequal. The later
// tables rely on this, since a result with the right variant but the wrong cooldown must fail.
TEST(SafetyDecision, EqualityLooksAtTheVariantsPayloadOnly) {
  EXPECT_EQ(esc_custom(REASON_PID_RISK, 5000), esc_custom("PID risk elevated", 5000));
  EXPECT_NE(esc_custom(REASON_PID_RISK, 5000), esc_custom(REASON_HALLUCINATION, 5000));
  EXPECT_NE(esc(R::StuckAgent, 1), esc(R::StuckAgent, 2));
  EXPECT_NE(halt(KernelError::ResourceExhaustion), halt(KernelError::ResourceExhaustion, 1));
  EXPECT_NE(SafetyDecision::warn(WARN_DAL_C), SafetyDecision::warn(WARN_DAL_D));
  EXPECT_NE(SafetyDecision::exit(KernelError::DepthExceeded), halt(KernelError::DepthExceeded));
}

TEST(SafetyDecision, DebugForms) {
  struct Case {
    SafetyDecision d;
    const char* text;
  };
  const Case cases[] = {
      {SafetyDecision::proceed(), "Proceed"},
      {SafetyDecision::warn(WARN_ENTROPY), "Warn(\"entropy elevated\")"},
      {SafetyDecision::warn("a \"q\" \\ \n\t\r\x01"),
       R"(Warn("a \"q\" \\ \n\t\r\u{1}"))"},
      {esc_custom(REASON_PID_RISK, 5000),
       "Escalate { entropy: 0, reason: Custom(\"PID risk elevated\"), cooldown_ms: 5000 }"},
      {esc(R::EntropyApproachingLimit, 40000),
       "Escalate { entropy: 40000, reason: EntropyApproachingLimit, cooldown_ms: 5000 }"},
      {esc(R::AdversarialDetected, 65535, 4294967295u),
       "Escalate { entropy: 65535, reason: AdversarialDetected, cooldown_ms: 4294967295 }"},
      {halt(KernelError::CognitiveInstability), "Halt(CognitiveInstability, 30000)"},
      {halt(KernelError::DeadlineExceeded, 0), "Halt(DeadlineExceeded, 0)"},
      {SafetyDecision::exit(KernelError::SelfMemoryExceeded), "Exit(SelfMemoryExceeded)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dbg(c.d), c.text);
    // The buffer is too small on purpose. The return value is the full length of the text and not
    // the part that fitted: the entropy warning yields 24 although eight bytes are available.
    // Callers can use it to detect truncation.
    char buf[8];
    EXPECT_EQ(write_debug_text(c.d, buf, sizeof buf), std::string_view(c.text).size());
  }
}

TEST(SafetyDecision, EveryReasonHasItsName) {
  // Indexed by the numeric value of the enum, so the order must follow the enum's declaration. If
  // the count grows without a new name here, the extra slot holds a null pointer.
  const char* names[ESCALATION_REASON_COUNT] = {
      "EntropyApproachingLimit", "SurpriseElevated", "BiasDetected",      "ResourcePressure",
      "AnomalyDetected",         "Custom",           "StuckAgent",        "GoalDriftDetected",
      "ConfidenceDecaying",      "AdversarialDetected"};
  for (size_t i = 0; i < ESCALATION_REASON_COUNT; ++i) {
    EXPECT_EQ(escalation_reason_name(static_cast<R>(i)), names[i]);
  }
}

// The two ways to get the text differ when it is long. debug_text stops at its fixed capacity and
// ends in three dots, while write_debug_text fills whatever buffer the caller supplies. The full
// form has 308 characters: 6 for the opening, 300 for the text and 2 for the closing. With 400
// bytes there is also room for the terminator that the string_view comparison needs.
TEST(SafetyDecision, OverlongDebugFormIsCutVisibly) {
  static const std::string long_text(300, 'x');
  const SafetyDecision d = SafetyDecision::warn(long_text);
  const DecisionDebugText t = debug_text(d);
  EXPECT_EQ(t.size, DecisionDebugText::CAPACITY);
  EXPECT_TRUE(t.view().starts_with("Warn(\"xxx"));
  EXPECT_TRUE(t.view().ends_with("x..."));
  char buf[400];
  EXPECT_EQ(write_debug_text(d, buf, sizeof buf), 308u);
  EXPECT_EQ(std::string_view(buf), "Warn(\"" + long_text + "\")");
}

// DAL 0 changes nothing. DAL 1 turns a halt into a custom escalation, and DAL 2 turns both
// escalations and halts into one warning; exits pass through both. DAL 3 lowers exits to a warning
// too. From 4 upwards, including the out-of-range 7 and 255, the result is to proceed.
TEST(Dal, RuleTable) {
  const SafetyDecision proceed = SafetyDecision::proceed();
  const SafetyDecision warn = SafetyDecision::warn(WARN_SURPRISE);
  // A non-zero entropy shows that passing through DAL 0 or 1 keeps the payload intact.
  const SafetyDecision escalate = esc(R::BiasDetected, 123);
  const SafetyDecision halt_re = halt(KernelError::ResourceExhaustion);
  // The unusual cooldown of 7 proves that DAL 1 carries over the halt's own cooldown. With the
  // default alone, a hard-coded 30000 would pass unnoticed.
  const SafetyDecision halt_short = halt(KernelError::CognitiveInstability, 7);
  const SafetyDecision exit = SafetyDecision::exit(KernelError::DeadlineExceeded);
  const SafetyDecision dal_c = SafetyDecision::warn(WARN_DAL_C);
  const SafetyDecision dal_d = SafetyDecision::warn(WARN_DAL_D);

  struct Case {
    uint8_t dal;
    SafetyDecision in;
    SafetyDecision out;
  };
  const Case cases[] = {
      {0, proceed, proceed},
      {0, warn, warn},
      {0, escalate, escalate},
      {0, halt_re, halt_re},
      {0, exit, exit},
      {1, proceed, proceed},
      {1, warn, warn},
      {1, escalate, escalate},
      {1, halt_re, esc_custom(REASON_DAL_B, 30000)},
      {1, halt_short, esc_custom(REASON_DAL_B, 7)},
      {1, exit, exit},
      {2, proceed, proceed},
      {2, warn, warn},
      {2, escalate, dal_c},
      {2, halt_re, dal_c},
      {2, exit, exit},
      {3, proceed, proceed},
      {3, warn, warn},
      {3, escalate, dal_d},
      {3, halt_re, dal_d},
      {3, exit, dal_d},
      {4, warn, proceed},
      {4, escalate, proceed},
      {4, halt_re, proceed},
      {4, exit, proceed},
      {7, exit, proceed},
      {255, halt_re, proceed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("dal " + std::to_string(c.dal) + " on " + dbg(c.in));
    EXPECT_EQ(apply_dal_to_decision(c.dal, c.in), c.out) << dbg(apply_dal_to_decision(c.dal, c.in));
  }
  // The lowering also changes the numeric code that a caller sees. The resource halt, normally -5,
  // becomes 2 at DAL 1 and 1 at DAL 2, while an exit stays at -8 at DAL 2.
  EXPECT_EQ(apply_dal_to_decision(1, halt_re).code(), 2);
  EXPECT_EQ(apply_dal_to_decision(2, exit).code(), -8);
  EXPECT_EQ(apply_dal_to_decision(2, halt_re).code(), 1);
}

// The boundary cases below spell these thresholds out as plain numbers, so changing a default
// means updating those tables as well.
TEST(EscalationPolicy, Defaults) {
  const EscalationPolicy p;
  EXPECT_EQ(p.warn_entropy, 30000);
  EXPECT_EQ(p.escalate_entropy, 40000);
  EXPECT_EQ(p.halt_entropy, 50000);
  EXPECT_EQ(p.warn_surprise, 42600);
  EXPECT_EQ(p.escalate_surprise, 55700);
  EXPECT_EQ(p.dal, 0);
  EXPECT_EQ(p.pressure_escalate_level, 2);
  EXPECT_TRUE(p.escalate_on_bias);
}

// Which entry point a boundary case goes through.
enum class Entry { Canonical, Pressure };

// Thresholds are inclusive: entropy 29999 proceeds and 30000 warns. An entropy halt comes before
// pressure, pressure before bias, and bias before an entropy escalation. A surprise escalation
// outranks an entropy warning, but between two warnings entropy wins. The dal lowering comes last,
// so an entropy of 65535 at dal 2 ends as a warning.
TEST(EscalationPolicy, ThresholdBoundaries) {
  const SafetyDecision proceed = SafetyDecision::proceed();
  const SafetyDecision halt_ci = halt(KernelError::CognitiveInstability);
  const SafetyDecision halt_re = halt(KernelError::ResourceExhaustion);
  EscalationPolicy no_bias;
  no_bias.escalate_on_bias = false;
  EscalationPolicy escalate_from_4;
  escalate_from_4.pressure_escalate_level = 4;  // only the emergency halt is left
  EscalationPolicy dal_c;
  dal_c.dal = 2;
  EscalationPolicy dal_b;
  dal_b.dal = 1;
  EscalationPolicy dal_e;
  dal_e.dal = 4;
  const EscalationPolicy def;
  const SafetyDecision dal_c_warn = SafetyDecision::warn(WARN_DAL_C);

  struct Case {
    const char* what;
    // A reference to one of the policies above, which therefore have to outlive the table.
    const EscalationPolicy& p;
    Entry entry;
    uint16_t entropy;
    uint16_t surprise;
    bool bias;
    // Read for the Pressure entry alone; canonical_decision takes no level.
    uint8_t level;
    SafetyDecision out;
  };
  // Level 3 is a special value and not a lower bound. It halts even when the escalate level is
  // raised to 4, whereas levels 4 and 255 merely escalate under the default policy because they
  // reach its level of 2. Levels below the escalate level fall through to the canonical rules, as
  // level 1 does with entropy 40000.
  const Case cases[] = {
      {"below warn", def, Entry::Canonical, 29999, 0, false, 0, proceed},
      {"warn entropy", def, Entry::Canonical, 30000, 0, false, 0,
       SafetyDecision::warn(WARN_ENTROPY)},
      {"below escalate", def, Entry::Canonical, 39999, 0, false, 0,
       SafetyDecision::warn(WARN_ENTROPY)},
      {"escalate entropy", def, Entry::Canonical, 40000, 0, false, 0,
       esc(R::EntropyApproachingLimit, 40000)},
      {"below halt", def, Entry::Canonical, 49999, 0, false, 0,
       esc(R::EntropyApproachingLimit, 49999)},
      {"halt entropy", def, Entry::Canonical, 50000, 0, false, 0, halt_ci},
      {"below warn surprise", def, Entry::Canonical, 0, 42599, false, 0, proceed},
      {"warn surprise", def, Entry::Canonical, 0, 42600, false, 0,
       SafetyDecision::warn(WARN_SURPRISE)},
      {"escalate surprise", def, Entry::Canonical, 0, 55700, false, 0,
       esc(R::SurpriseElevated, 0)},
      {"entropy warn beats surprise warn", def, Entry::Canonical, 30000, 42600, false, 0,
       SafetyDecision::warn(WARN_ENTROPY)},
      {"surprise escalation beats entropy warn", def, Entry::Canonical, 30000, 55700, false, 0,
       esc(R::SurpriseElevated, 30000)},
      {"bias", def, Entry::Canonical, 0, 0, true, 0, esc(R::BiasDetected, 0)},
      {"bias beats entropy escalation", def, Entry::Canonical, 45000, 0, true, 0,
       esc(R::BiasDetected, 45000)},
      {"bias ignored", no_bias, Entry::Canonical, 0, 0, true, 0, proceed},
      {"halt beats bias", def, Entry::Canonical, 50000, 0, true, 0, halt_ci},
      {"dal C escalation", dal_c, Entry::Canonical, 40000, 0, false, 0, dal_c_warn},
      {"dal C halt", dal_c, Entry::Canonical, 65535, 0, false, 0, dal_c_warn},
      {"dal C warn kept", dal_c, Entry::Canonical, 30000, 0, false, 0,
       SafetyDecision::warn(WARN_ENTROPY)},
      {"dal E", dal_e, Entry::Canonical, 65535, 65535, true, 0, proceed},
      {"pressure level 3", def, Entry::Pressure, 0, 0, false, 3, halt_re},
      {"pressure level 2", def, Entry::Pressure, 100, 0, false, 2,
       esc(R::ResourcePressure, 100)},
      {"pressure level 1 falls through", def, Entry::Pressure, 0, 0, false, 1, proceed},
      {"pressure level 1 to canonical", def, Entry::Pressure, 40000, 0, false, 1,
       esc(R::EntropyApproachingLimit, 40000)},
      {"pressure level 0 keeps bias", def, Entry::Pressure, 0, 0, true, 0,
       esc(R::BiasDetected, 0)},
      {"pressure level 4", def, Entry::Pressure, 0, 0, false, 4, esc(R::ResourcePressure, 0)},
      {"pressure level 255", def, Entry::Pressure, 0, 0, false, 255,
       esc(R::ResourcePressure, 0)},
      {"halt entropy beats pressure", def, Entry::Pressure, 50000, 0, false, 3, halt_ci},
      {"pressure beats bias", def, Entry::Pressure, 0, 0, true, 2, esc(R::ResourcePressure, 0)},
      {"emergency halts below the escalate level", escalate_from_4, Entry::Pressure, 0, 0, false, 3,
       halt_re},
      {"level 2 below a raised escalate level", escalate_from_4, Entry::Pressure, 0, 0, false, 2,
       proceed},
      {"dal B pressure halt", dal_b, Entry::Pressure, 0, 0, false, 3,
       esc_custom(REASON_DAL_B, 30000)},
      {"dal C pressure", dal_c, Entry::Pressure, 0, 0, false, 2, dal_c_warn},
      {"dal C through canonical", dal_c, Entry::Pressure, 40000, 0, false, 1, dal_c_warn},
      {"dal E pressure", dal_e, Entry::Pressure, 0, 0, false, 3, proceed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SafetyDecision got =
        c.entry == Entry::Canonical
            ? c.p.canonical_decision(c.entropy, c.surprise, c.bias)
            : c.p.decide_with_pressure(c.entropy, c.surprise, c.bias, c.level);
    EXPECT_EQ(got, c.out) << dbg(got);
  }
}

// Signals win over a stuck agent and even over entropy 65535. Stuck comes before drifting,
// drifting before decaying, and decaying before low confidence. The canonical thresholds apply
// when no detection rule matches. Low confidence therefore yields a warning at entropy 45000,
// where the canonical rules would escalate.
TEST(EscalationPolicy, DetectionRules) {
  const SafetyDecision halt_bh = halt(KernelError::BiasHaloDetected);
  const SafetyDecision halt_ci = halt(KernelError::CognitiveInstability);
  DetectionReport adversarial;
  // A fatal check, because the signal cases, including the copy made next, mean nothing if the
  // signal was not stored.
  ASSERT_TRUE(adversarial.add_signal("adversarial"));
  DetectionReport adversarial_stuck = adversarial;
  adversarial_stuck.stuck = true;
  DetectionReport anomaly;
  anomaly.anomaly_score = 0.9f;
  DetectionReport at_085;
  at_085.anomaly_score = 0.85f;
  DetectionReport above_085;
  // The next representable float above 0.85f. Together with the exact value it pins a strict
  // comparison: 0.85f proceeds and this one halts.
  above_085.anomaly_score = std::nextafter(0.85f, 1.0f);
  DetectionReport stuck_drift;
  stuck_drift.stuck = stuck_drift.drifting = true;
  DetectionReport drift_decay;
  drift_decay.drifting = drift_decay.decaying = true;
  DetectionReport decay_low;
  decay_low.decaying = decay_low.low_confidence = true;
  DetectionReport low;
  low.low_confidence = true;
  // A default report matches no detection rule, so cases that use it show the canonical result.
  const DetectionReport none;
  EscalationPolicy dal_c;
  dal_c.dal = 2;
  EscalationPolicy dal_d;
  dal_d.dal = 3;
  const EscalationPolicy def;

  struct Case {
    const char* what;
    const EscalationPolicy& p;
    const DetectionReport& r;
    uint16_t entropy;
    uint16_t surprise;
    SafetyDecision out;
  };
  const Case cases[] = {
      {"signals beat stuck", def, adversarial_stuck, 0, 0, halt_bh},
      {"signals beat high entropy", def, adversarial, 65535, 0, halt_bh},
      {"anomaly", def, anomaly, 0, 0, halt_ci},
      {"anomaly exactly 0.85", def, at_085, 0, 0, SafetyDecision::proceed()},
      {"anomaly just above 0.85", def, above_085, 0, 0, halt_ci},
      {"stuck beats drift", def, stuck_drift, 77, 0, esc(R::StuckAgent, 77)},
      {"drift beats decay", def, drift_decay, 77, 0, esc(R::GoalDriftDetected, 77)},
      {"decay beats low confidence", def, decay_low, 0, 0,
       SafetyDecision::warn(WARN_CONFIDENCE_DECAY)},
      {"low confidence", def, low, 0, 0, SafetyDecision::warn(WARN_LOW_CONFIDENCE)},
      {"low confidence beats entropy escalation", def, low, 45000, 0,
       SafetyDecision::warn(WARN_LOW_CONFIDENCE)},
      {"falls through to canonical", def, none, 40000, 0, esc(R::EntropyApproachingLimit, 40000)},
      {"surprise through canonical", def, none, 0, 42600, SafetyDecision::warn(WARN_SURPRISE)},
      {"dal C on signals", dal_c, adversarial, 0, 0, SafetyDecision::warn(WARN_DAL_C)},
      {"dal C through canonical", dal_c, none, 50000, 0, SafetyDecision::warn(WARN_DAL_C)},
      {"dal D on stuck", dal_d, stuck_drift, 0, 0, SafetyDecision::warn(WARN_DAL_D)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SafetyDecision got = c.p.decide_from_detection(c.r, c.entropy, c.surprise);
    EXPECT_EQ(got, c.out) << dbg(got);
  }
}

// Equal texts are not merged, so each added "s" takes a slot. Once the report is full, a further
// signal is refused with false and the count stays at the maximum.
TEST(DetectionReport, SignalsAreBounded) {
  DetectionReport r;
  for (size_t i = 0; i < DetectionReport::MAX_SIGNALS; ++i) EXPECT_TRUE(r.add_signal("s"));
  EXPECT_FALSE(r.add_signal("overflow"));
  EXPECT_EQ(r.signal_count, DetectionReport::MAX_SIGNALS);
}

// Both gains are inclusive lower bounds: with 0.5 and 1.0, a risk of 0.5 escalates and 1.0 halts.
// NaN must halt; since comparisons such as nan >= 1.0f are false, a plain threshold chain would
// let it proceed. The nextafter values are the closest floats below each bound.
TEST(PidRiskMapping, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const SafetyDecision halt_ci = halt(KernelError::CognitiveInstability);
  const SafetyDecision pid_esc = esc_custom(REASON_PID_RISK, 5000);
  struct Case {
    float risk;
    float warn_gain;
    float halt_gain;
    SafetyDecision out;
  };
  const Case cases[] = {
      {0.0f, 0.5f, 1.0f, SafetyDecision::proceed()},
      {std::nextafter(0.5f, 0.0f), 0.5f, 1.0f, SafetyDecision::proceed()},
      {0.5f, 0.5f, 1.0f, pid_esc},
      {std::nextafter(1.0f, 0.0f), 0.5f, 1.0f, pid_esc},
      {1.0f, 0.5f, 1.0f, halt_ci},
      {nan, 0.5f, 1.0f, halt_ci},
      {0.25f, 0.2f, 0.3f, pid_esc},
      {0.3f, 0.2f, 0.3f, halt_ci},
      {-1.0f, 0.0f, 0.0f, SafetyDecision::proceed()},  // below a zero warn gain
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.risk);
    const SafetyDecision got = pid_risk_decision(c.risk, c.warn_gain, c.halt_gain);
    EXPECT_EQ(got, c.out) << dbg(got);
  }
}

}  // namespace
}  // namespace tessivar
