// The Linux readers' parsers on arbitrary file contents, through the paths
// in BodySettings. Byte 0 picks the reader; byte 1 gives, two bits per file,
// whether each of up to three files is a regular file holding part of the
// input, a missing path or a directory (which opens but cannot be read). For
// try_current_rss_bytes bytes 2 and 3 give the sizes of the memory.max and
// status parts and memory.current gets the rest; the other readers read all
// bytes after the header. Every result and every warning
// event (level, target and exact message) must equal an independent model.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_reference.h"
#include "tessivar.h"
#include "tessivar_body.h"

namespace {

using tessivar::BodySettings;
using tessivar::CpuTimes;
using tessivar::ResourceGuard;

enum class Kind { kFile, kMissing, kDirectory };

struct Source {
  Kind kind;
  std::string_view content;
};

std::string g_dir;
std::vector<std::string> g_events;  // "target|message" of each warning

void sink(void*, int32_t level, const char* target, const char* message) {
  FUZZ_CHECK(level == TESSIVAR_LOG_WARN);
  g_events.push_back(std::string(target) + "|" + message);
}

// Materialises a source under the run directory and returns its path.
std::string place(const Source& s, const char* name) {
  switch (s.kind) {
    case Kind::kMissing:
      return g_dir + "/missing";
    case Kind::kDirectory:
      return g_dir;
    case Kind::kFile: {
      const std::string path = g_dir + "/" + name;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      FUZZ_CHECK(fd >= 0);
      size_t done = 0;
      while (done < s.content.size()) {
        const ssize_t n = ::write(fd, s.content.data() + done, s.content.size() - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
      }
      ::close(fd);
      return path;
    }
  }
  return {};
}

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// ---- Model ------------------------------------------------------------------

std::optional<uint64_t> parse_u64(std::string_view s, std::string* error) {
  const auto fail = [&](const char* why) -> std::optional<uint64_t> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  if (s.empty()) return fail("cannot parse integer from empty string");
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty()) return fail("invalid digit found in string");
  }
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v)) {
      return fail("number too large to fit in target type");
    }
  }
  return v;
}

uint64_t kib_to_bytes(uint64_t kib) {
  uint64_t out = 0;
  return __builtin_mul_overflow(kib, 1024, &out) ? ~uint64_t{0} : out;
}

// Whole-file read: nothing plus the error text when unreadable.
std::optional<std::string_view> read_whole(const Source& s, std::string* error) {
  switch (s.kind) {
    case Kind::kMissing:
      *error = os_error(ENOENT);
      return std::nullopt;
    case Kind::kDirectory:
      *error = os_error(EISDIR);
      return std::nullopt;
    case Kind::kFile:
      if (!fuzzref::valid_utf8(s.content)) {
        *error = "stream did not contain valid UTF-8";
        return std::nullopt;
      }
      return s.content;
  }
  return std::nullopt;
}

// The lines a line reader yields: up to the first one that is not UTF-8.
std::vector<std::string_view> lines(std::string_view content) {
  std::vector<std::string_view> out;
  while (!content.empty()) {
    const size_t lf = content.find('\n');
    std::string_view line = content.substr(0, lf);
    content.remove_prefix(lf == std::string_view::npos ? content.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fuzzref::valid_utf8(line)) break;
    out.push_back(line);
  }
  return out;
}

std::optional<CpuTimes> model_proc_stat(const Source& s, std::vector<std::string>* logs) {
  std::string error;
  const auto content = read_whole(s, &error);
  if (!content) {
    logs->push_back("Cannot read /proc/stat in parse_proc_stat: " + error);
    return std::nullopt;
  }
  if (content->empty()) {
    logs->push_back("parse_proc_stat: no cpu line in /proc/stat");
    return std::nullopt;
  }
  std::string_view line = content->substr(0, content->find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string_view> tokens = fuzzref::split_white_space(line);
  static constexpr const char* NAMES[] = {"user", "nice", "system", "idle", "iowait"};
  uint64_t v[5] = {};
  for (size_t k = 0; k < 5; ++k) {
    if (k + 1 >= tokens.size()) {
      logs->push_back(std::string("parse_proc_stat: missing ") + NAMES[k] + " field in /proc/stat cpu line");
      return std::nullopt;
    }
    const auto parsed = parse_u64(tokens[k + 1], &error);
    if (!parsed) {
      logs->push_back(std::string("parse_proc_stat: failed to parse ") + NAMES[k] + ": " + error);
      return std::nullopt;
    }
    v[k] = *parsed;
  }
  const uint64_t busy = v[0] + v[1] + v[2];
  return CpuTimes{busy, busy + v[3] + v[4]};
}

std::optional<uint64_t> model_trimmed(const Source& s) {
  std::string error;
  const auto content = read_whole(s, &error);
  if (!content) return std::nullopt;
  return parse_u64(fuzzref::trim_white_space(*content), nullptr);
}

std::optional<uint64_t> model_cgroup_max(const Source& s) {
  std::string error;
  const auto content = read_whole(s, &error);
  if (!content || fuzzref::trim_white_space(*content) == "max") return std::nullopt;
  return model_trimmed(s);
}

// The first line starting with `label` whose second token parses, in bytes.
std::optional<uint64_t> model_kib_line(const Source& s, std::string_view label) {
  if (s.kind != Kind::kFile) return std::nullopt;
  for (const std::string_view line : lines(s.content)) {
    if (line.substr(0, label.size()) != label) continue;
    const std::vector<std::string_view> tokens = fuzzref::split_white_space(line);
    if (tokens.size() < 2) continue;
    if (const auto kib = parse_u64(tokens[1], nullptr)) return kib_to_bytes(*kib);
  }
  return std::nullopt;
}

uint64_t model_host_memory(const Source& s) { return model_kib_line(s, "MemTotal:").value_or(0); }

std::optional<uint64_t> model_rss(const Source& s, std::vector<std::string>* logs) {
  if (s.kind == Kind::kMissing) {
    logs->push_back("Cannot open /proc/self/status for RSS measurement: " + os_error(ENOENT));
    return std::nullopt;
  }
  const auto rss = model_kib_line(s, "VmRSS:");
  if (!rss) logs->push_back("VmRSS line not found or unparseable in /proc/self/status");
  return rss;
}

std::optional<uint64_t> model_current(const Source& max, const Source& status, const Source& current,
                                      std::vector<std::string>* logs) {
  const auto limit = model_cgroup_max(max);
  const auto proc = model_rss(status, logs);
  const auto cur = model_trimmed(current);
  if (!cur) return proc;
  if (limit) return cur;
  return proc ? proc : cur;
}

Kind kind_of(uint8_t bits) {
  switch (bits % 4) {
    case 1: return Kind::kMissing;
    case 2: return Kind::kDirectory;
    default: return Kind::kFile;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/tessivar_fuzz_body_XXXXXX";
  FUZZ_CHECK(::mkdtemp(tmpl) != nullptr);
  g_dir = tmpl;
  tessivar_set_log_sink(sink, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t reader = data[0] % 5;
  const uint8_t kinds = data[1];
  const std::string_view rest = fuzzref::as_view(data + 4, size - 4);
  const size_t max_len = std::min<size_t>(data[2], rest.size());
  const size_t status_len = std::min<size_t>(data[3], rest.size() - max_len);
  // The single-file readers take all of `rest`; try_current_rss_bytes splits it.
  const Source whole{kind_of(kinds), rest};
  const Source max{kind_of(kinds), rest.substr(0, max_len)};
  const Source status{kind_of(kinds >> 2), rest.substr(max_len, status_len)};
  const Source current{kind_of(kinds >> 4), rest.substr(max_len + status_len)};

  BodySettings env;
  std::vector<std::string> want_logs;
  g_events.clear();
  switch (reader) {
    case 0: {
      const std::string path = place(whole, "stat");
      env.proc_stat_path = path.c_str();
      const auto got = ResourceGuard::parse_proc_stat(env);
      FUZZ_CHECK(got == model_proc_stat(whole, &want_logs));
      break;
    }
    case 1: {
      const std::string path = place(whole, "memory.max");
      env.cgroup_memory_max_path = path.c_str();
      FUZZ_CHECK(ResourceGuard::cgroup_memory_max(env) == model_cgroup_max(whole));
      break;
    }
    case 2: {
      const std::string path = place(whole, "meminfo");
      env.meminfo_path = path.c_str();
      FUZZ_CHECK(ResourceGuard::host_memory_bytes(env) == model_host_memory(whole));
      break;
    }
    case 3: {
      const std::string path = place(whole, "status");
      env.self_status_path = path.c_str();
      FUZZ_CHECK(ResourceGuard::read_rss_from_proc(env) == model_rss(whole, &want_logs));
      break;
    }
    case 4: {
      const std::string max_path = place(max, "memory.max");
      const std::string status_path = place(status, "status");
      const std::string current_path = place(current, "memory.current");
      env.cgroup_memory_max_path = max_path.c_str();
      env.self_status_path = status_path.c_str();
      env.cgroup_memory_current_path = current_path.c_str();
      FUZZ_CHECK(ResourceGuard::try_current_rss_bytes(env) ==
                 model_current(max, status, current, &want_logs));
      break;
    }
  }
  FUZZ_CHECK(g_events.size() == want_logs.size());
  for (size_t i = 0; i < want_logs.size(); ++i) {
    if (g_events[i] != "tessivar::body|" + want_logs[i]) {
      std::fprintf(stderr, "event %zu: got '%s', want 'tessivar::body|%s'\n", i, g_events[i].c_str(),
                   want_logs[i].c_str());
      FUZZ_CHECK(false);
    }
  }
  return 0;
}
