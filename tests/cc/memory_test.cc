/*
 * Checks the 64-slot memory ring in two forms: as plain WorkingMemory objects, compared with
 * hand-computed numbers, and as the one GLOBAL_MEMORY behind process_state_update and
 * get_memory_stats. The global tests copy the ring under its lock before and after a call and
 * compare the copies, since earlier tests leave values in it. The last test poisons that lock and
 * so runs in a child process, where updates are refused while reads still answer and log a
 * warning.
 */
#include "tessivar_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/log.h"
#include "tessivar.h"

namespace tessivar {
namespace {

// A state with the given low fields; `high` lands in bits 33-127, which the
// global gate must ignore.
u128 state(uint16_t entropy, uint16_t surprise, bool bias, u128 high = 0) {
  return u128{entropy} | (u128{surprise} << 16) | (u128{bias} << 32) | (high << 33);
}

// The copy is made while the lock is held, so callers compare without holding it. This still works
// on a poisoned lock, which the death test relies on.
WorkingMemory global_snapshot() {
  internal::MutexLock lock(&GLOBAL_MEMORY.mu);
  return GLOBAL_MEMORY.memory;
}

TEST(WorkingMemory, Stats) {
  struct Case {
    std::vector<uint16_t> pushes;  // oldest first
    double mean, variance, trend;
    bool drifting;
  };
  const std::vector<uint16_t> full(64, 65535);
  // Variance divides by the count: 0, 100, 200 lie 100, 0 and 100 from their mean, giving 20000 /
  // 3. Trend is the change per push, so reversing the pushes flips its sign, and drifting looks at
  // its size, since -100 drifts too. Fewer than two values give a trend of 0.
  const Case cases[] = {
      {{}, 0.0, 0.0, 0.0, false},
      {{1234}, 1234.0, 0.0, 0.0, false},
      {{0, 100, 200}, 100.0, 20000.0 / 3.0, 100.0, true},
      {{200, 100, 0}, 100.0, 20000.0 / 3.0, -100.0, true},
      {{5, 10}, 7.5, 6.25, 5.0, false},
      {{0, 10}, 5.0, 25.0, 10.0, false},  // exactly 10 is not drifting
      {{0, 11}, 5.5, 30.25, 11.0, true},
      {full, 65535.0, 0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    WorkingMemory m(DEFAULT_SURPRISE_THRESHOLD);
    for (const uint16_t v : c.pushes) m.push(v);
    const MemoryStats s = m.stats();
    SCOPED_TRACE(::testing::Message() << c.pushes.size() << " values, first "
                                      << (c.pushes.empty() ? -1 : c.pushes[0]));
    EXPECT_DOUBLE_EQ(s.mean, c.mean);
    EXPECT_DOUBLE_EQ(s.variance, c.variance);
    EXPECT_DOUBLE_EQ(s.trend, c.trend);
    EXPECT_EQ(s.drifting, c.drifting);
  }
}

TEST(WorkingMemory, RingOverwritesOldestAndKeepsChronologicalOrder) {
  WorkingMemory m(DEFAULT_SURPRISE_THRESHOLD);
  for (uint16_t v = 1; v <= 65; ++v) m.push(v);
  EXPECT_EQ(m.count(), 64u);
  // The 65th push lands in slot 0 over the value 1, and head names the slot to be written next.
  EXPECT_EQ(m.head(), 1u);
  EXPECT_EQ(m.entries()[0], i128{65});
  // Window 2..65, oldest first: an exact ramp across the wrap point.
  const MemoryStats s = m.stats();
  // (2 + 65) / 2. Read in slot order the window would start with 65 and the trend would no longer
  // be exactly 1.
  EXPECT_DOUBLE_EQ(s.mean, 33.5);
  EXPECT_DOUBLE_EQ(s.variance, (64.0 * 64.0 - 1.0) / 12.0);
  EXPECT_DOUBLE_EQ(s.trend, 1.0);
  EXPECT_FALSE(s.drifting);
}

TEST(WorkingMemory, SurpriseGate) {
  struct Case {
    i128 threshold;
    uint16_t surprise;
    bool admitted;
  };
  // The bound is inclusive and signed: -1 refuses even a surprise of 0. The threshold 1 << 100 has
  // only zeros in its low 64 bits, so a comparison cut to 64 bits would refuse 65535.
  const Case cases[] = {
      {58000, 58000, true}, {58000, 58001, false}, {58000, 0, true},
      {0, 0, true},         {0, 1, false},         {-1, 0, false},
      {65535, 65535, true}, {i128{1} << 100, 65535, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorkingMemory(c.threshold).admits(c.surprise), c.admitted)
        << "threshold " << static_cast<long long>(c.threshold) << " surprise " << c.surprise;
  }
}

TEST(WorkingMemory, ClearRestoresTheEmptyState) {
  WorkingMemory m(-5);
  // 70 pushes wrap the ring, so head and every slot have something to clear; the largest value, 69
  // * 900 = 62100, still fits uint16_t.
  for (uint16_t v = 0; v < 70; ++v) m.push(static_cast<uint16_t>(v * 900));
  m.clear();
  EXPECT_EQ(m.count(), 0u);
  EXPECT_EQ(m.head(), 0u);
  // The threshold is a setting and survives. It would refuse any surprise, yet the push below is
  // stored: push does not consult the gate.
  EXPECT_EQ(m.surprise_threshold(), i128{-5});
  for (const i128 e : m.entries()) EXPECT_EQ(e, i128{0});
  const MemoryStats s = m.stats();
  EXPECT_EQ(s.mean, 0.0);
  EXPECT_EQ(s.trend, 0.0);
  m.push(7);
  EXPECT_DOUBLE_EQ(m.stats().mean, 7.0);
}

// GLOBAL_MEMORY is shared by the whole test binary and never reset, so these
// tests look only at what one call changes.
TEST(GlobalMemory, GateOrderAndLimits) {
  const u128 high = ~u128{0} >> 33;  // every bit above the bias bit
  struct Case {
    const char* name;
    u128 bits;
    int32_t code;
  };
  // Bias is judged first, then entropy, then surprise, and the first failure gives the code:
  // state(40001, 65535, false) fails two gates and returns -2.
  const Case cases[] = {
      {"both limits inclusive", state(40000, 58000, false), 0},
      {"entropy above limit", state(40001, 0, false), -2},
      {"surprise above gate", state(100, 58001, false), -4},
      {"bias before entropy", state(65535, 0, true), -3},
      {"bias before surprise", state(0, 65535, true), -3},
      {"entropy before surprise", state(40001, 65535, false), -2},
      {"upper bits ignored", state(5, 0, false, high), 0},
      {"zero state", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkingMemory before = global_snapshot();
    EXPECT_EQ(process_state_update(Synapse::from_raw_u128(c.bits)), c.code);
    const WorkingMemory after = global_snapshot();
    if (c.code == 0) {
      // count is not checked on success, because it stops growing once the ring is full.
      EXPECT_EQ(after.head(), (before.head() + 1) % MEMORY_CAPACITY);
      // The stored value is the entropy alone, the low 16 bits; head from before the call names
      // the slot it went to.
      EXPECT_EQ(after.entries()[before.head()], i128{static_cast<uint16_t>(c.bits)});
    } else {
      EXPECT_EQ(after.head(), before.head());
      EXPECT_EQ(after.count(), before.count());
      EXPECT_EQ(after.entries(), before.entries());
    }
  }
}

TEST(GlobalMemory, StatsMatchTheStoredWindow) {
  ASSERT_EQ(process_state_update(Synapse::from_raw_u64(321)), 0);
  const MemoryStats expected = global_snapshot().stats();
  const MemoryStats got = get_memory_stats();
  EXPECT_EQ(got.mean, expected.mean);
  EXPECT_EQ(got.variance, expected.variance);
  EXPECT_EQ(got.trend, expected.trend);
  EXPECT_EQ(got.drifting, expected.drifting);
  EXPECT_EQ(tessivar_process_synapse(state(10, 10, false)), 0);
}

struct Captured {
  std::vector<std::string> lines;
};

// Calls back into the global memory, which only works when the event is
// emitted after its lock has been released.
void capture(void* user, int32_t level, const char* target, const char* message) {
  const int32_t code = process_state_update(Synapse{});
  static_cast<Captured*>(user)->lines.push_back(std::to_string(level) + "|" + target + "|" +
                                                message + "|" + std::to_string(code));
}

// The poison is permanent for the process, so the failure is forced in a
// forked child that reports through its exit code.
TEST(GlobalMemoryDeathTest, HolderFailurePoisonsForGood) {
  EXPECT_EXIT(
      {
        Captured log;
        internal::set_log_sink(&capture, &log);
        try {
          // Unwinding destroys this guard while the exception is in flight, and that is what
          // poisons the mutex; the handler has nothing left to do.
          internal::MutexLock lock(&GLOBAL_MEMORY.mu);
          throw std::runtime_error("holder fails with the lock held");
        } catch (const std::runtime_error&) {
        }
        const WorkingMemory before = global_snapshot();
        bool ok = log.lines.empty();
        for (const u128 bits : {state(1, 1, false), state(0, 0, true), state(50000, 0, false)}) {
          // Without the poison these would give 0, -3 and -2: the poison is reported ahead of any
          // gate.
          ok = ok && process_state_update(Synapse::from_raw_u128(bits)) == MEMORY_POISONED_CODE;
        }
        ok = ok && tessivar_process_synapse(0) == -8;
        ok = ok && log.lines.empty();  // refusing logs nothing
        const WorkingMemory after = global_snapshot();
        ok = ok && after.head() == before.head() && after.entries() == before.entries();

        const std::string warning = std::to_string(TESSIVAR_LOG_WARN) +
                                    "|tessivar::cognitive_memory|GLOBAL_MEMORY mutex poisoned "
                                    "(prior panic detected), recovering inner state|-8";
        for (int call = 1; call <= 2; ++call) {
          // Unlike updates, reading recovers: each call returns the stats of the untouched ring
          // and logs one warning, whose trailing -8 is the code capture got from its own update.
          const MemoryStats s = get_memory_stats();
          ok = ok && s.mean == before.stats().mean && s.trend == before.stats().trend;
          ok = ok && log.lines.size() == static_cast<size_t>(call) && log.lines.back() == warning;
        }
        internal::set_log_sink(nullptr, nullptr);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessivar
