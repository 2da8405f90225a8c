#include "internal/log.h"

#include <string>

#include "internal/mutex.h"

namespace tessivar::internal {
namespace {

struct Sink {
  tessivar_log_sink fn = nullptr;
  void* user_data = nullptr;
};

// Leaf lock: held only to copy or replace the sink, never while it runs.
Mutex g_sink_mu;
Sink g_sink GUARDED_BY(g_sink_mu);

}  // namespace

void set_log_sink(tessivar_log_sink sink, void* user_data) noexcept {
  MutexLock lock(&g_sink_mu);
  g_sink = Sink{sink, user_data};
}

void lock_log_sink_for_fork() noexcept NO_THREAD_SAFETY_ANALYSIS { g_sink_mu.lock(); }
void unlock_log_sink_after_fork() noexcept NO_THREAD_SAFETY_ANALYSIS { g_sink_mu.unlock(); }

void log_warning(const char* target, std::string_view message) noexcept {
  Sink sink;
  {
    MutexLock lock(&g_sink_mu);
    sink = g_sink;
  }
  if (sink.fn == nullptr) return;
  const std::string text(message);  // the sink expects NUL-terminated text
  sink.fn(sink.user_data, TESSIVAR_LOG_WARN, target, text.c_str());
}

}  // namespace tessivar::internal
