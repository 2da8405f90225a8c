// Many threads on the arena at once: random create, configure, process,
// reset, read and destroy on shared handles, while each thread also drives a
// private handle whose readers must always match a core pipeline fed the same
// calls. Meant to run under ThreadSanitizer and AddressSanitizer as well.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arena_readout.h"
#include "pipeline_test_texts.h"
#include "tessivar.h"
#include "tessivar_pipeline.h"

namespace tessivar {
namespace {

namespace tt = testing_texts;

constexpr int THREADS = 8;
constexpr size_t SHARED_HANDLES = 6;  // with 8 private ones, 14 of the 16 slots
// Two seconds keeps ctest quick; TESSIVAR_STRESS_SECONDS=60 makes it a
// contention soak.
std::chrono::seconds run_time() {
  // An unset, non-numeric, zero or negative value falls back to 2 seconds, since strtol gives 0
  // when it finds no number.
  const char* env = std::getenv("TESSIVAR_STRESS_SECONDS");
  const long seconds = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 2);
}
// Handles and mirrors must be created with the same objective, or their results could differ for
// reasons unrelated to threading.
constexpr std::string_view OBJECTIVE = "safety first";

// Codes a processing call may return with these inputs: decisions the
// pipeline can reach (no depth, hallucination-code, self-memory, deadline or
// Exit halts), -5 only from the pressure path, -9 once a shared handle has
// been destroyed under the caller.
const std::set<int32_t> PROCESS_CODES = {0, 1, 2, -2, -3, -9};
// Also used for get_decision on shared handles, as the stored decision may come from either
// processing call.
const std::set<int32_t> PRESSURE_CODES = {0, 1, 2, -2, -3, -5, -9};

// Collects messages from all workers under the lock. The test reads them without it, which is
// sound only because every thread has been joined by then.
struct Failures {
  std::mutex mu;
  std::vector<std::string> messages;

  void add(const std::string& m) {
    std::lock_guard<std::mutex> lock(mu);
    messages.push_back(m);
  }
};

// One worker belongs to one thread. Its own handle, mirror, generator and counters are used by
// that thread alone until the join, so they need no lock; only the shared cells and the failure
// list cross threads.
class Worker {
 public:
  // The id is part of the seed, so each worker draws its own sequence, repeated on the next run.
  // How the threads interleave still varies.
  Worker(int id, std::array<std::atomic<int64_t>, SHARED_HANDLES>* shared, Failures* failures)
      : id_(id), rng_(0x5EED0000u + static_cast<uint32_t>(id)), shared_(shared),
        failures_(failures) {
    own_ = tessivar_create(tt::bytes(OBJECTIVE), OBJECTIVE.size());
    // The mirror gets a default configuration and must start in the same state as a freshly
    // created handle, because private_step compares from the first processed text on.
    PipelineBuild build = CognitivePipeline::with_config(OBJECTIVE, PipelineConfig{});
    mirror_.emplace(std::move(*build.pipeline));
  }

  // create returns a negative code on failure, so a worker without a handle must not be run or
  // released.
  bool ready() const { return own_ >= 0; }
  void release() { tessivar_destroy(static_cast<uint64_t>(own_)); }

  // Runs random operations until `deadline` or the first failure.
  void run(std::chrono::steady_clock::time_point deadline) {
    // The clock is read between operations, so a run can pass the deadline by one operation.
    while (ok_ && std::chrono::steady_clock::now() < deadline) {
      if (pick(2) == 0) {
        private_step();
      } else {
        shared_step();
      }
      ++operations_;
    }
  }

  uint64_t operations() const { return operations_; }
  // Every checked return code, by call.
  const std::map<std::string, std::map<int32_t, uint64_t>>& codes() const { return codes_; }

 private:
  // Returns 0 to n - 1. n must be at least 1: with 0 the unsigned subtraction would wrap round to
  // the largest value.
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  const std::string& text() {
    const auto& all = tt::candidates();
    return all[pick(static_cast<uint32_t>(all.size()))];
  }

  // Stops only this worker; the others continue until the deadline or a failure of their own.
  void fail(const std::string& what) {
    std::ostringstream os;
    os << "thread " << id_ << ": " << what;
    failures_->add(os.str());
    ok_ = false;
  }

  void expect_in(int32_t code, const std::set<int32_t>& allowed, const char* what) {
    // Counted before the check, so an unexpected code shows up in the printed summary too.
    ++codes_[what][code];
    if (allowed.count(code) == 0) fail(std::string(what) + " returned " + std::to_string(code));
  }

  // One call on this thread's own handle and the same call on the mirror; the
  // readers must then report exactly the mirror's state.
  void private_step() {
    const uint64_t h = static_cast<uint64_t>(own_);
    // Two of the six cases process a text, so that happens twice as often as each other operation.
    switch (pick(6)) {
      case 0:
      case 1: {
        const std::string& t = text();
        last_ = mirror_->process_ctrl(t, 0, 0.0f);
        const int32_t rc = tessivar_sift_and_process(h, tt::bytes(t), t.size());
        ++codes_["own process"][rc];
        if (rc != last_->decision.code()) fail("own process returned " + std::to_string(rc));
        break;
      }
      case 2: {
        const std::string& t = text();
        const auto entropy = static_cast<uint16_t>(pick(1001));
        const auto pressure = static_cast<uint8_t>(pick(101));
        last_ = mirror_->process_with_pressure(t, entropy, pressure);
        const int32_t rc = tessivar_process_with_pressure(h, tt::bytes(t), t.size(), entropy, pressure);
        ++codes_["own pressure"][rc];
        if (rc != last_->decision.code()) fail("own pressure call returned " + std::to_string(rc));
        break;
      }
      case 3: {
        // pick(6) can give 5, which the mirror takes as 4. The comparison therefore holds only if
        // configure limits the value in the same way.
        const auto dal = static_cast<uint8_t>(pick(6));
        const bool gate = pick(2) == 1;
        mirror_->set_dal(dal > 4 ? 4 : dal);
        mirror_->set_use_detection_gate(gate);
        if (tessivar_configure(h, dal, gate ? 1 : 0, 10) != 0) fail("own configure");
        break;
      }
      case 4:
        mirror_->reset_full();
        if (tessivar_reset_full(h) != 0) fail("own full reset");
        break;
      case 5:
        mirror_->reset_detectors();
        if (tessivar_reset_detectors(h) != 0) fail("own detector reset");
        break;
    }
    // Nothing can be compared before the first processed text. After a reset last_ is kept on
    // purpose: the stored result must survive, while the memory and PID values come from the
    // mirror's live state.
    if (!last_) return;
    const std::optional<Readout> got = read_all(h);
    const Readout want = expected_readout(*last_, *mirror_);
    // read_all returns an empty optional when a reader fails, and that never equals a Readout, so
    // a failing reader counts as a mismatch.
    if (got != want) {
      std::ostringstream os;
      os << "own handle reads ";
      if (got) {
        os << *got;
      } else {
        os << "a failing reader";
      }
      os << ", expected " << want;
      fail(os.str());
    }
  }

  // A random operation on a random shared handle, which other threads may
  // destroy or replace at any moment: only the set of possible codes is
  // known.
  void shared_step() {
    std::atomic<int64_t>& cell = (*shared_)[pick(SHARED_HANDLES)];
    // Read once and possibly stale by the time it is used. An empty cell's -1 becomes
    // 18446744073709551615 as a handle, which the calls below must refuse with an ordinary error
    // code.
    const int64_t current = cell.load();
    const uint64_t h = static_cast<uint64_t>(current);
    switch (pick(10)) {
      case 0: {  // create into an empty cell
        if (current != -1) break;
        const int64_t created = tessivar_create(tt::bytes(OBJECTIVE), OBJECTIVE.size());
        // -1 is tolerated because the arena may be full: several threads can create for the same
        // empty cell at once, and only two slots are spare beyond the fourteen planned.
        if (created < -1) fail("create returned " + std::to_string(created));
        int64_t expected = -1;
        // Another thread may have filled the cell since it was read. The loser destroys its new
        // handle, which nobody else knows about and which would otherwise occupy a slot for good.
        if (created >= 0 && !cell.compare_exchange_strong(expected, created)) {
          tessivar_destroy(static_cast<uint64_t>(created));
        }
        break;
      }
      case 1: {  // destroy
        // The exchange hands each stored handle to just one thread, so two workers never destroy
        // the same one from this cell.
        const int64_t old = cell.exchange(-1);
        if (old >= 0) tessivar_destroy(static_cast<uint64_t>(old));
        break;
      }
      case 2:
        // Any byte is passed as the second argument, and only 0 or 1 may come back.
        expect_in(tessivar_configure(h, static_cast<uint8_t>(pick(256)), pick(2) ? 1 : 0, pick(100)),
                  {0, 1}, "configure");
        break;
      case 3: {
        const std::string& t = text();
        expect_in(tessivar_sift_and_process(h, tt::bytes(t), t.size()), PROCESS_CODES, "process");
        break;
      }
      case 4: {
        const std::string& t = text();
        expect_in(tessivar_process_with_pressure(h, tt::bytes(t), t.size(),
                                                 static_cast<uint16_t>(pick(1001)),
                                                 static_cast<uint8_t>(pick(101))),
                  PRESSURE_CODES, "pressure");
        break;
      }
      case 5:
        expect_in(pick(2) ? tessivar_reset_full(h) : tessivar_reset_detectors(h), {0, 1}, "reset");
        break;
      // Cases 6 to 9, so four operations in ten are reads.
      default:
        read_shared(h);
        break;
    }
  }

  // Values are checked only where their reader succeeded; the handle may be
  // destroyed between two reads.
  void read_shared(uint64_t h) {
    // 2, the code for a null output pointer, is left out because every call here passes a real
    // variable.
    const std::set<int32_t> field = {0, 1, 3};
    uint16_t entropy = 0, surprise = 0;
    uint8_t flags = 0, oov = 0, stages = 0, stable = 0;
    uint32_t steps = 0, depth = 0, drifting = 0;
    float error = 0;
    double d1 = 0, d2 = 0, d3 = 0;
    expect_in(tessivar_get_entropy(h, &entropy), field, "get_entropy");
    expect_in(tessivar_get_surprise(h, &surprise), field, "get_surprise");
    const int32_t flags_rc = tessivar_get_detection_flags(h, &flags);
    expect_in(flags_rc, field, "get_detection_flags");
    // A failed reader may have left its output unset, so the value counts only with code 0.
    if (flags_rc == 0 && (flags & ~DETECTION_FLAGS_MASK) != 0) fail("flags outside the mask");
    expect_in(tessivar_get_oov_ratio(h, &oov), field, "get_oov_ratio");
    const int32_t stages_rc = tessivar_get_stages_executed(h, &stages);
    expect_in(stages_rc, field, "get_stages_executed");
    if (stages_rc == 0 && stages > 0x3F) fail("unknown stage bits");
    const int32_t steps_rc = tessivar_get_step_count(h, &steps);
    expect_in(steps_rc, field, "get_step_count");
    if (steps_rc == 0 && steps > MAX_REASONING_DEPTH) fail("step count above the depth limit");
    expect_in(tessivar_get_decision(h), PRESSURE_CODES, "get_decision");
    const double score = tessivar_get_classifier_score(h);
    // NaN is accepted, since the handle may be gone or hold no score; only an infinity fails.
    if (!std::isnan(score) && !std::isfinite(score)) fail("infinite classifier score");
    const uint32_t body = tessivar_get_body_pressure(h);
    // Valid pressures are 0 to 100. The largest 32-bit value is the one exception let through, so
    // that it can't be mistaken for a pressure.
    if (body > 100 && body != 4294967295u) fail("body pressure " + std::to_string(body));
    const int32_t kernel = tessivar_get_kernel_output(h, &error, &stable, &depth);
    expect_in(kernel, {0, -9}, "get_kernel_output");
    // A kernel output is reported only when stable and after at least one step, so depth 0 is as
    // wrong as one above the limit.
    if (kernel == 0 && (stable != 1 || depth == 0 || depth > MAX_REASONING_DEPTH)) {
      fail("kernel output out of range");
    }
    const int32_t memory_rc = tessivar_get_memory_stats(h, &d1, &d2, &d3, &drifting);
    expect_in(memory_rc, {0, 1}, "get_memory_stats");
    if (memory_rc == 0 && drifting > 1) fail("drifting not 0 or 1");
    expect_in(tessivar_get_pid_state(h, &d1, &d2, &d3), {0, 1}, "get_pid_state");
  }

  const int id_;
  std::mt19937 rng_;
  // Neither this array nor the failure list is owned. Both must outlive the worker, which the test
  // ensures by declaring them before the workers.
  std::array<std::atomic<int64_t>, SHARED_HANDLES>* const shared_;
  Failures* const failures_;
  int64_t own_ = -1;
  // Optional because the pipeline exists only once the constructor body has built it.
  std::optional<CognitivePipeline> mirror_;
  // Result of the latest processing call on the mirror, empty until the first one.
  std::optional<PipelineResult> last_;
  bool ok_ = true;
  uint64_t operations_ = 0;
  std::map<std::string, std::map<int32_t, uint64_t>> codes_;
};

TEST(ArenaStress, RandomOperationsFromManyThreadsStayIsolated) {
  std::array<std::atomic<int64_t>, SHARED_HANDLES> shared;
  // -1 marks an empty cell and has to be set before any thread starts.
  for (auto& cell : shared) cell.store(-1);
  Failures failures;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < THREADS; ++i) {
    workers.push_back(std::make_unique<Worker>(i, &shared, &failures));
    // All private handles are taken before the threads run, so shared creates can't use up their
    // slots.
    ASSERT_TRUE(workers.back()->ready()) << "no free slot for worker " << i;
  }

  const auto deadline = std::chrono::steady_clock::now() + run_time();
  std::vector<std::thread> threads;
  // w refers to an element of workers, so that vector must not change until the joins below are
  // done.
  for (auto& w : workers) threads.emplace_back([&w, deadline] { w->run(deadline); });
  for (std::thread& t : threads) t.join();

  std::ostringstream summary;
  summary << "operations per thread:";
  std::map<std::string, std::map<int32_t, uint64_t>> codes;
  // The counters are plain members, readable here only because the threads have finished.
  for (auto& w : workers) {
    summary << ' ' << w->operations();
    for (const auto& [what, counts] : w->codes()) {
      for (const auto& [code, n] : counts) codes[what][code] += n;
    }
  }
  for (const auto& [what, counts] : codes) {
    summary << "\n  " << what << ':';
    for (const auto& [code, n] : counts) summary << ' ' << code << " x" << n;
  }
  std::printf("%s\n", summary.str().c_str());

  // Handles are released only now, with no thread left that could still use them; the cells are
  // then emptied the same way.
  for (auto& w : workers) w->release();
  for (auto& cell : shared) {
    const int64_t h = cell.exchange(-1);
    if (h >= 0) tessivar_destroy(static_cast<uint64_t>(h));
  }
  // The collected messages become test failures here, on the main thread, after the summary has
  // been printed.
  for (const std::string& m : failures.messages) ADD_FAILURE() << m;
}

}  // namespace
}  // namespace tessivar
