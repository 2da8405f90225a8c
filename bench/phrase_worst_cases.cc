// Worst cases of allow/deny phrase matching, timed end to end through
// Guard::create and Guard::scan: one long phrase against a long text of the
// same letter, many phrases, and the largest lists and text allowed. Uses
// only the guard's public core interface, so the same file builds against an
// older tree for a before/after comparison (tools/dev/phrase_worst_cases.sh).
//
//   phrase_worst_cases [CASE...]     (no case: all of them)
#include <sys/resource.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tessivar_guard.h"

namespace {

using tessivar::guard::Guard;
using tessivar::guard::GuardBuild;
using tessivar::guard::Policy;
// CPU time of this process: on a shared machine wall time says more about
// the neighbours than about the code.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long max_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

std::string words(size_t bytes) {
  static const char* const w[] = {"the ", "report ", "shows ", "steady ", "growth ", "in ",
                                  "every ", "region ", "and ", "quarter ", "so ", "far. "};
  std::string s;
  for (size_t i = 0; s.size() < bytes; ++i) s += w[(i * 7 + i / 13) % 12];
  s.resize(bytes);
  return s;
}

std::vector<std::string> numbered(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  char buf[48];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof(buf), "forbidden phrase %06zu here", i);
    out.emplace_back(buf);
  }
  return out;
}

void run(const char* name, const std::string& text, Policy p) {
  const double t0 = cpu_seconds();
  GuardBuild b = Guard::create(std::move(p));
  const double build = cpu_seconds() - t0;
  if (!b.guard) {
    std::printf("%-22s create %8.3f s CPU  refused: %.*s\n", name, build,
                static_cast<int>(b.error.size()), b.error.data());
    return;
  }
  const double t1 = cpu_seconds();
  const auto v = b.guard->scan(text);
  const double scan = cpu_seconds() - t1;
  std::printf("%-22s create %8.3f s CPU  scan %8.3f s CPU  (text %zu B, denied %d, reasons %u, max rss %ld MB)\n",
              name, build, scan, text.size(), v.denied ? 1 : 0, v.reasons_total, max_rss_mb());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  struct Case {
    const char* name;
    std::function<void(const char*)> run;
  };
  const std::string letters(400000, 'a');
  const std::string long_phrase = std::string(199999, 'a') + "b";
  const std::string prose = words(400000);
  const Case cases[] = {
      {"no_phrases_400k", [&](const char* n) { run(n, prose, Policy{}); }},
      {"deny_200k_phrase", [&](const char* n) { Policy p; p.deny = {long_phrase}; run(n, letters, p); }},
      {"allow_200k_phrase", [&](const char* n) { Policy p; p.allow = {long_phrase}; run(n, letters, p); }},
      {"deny_100k_phrases", [&](const char* n) { Policy p; p.deny = numbered(100000); run(n, prose, p); }},
      {"deny_10k_phrases", [&](const char* n) { Policy p; p.deny = numbered(10000); run(n, prose, p); }},
      {"allow_10k_phrases", [&](const char* n) { Policy p; p.allow = numbered(10000); run(n, prose, p); }},
      // The largest lists allowed (10000 phrases, 1 MiB each list) against
      // the largest text: only the automaton's cost is bounded like this.
      {"cap_lists_10m_text",
       [&](const char* n) {
         // deny: distinct phrases, the largest automaton; allow: equal
         // phrases that all end at every byte of the text.
         Policy p;
         uint64_t x = 88172645463325252ull;
         for (int i = 0; i < 10000; ++i) {
           std::string s;
           for (int k = 0; k < 104; ++k) {
             x ^= x << 13, x ^= x >> 7, x ^= x << 17;
             s.push_back(static_cast<char>('a' + x % 26));
           }
           p.deny.push_back(s);
         }
         p.allow.assign(9999, std::string(104, 'a'));
         p.allow.push_back(std::string(104, 'a') + "b");
         run(n, std::string(10485760, 'a'), p);
       }},
  };
  for (const Case& c : cases) {
    bool wanted = argc == 1;
    for (int i = 1; i < argc; ++i) wanted |= std::strcmp(argv[i], c.name) == 0;
    if (wanted) c.run(c.name);
  }
  return 0;
}
