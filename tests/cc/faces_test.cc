// The typed handle operations under both faces (src/tessivar_arena.cc).
#include "tessivar_faces.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "body_fixture.h"
#include "internal/log.h"
#include "internal/text.h"

namespace tessivar::faces {
namespace {

using fixture::FakeClock;
using fixture::FixtureDir;
using fixture::status_kib;

// The operations take a byte pointer and a separate length. This cast drops the view's length, so
// each caller passes it again, and the text must outlive the call.
const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A pipeline of the process-wide arena, destroyed at the end of the scope.
struct Pipeline {
  Pipeline() : handle(static_cast<uint64_t>(create_pipeline(bytes("safety"), 6).handle)) {}
  // The arena is shared by the whole process and holds few pipelines, so a slot kept past its test
  // would be missing in every later one.
  ~Pipeline() { destroy_pipeline(handle); }
  uint64_t handle;
};

// Silences the readers' warnings while alive.
struct QuietLog {
  // The lambda captures nothing, which is what lets it convert to the plain function pointer a
  // sink is.
  QuietLog() { internal::set_log_sink([](void*, int32_t, const char*, const char*) {}, nullptr); }
  ~QuietLog() { internal::set_log_sink(nullptr, nullptr); }
};

TEST(FacesCreate, SaysWhyNoPipelineWasMade) {
  const std::string too_long(MAX_OBJECTIVE_BYTES + 1, 'a');
  // A null pointer counts as an empty objective whatever its length says, and so does a valid
  // pointer with length 0.
  EXPECT_EQ(create_pipeline(nullptr, 3).outcome, CreateOutcome::kEmptyObjective);
  EXPECT_EQ(create_pipeline(bytes("x"), 0).outcome, CreateOutcome::kEmptyObjective);
  EXPECT_EQ(create_pipeline(bytes(too_long), too_long.size()).outcome,
            CreateOutcome::kObjectiveTooLong);
  std::vector<uint64_t> made;
  Created c{};
  // Fills the arena until a create is refused. The loop leaves that refusal in c, which the checks
  // below read, and it ends only because the arena is bounded.
  while ((c = create_pipeline(bytes("goal"), 4)).outcome == CreateOutcome::kCreated) {
    made.push_back(static_cast<uint64_t>(c.handle));
  }
  EXPECT_EQ(c.outcome, CreateOutcome::kArenaFull);
  EXPECT_EQ(c.handle, -1);
  // An upper bound rather than an equality: pipelines alive elsewhere in the process would take
  // slots from the same arena.
  EXPECT_LE(made.size(), 16u);
  for (const uint64_t h : made) destroy_pipeline(h);
}

TEST(FacesProcess, WordLimitRefusalIsNotADecisionAndKeepsTheLastResult) {
  Pipeline p;
  PipelineResult r;
  EXPECT_EQ(copy_last_result(p.handle, &r), ReadOutcome::kNoResult);
  // Handle + 1 names no live pipeline. That must be told apart from a live pipeline that has
  // processed nothing yet.
  EXPECT_EQ(copy_last_result(p.handle + 1, &r), ReadOutcome::kInvalidHandle);
  const Processed first = process_text(p.handle, bytes("hello there"), 11);
  ASSERT_EQ(first.outcome, ProcessOutcome::kDecided);
  std::string over;
  // The <= appends MAX_WORK_TOKENS + 1 words, the shortest text of this kind that breaks the
  // limit.
  for (size_t i = 0; i <= internal::MAX_WORK_TOKENS; ++i) over += "a ";
  EXPECT_EQ(process_text(p.handle, bytes(over), over.size()).outcome, ProcessOutcome::kWordLimit);
  ASSERT_EQ(copy_last_result(p.handle, &r), ReadOutcome::kOk);
  // The stored result is still the first text's and the step count is still 1, so a refusal
  // neither overwrites the result nor counts as a step.
  EXPECT_EQ(r.decision.code(), first.decision);
  EXPECT_EQ(r.step_count, 1u);
}

TEST(FacesProcess, TextRefusalsNameTheirCause) {
  Pipeline p;
  const std::string huge(internal::MAX_TEXT_BYTES + 1, 'a');
  struct Case {
    const uint8_t* text;
    size_t len;
    ProcessOutcome want;
  };
  const Case cases[] = {
      {nullptr, 4, ProcessOutcome::kEmptyText},
      {bytes("x"), 0, ProcessOutcome::kEmptyText},
      {bytes(huge), huge.size(), ProcessOutcome::kTextTooLong},
      {bytes("\xFF"), 1, ProcessOutcome::kInvalidUtf8},
  };
  // Each bad text goes through both processing calls and the check that needs no pipeline. All
  // three must name the same cause, or a face that checks first would report differently from one
  // that does not.
  for (const Case& c : cases) {
    EXPECT_EQ(process_text(p.handle, c.text, c.len).outcome, c.want);
    EXPECT_EQ(process_with_pressure(p.handle, c.text, c.len, 0, 0).outcome, c.want);
    EXPECT_EQ(text_refusal(c.text, c.len), c.want);
  }
  // The same checks without a pipeline, for faces that check input first.
  std::string words;
  // Exactly the limit. The trailing space starts no further word, so the text is accepted until
  // the "b" below adds one more.
  for (size_t i = 0; i < MAX_WORK_TOKENS; ++i) words += "a ";
  EXPECT_EQ(text_refusal(bytes(words), words.size()), std::nullopt);
  EXPECT_EQ(count_work_words(words), MAX_WORK_TOKENS);
  words += "b";
  EXPECT_EQ(text_refusal(bytes(words), words.size()), ProcessOutcome::kWordLimit);
  // The text is valid here, so only the handle can be the cause.
  EXPECT_EQ(process_text(p.handle + 1, bytes("x"), 1).outcome, ProcessOutcome::kInvalidHandle);
}

// ---- process_safe --------------------------------------------------------------

class ProcessSafe : public ::testing::Test {
 protected:
  ProcessSafe() {
    // The clock goes into the fixture's environment before options_ takes that environment. In
    // this order the halts are recorded in clock_.sleeps instead of being waited out.
    clock_.install(fx_.env());
    options_.body = fx_.env();
  }
  Processed run(std::string_view text, uint64_t ceiling_mb, uint64_t handle) {
    return process_safe(handle, bytes(text), text.size(), ceiling_mb, options_);
  }

  // Declared first, so it is built first and destroyed last: the log stays quiet through the
  // construction and destruction of the other members.
  QuietLog quiet_;
  FixtureDir fx_;
  FakeClock clock_;
  SafeOptions options_;
  Pipeline pipeline_;
};

TEST_F(ProcessSafe, RefusesBeforeAnySleep) {
  fx_.status(status_kib(1 << 20));  // far over any ceiling below: would halt for 30 s
  std::string over;
  for (size_t i = 0; i <= internal::MAX_WORK_TOKENS; ++i) over += "a ";
  const std::string huge(internal::MAX_TEXT_BYTES + 1, 'a');
  struct Case {
    std::string_view text;
    uint64_t ceiling_mb;
    bool valid_handle;
    ProcessOutcome want;
  };
  const Case cases[] = {
      {"", 1, true, ProcessOutcome::kEmptyText},
      {huge, 1, true, ProcessOutcome::kTextTooLong},
      {"\xC3", 1, true, ProcessOutcome::kInvalidUtf8},
      {over, 1, true, ProcessOutcome::kWordLimit},
      {"hello", 0, true, ProcessOutcome::kZeroCeiling},
      {"hello", 1, false, ProcessOutcome::kInvalidHandle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.want));
    const uint64_t h = c.valid_handle ? pipeline_.handle : pipeline_.handle + 1;
    EXPECT_EQ(run(c.text, c.ceiling_mb, h).outcome, c.want);
    // The list is not cleared between cases, so a sleep in one case also fails those after it.
    // Empty means the refusal came before the memory reading could cause a halt.
    EXPECT_TRUE(clock_.sleeps.empty());
  }
}

TEST_F(ProcessSafe, WithinTheCeilingProcessesTheText) {
  fx_.status(status_kib(1024));  // 1 MiB of 1 TiB
  const Processed p = run("hello there", 1 << 20, pipeline_.handle);
  ASSERT_EQ(p.outcome, ProcessOutcome::kDecided);
  PipelineResult r;
  ASSERT_EQ(copy_last_result(pipeline_.handle, &r), ReadOutcome::kOk);
  EXPECT_EQ(p.decision, r.decision.code());
  // A clear STAGE_BODY bit shows that the text took the ordinary path and not the pressure one.
  EXPECT_EQ(r.stages_executed & STAGE_BODY, 0);
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(ProcessSafe, OverTheCeilingSleepsOneHaltThenTakesThePressurePath) {
  fx_.status(status_kib(4096));  // 4 MiB of 1 MiB: pressure 100
  const Processed p = run("hello there", 1, pipeline_.handle);
  ASSERT_EQ(p.outcome, ProcessOutcome::kDecided);
  // The status still reads 4 MiB after the halt, yet there is exactly one sleep of 30000 ms: the
  // call goes on under pressure and does not wait for memory to fall.
  EXPECT_EQ(clock_.sleeps, std::vector<uint32_t>{30000});
  PipelineResult r;
  ASSERT_EQ(copy_last_result(pipeline_.handle, &r), ReadOutcome::kOk);
  EXPECT_EQ(r.body_pressure, 100);
  EXPECT_EQ(r.entropy, 1000);
  // Equality, not a bit test: on the pressure path no other stage runs.
  EXPECT_EQ(r.stages_executed, STAGE_BODY);
}

TEST_F(ProcessSafe, AStopCheckEndsTheSleepWithinASlice) {
  fx_.status(status_kib(4096));
  // Static so that the captureless lambda can count in it. It keeps its value between runs of the
  // test in one process, hence the reset on the next line.
  static int asked = 0;
  asked = 0;
  options_.body.stop = StopCheck{[](void*) { return ++asked >= 3 ? 1 : 0; }, nullptr};
  EXPECT_EQ(run("hello there", 1, pipeline_.handle).outcome, ProcessOutcome::kStopped);
  // The check answers 0, 0 and then 1, so two slices of 100 ms are slept and the rest of the 30 s
  // halt is dropped.
  EXPECT_EQ(clock_.sleeps, (std::vector<uint32_t>{100, 100}));
  PipelineResult r;
  EXPECT_EQ(copy_last_result(pipeline_.handle, &r), ReadOutcome::kNoResult);  // nothing processed
}

TEST(FacesDecisionCodes, NameEveryCode) {
  struct Case {
    int32_t code;
    std::string_view name;
  };
  const Case cases[] = {{0, "Proceed"}, {1, "Warn"},    {2, "Escalate"}, {-1, "Halt"},
                        {-5, "Halt"},   {-8, "Halt"},   {-9, "Invalid"}, {3, "Unknown"},
                        {-10, "Unknown"}};
  for (const Case& c : cases) EXPECT_EQ(decision_code_name(c.code), c.name) << c.code;
  // Code -9 has a name but stands for no decision, so it maps to no kind.
  EXPECT_EQ(decision_kind_of_code(-9), std::nullopt);
}

}  // namespace
}  // namespace tessivar::faces
