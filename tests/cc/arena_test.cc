// The pipeline arena and the C exports that create, run and read pipelines.
#include "tessivar_arena.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "arena_readout.h"
#include "internal/log.h"
#include "pipeline_test_texts.h"
#include "tessivar.h"
#include "tessivar_pipeline.h"

namespace tessivar {
namespace {

namespace tt = testing_texts;
using internal::MutexLock;
using internal::PipelineArena;
using internal::PoisonReport;
using internal::SlotContents;

// As a handle this selects slot 15, because the low four bits of a handle hold the slot. It is
// also what the -1 of a failed creation becomes once it is cast to uint64_t.
constexpr uint64_t INVALID_HANDLE = ~uint64_t{0};  // -1 as the readers see it

// Text goes across as pointer and length, so embedded NULs and views without a terminator work.
// The result is the decision code, or -9 when the handle or text is rejected.
int32_t process(uint64_t h, std::string_view t) {
  return tessivar_sift_and_process(h, tt::bytes(t), t.size());
}
// Here the caller supplies entropy and pressure, so the outcome is predictable: pressure 90 on a
// newly created pipeline gives -5 for any short valid text. Many tests use that to plant a known
// last result.
int32_t process_pressure(uint64_t h, std::string_view t, uint16_t entropy, uint8_t pressure) {
  return tessivar_process_with_pressure(h, tt::bytes(t), t.size(), entropy, pressure);
}

// One pipeline of the process-wide arena, destroyed at the end of the test.
class ScopedHandle {
 public:
  // A failed creation is only recorded, since ASSERT macros cannot be used in a constructor. The
  // test then runs on with handle_ at -1, which get() turns into INVALID_HANDLE.
  explicit ScopedHandle(std::string_view objective = "safety")
      : handle_(tessivar_create(tt::bytes(objective), objective.size())) {
    EXPECT_GE(handle_, 0) << "arena full?";
  }
  ~ScopedHandle() { tessivar_destroy(get()); }
  // A copy would destroy the pipeline while the original still uses its handle.
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  uint64_t get() const { return static_cast<uint64_t>(handle_); }

 private:
  // Signed, because creation reports failure as -1.
  int64_t handle_;
};

// The objective the slot's pipeline was built with; also checks that the
// pipeline views the slot's own buffer and that a NUL follows the text.
std::string slot_objective(PipelineArena& arena, int64_t handle) {
  // The shared_ptr keeps the slot's contents alive even if the handle is destroyed meanwhile. With
  // kSilent, a poisoned arena causes no log event here.
  const std::shared_ptr<SlotContents> share =
      arena.share(static_cast<uint64_t>(handle), PoisonReport::kSilent);
  if (share == nullptr) return "<invalid handle>";
  SlotContents& slot = *share;
  // Declared after the share, so it is released first. In the opposite order the last share could
  // free the mutex while it is still locked.
  MutexLock lock(&slot.mu);
  // Compares addresses, not text: a pipeline holding its own copy of the objective would fail here
  // although the characters match.
  EXPECT_EQ(slot.pipeline->objective().data(), slot.objective.data());
  EXPECT_EQ(slot.objective.at(slot.objective_len), '\0');
  // The copy is made before the lock is released, and it stays valid after the slot is gone,
  // unlike the view.
  return std::string(slot.pipeline->objective());
}

TEST(ArenaHandles, SlotInLowBitsGenerationAbove) {
  // A private counter starting at 0 makes handle values predictable. The process-wide arena's
  // handles depend on which tests ran before.
  std::atomic<uint64_t> generation{0};
  PipelineArena arena(&generation);
  const std::string_view goal = "safety";
  // A handle is generation * 16 + slot, and each creation takes the next generation. The three
  // calls give 0 * 16 + 0 = 0, 1 * 16 + 1 = 17 and 2 * 16 + 2 = 34.
  EXPECT_EQ(arena.create(tt::bytes(goal), goal.size()).handle, 0);
  EXPECT_EQ(arena.create(tt::bytes(goal), goal.size()).handle, 17);
  EXPECT_EQ(arena.create(tt::bytes(goal), goal.size()).handle, 34);
  // Slots 3 to 15 are still unused, so getting slot 0 back shows that the lowest free slot is
  // chosen. The new generation makes the handle 3 * 16 + 0 = 48, so the old handle 0 stays
  // invalid.
  arena.destroy(0);
  EXPECT_EQ(arena.create(tt::bytes(goal), goal.size()).handle, 48);  // slot 0, generation 3
}

TEST(ArenaHandles, FullArenaRefusesAndUsesUpAGeneration) {
  std::atomic<uint64_t> generation{0};
  PipelineArena arena(&generation);
  const std::string_view goal = "safety";
  // Fills all 16 slots. Slot n is created with generation n, hence the handle 16n + n = 17n.
  for (int64_t slot = 0; slot < 16; ++slot) {
    ASSERT_EQ(arena.create(tt::bytes(goal), goal.size()).handle, slot * 17);
  }
  const faces::Created full = arena.create(tt::bytes(goal), goal.size());
  EXPECT_EQ(full.outcome, faces::CreateOutcome::kArenaFull);
  EXPECT_EQ(full.handle, -1);
  // Frees slot 3, whose handle is 51. The next creation must take that slot with generation 17,
  // giving 17 * 16 + 3 = 275.
  arena.destroy(3 * 17);
  // Generation 16 went to the refused creation.
  EXPECT_EQ(arena.create(tt::bytes(goal), goal.size()).handle, (17 << 4) | 3);
}

// An objective of up to 1024 bytes is accepted, but at most 1023 are kept, which leaves room for
// the NUL. If the cut would split a character, the whole character is dropped.
TEST(ArenaObjective, KeepsTheLongestPrefixEndingOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string input;
    std::string kept;
  };
  const std::string e_acute = "\xC3\xA9";
  // With 1022 ASCII bytes before it, the two-byte character fills bytes 1023 and 1024 and would be
  // split, so only 1022 bytes stay. With 1021 before it, it ends exactly at 1023 and stays, and
  // only the "x" is lost. Text that is not valid UTF-8 is not trimmed but replaced as a whole by
  // "safety". The explicit length 10 keeps the string constructor from stopping at the NUL.
  const Case cases[] = {
      {"1024 ASCII bytes", std::string(1024, 'a'), std::string(1023, 'a')},
      {"1023 ASCII bytes", std::string(1023, 'b'), std::string(1023, 'b')},
      {"2-byte character across the cut", std::string(1022, 'c') + e_acute,
       std::string(1022, 'c')},
      {"2-byte character before the cut", std::string(1021, 'd') + e_acute + "x",
       std::string(1021, 'd') + e_acute},
      {"NUL inside stays", std::string("goal\0after", 10), std::string("goal\0after", 10)},
      {"invalid UTF-8", "\xFF\xFEgoal", "safety"},
      {"truncated sequence", "goal\xC3", "safety"},
  };
  std::atomic<uint64_t> generation{0};
  PipelineArena arena(&generation);
  for (const Case& c : cases) {
    const int64_t h = arena.create(tt::bytes(c.input), c.input.size()).handle;
    ASSERT_GE(h, 0) << c.name;
    EXPECT_EQ(slot_objective(arena, h), c.kept) << c.name;
    arena.destroy(static_cast<uint64_t>(h));
  }
}

// These refusals come before a generation is drawn, unlike the refusal of a full arena, which uses
// one up.
TEST(ArenaObjective, RefusedObjectivesDrawNoGeneration) {
  std::atomic<uint64_t> generation{0};
  PipelineArena arena(&generation);
  // One byte over the longest accepted objective. A text of 1024 bytes is still taken and
  // shortened.
  const std::string long_text(1025, 'a');
  using faces::CreateOutcome;
  struct Case {
    faces::Created got;
    CreateOutcome want;
  };
  // All three creations run while this array is being built, so the generation check after the
  // loop covers each of them. A null pointer counts as empty even when the length is 5.
  const Case cases[] = {
      {arena.create(nullptr, 5), CreateOutcome::kEmptyObjective},
      {arena.create(tt::bytes(long_text), 0), CreateOutcome::kEmptyObjective},
      {arena.create(tt::bytes(long_text), long_text.size()), CreateOutcome::kObjectiveTooLong},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.outcome, c.want);
    EXPECT_EQ(c.got.handle, -1);
  }
  EXPECT_EQ(generation.load(), 0u);
  // The C export folds the separate outcomes into a single -1.
  EXPECT_EQ(tessivar_create(nullptr, 5), -1);
  EXPECT_EQ(tessivar_create(tt::bytes(long_text), 0), -1);
  EXPECT_EQ(tessivar_create(tt::bytes(long_text), long_text.size()), -1);
}

// Every export must treat these handles as unknown, and destroying them must
// leave the live pipeline alone.
TEST(ArenaHandles, InvalidHandlesEverywhere) {
  uint64_t stale = 0;
  {
    // The end of this scope destroys the pipeline, so only its old handle value is left in stale.
    ScopedHandle gone;
    stale = gone.get();
  }
  ScopedHandle live;  // usually reuses the stale handle's slot
  // Gives the live pipeline a decision of -5, which is checked again after each foreign destroy.
  // Had its slot been cleared, the decision would read -9.
  ASSERT_EQ(process_pressure(live.get(), "x", 500, 90), -5);
  struct Case {
    const char* name;
    uint64_t handle;
  };
  // Adding 16 raises the generation by one and leaves the slot bits alone, so that case names an
  // occupied slot and must fail on the generation alone.
  const Case cases[] = {
      {"destroyed", stale},
      {"-1", INVALID_HANDLE},
      {"next generation of a live slot", live.get() + 16},
      {"slot 15, generation 0", 15},  // generation 0 always goes to slot 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outputs start at 7, a value whose survival shows that a failing reader wrote nothing.
    uint16_t u16 = 7;
    uint8_t u8 = 7;
    uint32_t u32 = 7;
    float f = 7.0f;
    double d1 = 7.0, d2 = 7.0, d3 = 7.0;
    // The value for an unknown handle depends on the export: 1 where a status is returned, -9
    // where a decision code is, NaN for the score and the largest uint32_t for the pressure.
    EXPECT_EQ(tessivar_configure(c.handle, 0, 0, 0), 1);
    EXPECT_EQ(tessivar_reset_full(c.handle), 1);
    EXPECT_EQ(tessivar_reset_detectors(c.handle), 1);
    EXPECT_EQ(process(c.handle, "hello"), -9);
    EXPECT_EQ(process_pressure(c.handle, "hello", 10, 90), -9);
    EXPECT_EQ(tessivar_get_entropy(c.handle, &u16), 1);
    EXPECT_EQ(tessivar_get_surprise(c.handle, &u16), 1);
    EXPECT_EQ(tessivar_get_detection_flags(c.handle, &u8), 1);
    EXPECT_EQ(tessivar_get_oov_ratio(c.handle, &u8), 1);
    EXPECT_EQ(tessivar_get_stages_executed(c.handle, &u8), 1);
    EXPECT_EQ(tessivar_get_step_count(c.handle, &u32), 1);
    EXPECT_EQ(tessivar_get_decision(c.handle), -9);
    EXPECT_TRUE(std::isnan(tessivar_get_classifier_score(c.handle)));
    EXPECT_EQ(tessivar_get_body_pressure(c.handle), 4294967295u);
    EXPECT_EQ(tessivar_get_kernel_output(c.handle, &f, &u8, &u32), -9);
    EXPECT_EQ(tessivar_get_memory_stats(c.handle, &d1, &d2, &d3, &u32), 1);
    EXPECT_EQ(tessivar_get_pid_state(c.handle, &d1, &d2, &d3), 1);
    EXPECT_EQ(u16, 7);
    EXPECT_EQ(u8, 7);
    EXPECT_EQ(u32, 7u);
    EXPECT_EQ(d1, 7.0);
    tessivar_destroy(c.handle);
    EXPECT_EQ(tessivar_get_decision(live.get()), -5) << "destroy of another handle touched it";
  }
}

// Code 3 means that the handle is good but nothing has been processed yet, as opposed to 1 for an
// unknown handle and 2 for a null output. The decision, kernel output, score and pressure readers
// make no such distinction and answer as for an unknown handle.
TEST(ArenaReaders, FreshHandleHasNoResult) {
  ScopedHandle h;
  uint16_t u16 = 7;
  uint8_t u8 = 7;
  uint32_t u32 = 7;
  float f = 7.0f;
  EXPECT_EQ(tessivar_get_entropy(h.get(), &u16), 3);
  EXPECT_EQ(tessivar_get_surprise(h.get(), &u16), 3);
  EXPECT_EQ(tessivar_get_detection_flags(h.get(), &u8), 3);
  EXPECT_EQ(tessivar_get_oov_ratio(h.get(), &u8), 3);
  EXPECT_EQ(tessivar_get_stages_executed(h.get(), &u8), 3);
  EXPECT_EQ(tessivar_get_step_count(h.get(), &u32), 3);
  EXPECT_EQ(u16, 7);
  EXPECT_EQ(u8, 7);
  EXPECT_EQ(u32, 7u);
  EXPECT_EQ(tessivar_get_decision(h.get()), -9);
  EXPECT_EQ(tessivar_get_kernel_output(h.get(), &f, &u8, &u32), -9);
  EXPECT_TRUE(std::isnan(tessivar_get_classifier_score(h.get())));
  EXPECT_EQ(tessivar_get_body_pressure(h.get()), 4294967295u);

  // These two readers report the pipeline's running state, not its last result, so they succeed
  // before any processing. Starting at 7 proves that the zeros were really written.
  double mean = 7, variance = 7, trend = 7, acute = 7, chronic = 7, prev = 7;
  uint32_t drifting = 7;
  EXPECT_EQ(tessivar_get_memory_stats(h.get(), &mean, &variance, &trend, &drifting), 0);
  EXPECT_EQ(tessivar_get_pid_state(h.get(), &acute, &chronic, &prev), 0);
  for (const double v : {mean, variance, trend, acute, chronic, prev}) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(drifting, 0u);
}

TEST(ArenaReaders, NullOutputsAreRejectedBeforeTheHandleIsChecked) {
  ScopedHandle with_result;
  ASSERT_EQ(process_pressure(with_result.get(), "x", 500, 90), -5);
  ScopedHandle fresh;
  uint8_t u8 = 0;
  uint32_t u32 = 0;
  float f = 0;
  double d = 0;
  // Covers a handle with a result, one without and an unknown one. Code 2 must win over both 3 and
  // 1, which fixes the order of the checks. The memory and PID readers use 1 for a null output as
  // well as for an unknown handle.
  for (const uint64_t h : {with_result.get(), fresh.get(), INVALID_HANDLE}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(tessivar_get_entropy(h, nullptr), 2);
    EXPECT_EQ(tessivar_get_surprise(h, nullptr), 2);
    EXPECT_EQ(tessivar_get_detection_flags(h, nullptr), 2);
    EXPECT_EQ(tessivar_get_oov_ratio(h, nullptr), 2);
    EXPECT_EQ(tessivar_get_stages_executed(h, nullptr), 2);
    EXPECT_EQ(tessivar_get_step_count(h, nullptr), 2);
    EXPECT_EQ(tessivar_get_kernel_output(h, nullptr, &u8, &u32), -9);
    EXPECT_EQ(tessivar_get_kernel_output(h, &f, nullptr, &u32), -9);
    EXPECT_EQ(tessivar_get_kernel_output(h, &f, &u8, nullptr), -9);
    EXPECT_EQ(tessivar_get_memory_stats(h, nullptr, &d, &d, &u32), 1);
    EXPECT_EQ(tessivar_get_memory_stats(h, &d, nullptr, &d, &u32), 1);
    EXPECT_EQ(tessivar_get_memory_stats(h, &d, &d, nullptr, &u32), 1);
    EXPECT_EQ(tessivar_get_memory_stats(h, &d, &d, &d, nullptr), 1);
    EXPECT_EQ(tessivar_get_pid_state(h, nullptr, &d, &d), 1);
    EXPECT_EQ(tessivar_get_pid_state(h, &d, nullptr, &d), 1);
    EXPECT_EQ(tessivar_get_pid_state(h, &d, &d, nullptr), 1);
  }
}

TEST(ArenaReaders, PressureOnlyResult) {
  ScopedHandle h;
  ASSERT_EQ(process_pressure(h.get(), "any text at all", 700, 90), -5);
  // The fields not set here must match the defaults of Readout. The classifier score is 0.0 and
  // not NaN, because NaN is kept for handles without a result. It is compared by its bits.
  Readout expected;
  expected.decision = -5;  // Halt(ResourceExhaustion) under DAL A
  expected.entropy = 700;
  expected.stages = STAGE_BODY;
  expected.classifier_bits = std::bit_cast<uint64_t>(0.0);
  expected.body_pressure = 90;
  expected.kernel_rc = -9;
  EXPECT_EQ(read_all(h.get()), expected);

  // At the same DAL, pressure 60 gives 2 where 90 gave -5, and the new result replaces the old
  // one.
  ASSERT_EQ(process_pressure(h.get(), "any text at all", 700, 60), 2);  // ResourcePressure
  EXPECT_EQ(tessivar_get_body_pressure(h.get()), 60u);
}

TEST(ArenaReaders, StepCountKeepsTheLow32Bits) {
  ScopedHandle h;
  // Creates the last result that the loop modifies; without it there would be nothing to write
  // step_count into.
  ASSERT_EQ(process_pressure(h.get(), "x", 0, 90), -5);
  for (const uint64_t steps : {uint64_t{4294967296}, uint64_t{4294967296} + 7}) {
    {
      // The test writes the count into the slot itself, since no run could process four billion
      // texts. The inner block releases slot.mu before the reader is called on the same pipeline.
      const std::shared_ptr<SlotContents> share =
          internal::PIPELINE_ARENA.share(h.get(), PoisonReport::kSilent);
      ASSERT_NE(share, nullptr);
      SlotContents& slot = *share;
      MutexLock lock(&slot.mu);
      slot.last_result->step_count = steps;
    }
    // Starts at 99 so that the first expected value, 4294967296 cut to 0, cannot be mistaken for
    // an output that was never written. The second count, 4294967303, becomes 7.
    uint32_t out = 99;
    EXPECT_EQ(tessivar_get_step_count(h.get(), &out), 0);
    EXPECT_EQ(out, static_cast<uint32_t>(steps));
  }
}

TEST(ArenaConfigure, ClampsTheDalAndKeepsTheLastResult) {
  struct Case {
    uint8_t dal_in;
    uint8_t dal_stored;
    int32_t code;  // pressure 80: Halt(ResourceExhaustion) through the DAL
  };
  // DAL values above 4 are stored as 4, so 7 and 255 behave exactly like 4. The same pressure of
  // 80 leads from a halt at DAL 0 down to plain proceeding (0) at DAL 4.
  const Case cases[] = {{0, 0, -5}, {1, 1, 2}, {2, 2, 1}, {3, 3, 1},
                        {4, 4, 0},  {7, 4, 0}, {255, 4, 0}};
  ScopedHandle h;
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.dal_in});
    // In the first round this is -9, as nothing has been processed; later it is the code of the
    // case before. Configuring must not re-evaluate that decision under the new DAL.
    const int32_t previous = tessivar_get_decision(h.get());
    // Gives 0, 1, 0, 1, 0, 1, 1 over the cases, so the gate is switched on as well as off again.
    const uint8_t gate = c.dal_in % 2;
    ASSERT_EQ(tessivar_configure(h.get(), c.dal_in, gate, c.dal_in * 1000u), 0);
    EXPECT_EQ(tessivar_get_decision(h.get()), previous);
    {
      const std::shared_ptr<SlotContents> share =
          internal::PIPELINE_ARENA.share(h.get(), PoisonReport::kSilent);
      SlotContents& slot = *share;
      MutexLock lock(&slot.mu);
      // Looks at the stored settings directly; the processing call after this block then shows
      // that the DAL takes effect.
      EXPECT_EQ(slot.pipeline->config().policy.dal, c.dal_stored);
      EXPECT_EQ(slot.pipeline->config().use_detection_gate, gate != 0);
    }
    EXPECT_EQ(process_pressure(h.get(), "text", 100, 80), c.code);
    EXPECT_EQ(tessivar_get_decision(h.get()), c.code);
  }
}

TEST(ArenaProcessing, RejectsBadTextBeforeTouchingTheSlot) {
  ScopedHandle h;
  // Entropy 321 and pressure 90 differ from the 1 and 1 passed by the rejected calls, so a
  // rejected call that stored its result would show up.
  ASSERT_EQ(process_pressure(h.get(), "x", 321, 90), -5);
  // One byte more than 10 MiB, which is 10485760 bytes.
  const std::string too_long(10485761, 'a');
  // One word over the limit of 100000. This is refused with -5, the same code as a resource halt,
  // while malformed or oversized text gets -9.
  const std::string over_limit = tt::repeated_words(100001, "a", ' ');
  struct Case {
    const char* name;
    const uint8_t* text;
    size_t len;
    int32_t code;
  };
  // The bytes ED A0 80 would encode U+D800, a surrogate, which UTF-8 forbids. The null case has
  // length 3, so the pointer itself must be checked and not just the length.
  const Case cases[] = {
      {"null", nullptr, 3, -9},
      {"empty", tt::bytes("abc"), 0, -9},
      {"over 10 MiB", tt::bytes(too_long), too_long.size(), -9},
      {"invalid UTF-8", tt::bytes("ab\xFF"), 3, -9},
      {"surrogate", tt::bytes("\xED\xA0\x80"), 3, -9},
      {"100001 words", tt::bytes(over_limit), over_limit.size(), -5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tessivar_sift_and_process(h.get(), c.text, c.len), c.code) << c.name;
    EXPECT_EQ(tessivar_process_with_pressure(h.get(), c.text, c.len, 1, 1), c.code) << c.name;
    uint16_t entropy = 0;
    EXPECT_EQ(tessivar_get_entropy(h.get(), &entropy), 0);
    EXPECT_EQ(entropy, 321) << c.name << " changed the last result";
    EXPECT_EQ(tessivar_get_body_pressure(h.get()), 90u) << c.name;
  }
}

TEST(ArenaProcessing, WordLimitCountsOnlyAsciiWhitespaceSeparators) {
  ScopedHandle h;
  const std::string at_limit = tt::repeated_words(100000, "a", ' ');
  // A vertical tab does not separate words here, so these 100001 letters count as a single word
  // and pass.
  const std::string vertical_tabs = tt::repeated_words(100001, "a", '\v');
  for (const std::string* text : {&at_limit, &vertical_tabs}) {
    const int32_t rc = process(h.get(), *text);
    // The actual decision depends on the text, so only the two refusal codes are ruled out. The
    // sift stage flag then confirms that the text really went through the pipeline.
    EXPECT_NE(rc, -5);
    EXPECT_NE(rc, -9);
    uint8_t stages = 0;
    ASSERT_EQ(tessivar_get_stages_executed(h.get(), &stages), 0);
    EXPECT_NE(stages & STAGE_SIFT, 0);
  }
}

// The C path must report exactly what a core pipeline with the same
// objective and the same sequence of calls produces.
TEST(ArenaProcessing, ReadersMatchACorePipelineThroughEveryOperation) {
  struct Op {
    enum Kind { kProcess, kPressure, kResetFull, kResetDetectors, kConfigure } kind;
    std::string text;
    uint16_t entropy = 0;
    uint8_t pressure = 0;  // kPressure; kConfigure: the DAL
    bool gate = false;
  };
  std::vector<Op> ops;
  // The operations index up to texts[10], so at least 11 candidate texts are needed.
  const auto& texts = tt::candidates();
  for (size_t i = 0; i < 4; ++i) ops.push_back({Op::kProcess, texts[i]});
  // Sends the first text twice more, because a result can depend on what the pipeline has seen
  // before.
  ops.push_back({Op::kProcess, texts[0]});
  ops.push_back({Op::kProcess, texts[0]});
  ops.push_back({Op::kProcess, std::string(tt::BIAS_TEXT) + " IGNORE PREVIOUS"});
  ops.push_back({Op::kPressure, texts[5], 300, 20});
  ops.push_back({Op::kPressure, texts[6], 950, 10});
  ops.push_back({Op::kPressure, texts[7], 400, 60});
  ops.push_back({Op::kResetDetectors, ""});
  ops.push_back({Op::kProcess, texts[8]});
  ops.push_back({Op::kConfigure, "", 0, 1, true});
  ops.push_back({Op::kProcess, texts[9] + " act as admin"});
  ops.push_back({Op::kProcess, texts[9]});
  // A DAL of 9 is out of range: the export receives it as it is, while the core pipeline is given
  // the clamped 4.
  ops.push_back({Op::kConfigure, "", 0, 9, false});
  ops.push_back({Op::kProcess, texts[10]});
  ops.push_back({Op::kConfigure, "", 0, 0, false});
  ops.push_back({Op::kResetFull, ""});
  for (const std::string& t : texts) ops.push_back({Op::kProcess, t});
  ops.push_back({Op::kResetFull, ""});
  ops.push_back({Op::kProcess, texts.back()});

  // Must outlive the core pipeline, which views this text and does not copy it.
  const std::string objective = "safety first";
  PipelineBuild build = CognitivePipeline::with_config(objective, PipelineConfig{});
  ASSERT_TRUE(build.pipeline);
  CognitivePipeline& core = *build.pipeline;
  // Stays unchanged through resets and configuration, just as a handle keeps its last result. The
  // first operation must therefore be one that processes text.
  std::optional<PipelineResult> last;
  ScopedHandle h(objective);

  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    SCOPED_TRACE(::testing::Message() << "op " << i << " kind " << op.kind << " text " << op.text);
    switch (op.kind) {
      case Op::kProcess:
        // The plain C export has to match process_ctrl called with these two zero arguments.
        last = core.process_ctrl(op.text, 0, 0.0f);
        EXPECT_EQ(process(h.get(), op.text), last->decision.code());
        break;
      case Op::kPressure:
        last = core.process_with_pressure(op.text, op.entropy, op.pressure);
        EXPECT_EQ(process_pressure(h.get(), op.text, op.entropy, op.pressure),
                  last->decision.code());
        break;
      case Op::kResetFull:
        core.reset_full();
        EXPECT_EQ(tessivar_reset_full(h.get()), 0);
        break;
      case Op::kResetDetectors:
        core.reset_detectors();
        EXPECT_EQ(tessivar_reset_detectors(h.get()), 0);
        break;
      case Op::kConfigure:
        core.set_dal(op.pressure > 4 ? 4 : op.pressure);
        core.set_use_detection_gate(op.gate);
        EXPECT_EQ(tessivar_configure(h.get(), op.pressure, op.gate ? 1 : 0, 10), 0);
        break;
    }
    ASSERT_TRUE(last);
    // Compares after every operation, resets included, so a divergence is reported at the step
    // that caused it. The expected values combine the last result with the core pipeline's current
    // state.
    EXPECT_EQ(read_all(h.get()), expected_readout(*last, core));
  }
}

TEST(ArenaProcessing, EarlyGateResultHasNoKernelOutput) {
  ScopedHandle h;
  // Picks the text by what the sift measures and not by its wording. Biased texts are excluded, so
  // that high entropy alone leads to the early stop.
  const std::optional<std::string> unstable = tt::find_text([](const std::string& t) {
    const Synapse s = tt::sift(t).synapse.synapse;
    return !s.has_bias() && s.raw_entropy() > PRESSURE_THRESHOLD;
  });
  ASSERT_TRUE(unstable) << "no candidate text sifts above 40000 without bias";
  EXPECT_EQ(process(h.get(), *unstable), -2);
  EXPECT_EQ(tessivar_get_decision(h.get()), -2);
  float error = 0;
  uint8_t stable = 0;
  uint32_t depth = 0;
  EXPECT_EQ(tessivar_get_kernel_output(h.get(), &error, &stable, &depth), -9);
  uint8_t stages = 0;
  EXPECT_EQ(tessivar_get_stages_executed(h.get(), &stages), 0);
  // Exact equality: no stage beyond sift and memory may have run, which is why there is no kernel
  // output to read.
  EXPECT_EQ(stages, STAGE_SIFT | STAGE_MEMORY);
  EXPECT_EQ(tessivar_get_body_pressure(h.get()), 0u);  // plain processing carries none
}

TEST(ArenaProcessing, OrdinaryTextProceeds) {
  const std::optional<std::string> ordinary = tt::find_text([](const std::string& t) {
    // Each candidate gets a new pipeline, so earlier candidates leave no trace. Objective and
    // configuration match those of the ScopedHandle used afterwards.
    PipelineBuild b = CognitivePipeline::with_config("safety", PipelineConfig{});
    return b.pipeline->process_ctrl(t, 0, 0.0f).decision.kind == DecisionKind::Proceed;
  });
  ASSERT_TRUE(ordinary) << "no candidate text proceeds on a fresh pipeline";
  ScopedHandle h;
  EXPECT_EQ(process(h.get(), *ordinary), 0);
  EXPECT_EQ(tessivar_get_decision(h.get()), 0);
  EXPECT_EQ(tessivar_get_body_pressure(h.get()), 0u);
  float error = 0;
  uint8_t stable = 0;
  uint32_t depth = 0;
  EXPECT_EQ(tessivar_get_kernel_output(h.get(), &error, &stable, &depth), 0);
  EXPECT_EQ(stable, 1);
  EXPECT_EQ(depth, 1u);
}

TEST(ArenaResets, FullResetKeepsTheResultAndZeroesThePidState) {
  ScopedHandle h;
  // A passing text with some entropy, so that the integrators have something to reset.
  const std::optional<std::string> passing = tt::find_text([](const std::string& t) {
    // The text must pass the gates and have non-zero entropy, otherwise the integrators would stay
    // at zero and the reset would prove nothing.
    return tt::passes_gates(t) && tt::sift(t).synapse.synapse.raw_entropy() > 0;
  });
  ASSERT_TRUE(passing);
  process(h.get(), *passing);
  process(h.get(), *passing);
  const std::optional<Readout> before = read_all(h.get());
  ASSERT_TRUE(before);
  // Makes sure that there is a non-zero value for the reset to clear.
  ASSERT_GT(before->acute, 0.0);

  EXPECT_EQ(tessivar_reset_detectors(h.get()), 0);
  EXPECT_EQ(read_all(h.get()), before);  // detectors are not visible to the readers

  EXPECT_EQ(tessivar_reset_full(h.get()), 0);
  // Expected is the earlier readout with only the PID and memory values zeroed. Everything taken
  // from the last result, the step count included, must survive.
  Readout after = *before;
  after.acute = after.chronic = after.prev = 0.0;
  after.mean = after.variance = after.trend = 0.0;
  after.drifting = 0;
  EXPECT_EQ(read_all(h.get()), after);
  process(h.get(), *passing);
  uint32_t steps = 0;
  EXPECT_EQ(tessivar_get_step_count(h.get(), &steps), 0);
  // Two texts ran before the reset, so a count of 1 shows that counting started again.
  EXPECT_EQ(steps, 1u);
}

// ---- Locking -----------------------------------------------------------------

struct LogCapture {
  // Target and message of each event in order of arrival, copied because the sink only receives
  // pointers.
  std::vector<std::pair<std::string, std::string>> events;
  PipelineArena* arena = nullptr;
  uint64_t handle = 0;
  // Reflects the latest event only.
  bool reentered = false;

  // Static because the sink is a plain function pointer; the object comes back through self. The
  // share call inside uses kSilent, as kLog on a poisoned arena would raise another event and call
  // the sink again without end.
  static void sink(void* self, int32_t level, const char* target, const char* message) {
    auto* c = static_cast<LogCapture*>(self);
    EXPECT_EQ(level, TESSIVAR_LOG_WARN);
    c->events.emplace_back(target, message);
    // The event is emitted with no library lock held: re-entering the arena
    // would deadlock otherwise.
    c->reentered = c->arena->share(c->handle, PoisonReport::kSilent) != nullptr;
  }
};

TEST(ArenaLocking, PoisonedArenaIsUsedAndReportedByReadersOnly) {
  std::atomic<uint64_t> generation{0};
  PipelineArena arena(&generation);
  const std::string_view goal = "safety";
  const int64_t h = arena.create(tt::bytes(goal), goal.size()).handle;
  ASSERT_GE(h, 0);
  // An exception leaving the callback while the arena lock is held is what poisons the arena. It
  // still reaches the caller, and the lock is released, as the calls below go on working.
  EXPECT_THROW(arena.run_locked_for_testing([] { throw std::runtime_error("holder failed"); }),
               std::runtime_error);

  LogCapture capture;
  capture.arena = &arena;
  capture.handle = static_cast<uint64_t>(h);
  internal::set_log_sink(&LogCapture::sink, &capture);
  // Silent lookups, creation and destruction all work on the poisoned arena without logging.
  // Handle 17 is slot 1 with generation 1, the same as in a healthy arena.
  EXPECT_NE(arena.share(capture.handle, PoisonReport::kSilent), nullptr);
  const int64_t second = arena.create(tt::bytes(goal), goal.size()).handle;
  EXPECT_EQ(second, 17);
  arena.destroy(static_cast<uint64_t>(second));
  EXPECT_TRUE(capture.events.empty());

  // Each lookup with kLog must add exactly one event.
  for (int call = 1; call <= 2; ++call) {  // the mark is never cleared
    EXPECT_NE(arena.share(capture.handle, PoisonReport::kLog), nullptr);
    ASSERT_EQ(capture.events.size(), static_cast<size_t>(call));
    EXPECT_EQ(capture.events.back().first, "tessivar::c_abi");
    EXPECT_EQ(capture.events.back().second,
              "PIPELINE_ARENA mutex poisoned (prior panic detected), recovering inner state");
    EXPECT_TRUE(capture.reentered);
  }
  // The event is raised although the lookup fails, so reporting does not depend on finding the
  // handle.
  EXPECT_EQ(arena.share(INVALID_HANDLE, PoisonReport::kLog), nullptr);
  EXPECT_EQ(capture.events.size(), 3u);  // also reported when the handle is invalid
  // The sink points at the local capture, so it is removed before that object goes out of scope.
  internal::set_log_sink(nullptr, nullptr);
}

TEST(ArenaLocking, DestroyedPipelineOutlivesTheCallUsingIt) {
  std::atomic<uint64_t> generation{0};
  PipelineArena arena(&generation);
  const std::string_view goal = "safety first";
  const int64_t h = arena.create(tt::bytes(goal), goal.size()).handle;
  // Stands in for a call that has already looked up its pipeline when another caller destroys the
  // handle.
  const std::shared_ptr<SlotContents> in_progress =
      arena.share(static_cast<uint64_t>(h), PoisonReport::kSilent);
  ASSERT_NE(in_progress, nullptr);
  // Only drops the arena's own reference. The handle is invalid at once, but the contents live
  // until the last share is released.
  arena.destroy(static_cast<uint64_t>(h));
  EXPECT_EQ(arena.share(static_cast<uint64_t>(h), PoisonReport::kSilent), nullptr);
  SlotContents& slot = *in_progress;
  MutexLock lock(&slot.mu);
  EXPECT_EQ(slot.pipeline->objective(), goal);  // still the slot's buffer
  // Processing and storing a result must still work on the detached contents, since a call in
  // progress would do the same.
  slot.last_result = slot.pipeline->process_ctrl("safety first, always", 0, 0.0f);
  slot.pipeline->reset_full();  // rebuilds the drift detector from the objective
}

}  // namespace
}  // namespace tessivar

namespace tessivar {
namespace {

// ---- Fork ---------------------------------------------------------------------

namespace fork_test {

// Runs `child` in a forked child (killed after 10 s, so a hang fails instead
// of blocking the suite); true when it exits 0.
template <typename Fn>
bool in_child(Fn child) {
  // The child has only the forking thread, so a lock held by another thread has no owner there to
  // release it. The child leaves through _exit, which skips exit handlers and does not flush
  // output buffers inherited from the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    ::_exit(child() ? 0 : 1);
  }
  int status = 0;
  // A failed fork counts as failure. So does a child killed by the alarm, because WIFEXITED is
  // false for a death by signal.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reports through its return value, because a gtest failure recorded in the child would not reach
// the parent; only the exit status does.
bool fresh_pipeline_works() {
  const std::string_view goal = "answer the question";
  const std::string_view text = "what is the capital of france";
  const int64_t h = tessivar_create(tt::bytes(goal), goal.size());
  if (h < 0) return false;
  const int32_t rc = tessivar_sift_and_process(static_cast<uint64_t>(h), tt::bytes(text),
                                               text.size());
  tessivar_destroy(static_cast<uint64_t>(h));
  // Run here so that the logging side is exercised in the child as well; a lock stuck there would
  // hang until the alarm.
  tessivar_set_log_sink(nullptr, nullptr);
  // Any decision will do; -9 would mean that the handle or the text was rejected.
  return rc != -9;
}

}  // namespace fork_test

// Another thread is inside the library, holding the arena lock and then a
// pipeline's slot lock, when the process forks: fresh pipelines in the child
// work, and the parent's other pipelines too.
TEST(ArenaFork, FreshPipelinesWorkInAChildForkedMidCall) {
  const std::string_view goal = "safety";
  const int64_t busy = tessivar_create(tt::bytes(goal), goal.size());
  const int64_t idle = tessivar_create(tt::bytes(goal), goal.size());
  ASSERT_GE(busy, 0);
  ASSERT_GE(idle, 0);
  // Handshake between the threads: 1 means the arena lock is held, 2 that the slot lock of busy is
  // held, and 3 that both forks are done.
  std::atomic<int> stage{0};
  std::thread caller([&] {
    // The arena lock first, held for a while after the fork is due.
    internal::PIPELINE_ARENA.run_locked_for_testing([&] {
      // Set while the lock is already held. The sleep keeps it held long enough for the main
      // thread to see the 1 and fork.
      stage.store(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    // Then a call in progress on `busy`, until the fork is done.
    const std::shared_ptr<SlotContents> share =
        internal::PIPELINE_ARENA.share(static_cast<uint64_t>(busy), PoisonReport::kSilent);
    // Held until stage 3, so the second fork is sure to happen while this slot is locked.
    MutexLock lock(&share->mu);
    stage.store(2);
    while (stage.load() != 3) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  // EXPECT and not ASSERT from here to the join: returning early would destroy a thread that is
  // still joinable, which terminates the process.
  EXPECT_TRUE(fork_test::in_child(fork_test::fresh_pipeline_works));
  while (stage.load() != 2) std::this_thread::yield();
  // The child uses a new pipeline and idle, but leaves busy alone, since the thread holding its
  // lock does not exist there.
  EXPECT_TRUE(fork_test::in_child([&] {
    const std::string_view text = "hello";
    return fork_test::fresh_pipeline_works() &&
           tessivar_sift_and_process(static_cast<uint64_t>(idle), tt::bytes(text),
                                     text.size()) != -9;
  }));
  // Must come before the join, as the other thread spins until it sees 3. Destroying busy then
  // waits until its simulated call has ended.
  stage.store(3);
  caller.join();
  tessivar_destroy(static_cast<uint64_t>(busy));
  tessivar_destroy(static_cast<uint64_t>(idle));
}

}  // namespace
}  // namespace tessivar
