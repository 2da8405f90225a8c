// Body monitoring: readers of the Linux kernel files that describe the process
// and the machine, and the resource guard built on them (memory ceiling check,
// memory pressure, entropy score, CPU load, deadline-bounded check).
//
// Every operation reads its files afresh and keeps no state; a missing or
// malformed file gives an absent result (sometimes with a warning event on
// target "tessivar::body"), never a failure. The guard turns absence into
// fail-closed values.
//
// Thread-safety: ResourceGuard and BodySettings are immutable plain values and
// every operation is safe to call from any number of threads at once. No lock
// is held at any time, in particular not while system_cpu_load and
// check_with_deadline sleep.
#ifndef TESSIVAR_SRC_TESSIVAR_BODY_H_
#define TESSIVAR_SRC_TESSIVAR_BODY_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tessivar_kernel.h"

namespace tessivar {

// A point on the monotonic clock.
using MonotonicTime = std::chrono::steady_clock::time_point;

// The monotonic clock and the millisecond sleep the guard uses. A null member
// means the real one (steady_clock, a thread sleep that is never shortened).
// Tests substitute both so that cooldowns pass without waiting.
struct BodyClock {
  MonotonicTime (*now)(void* ctx) = nullptr;
  void (*sleep_ms)(void* ctx, uint32_t ms) = nullptr;
  void* ctx = nullptr;

  // The time on this clock: `now`, or steady_clock without one.
  MonotonicTime read() const noexcept {
    return now != nullptr ? now(ctx) : std::chrono::steady_clock::now();
  }
};

// A host's request to abandon a wait: should_stop(ctx) != 0. Called with no
// library lock held, at most every STOP_CHECK_SLICE_MS of sleeping.
struct StopCheck {
  int (*should_stop)(void* ctx) = nullptr;
  void* ctx = nullptr;
};
inline constexpr uint32_t STOP_CHECK_SLICE_MS = 100;

// Where the readers find the kernel files, and the clock. The defaults are the
// production values; tests point the paths at fixture files.
// REQUIRES: every path is a NUL-terminated string that outlives the call.
struct BodySettings {
  const char* proc_stat_path = "/proc/stat";
  const char* cgroup_memory_max_path = "/sys/fs/cgroup/memory.max";
  const char* meminfo_path = "/proc/meminfo";
  const char* self_status_path = "/proc/self/status";
  const char* cgroup_memory_current_path = "/sys/fs/cgroup/memory.current";
  BodyClock clock;
  // Asked between the slices of a cooldown sleep; nonzero abandons the wait.
  // Without it a cooldown is one sleep of its full length.
  StopCheck stop;
};

// CPU tick counts from the first line of /proc/stat: busy = user + nice +
// system, total = busy + idle + iowait (both wrap on overflow).
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
  friend constexpr bool operator==(const CpuTimes&, const CpuTimes&) = default;
};

// A Synapse or the KernelError that prevented it.
struct [[nodiscard]] GuardResult {
  Synapse synapse;
  std::optional<KernelError> error;
  // check_with_deadline: the stop check ended a cooldown early (error is
  // DeadlineExceeded then).
  bool stopped = false;

  constexpr bool ok() const noexcept { return !error.has_value(); }
  // 0 on success, else the error's stability code (-5 resource exhaustion,
  // -7 deadline exceeded).
  constexpr int32_t code() const noexcept { return stability_code(error); }
};

// Pressure level of a percentage: 0 for 0-25, 1 for 26-50, 2 for 51-75, 3
// for 76 and above.
constexpr uint8_t pressure_level_from_percent(uint8_t percent) noexcept {
  if (percent < 26) return 0;
  if (percent < 51) return 1;
  if (percent < 76) return 2;
  return 3;
}

// The memory budget of the process, and the measurements made against it.
// Intentionally copyable; operations leave the guard unchanged.
struct ResourceGuard {
  // 0 means no budget at all: every check fails, every score is at its maximum.
  uint64_t memory_ceiling_bytes = 0;

  // A guard of ceiling_mb megabytes (x 1048576, saturating).
  static ResourceGuard from_megabytes(uint64_t ceiling_mb) noexcept;

  // A guard of half the available memory: the host memory, or the cgroup
  // limit when there is one and it is smaller (or the host size is unknown).
  // Ceiling 0 when neither can be read, or when the cgroup limit is 0.
  static ResourceGuard half_of_available(const BodySettings& env = {});

  // ---- Linux readers (static; each opens its file afresh) ----

  // (busy, total) from the first line of /proc/stat; nothing, with a warning,
  // when the file is unreadable or the line is short or malformed.
  [[nodiscard]] static std::optional<CpuTimes> parse_proc_stat(const BodySettings& env = {});
  // The cgroup v2 memory limit in bytes; nothing (silently) when the file is
  // missing, unreadable, "max" or not a decimal. 0 is a valid limit.
  [[nodiscard]] static std::optional<uint64_t> cgroup_memory_max(const BodySettings& env = {});
  // The cgroup v2 memory usage in bytes (memory.current); nothing (silently)
  // when the file is missing, unreadable or not a decimal.
  [[nodiscard]] static std::optional<uint64_t> cgroup_memory_current(const BodySettings& env = {});
  // Total RAM in bytes from the MemTotal line of /proc/meminfo; 0 when unknown.
  [[nodiscard]] static uint64_t host_memory_bytes(const BodySettings& env = {});
  // Resident set size in bytes from the first parseable VmRSS line of
  // /proc/self/status; nothing, with a warning, otherwise.
  [[nodiscard]] static std::optional<uint64_t> read_rss_from_proc(const BodySettings& env = {});
  // Current memory use in bytes: the cgroup's memory.current when a cgroup
  // limit is set, else the resident set size, else memory.current. Always
  // reads /proc/self/status, so its warnings appear whenever it is unusable.
  [[nodiscard]] static std::optional<uint64_t> try_current_rss_bytes(const BodySettings& env = {});

  // ---- Guard operations ----

  // Memory entropy score 0-1000: rss / ceiling x 1000, capped. Unmeasurable
  // memory counts as the ceiling (with a warning); ceiling 0 gives 1000.
  [[nodiscard]] uint16_t raw_entropy(const BodySettings& env = {}) const;

  // Memory pressure percentage 0-100: rss / ceiling x 100, capped. Ceiling 0
  // gives 100 without reading anything; unmeasurable memory counts as the
  // ceiling (with a warning).
  [[nodiscard]] uint8_t pressure(const BodySettings& env = {}) const;

  // ResourceExhaustion when the ceiling is 0, memory cannot be measured, or
  // rss / ceiling >= 1.0; nullopt when within the ceiling. Measures once.
  [[nodiscard]] std::optional<KernelError> ceiling_error(const BodySettings& env = {}) const;

  // ceiling_error(), then a Synapse holding only a fresh raw_entropy().
  GuardResult check(const BodySettings& env = {}) const;

  // Up to three attempts, each consulting the default escalation policy with
  // the current entropy and pressure; escalations and halts sleep for their
  // full cooldown (at least 1 ms, never shortened to the deadline; with a
  // stop check, in slices of STOP_CHECK_SLICE_MS, and a stop ends the check
  // at once with `stopped` set). Proceed
  // ends in a final ceiling test; running out of time or attempts gives
  // DeadlineExceeded. Blocks the calling thread for up to three cooldowns.
  GuardResult check_with_deadline(MonotonicTime deadline, const BodySettings& env = {}) const;

  // System CPU load in percent from two /proc/stat readings 100 ms apart
  // (not capped at 100; saturates at 255). 0 when a reading is missing or no
  // ticks elapsed. Blocks the calling thread for about 100 ms.
  [[nodiscard]] static uint8_t system_cpu_load(const BodySettings& env = {});
};

namespace internal {

// The strict decimal parse: an optional '+', then one or more ASCII digits,
// value below 2^64. On failure `error` (when non-null) receives one of
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type" (the first problem met scanning
// left to right).
[[nodiscard]] std::optional<uint64_t> parse_strict_u64(std::string_view text,
                                                       std::string_view* error) noexcept;

// `text` without Unicode White_Space at either end. REQUIRES: valid UTF-8.
std::string_view trim_white_space(std::string_view text) noexcept;

// The index-th (0-based) token of `text` split at runs of Unicode White_Space;
// nothing when there are fewer tokens. REQUIRES: valid UTF-8.
std::optional<std::string_view> white_space_token(std::string_view text, size_t index) noexcept;

}  // namespace internal

}  // namespace tessivar

#endif  // TESSIVAR_SRC_TESSIVAR_BODY_H_
