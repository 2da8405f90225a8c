#include "internal/log.h"

#include <condition_variable>
#include <cstdio>
#include <string>

#include "internal/mutex.h"

namespace tessivar::internal {
namespace {

// One installed sink. A replaced record is retired and freed by its
// replacement once its calls have ended, or, when the replacement was made
// from inside one of its calls, by the end of the last of those calls.
struct SinkRecord {
  tessivar_log_sink fn;
  void* user_data;
  size_t calls;            // calls in progress, guarded by g_sink_mu
  bool retired;            // guarded by g_sink_mu
  bool freed_by_last_call;  // guarded by g_sink_mu
};

// A call in progress on this thread; the frames form a stack through `prev`,
// so a replacement made from inside a sink knows which calls are its own.
struct CallFrame {
  const SinkRecord* record;
  const CallFrame* prev;
};
thread_local const CallFrame* t_calls = nullptr;

size_t own_calls(const SinkRecord* record) noexcept {
  size_t n = 0;
  for (const CallFrame* f = t_calls; f != nullptr; f = f->prev) n += f->record == record ? 1 : 0;
  return n;
}

// Leaf lock: held to read or replace the sink and to count its calls, never
// while a sink runs.
Mutex g_sink_mu;
SinkRecord* g_sink GUARDED_BY(g_sink_mu) = nullptr;
// Signalled when a retired record's last call ends.
std::condition_variable_any g_call_ended;

}  // namespace

void set_log_sink(tessivar_log_sink sink, void* user_data) noexcept NO_THREAD_SAFETY_ANALYSIS {
  SinkRecord* fresh = sink == nullptr ? nullptr : new SinkRecord{sink, user_data, 0, false, false};
  MutexLock lock(&g_sink_mu);
  SinkRecord* old = g_sink;
  g_sink = fresh;
  if (old == nullptr) return;
  old->retired = true;
  // Calls of this thread on the old sink (a sink replacing itself) cannot end
  // while we wait; every other call can.
  const size_t mine = own_calls(old);
  old->freed_by_last_call = mine != 0;
  while (old->calls > mine) g_call_ended.wait(g_sink_mu);
  if (mine == 0) delete old;
}

void lock_log_sink_for_fork() noexcept NO_THREAD_SAFETY_ANALYSIS { g_sink_mu.lock(); }

void unlock_log_sink_after_fork() noexcept NO_THREAD_SAFETY_ANALYSIS { g_sink_mu.unlock(); }

void reset_log_calls_in_child() noexcept NO_THREAD_SAFETY_ANALYSIS {
  // Only the forking thread lives on: its own calls are the only ones left.
  if (g_sink != nullptr) g_sink->calls = 0;
  for (const CallFrame* f = t_calls; f != nullptr; f = f->prev) {
    const_cast<SinkRecord*>(f->record)->calls = 0;
  }
  for (const CallFrame* f = t_calls; f != nullptr; f = f->prev) {
    ++const_cast<SinkRecord*>(f->record)->calls;
  }
}

void log_warning(const char* target, std::string_view message) noexcept NO_THREAD_SAFETY_ANALYSIS {
  SinkRecord* record = nullptr;
  {
    MutexLock lock(&g_sink_mu);
    record = g_sink;
    if (record == nullptr) return;
    ++record->calls;
  }
  const CallFrame frame{record, t_calls};
  t_calls = &frame;
  {
    const std::string text(message);  // the sink expects NUL-terminated text
    record->fn(record->user_data, TESSIVAR_LOG_WARN, target, text.c_str());
  }
  t_calls = frame.prev;
  bool free_record = false;
  {
    MutexLock lock(&g_sink_mu);
    --record->calls;
    if (record->retired) {
      free_record = record->calls == 0 && record->freed_by_last_call;
      g_call_ended.notify_all();
    }
  }
  if (free_record) delete record;
}

void print_diagnostic(std::string_view message) noexcept {
  const std::string line = "[tessivar] " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tessivar::internal
