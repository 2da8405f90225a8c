#include "py_test_clock.h"

#include <array>
#include <chrono>
#include <mutex>

#include "py_convert.h"
#include "py_module.h"
#include "py_ref.h"

namespace tessivar::py {
namespace {

// A fake monotonic clock for tests of process_safe: sleeps return at once and
// advance the fake time, and their lengths are recorded. Off in production.
class TestClock {
 public:
  // Switches the fake clock on or off; returns the sleeps recorded since the
  // previous switch (the first 16 of them).
  size_t swap(bool enabled, std::array<uint32_t, 16>* sleeps) {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t count = sleep_count_;
    *sleeps = sleeps_;
    sleep_count_ = 0;
    enabled_ = enabled;
    now_ = std::chrono::steady_clock::now();
    return count;
  }

  // The clock process_safe uses: the real one unless the fake is on.
  BodyClock clock() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!enabled_) return BodyClock{};
    return BodyClock{&TestClock::fake_now, &TestClock::fake_sleep, this};
  }

 private:
  static MonotonicTime fake_now(void* ctx) {
    auto* self = static_cast<TestClock*>(ctx);
    std::lock_guard<std::mutex> lock(self->mu_);
    return self->now_;
  }
  static void fake_sleep(void* ctx, uint32_t ms) {
    auto* self = static_cast<TestClock*>(ctx);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->now_ += std::chrono::milliseconds(ms);
    if (self->sleep_count_ < self->sleeps_.size()) self->sleeps_[self->sleep_count_] = ms;
    ++self->sleep_count_;
  }

  std::mutex mu_;
  bool enabled_ = false;
  MonotonicTime now_{};
  std::array<uint32_t, 16> sleeps_{};
  size_t sleep_count_ = 0;
};
TestClock g_test_clock;

PyObject* fn_set_test_clock(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"enabled", nullptr};
  PyObject* enabled_obj = nullptr;
  bool enabled = false;
  if (!parse_args(args, kwargs, "O:_set_test_clock", keywords, &enabled_obj) ||
      !to_exact_bool(enabled_obj, "enabled", &enabled)) {
    return nullptr;
  }
  std::array<uint32_t, 16> sleeps{};
  const size_t count = g_test_clock.swap(enabled, &sleeps);
  const size_t kept = count < sleeps.size() ? count : sleeps.size();
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (size_t i = 0; i < kept; ++i) {
    PyRef ms = PyRef::steal(PyLong_FromUnsignedLong(sleeps[i]));
    if (!ms || PyList_Append(list.get(), ms.get()) < 0) return nullptr;
  }
  return list.release();
}

PyMethodDef test_clock_functions[] = {
    {"_set_test_clock", as_cfunction(fn_set_test_clock), KW,
     "_set_test_clock(enabled)\n--\n\n"
     "Testing only: with True, process_safe's resource check runs on a fake\n"
     "clock whose sleeps return at once. Returns the sleeps (ms) recorded since\n"
     "the previous call."},
};

}  // namespace

BodyClock resource_check_clock() { return g_test_clock.clock(); }

bool register_test_clock(PyObject* module) {
  for (PyMethodDef& def : test_clock_functions) {
    if (!add_function(module, nullptr, &def)) return false;
  }
  return true;
}

}  // namespace tessivar::py
