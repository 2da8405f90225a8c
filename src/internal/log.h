// The library's structured log: events with a level, a target and one
// `message` field. No sink is installed by default, so events are discarded
// until a host registers one (tessivar_set_log_sink in the C header).
//
// Thread-safety: all functions may be called from any thread. The sink is
// invoked on the emitting thread, outside every library lock, so a sink may
// call back into the library.
#ifndef TESSIVAR_SRC_INTERNAL_LOG_H_
#define TESSIVAR_SRC_INTERNAL_LOG_H_

#include <string_view>

#include "tessivar.h"

namespace tessivar::internal {

// Targets used by the library.
inline constexpr const char* LOG_TARGET_BODY = "tessivar::body";
inline constexpr const char* LOG_TARGET_C_ABI = "tessivar::c_abi";
inline constexpr const char* LOG_TARGET_COGNITIVE_MEMORY = "tessivar::cognitive_memory";

// Replaces the sink (NULL removes it). Returns once every call to the old
// sink has finished, so its user_data may be freed then; calls to it made by
// this thread (a sink replacing itself from inside a call) are not waited for.
void set_log_sink(tessivar_log_sink sink, void* user_data) noexcept;

// Emits one warning-level event. REQUIRES: the caller holds no library lock.
void log_warning(const char* target, std::string_view message) noexcept;

// Writes "[tessivar] <message>\n" to standard error in one write, so that
// concurrent lines do not interleave. The one diagnostic that is printed
// rather than sent to the sink: the pipeline configuration's consistency
// warnings, which every host sees whether or not it registered a sink.
void print_diagnostic(std::string_view message) noexcept;

// The arena's fork handlers: hold the sink lock across fork().
void lock_log_sink_for_fork() noexcept;
void unlock_log_sink_after_fork() noexcept;
// In a forked child, before the sink lock is released: forgets the calls of
// the threads that did not survive the fork.
void reset_log_calls_in_child() noexcept;

}  // namespace tessivar::internal

#endif  // TESSIVAR_SRC_INTERNAL_LOG_H_
