// Test fixtures of the resource readers: a directory standing in for the
// kernel files, and a clock that only moves when the guard sleeps.
#ifndef TESSIVAR_TESTS_CC_BODY_FIXTURE_H_
#define TESSIVAR_TESTS_CC_BODY_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tessivar_body.h"

namespace tessivar::fixture {

// One file of the fixture directory; nullopt leaves it absent.
using Content = std::optional<std::string>;

// A temporary directory standing in for the kernel files. Files that are not
// written stay missing.
class FixtureDir {
 public:
  FixtureDir() {
    std::string tmpl = ::testing::TempDir() + "tessivar_body_XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    stat_ = dir_ + "/stat";
    max_ = dir_ + "/memory.max";
    meminfo_ = dir_ + "/meminfo";
    status_ = dir_ + "/status";
    current_ = dir_ + "/memory.current";
    env_.proc_stat_path = stat_.c_str();
    env_.cgroup_memory_max_path = max_.c_str();
    env_.meminfo_path = meminfo_.c_str();
    env_.self_status_path = status_.c_str();
    env_.cgroup_memory_current_path = current_.c_str();
  }
  ~FixtureDir() {
    for (const std::string* p : {&stat_, &max_, &meminfo_, &status_, &current_}) {
      std::remove(p->c_str());
    }
    ::rmdir(dir_.c_str());
  }
  FixtureDir(const FixtureDir&) = delete;
  FixtureDir& operator=(const FixtureDir&) = delete;

  static void put(const std::string& path, const Content& content) {
    std::remove(path.c_str());
    if (!content) return;
    std::ofstream out(path, std::ios::binary);
    out << *content;
  }
  void stat(const Content& c) { put(stat_, c); }
  void memory_max(const Content& c) { put(max_, c); }
  void meminfo(const Content& c) { put(meminfo_, c); }
  void status(const Content& c) { put(status_, c); }
  void current(const Content& c) { put(current_, c); }

  const std::string& dir() const { return dir_; }
  const std::string& stat_path() const { return stat_; }
  BodySettings& env() { return env_; }

 private:
  std::string dir_, stat_, max_, meminfo_, status_, current_;
  BodySettings env_;
};

inline std::string status_kib(uint64_t kib) {
  return "Name:\tx\nVmRSS:\t" + std::to_string(kib) + " kB\n";
}

// A clock that only moves when the guard sleeps. The sleep hook may also
// rewrite a fixture file, so a second reading sees new content.
struct FakeClock {
  MonotonicTime t{};
  std::vector<uint32_t> sleeps;
  std::string rewrite_path;
  Content rewrite_content;

  static MonotonicTime now(void* self) { return static_cast<FakeClock*>(self)->t; }
  static void sleep_ms(void* self, uint32_t ms) {
    auto* c = static_cast<FakeClock*>(self);
    c->sleeps.push_back(ms);
    c->t += std::chrono::milliseconds(ms);
    if (!c->rewrite_path.empty()) FixtureDir::put(c->rewrite_path, c->rewrite_content);
  }
  void install(BodySettings& env) { env.clock = BodyClock{&now, &sleep_ms, this}; }
};

}  // namespace tessivar::fixture

#endif  // TESSIVAR_TESTS_CC_BODY_FIXTURE_H_
