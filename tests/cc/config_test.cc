// Pipeline configuration: field validation and the PID/policy consistency
// warnings printed while a pipeline is built.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessivar_integration.h"
#include "tessivar_pipeline.h"

namespace tessivar {
namespace {

// NaN makes both x < 0.0 and x > 1.0 false, so a range check written as two rejections would let
// it through. The NaN rows below hold validate() to refusing it.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// validate() returns the message of the first field that fails, or nullopt when it accepts. Rows
// with two broken fields pin the order: drift_threshold before min_confidence, monitor_k before
// max_repetitions, decay_threshold before the pid gains. Swapping checks changes which message a
// caller sees, even though the same configurations are refused.
TEST(PipelineConfig, ValidateNamesTheFirstInvalidField) {
  struct Case {
    const char* name;
    // Changes a default-built configuration in place, so a row states just what differs from the
    // defaults.
    std::function<void(PipelineConfig&)> edit;
    // The exact text expected from validate(); nullopt means the configuration is accepted.
    std::optional<std::string_view> message;
  };
  const Case cases[] = {
      {"defaults", [](PipelineConfig&) {}, std::nullopt},
      {"drift NaN", [](PipelineConfig& c) { c.drift_threshold = NaN; },
       "drift_threshold must be in [0.0, 1.0]"},
      {"drift NaN before bad min_confidence",
       [](PipelineConfig& c) {
         c.drift_threshold = NaN;
         c.min_confidence = 2.0f;
       },
       "drift_threshold must be in [0.0, 1.0]"},
      {"drift below 0", [](PipelineConfig& c) { c.drift_threshold = -0.001f; },
       "drift_threshold must be in [0.0, 1.0]"},
      {"drift above 1", [](PipelineConfig& c) { c.drift_threshold = 1.001f; },
       "drift_threshold must be in [0.0, 1.0]"},
      {"drift bounds", [](PipelineConfig& c) { c.drift_threshold = 1.0f; c.min_confidence = 0.0f; },
       std::nullopt},
      {"min_confidence NaN", [](PipelineConfig& c) { c.min_confidence = NaN; },
       "min_confidence must be in [0.0, 1.0]"},
      {"min_confidence above 1", [](PipelineConfig& c) { c.min_confidence = 1.5f; },
       "min_confidence must be in [0.0, 1.0]"},
      {"monitor_k 0", [](PipelineConfig& c) { c.monitor_k = 0; }, "monitor_k must be in [1, 5]"},
      {"monitor_k 6", [](PipelineConfig& c) { c.monitor_k = 6; }, "monitor_k must be in [1, 5]"},
      {"monitor_k 1", [](PipelineConfig& c) { c.monitor_k = 1; }, std::nullopt},
      {"monitor_k 5", [](PipelineConfig& c) { c.monitor_k = 5; }, std::nullopt},
      {"monitor_k before max_repetitions",
       [](PipelineConfig& c) {
         // Both fields are out of range, and the monitor_k text is the one expected back.
         c.monitor_k = 0;
         c.max_repetitions = 0;
       },
       "monitor_k must be in [1, 5]"},
      {"max_repetitions 0", [](PipelineConfig& c) { c.max_repetitions = 0; },
       "max_repetitions must be > 0"},
      {"decay_threshold 0", [](PipelineConfig& c) { c.decay_threshold = 0; },
       "decay_threshold must be > 0"},
      {"decay_threshold before pid",
       [](PipelineConfig& c) {
         c.decay_threshold = 0;
         c.pid.kp = NaN;
       },
       "decay_threshold must be > 0"},
      {"pid kp NaN", [](PipelineConfig& c) { c.pid.kp = NaN; }, "kp must be in [0.0, 5.0]"},
      {"pid decay 0.899", [](PipelineConfig& c) { c.pid.integrator_decay = 0.899f; },
       "integrator_decay must be > 0.9 (chronic must decay slower than acute=0.9)"},
      {"pid decay 0.9", [](PipelineConfig& c) { c.pid.integrator_decay = 0.9f; }, std::nullopt},
      {"pid decay 1.0", [](PipelineConfig& c) { c.pid.integrator_decay = 1.0f; },
       "integrator_decay must be < 1.0"},
      {"pid gains equal", [](PipelineConfig& c) { c.pid.warn_gain = c.pid.halt_gain; },
       "warn_gain must be < halt_gain"},
      {"thresholds unchecked",
       [](PipelineConfig& c) {
         // A negative surprise_threshold and a warn_entropy far above halt_entropy are still
         // accepted: validate() puts no range or ordering rule on these fields.
         c.surprise_threshold = -5;
         c.policy.warn_entropy = 60000;
         c.policy.halt_entropy = 1;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh object for each row keeps one row's edits from leaking into the next.
    PipelineConfig config;
    c.edit(config);
    ::testing::internal::CaptureStderr();
    const std::optional<std::string_view> got = config.validate();
    // Ends the capture begun just before validate(). Google Test allows one stderr capture at a
    // time, so it must be closed before the next row opens another.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.message) << c.name;
    // Accepted rows are left out because a valid configuration may still print consistency
    // warnings.
    if (c.message) {
      EXPECT_EQ(printed, "") << c.name << ": a refused configuration prints nothing";
    }
  }
}

// The same warnings are checked along three paths: returned by validate_cross_consistency(),
// printed by validate(), and printed while with_config() builds. In each row validate() must still
// accept and the pipeline must still be built.
TEST(PipelineConfig, ConsistencyWarningsArePrintedAndNeverRefuse) {
  struct Case {
    const char* name;
    std::function<void(PipelineConfig&)> edit;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"defaults", [](PipelineConfig&) {}, {}},
      {"no feed-forward, no integrators",
       [](PipelineConfig& c) {
         // With these three gains at 0 the expected risk is 0.0000, below warn_gain 0.5 and
         // halt_gain 1.0. PID therefore proceeds at 40000, where the policy escalates, and at
         // 50000, where it halts, giving two warnings.
         c.pid.kf = 0.0f;
         c.pid.ki_fast = 0.0f;
         c.pid.ki_slow = 0.0f;
       },
       {"RC-BEHAVIOR escalate_entropy=40000: policy=Escalate { entropy: 40000, reason: "
        "EntropyApproachingLimit, cooldown_ms: 5000 } but PID=Proceed (risk=0.0000, "
        "warn_gain=0.5000) \u2014 PID must reach at least policy severity at escalate threshold",
        "RC-BEHAVIOR halt_entropy=50000: policy=Halt(CognitiveInstability, 30000) but "
        "PID=Proceed (risk=0.0000, halt_gain=1.0000) \u2014 PID must reach at least policy "
        "severity at halt threshold"}},
      {"PID halts below the warn threshold",
       [](PipelineConfig& c) {
         // Both gains are lowered together because warn_gain must stay below halt_gain. Lowering
         // halt_gain alone to 0.3 under the default warn_gain of 0.5 would be refused before any
         // warning could be tested.
         c.pid.halt_gain = 0.3f;
         c.pid.warn_gain = 0.2f;
       },
       {"RC-BEHAVIOR warn_entropy-1=29999: policy=Proceed but PID=Halt(CognitiveInstability, "
        "30000) \u2014 PID must not silently escalate to Halt below policy warn threshold"}},
      {"PID too lax at the warn threshold",
       [](PipelineConfig& c) {
         // Raising warn_entropy to 45000 puts it above the escalate threshold of 40000, so the
         // policy already escalates there. The risks 0.7553 and 0.6714 both fall short of
         // warn_gain 0.8, so both thresholds are reported.
         c.policy.warn_entropy = 45000;
         c.pid.warn_gain = 0.8f;
       },
       {"RC-BEHAVIOR warn_entropy=45000: policy=Escalate { entropy: 45000, reason: "
        "EntropyApproachingLimit, cooldown_ms: 5000 } but PID=Proceed (risk=0.7553, "
        "warn_gain=0.8000) \u2014 PID must reach at least policy severity at warn threshold",
        "RC-BEHAVIOR escalate_entropy=40000: policy=Escalate { entropy: 40000, reason: "
        "EntropyApproachingLimit, cooldown_ms: 5000 } but PID=Proceed (risk=0.6714, "
        "warn_gain=0.8000) \u2014 PID must reach at least policy severity at escalate "
        "threshold"}},
      // 0.67155f is 0.6715499758...: four decimals of the single-precision
      // value, not of the decimal literal.
      {"gain printed from its single-precision value",
       [](PipelineConfig& c) { c.pid.warn_gain = 0.67155f; },
       {"RC-BEHAVIOR escalate_entropy=40000: policy=Escalate { entropy: 40000, reason: "
        "EntropyApproachingLimit, cooldown_ms: 5000 } but PID=Proceed (risk=0.6714, "
        "warn_gain=0.6715) \u2014 PID must reach at least policy severity at escalate "
        "threshold"}},
      // A PID Proceed against a policy Warn is not reported.
      {"policy only warns", [](PipelineConfig& c) { c.pid.warn_gain = 0.6f; }, {}},
  };
  for (const Case& c : cases) {
    PipelineConfig config;
    c.edit(config);
    // Vector equality makes the order of the warnings part of the contract: warn, then escalate,
    // then halt.
    EXPECT_EQ(config.validate_cross_consistency(), c.warnings) << c.name;

    std::string expected_stderr;
    // Printed form of a warning: a prefix, the returned text and a newline. With no warnings the
    // string stays empty, so the same comparison also proves silence.
    for (const std::string& w : c.warnings) expected_stderr += "[tessivar] " + w + "\n";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(config.validate(), std::nullopt) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected_stderr) << c.name;

    ::testing::internal::CaptureStderr();
    // with_config() must print exactly what validate() printed. A build that ran the check twice
    // would double the text and fail here.
    const PipelineBuild build = CognitivePipeline::with_config("safety", config);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected_stderr) << c.name;
    EXPECT_TRUE(build.pipeline.has_value()) << c.name;
  }
}

// A refusal comes back inside PipelineBuild: no pipeline, and an error equal to the text
// validate() gives for monitor_k.
TEST(PipelineConfig, RefusedConfigurationBuildsNothing) {
  PipelineConfig config;
  config.monitor_k = 6;
  config.pid.kf = 0.0f;  // would warn, but validation stops first
  config.pid.ki_fast = 0.0f;
  config.pid.ki_slow = 0.0f;
  ::testing::internal::CaptureStderr();
  const PipelineBuild build = CognitivePipeline::with_config("safety", config);
  // The zeroed gains alone would produce two warnings, so empty output shows that the refusal
  // comes before the consistency check.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(build.pipeline.has_value());
  EXPECT_EQ(build.error, "monitor_k must be in [1, 5]");
}

}  // namespace
}  // namespace tessivar
