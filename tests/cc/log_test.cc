// The log sink (src/internal/log.cc): replacement against calls in flight.
#include "internal/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tessivar.h"

namespace tessivar::internal {
namespace {

// A sink's context that the host frees right after removing the sink.
struct Context {
  std::atomic<int> calls{0};
};

void counting_sink(void* user_data, int32_t, const char*, const char*) {
  auto* c = static_cast<Context*>(user_data);
  c->calls.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::microseconds(50));  // a call still running...
  c->calls.fetch_add(1);  // ...touches the context again (use-after-free if freed)
}

TEST(LogSink, RemovalWaitsForCallsInFlightSoTheContextMayBeFreed) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 2; ++t) {
    loggers.emplace_back([&stop] {
      while (!stop.load()) log_warning(LOG_TARGET_BODY, "event");
    });
  }
  Context kept;  // the replacement's context, alive throughout
  for (int round = 0; round < 300; ++round) {
    auto* context = new Context;
    set_log_sink(&counting_sink, context);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    // Removed, or replaced by another sink.
    set_log_sink(round % 2 == 0 ? nullptr : &counting_sink, round % 2 == 0 ? nullptr : &kept);
    EXPECT_EQ(context->calls.load() % 2, 0);  // no call half done
    delete context;
    set_log_sink(nullptr, nullptr);
  }
  stop.store(true);
  for (std::thread& t : loggers) t.join();
}

// A sink that removes itself, and one that installs another in its place,
// from inside a call: neither waits for itself.
TEST(LogSink, ASinkMayReplaceItselfFromInsideACall) {
  struct Replacing {
    int first = 0;
    int second = 0;
    static void remove_self(void* self, int32_t, const char*, const char*) {
      ++static_cast<Replacing*>(self)->first;
      set_log_sink(nullptr, nullptr);
      log_warning(LOG_TARGET_BODY, "discarded");  // no sink any more
    }
    static void hand_over(void* self, int32_t, const char*, const char*) {
      ++static_cast<Replacing*>(self)->first;
      set_log_sink(&second_sink, self);
      log_warning(LOG_TARGET_BODY, "to the new sink");  // nested, on the new sink
    }
    static void second_sink(void* self, int32_t, const char*, const char*) {
      ++static_cast<Replacing*>(self)->second;
    }
  };
  Replacing r;
  set_log_sink(&Replacing::remove_self, &r);
  log_warning(LOG_TARGET_BODY, "one");
  log_warning(LOG_TARGET_BODY, "dropped");
  EXPECT_EQ(r.first, 1);

  set_log_sink(&Replacing::hand_over, &r);
  log_warning(LOG_TARGET_BODY, "two");
  log_warning(LOG_TARGET_BODY, "three");
  EXPECT_EQ(r.first, 2);
  EXPECT_EQ(r.second, 2);
  set_log_sink(nullptr, nullptr);
}

}  // namespace
}  // namespace tessivar::internal
