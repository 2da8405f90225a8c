#include "tessivar_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "internal/log.h"
#include "internal/saturating.h"
#include "internal/text.h"
#include "tessivar_integration.h"

namespace tessivar {
namespace internal {

namespace {

constexpr std::string_view PARSE_EMPTY = "cannot parse integer from empty string";
constexpr std::string_view PARSE_INVALID_DIGIT = "invalid digit found in string";
constexpr std::string_view PARSE_TOO_LARGE = "number too large to fit in target type";

}  // namespace

std::optional<uint64_t> parse_strict_u64(std::string_view text, std::string_view* error) noexcept {
  const auto fail = [&](std::string_view why) -> std::optional<uint64_t> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  if (text.empty()) return fail(PARSE_EMPTY);
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return fail(PARSE_INVALID_DIGIT);
  }
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return fail(PARSE_INVALID_DIGIT);
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return fail(PARSE_TOO_LARGE);
    }
  }
  return value;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  size_t begin = text.size();
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t ws = white_space_len(text, i);
    if (ws != 0) {
      i += ws;
      continue;
    }
    // A byte that starts no white space; continuation bytes never start one,
    // so stepping one byte at a time stays on track.
    begin = std::min(begin, i);
    end = ++i;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::optional<std::string_view> white_space_token(std::string_view text, size_t index) noexcept {
  WhiteSpaceWords<WordTrim::None> words(text);
  size_t seen = 0;
  for (TextWord w{}; words.next(&w); ++seen) {
    if (seen == index) return w.text;
  }
  return std::nullopt;
}

}  // namespace internal

namespace {

using internal::log_warning;
using internal::LOG_TARGET_BODY;
using internal::parse_strict_u64;
using internal::trim_white_space;
using internal::white_space_token;

constexpr uint64_t KIB = 1024;
constexpr uint64_t MIB = 1048576;
constexpr uint32_t CPU_SAMPLE_INTERVAL_MS = 100;
constexpr int DEADLINE_ATTEMPTS = 3;

// Why a file could not be read: an operating-system error or bytes that are
// not UTF-8.
struct ReadError {
  int os_error = 0;  // 0 means invalid UTF-8

  std::string text() const {
    if (os_error == 0) return "stream did not contain valid UTF-8";
    return std::string(describe_os_error()) + " (os error " + std::to_string(os_error) + ")";
  }

 private:
  // strerror_r comes in a GNU flavour (returns the text) and an XSI flavour
  // (fills the buffer); these overloads accept either.
  static const char* pick(const char* gnu_result, const char*) { return gnu_result; }
  static const char* pick(int xsi_result, const char* buf) {
    return xsi_result == 0 ? buf : "Unknown error";
  }
  std::string describe_os_error() const {
    char buf[256] = {};
    return pick(strerror_r(os_error, buf, sizeof buf), buf);
  }
};

// Reads the whole file into `out`; a file that is not UTF-8 is an error.
std::optional<ReadError> read_whole_file(const char* path, std::string& out) {
  out.clear();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadError{errno};
  char chunk[4096];
  std::optional<ReadError> failure;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      failure = ReadError{errno};
      break;
    }
  }
  ::close(fd);
  if (!failure && !internal::is_valid_utf8(out)) failure = ReadError{0};
  return failure;
}

// Buffered line-by-line reading. A line is the text up to a line feed (which
// is dropped, then one trailing carriage return). A read error or a line that
// is not UTF-8 ends the lines exactly as the end of the file does.
class LineReader {
 public:
  LineReader() = default;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens the file; on failure returns the error.
  std::optional<ReadError> open(const char* path) {
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return ReadError{errno};
    return std::nullopt;
  }

  // The next line in `line`; false at the end of the lines.
  bool next(std::string& line) {
    if (done_) return false;
    line.clear();
    for (;;) {
      if (pos_ == len_ && !fill()) {
        // End of file: a final line without a line feed still counts; a read
        // error drops the partial line.
        done_ = true;
        if (failed_ || line.empty()) return false;
        return finish(line);
      }
      const char* start = buf_ + pos_;
      const void* lf = std::memchr(start, '\n', len_ - pos_);
      if (lf != nullptr) {
        const size_t n = static_cast<size_t>(static_cast<const char*>(lf) - start);
        line.append(start, n);
        pos_ += n + 1;
        return finish(line);
      }
      line.append(start, len_ - pos_);
      pos_ = len_;
    }
  }

 private:
  bool fill() {
    pos_ = len_ = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n > 0) {
        len_ = static_cast<size_t>(n);
        return true;
      }
      if (n == 0) return false;
      if (errno != EINTR) {
        failed_ = true;
        return false;
      }
    }
  }

  bool finish(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!internal::is_valid_utf8(line)) {
      done_ = true;
      return false;
    }
    return true;
  }

  int fd_ = -1;
  char buf_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool failed_ = false;
  bool done_ = false;
};

// A whole-file reading that is trimmed and parsed; nothing on any failure.
std::optional<uint64_t> read_trimmed_u64(const char* path) {
  std::string content;
  if (read_whole_file(path, content)) return std::nullopt;
  return parse_strict_u64(trim_white_space(content), nullptr);
}

// The second white-space token of `line` as a kB count, in bytes.
std::optional<uint64_t> kib_field_bytes(std::string_view line) {
  const auto token = white_space_token(line, 1);
  if (!token) return std::nullopt;
  const auto kib = parse_strict_u64(*token, nullptr);
  if (!kib) return std::nullopt;
  return internal::sat_mul_u64(*kib, KIB);
}

MonotonicTime clock_now(const BodySettings& env) { return env.clock.read(); }

void clock_sleep_ms(const BodySettings& env, uint32_t ms) {
  if (env.clock.sleep_ms != nullptr) {
    env.clock.sleep_ms(env.clock.ctx, ms);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void log_substitution(const char* operation, uint64_t ceiling) {
  log_warning(LOG_TARGET_BODY, std::string("RSS measurement unavailable in ") + operation +
                                   "; substituting memory_ceiling_bytes (" +
                                   std::to_string(ceiling) + ") as fail-closed value");
}

double ratio_of(uint64_t rss, uint64_t ceiling) {
  return static_cast<double>(rss) / static_cast<double>(ceiling);
}

struct StatField {
  const char* missing;
  const char* failed;
};
constexpr StatField STAT_FIELDS[5] = {
    {"parse_proc_stat: missing user field in /proc/stat cpu line",
     "parse_proc_stat: failed to parse user: "},
    {"parse_proc_stat: missing nice field in /proc/stat cpu line",
     "parse_proc_stat: failed to parse nice: "},
    {"parse_proc_stat: missing system field in /proc/stat cpu line",
     "parse_proc_stat: failed to parse system: "},
    {"parse_proc_stat: missing idle field in /proc/stat cpu line",
     "parse_proc_stat: failed to parse idle: "},
    {"parse_proc_stat: missing iowait field in /proc/stat cpu line",
     "parse_proc_stat: failed to parse iowait: "},
};

}  // namespace

// ---- Readers ---------------------------------------------------------------

std::optional<CpuTimes> ResourceGuard::parse_proc_stat(const BodySettings& env) {
  std::string content;
  if (const auto err = read_whole_file(env.proc_stat_path, content)) {
    log_warning(LOG_TARGET_BODY, "Cannot read /proc/stat in parse_proc_stat: " + err->text());
    return std::nullopt;
  }
  if (content.empty()) {
    log_warning(LOG_TARGET_BODY, "parse_proc_stat: no cpu line in /proc/stat");
    return std::nullopt;
  }
  std::string_view line(content);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  uint64_t values[5] = {};
  for (size_t field = 0; field < 5; ++field) {
    // Token 0 is the label ("cpu"), which is not checked.
    const auto token = white_space_token(line, field + 1);
    if (!token) {
      log_warning(LOG_TARGET_BODY, STAT_FIELDS[field].missing);
      return std::nullopt;
    }
    std::string_view why;
    const auto value = parse_strict_u64(*token, &why);
    if (!value) {
      log_warning(LOG_TARGET_BODY, std::string(STAT_FIELDS[field].failed).append(why));
      return std::nullopt;
    }
    values[field] = *value;
  }
  // The kernel's counters are free-running; the sums wrap like them.
  const uint64_t busy = values[0] + values[1] + values[2];
  return CpuTimes{busy, busy + values[3] + values[4]};
}

std::optional<uint64_t> ResourceGuard::cgroup_memory_max(const BodySettings& env) {
  std::string content;
  if (read_whole_file(env.cgroup_memory_max_path, content)) return std::nullopt;
  const std::string_view value = trim_white_space(content);
  if (value == "max") return std::nullopt;
  return parse_strict_u64(value, nullptr);
}

std::optional<uint64_t> ResourceGuard::cgroup_memory_current(const BodySettings& env) {
  return read_trimmed_u64(env.cgroup_memory_current_path);
}

uint64_t ResourceGuard::host_memory_bytes(const BodySettings& env) {
  LineReader reader;
  if (reader.open(env.meminfo_path)) return 0;
  std::string line;
  while (reader.next(line)) {
    if (!line.starts_with("MemTotal:")) continue;
    if (const auto bytes = kib_field_bytes(line)) return *bytes;
  }
  return 0;
}

std::optional<uint64_t> ResourceGuard::read_rss_from_proc(const BodySettings& env) {
  LineReader reader;
  if (const auto err = reader.open(env.self_status_path)) {
    log_warning(LOG_TARGET_BODY,
                "Cannot open /proc/self/status for RSS measurement: " + err->text());
    return std::nullopt;
  }
  std::string line;
  while (reader.next(line)) {
    if (!line.starts_with("VmRSS:")) continue;
    if (const auto bytes = kib_field_bytes(line)) return *bytes;
  }
  log_warning(LOG_TARGET_BODY, "VmRSS line not found or unparseable in /proc/self/status");
  return std::nullopt;
}

std::optional<uint64_t> ResourceGuard::try_current_rss_bytes(const BodySettings& env) {
  const std::optional<uint64_t> limit = cgroup_memory_max(env);
  const std::optional<uint64_t> proc = read_rss_from_proc(env);
  const std::optional<uint64_t> current = read_trimmed_u64(env.cgroup_memory_current_path);
  if (!current) return proc;
  // Inside a limited cgroup its own usage counter is what the limit enforces.
  if (limit) return current;
  return proc ? proc : current;
}

// ---- Guard -----------------------------------------------------------------

ResourceGuard ResourceGuard::from_megabytes(uint64_t ceiling_mb) noexcept {
  return ResourceGuard{internal::sat_mul_u64(ceiling_mb, MIB)};
}

ResourceGuard ResourceGuard::half_of_available(const BodySettings& env) {
  uint64_t available = host_memory_bytes(env);
  // A host size of 0 means unknown, not an empty machine: the cgroup limit
  // alone decides then.
  if (const auto limit = cgroup_memory_max(env)) {
    available = available == 0 ? *limit : std::min(available, *limit);
  }
  return ResourceGuard{static_cast<uint64_t>(static_cast<double>(available) * 0.5)};
}

uint16_t ResourceGuard::raw_entropy(const BodySettings& env) const {
  std::optional<uint64_t> rss = try_current_rss_bytes(env);
  if (!rss) {
    log_substitution("raw_entropy()", memory_ceiling_bytes);
    rss = memory_ceiling_bytes;
  }
  if (memory_ceiling_bytes == 0) return 1000;
  const double ratio = std::min(ratio_of(*rss, memory_ceiling_bytes), 1.0);
  return static_cast<uint16_t>(std::min(ratio * 1000.0, 1000.0));
}

uint8_t ResourceGuard::pressure(const BodySettings& env) const {
  if (memory_ceiling_bytes == 0) return 100;
  std::optional<uint64_t> rss = try_current_rss_bytes(env);
  if (!rss) {
    log_substitution("pressure()", memory_ceiling_bytes);
    rss = memory_ceiling_bytes;
  }
  return static_cast<uint8_t>(std::min(ratio_of(*rss, memory_ceiling_bytes) * 100.0, 100.0));
}

std::optional<KernelError> ResourceGuard::ceiling_error(const BodySettings& env) const {
  if (memory_ceiling_bytes == 0) return KernelError::ResourceExhaustion;
  const std::optional<uint64_t> rss = try_current_rss_bytes(env);
  if (!rss || ratio_of(*rss, memory_ceiling_bytes) >= 1.0) return KernelError::ResourceExhaustion;
  return std::nullopt;
}

GuardResult ResourceGuard::check(const BodySettings& env) const {
  if (const auto err = ceiling_error(env)) return GuardResult{Synapse{}, err};
  return GuardResult{Synapse::from_raw_u64(raw_entropy(env)), std::nullopt};
}

namespace {

// Sleeps `ms` on the settings' clock: in one piece without a stop check,
// else in slices with the check before each; false when it asked to stop.
bool sleep_unless_stopped(const BodySettings& env, uint32_t ms) {
  if (env.stop.should_stop == nullptr) {
    clock_sleep_ms(env, ms);
    return true;
  }
  while (ms > 0) {
    if (env.stop.should_stop(env.stop.ctx) != 0) return false;
    const uint32_t slice = std::min(ms, STOP_CHECK_SLICE_MS);
    clock_sleep_ms(env, slice);
    ms -= slice;
  }
  return env.stop.should_stop(env.stop.ctx) == 0;
}

}  // namespace

GuardResult ResourceGuard::check_with_deadline(MonotonicTime deadline,
                                               const BodySettings& env) const {
  // A fresh default policy, not any pipeline's: DAL A, escalation from level 2.
  const EscalationPolicy policy{};
  for (int attempt = 0; attempt < DEADLINE_ATTEMPTS; ++attempt) {
    if (clock_now(env) >= deadline) break;
    const uint16_t entropy = raw_entropy(env);
    const uint8_t percent = pressure(env);
    const SafetyDecision decision =
        policy.decide_with_pressure(entropy, 0, false, pressure_level_from_percent(percent));
    switch (decision.kind) {
      case DecisionKind::Proceed:
      case DecisionKind::Warn:
        if (ceiling_error(env)) return GuardResult{Synapse{}, KernelError::ResourceExhaustion};
        return GuardResult{Synapse::from_raw_u64(entropy), std::nullopt};
      case DecisionKind::Escalate:
      case DecisionKind::Halt:
        // The full cooldown, even past the deadline: a caller told to wait
        // must not retry early.
        if (!sleep_unless_stopped(env, std::max<uint32_t>(decision.cooldown_ms, 1))) {
          GuardResult stopped{Synapse{}, KernelError::DeadlineExceeded};
          stopped.stopped = true;
          return stopped;
        }
        break;
      case DecisionKind::Exit:
        return GuardResult{Synapse{}, decision.error};
    }
  }
  return GuardResult{Synapse{}, KernelError::DeadlineExceeded};
}

uint8_t ResourceGuard::system_cpu_load(const BodySettings& env) {
  const auto first = parse_proc_stat(env);
  if (!first) return 0;
  clock_sleep_ms(env, CPU_SAMPLE_INTERVAL_MS);
  const auto second = parse_proc_stat(env);
  if (!second || second->total <= first->total) return 0;
  const uint64_t dbusy = second->busy >= first->busy ? second->busy - first->busy : 0;
  const double load = static_cast<double>(dbusy) /
                      static_cast<double>(second->total - first->total) * 100.0;
  return static_cast<uint8_t>(std::min(load, 255.0));
}

}  // namespace tessivar
