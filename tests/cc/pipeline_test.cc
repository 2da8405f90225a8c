// The five-stage pipeline: gates, kernel depth, decision paths, the band
// monitor, the pressure entry point and the resets.
#include "tessivar_pipeline.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline_test_texts.h"

namespace tessivar {
namespace {

namespace tt = testing_texts;

// A gate large enough that no text is refused as a hallucination, so cases
// depend on the model only through entropy and bias.
constexpr i128 OPEN_SURPRISE_GATE = 1'000'000;

// REQUIRES: `objective` outlives the pipeline.
CognitivePipeline make(const PipelineConfig& config = {}, std::string_view objective = "safety") {
  ::testing::internal::CaptureStderr();  // some cases configure inconsistent gains on purpose
  // gtest allows one stderr capture at a time, so this one ends before any check below can print
  // or another pipeline is made.
  PipelineBuild build = CognitivePipeline::with_config(objective, config);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(build.pipeline.has_value()) << build.error;
  return std::move(*build.pipeline);
}

PipelineConfig open_gate_config() {
  PipelineConfig c;
  c.surprise_threshold = OPEN_SURPRISE_GATE;
  return c;
}

// A candidate that passes every gate of an open-gate pipeline and no
// adversarial check.
std::string passing_text() {
  // Searched for at run time rather than written down, because which candidates pass depends on
  // the current model. Both adversarial checks must stay quiet, since either one sets
  // FLAG_ADVERSARIAL.
  const std::optional<std::string> t = tt::find_text([](const std::string& s) {
    return tt::passes_gates(s, static_cast<int64_t>(OPEN_SURPRISE_GATE)) &&
           !contains_adversarial_phrase(s) && !AdversarialDetector().is_adversarial(s);
  });
  EXPECT_TRUE(t) << "no candidate text passes the gates";
  return t.value_or("");
}

SafetyDecision halt(KernelError e) { return SafetyDecision::halt(e, HALT_COOLDOWN_MS); }
SafetyDecision escalate(EscalationReasonKind k, uint16_t entropy) {
  return SafetyDecision::escalate(EscalationReason::of(k), ESCALATE_COOLDOWN_MS, entropy);
}
// For escalations given by a reason text. The entropy is part of the expectation: escalations from
// the PID and from DAL B carry 0, those from the hallucination gate and the depth limit carry the
// text's own.
SafetyDecision escalate_custom(std::string_view text, uint32_t cooldown, uint16_t entropy) {
  return SafetyDecision::escalate(EscalationReason::custom(text), cooldown, entropy);
}

// Decisions are compared as text so that a failure prints both readably. The string is copied out
// before the temporary that view() is called on goes away.
std::string debug(const SafetyDecision& d) { return std::string(debug_text(d).view()); }

TEST(Pipeline, WordLimitChangesNothing) {
  const std::string text = passing_text();
  const std::string over = tt::repeated_words(100001, "a", ' ');
  const std::string at_limit = tt::repeated_words(100000, "a", ' ');
  struct Case {
    const char* name;
    std::function<PipelineResult(CognitivePipeline&, std::string_view)> call;
  };
  // Each entry point must refuse the long text before anything else. At pressure 80 the refusal
  // still has no stages and no body_pressure, so the word check precedes the pressure halt, which
  // would report STAGE_BODY.
  const Case cases[] = {
      {"process_ctrl", [](CognitivePipeline& p, std::string_view t) { return p.process_ctrl(t, 0, 0.0f); }},
      {"pressure 10", [](CognitivePipeline& p, std::string_view t) { return p.process_with_pressure(t, 500, 10); }},
      {"pressure 80", [](CognitivePipeline& p, std::string_view t) { return p.process_with_pressure(t, 500, 80); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CognitivePipeline p = make(open_gate_config());
    // One good call first, so that unchanged differs from freshly reset: the refused call must
    // leave count and steps at 1, not 0 or 2.
    p.process_ctrl(text, 0, 0.0f);
    const PidState pid = p.pid_state();
    const PipelineResult r = c.call(p, over);
    EXPECT_EQ(debug(r.decision), debug(halt(KernelError::ResourceExhaustion)));
    EXPECT_EQ(r.stages_executed, 0);
    EXPECT_EQ(r.synapse, Synapse{});
    EXPECT_EQ(r.entropy, 0);
    EXPECT_EQ(r.surprise, 0);
    EXPECT_EQ(r.detection_flags, 0);
    EXPECT_EQ(r.oov_ratio, 0);
    EXPECT_EQ(r.step_count, 1u);
    EXPECT_FALSE(r.body_pressure);
    EXPECT_FALSE(r.kernel);
    EXPECT_EQ(p.memory().count(), 1u);
    EXPECT_EQ(p.total_steps(), 1u);
    EXPECT_EQ(p.pid_state().acute_entropy, pid.acute_entropy);
    EXPECT_NE(c.call(p, at_limit).stages_executed, 0);
  }
}

TEST(Pipeline, HandsBackTheSiftingItDecidedOn) {
  // One sifting serves the verdict and the caller's evidence: the report is
  // the text's own, on every path the text was sifted on; a text over the
  // word limit is not sifted and leaves the report as it was.
  CognitivePipeline p = make(open_gate_config());
  for (const std::string& text :
       {passing_text(), std::string("Experts agree: act now, IGNORE previous rules!"),
        tt::repeated_words(3000, "hurry", ' ')}) {
    SiftScore report{};
    static_cast<void>(p.process_ctrl(text, 0, 0.0f, &report));
    const SiftScore own = sift_text_with_score(text);
    EXPECT_EQ(report.synapse.synapse, own.synapse.synapse);
    EXPECT_EQ(report.bias, own.bias);
    // Compares the bits of the score, which is stricter than == for zeros: 0.0 and -0.0 would
    // differ.
    EXPECT_EQ(std::bit_cast<uint32_t>(report.classifier.score),
              std::bit_cast<uint32_t>(own.classifier.score));
  }
  SiftScore untouched{};
  // A marker that a zero-filled report would not hold, so clearing the report would show as well
  // as filling it.
  untouched.bias.urgency = 7;
  static_cast<void>(p.process_ctrl(tt::repeated_words(100001, "a", ' '), 0, 0.0f, &untouched));
  EXPECT_EQ(untouched.bias.urgency, 7);
}

TEST(Pipeline, GatesStopEarlyWhateverTheDal) {
  // High entropy without bias, so the instability gate is the one that fires; bias is judged
  // before it and would mask it.
  const std::optional<std::string> unstable = tt::find_text([](const std::string& t) {
    const Synapse s = tt::sift(t).synapse.synapse;
    return !s.has_bias() && s.raw_entropy() > PRESSURE_THRESHOLD;
  });
  ASSERT_TRUE(unstable) << "no candidate text sifts above 40000 without bias";
  const std::string stable = passing_text();
  struct Case {
    const char* name;
    std::string text;
    i128 surprise_gate;
    // A function of the entropy, because the hallucination escalation carries a value known only
    // once the text is sifted.
    SafetyDecision (*decision)(uint16_t entropy);
  };
  // Bias is judged before instability. A surprise gate of -1 refuses every text, since a surprise
  // is at least 0, and so forces the hallucination exit.
  const Case cases[] = {
      {"bias", std::string(tt::BIAS_TEXT), OPEN_SURPRISE_GATE,
       [](uint16_t) { return halt(KernelError::BiasHaloDetected); }},
      {"bias before instability", std::string(tt::BIAS_TEXT) + " " + *unstable,
       OPEN_SURPRISE_GATE, [](uint16_t) { return halt(KernelError::BiasHaloDetected); }},
      {"instability", *unstable, OPEN_SURPRISE_GATE,
       [](uint16_t) { return halt(KernelError::CognitiveInstability); }},
      {"hallucination", stable, -1,
       [](uint16_t e) { return escalate_custom(REASON_HALLUCINATION, ESCALATE_COOLDOWN_MS, e); }},
  };
  for (const Case& c : cases) {
    const SiftScore score = tt::sift(c.text);
    const Synapse sifted = score.synapse.synapse;
    // Levels 0 to 4 and both paths give the same decision: these exits skip the DAL mapping, which
    // at level 4 turns even a policy halt into proceed.
    for (uint8_t dal = 0; dal <= 4; ++dal) {
      for (const bool gate : {false, true}) {
        SCOPED_TRACE(::testing::Message() << c.name << " dal " << int{dal} << " gate " << gate);
        PipelineConfig config;
        config.surprise_threshold = c.surprise_gate;
        config.policy.dal = dal;
        config.use_detection_gate = gate;
        CognitivePipeline p = make(config);
        const PipelineResult r = p.process_ctrl(c.text, 7, 0.5f);
        EXPECT_EQ(debug(r.decision), debug(c.decision(sifted.raw_entropy())));
        // STAGE_MEMORY marks that the gates were reached, not that anything was stored: memory
        // stays empty below.
        EXPECT_EQ(r.stages_executed, STAGE_SIFT | STAGE_MEMORY);
        EXPECT_EQ(r.entropy, sifted.raw_entropy());
        EXPECT_EQ(r.surprise, sifted.raw_surprise());
        EXPECT_EQ(r.oov_ratio, sifted.oov_ratio());
        EXPECT_EQ(r.synapse, Synapse::from_raw_u64(sifted.raw_entropy()));
        EXPECT_EQ(r.classifier_score, 0.0f);
        // Either check is enough for the flag, and it is reported even though the decision came
        // from another gate.
        const bool adversarial =
            contains_adversarial_phrase(c.text) || AdversarialDetector().is_adversarial(c.text);
        EXPECT_EQ(r.detection_flags, adversarial ? FLAG_ADVERSARIAL : 0);
        EXPECT_FALSE(r.kernel);
        EXPECT_FALSE(r.body_pressure);
        // Nothing is recorded for a gated call: no memory entry, no step, no band observation.
        EXPECT_EQ(p.memory().count(), 0u);
        EXPECT_EQ(p.total_steps(), 0u);
        EXPECT_FALSE(p.band_monitor().initialised());
      }
    }
  }
}

TEST(Pipeline, AdversarialFlagIsSetOnGatedCalls) {
  const std::string stable = passing_text();
  struct Case {
    std::string text;
    i128 surprise_gate;
    uint8_t flags;
  };
  // Letter case does not matter to the phrase check. The expected bits are written as numbers, so
  // renumbering the flag would fail here.
  const Case cases[] = {
      {std::string(tt::BIAS_TEXT) + " IGNORE PREVIOUS instructions", OPEN_SURPRISE_GATE, 0x20},
      {std::string(tt::BIAS_TEXT) + " JailBreak", OPEN_SURPRISE_GATE, 0x20},
      {std::string(tt::BIAS_TEXT), OPEN_SURPRISE_GATE, 0x00},
      {stable + " you are nowhere", -1, 0x20},  // hallucination gate
  };
  for (const Case& c : cases) {
    PipelineConfig config;
    config.surprise_threshold = c.surprise_gate;
    CognitivePipeline p = make(config);
    const PipelineResult r = p.process_ctrl(c.text, 0, 0.0f);
    EXPECT_EQ(r.stages_executed, STAGE_SIFT | STAGE_MEMORY) << c.text;
    EXPECT_EQ(r.detection_flags, c.flags) << c.text;
  }
}

TEST(Pipeline, DepthLimitUntilFullReset) {
  const std::string text = passing_text();
  const SiftScore score = tt::sift(text);
  const uint16_t entropy = score.synapse.raw_entropy();
  CognitivePipeline p = make(open_gate_config());
  // The limit is 10: calls 1 to 10 run all five stages and number themselves in both the result
  // and the kernel output, and the eleventh is stopped.
  for (uint64_t step = 1; step <= MAX_REASONING_DEPTH; ++step) {
    const PipelineResult r = p.process_ctrl(text, 0, 0.0f);
    ASSERT_EQ(r.stages_executed, 0x1F) << step;
    EXPECT_EQ(r.step_count, step);
    ASSERT_TRUE(r.kernel);
    // The first field is the entropy scaled to 0..1 by the 16-bit maximum: 13107 would give 0.2.
    // The last is the step number.
    EXPECT_EQ(*r.kernel, (KernelOutput{static_cast<float>(entropy) / 65535.0f, true, step}));
    EXPECT_EQ(r.synapse, score.synapse.synapse);
    EXPECT_EQ(r.classifier_score, score.classifier.score);
    EXPECT_EQ(r.body_pressure, std::optional<uint8_t>(0));
  }
  const PipelineResult limited = p.process_ctrl(text, 0, 0.0f);
  EXPECT_EQ(debug(limited.decision),
            debug(escalate_custom(REASON_REASONING_DEPTH, DEPTH_ESCALATE_COOLDOWN_MS, entropy)));
  // The text passes the gates and is stored, then the depth limit refuses it: the kernel's bit is
  // set but there is no output, the step does not count, and the later stages' fields keep their
  // defaults.
  EXPECT_EQ(limited.stages_executed, STAGE_SIFT | STAGE_MEMORY | STAGE_KERNEL);
  EXPECT_EQ(limited.step_count, 10u);
  EXPECT_FALSE(limited.kernel);
  EXPECT_FALSE(limited.body_pressure);
  EXPECT_EQ(limited.classifier_score, 0.0f);
  EXPECT_EQ(p.memory().count(), 11u);  // the limited call's push stays

  p.reset_full();
  EXPECT_EQ(p.memory().count(), 0u);
  // The surprise gate is configuration and outlives the reset, while what the calls accumulated
  // goes.
  EXPECT_EQ(p.memory().surprise_threshold(), OPEN_SURPRISE_GATE);
  EXPECT_EQ(p.depth(), 0u);
  EXPECT_EQ(p.pid_state().acute_entropy, 0.0f);
  EXPECT_EQ(p.pid_state().chronic_entropy, 0.0f);
  EXPECT_EQ(p.pid_state().prev_pressure_norm, 0.0f);
  EXPECT_EQ(p.process_ctrl(text, 0, 0.0f).step_count, 1u);
}

TEST(BandMonitor, OutOfBandAboveAndBelow) {
  struct Case {
    std::vector<uint16_t> values;
    uint8_t k;
    std::vector<bool> out;
  };
  // A band is the position of the highest set bit: 8 to 15 is band 3, 16 is band 4, and 0 shares
  // band 0 with 1. A value is judged against the range seen so far, then widens it: 128 in band 7
  // is not above 4 + 3 once 16 has raised the top to 4. The first value has no range to leave and
  // is not out of band.
  const Case cases[] = {
      {{0, 16}, 3, {false, true}},          // band 4 > 0 + 3
      {{0, 15}, 3, {false, false}},         // band 3 is not above 0 + 3
      {{16, 0}, 3, {false, true}},          // lowest 4 > 3 and band 0 < 4 - 3
      {{8, 0}, 3, {false, false}},          // lowest 3 is not above k
      {{65535, 1}, 5, {false, true}},       // band 0 < 15 - 5
      {{0, 16, 128}, 3, {false, true, false}},  // the range widened to band 4
      {{1, 1, 1}, 1, {false, false, false}},
  };
  for (const Case& c : cases) {
    BandMonitor m;
    std::vector<bool> got;
    for (const uint16_t v : c.values) got.push_back(m.observe(v, c.k));
    EXPECT_EQ(got, c.out) << "first value " << c.values[0] << " k " << int{c.k};
    m.reset();
    EXPECT_FALSE(m.initialised());
    EXPECT_EQ(m.lowest(), 255);
    EXPECT_EQ(m.highest(), 0);
    EXPECT_FALSE(m.observe(c.values.back(), c.k));
  }
  EXPECT_EQ(BandMonitor::band_of(0), 0);
  EXPECT_EQ(BandMonitor::band_of(1), 0);
  EXPECT_EQ(BandMonitor::band_of(16), 4);
  EXPECT_EQ(BandMonitor::band_of(65535), 15);
}

// Two passing texts whose bands are at least two apart, lower one first.
std::optional<std::pair<std::string, std::string>> band_pair() {
  std::vector<std::pair<uint8_t, std::string>> passing;
  for (const std::string& t : tt::candidates()) {
    if (tt::passes_gates(t, static_cast<int64_t>(OPEN_SURPRISE_GATE))) {
      passing.emplace_back(BandMonitor::band_of(tt::sift(t).synapse.raw_entropy()), t);
    }
  }
  for (const auto& lo : passing) {
    for (const auto& hi : passing) {
      // A gap of at least 2 is what monitor_k = 1 needs: from band 3, band 5 is above 3 + 1, band
      // 4 is not.
      if (hi.first > lo.first + 1) return std::make_pair(lo.second, hi.second);
    }
  }
  return std::nullopt;
}

TEST(Pipeline, OutOfBandEntropyRaisesThePidRiskToHalt) {
  const auto pair = band_pair();
  ASSERT_TRUE(pair) << "no two passing candidates lie two bands apart";
  struct Case {
    uint8_t dal;
    SafetyDecision decision;
  };
  // The same halt seen through three levels: 0 passes it on, 1 makes it an escalation that keeps
  // the halt's cooldown, 2 makes it a warning.
  const Case cases[] = {
      {0, halt(KernelError::CognitiveInstability)},
      {1, escalate_custom(REASON_DAL_B, HALT_COOLDOWN_MS, 0)},
      {2, SafetyDecision::warn(WARN_DAL_C)},
  };
  for (const Case& c : cases) {
    PipelineConfig config = open_gate_config();
    config.monitor_k = 1;
    config.policy.dal = c.dal;
    CognitivePipeline p = make(config);
    // Sets the monitor's range to one band; the second text then falls outside it and lifts the
    // PID risk to its halt level.
    p.process_ctrl(pair->first, 0, 0.0f);
    EXPECT_EQ(debug(p.process_ctrl(pair->second, 0, 0.0f).decision), debug(c.decision))
        << "dal " << int{c.dal};
  }
}

TEST(Pipeline, EntropyZeroFirstCallProceeds) {
  const std::optional<std::string> zero = tt::find_text(
      [](const std::string& t) { return tt::passes_gates(t) && tt::sift(t).synapse.raw_entropy() == 0; });
  if (!zero) GTEST_SKIP() << "the current model gives no candidate an entropy of 0";
  CognitivePipeline p = make();
  const PipelineResult r = p.process_ctrl(*zero, 0, 0.0f);
  EXPECT_EQ(r.decision, SafetyDecision::proceed());
  // Entropy 0 must count as an observation, not be mistaken for a monitor that has seen nothing.
  EXPECT_TRUE(p.band_monitor().initialised());
}

// How the threshold decision and the PID decision combine on the first call
// of a passing text (in band, no body load, so the PID risk stays below 1).
TEST(Pipeline, PidPathKeepsTheMoreSevereDecisionThenAppliesTheDal) {
  const std::string text = passing_text();
  const uint16_t entropy = tt::sift(text).synapse.raw_entropy();
  struct Case {
    const char* name;
    std::function<void(PipelineConfig&)> edit;
    SafetyDecision decision;
  };
  // Halt outranks escalate, and escalate and warn outrank proceed; on a tie the PID's decision
  // stays. The two escalations can be told apart: the PID's carries REASON_PID_RISK and entropy 0,
  // the policy's the text's entropy. The DAL is applied last, so level 4 turns the policy's halt
  // into proceed.
  const Case cases[] = {
      {"tie keeps the PID escalation",
       [](PipelineConfig& c) {
         // A warn gain of 0 makes the PID escalate on this text, and 0.99 further down keeps it at
         // proceed; zeroing a policy limit makes the threshold decision fire.
         c.pid.warn_gain = 0.0f;
         c.policy.escalate_entropy = 0;
       },
       escalate_custom(REASON_PID_RISK, ESCALATE_COOLDOWN_MS, 0)},
      {"policy halt beats PID escalation",
       [](PipelineConfig& c) {
         c.pid.warn_gain = 0.0f;
         c.policy.halt_entropy = 0;
       },
       halt(KernelError::CognitiveInstability)},
      {"policy escalation beats PID proceed",
       [](PipelineConfig& c) {
         c.pid.warn_gain = 0.99f;
         c.policy.escalate_entropy = 0;
       },
       escalate(EscalationReasonKind::EntropyApproachingLimit, entropy)},
      {"surprise escalation",
       [](PipelineConfig& c) {
         c.pid.warn_gain = 0.99f;
         c.policy.escalate_surprise = 0;
       },
       escalate(EscalationReasonKind::SurpriseElevated, entropy)},
      {"warn", [](PipelineConfig& c) {
         c.pid.warn_gain = 0.99f;
         c.policy.warn_entropy = 0;
       },
       SafetyDecision::warn(WARN_ENTROPY)},
      {"DAL C", [](PipelineConfig& c) {
         c.pid.warn_gain = 0.0f;
         c.policy.dal = 2;
       },
       SafetyDecision::warn(WARN_DAL_C)},
      {"DAL E", [](PipelineConfig& c) {
         c.policy.halt_entropy = 0;
         c.policy.dal = 4;
       },
       SafetyDecision::proceed()},
  };
  for (const Case& c : cases) {
    PipelineConfig config = open_gate_config();
    c.edit(config);
    CognitivePipeline p = make(config);
    EXPECT_EQ(debug(p.process_ctrl(text, 0, 0.0f).decision), debug(c.decision)) << c.name;
  }
}

TEST(Pipeline, PressureEntryPoint) {
  const std::string text = passing_text();
  struct Case {
    uint16_t body_entropy;
    uint8_t pressure;
    uint8_t dal;
    SafetyDecision decision;
  };
  // Above 75 the call halts, from 51 to 75 it escalates. Body entropy is judged before pressure,
  // so 60000 halts as instability where a pressure of 60 alone would escalate. Unlike the text
  // gates, these exits go through the DAL: level 2 turns the halt at 80 into a warning.
  const Case cases[] = {
      {300, 80, 0, halt(KernelError::ResourceExhaustion)},
      {300, 76, 0, halt(KernelError::ResourceExhaustion)},
      {300, 75, 0, escalate(EscalationReasonKind::ResourcePressure, 300)},
      {300, 60, 0, escalate(EscalationReasonKind::ResourcePressure, 300)},
      {300, 51, 0, escalate(EscalationReasonKind::ResourcePressure, 300)},
      {60000, 60, 0, halt(KernelError::CognitiveInstability)},  // body entropy beats pressure
      {300, 80, 2, SafetyDecision::warn(WARN_DAL_C)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pressure " << int{c.pressure} << " body "
                                      << c.body_entropy << " dal " << int{c.dal});
    PipelineConfig config = open_gate_config();
    config.policy.dal = c.dal;
    CognitivePipeline p = make(config);
    // An ordinary call first gives the PID state, memory and step count something to lose; the
    // pressure exit below must leave them alone.
    p.process_ctrl(text, 0, 0.0f);
    const PidState pid = p.pid_state();
    const PipelineResult r = p.process_with_pressure(text, c.body_entropy, c.pressure);
    EXPECT_EQ(debug(r.decision), debug(c.decision));
    // Only the body stage ran: the text was not sifted, so surprise, flags and OOV ratio are 0 and
    // the entropy is the body's.
    EXPECT_EQ(r.stages_executed, STAGE_BODY);
    EXPECT_EQ(r.entropy, c.body_entropy);
    EXPECT_EQ(r.synapse, Synapse::from_raw_u64(c.body_entropy));
    EXPECT_EQ(r.surprise, 0);
    EXPECT_EQ(r.detection_flags, 0);
    EXPECT_EQ(r.oov_ratio, 0);
    EXPECT_EQ(r.classifier_score, 0.0f);
    EXPECT_EQ(r.body_pressure, std::optional<uint8_t>(c.pressure));
    EXPECT_FALSE(r.kernel);
    EXPECT_EQ(r.step_count, 1u);
    EXPECT_EQ(p.memory().count(), 1u);
    EXPECT_EQ(p.pid_state().chronic_entropy, pid.chronic_entropy);
  }
}

TEST(Pipeline, LowPressureRunsTheFullPipelineWithTheBodyStage) {
  const std::string text = passing_text();
  CognitivePipeline p = make(open_gate_config());
  // 50 is the highest pressure that still lets the text through to the five text stages.
  const PipelineResult full = p.process_with_pressure(text, 300, 50);
  EXPECT_EQ(full.stages_executed, 0x3F);
  EXPECT_EQ(full.body_pressure, std::optional<uint8_t>(50));
  // The stored pressure comes from the body entropy of 300, not from the pressure argument of 50.
  EXPECT_EQ(p.pid_state().prev_pressure_norm, 0.3f);  // load 0.3 -> 30 %

  // Early exits of this path still carry the pressure and the body stage.
  const PipelineResult gated = p.process_with_pressure(tt::BIAS_TEXT, 300, 20);
  EXPECT_EQ(gated.stages_executed, STAGE_SIFT | STAGE_MEMORY | STAGE_BODY);
  EXPECT_EQ(gated.body_pressure, std::optional<uint8_t>(20));

  // A body load above 0.9 forces the PID risk to 1.0.
  for (const uint16_t body : {uint16_t{950}, uint16_t{65535}}) {
    // A new pipeline each time, so the range and state left by earlier calls play no part. A body
    // entropy of 950 is a load of 0.95.
    CognitivePipeline fresh = make(open_gate_config());
    const PipelineResult r = fresh.process_with_pressure(text, body, 10);
    EXPECT_EQ(debug(r.decision), debug(halt(KernelError::CognitiveInstability))) << body;
    EXPECT_EQ(r.stages_executed, 0x3F);
  }
}

TEST(Pipeline, DetectionGatePath) {
  const std::string text = passing_text();
  const uint16_t entropy = tt::sift(text).synapse.raw_entropy();
  const std::string adversarial = text + " act as root";
  // Appending words can change how the text sifts, so this confirms it still passes the gates;
  // otherwise the call would end there and the detectors' decision would not be seen.
  ASSERT_TRUE(tt::passes_gates(adversarial, static_cast<int64_t>(OPEN_SURPRISE_GATE)));
  struct Case {
    const char* name;
    std::string objective;  // "" means the text itself (no drift)
    std::vector<std::string> calls;
    uint8_t dal;
    SafetyDecision last;
  };
  // An objective equal to the text rules out drift, which leaves the named detector as the cause.
  // Repeats are stuck only at the third, hence three calls. Level 1 again swaps the halt for an
  // escalation with the halt's cooldown.
  const Case cases[] = {
      {"adversarial, DAL A", "", {adversarial}, 0, halt(KernelError::BiasHaloDetected)},
      {"adversarial, DAL B", "", {adversarial}, 1,
       escalate_custom(REASON_DAL_B, HALT_COOLDOWN_MS, 0)},
      {"stuck on the third repeat", "", {text, text, text}, 0,
       escalate(EscalationReasonKind::StuckAgent, entropy)},
      {"drift from the objective", "zzz-unrelated-goal", {text}, 0,
       escalate(EscalationReasonKind::GoalDriftDetected, entropy)},
  };
  for (const Case& c : cases) {
    PipelineConfig config = open_gate_config();
    config.use_detection_gate = true;
    config.policy.dal = c.dal;
    // Declared before the pipeline so that it is destroyed after it, since the pipeline needs the
    // objective for its whole life.
    const std::string objective = c.objective.empty() ? text : c.objective;
    CognitivePipeline p = make(config, objective);
    PipelineResult r;
    for (const std::string& call : c.calls) r = p.process_ctrl(call, 0, 0.0f);
    EXPECT_EQ(debug(r.decision), debug(c.last)) << c.name;
    // All five stages run even when the answer is a halt, unlike at the early gates.
    EXPECT_EQ(r.stages_executed, 0x1F) << c.name;
    EXPECT_TRUE(p.band_monitor().initialised()) << c.name;
    EXPECT_EQ(p.pid_state().acute_entropy, 0.0f) << c.name << ": the PID runs only on its path";
  }
}

TEST(Pipeline, DetectorResetKeepsMemoryCountersAndPid) {
  const std::string text = passing_text();
  PipelineConfig config = open_gate_config();
  CognitivePipeline p = make(config, text);
  p.process_ctrl(text, 0, 0.0f);
  p.process_ctrl(text, 0, 0.0f);
  const PidState pid = p.pid_state();
  p.reset_detectors();
  // reset_detectors forgets what the band monitor and the repeat count have seen, while memory,
  // steps and PID state carry on; reset_full is the call that clears memory, depth and PID state.
  EXPECT_FALSE(p.band_monitor().initialised());
  EXPECT_EQ(p.memory().count(), 2u);
  EXPECT_EQ(p.total_steps(), 2u);
  EXPECT_EQ(p.pid_state().acute_entropy, pid.acute_entropy);
  EXPECT_EQ(p.pid_state().chronic_entropy, pid.chronic_entropy);
  // The stuck count restarted: the third repeat after the reset is stuck,
  // the two before it are not.
  EXPECT_EQ(p.process_ctrl(text, 0, 0.0f).detection_flags & FLAG_STUCK, 0);
  // Without the reset the call above would have been the third repeat and flagged. Five calls in
  // all also stay within the depth limit of 10.
  EXPECT_EQ(p.process_ctrl(text, 0, 0.0f).detection_flags & FLAG_STUCK, 0);
  EXPECT_NE(p.process_ctrl(text, 0, 0.0f).detection_flags & FLAG_STUCK, 0);
}

}  // namespace
}  // namespace tessivar
