// Allow/deny phrase matching: one pass of a phrase list's automaton over a
// 1 MiB generated text, for lists of 10, 1000 and 10000 phrases (the limit),
// and the cost of building the largest list.
//
//   build/release/tessivar_bench --benchmark_filter=Phrase
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "tessivar_phrases.h"

namespace tessivar::bench {
namespace {

// Phrases of common words, some of which occur in the generated text.
std::vector<std::string> phrase_list(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view a = COMMON_WORDS[i % COMMON_WORDS.size()];
    const std::string_view b = COMMON_WORDS[(i / COMMON_WORDS.size() * 7 + 3) % COMMON_WORDS.size()];
    char suffix[24];
    std::snprintf(suffix, sizeof(suffix), " %zu", i / (COMMON_WORDS.size() * 4));
    out.push_back(std::string(a) + " " + std::string(b) + (i < COMMON_WORDS.size() * 4 ? "" : suffix));
  }
  return out;
}

class Count final : public phrases::MatchVisitor {
 public:
  size_t on_end(size_t, size_t ending) noexcept override {
    found += ending;
    return 0;
  }
  void on_match(const phrases::Match&) noexcept override {}
  size_t found = 0;
};

void BM_PhraseScan(benchmark::State& state) {
  static const std::string text = generated_text(LONG_BYTES);
  phrases::PhraseSet set;
  if (phrases::PhraseSet::build(phrase_list(static_cast<size_t>(state.range(0))), &set) !=
      phrases::BuildError::None) {
    state.SkipWithError("build failed");
    return;
  }
  size_t found = 0;
  for (auto _ : state) {
    Count count;
    set.scan(text, count);
    found = count.found;
    benchmark::DoNotOptimize(found);
  }
  state.counters["occurrences"] = static_cast<double>(found);
  state.counters["automaton_bytes"] = static_cast<double>(set.memory_bytes());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PhraseScan)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_PhraseBuild(benchmark::State& state) {
  const std::vector<std::string> list = phrase_list(phrases::MAX_PHRASES);
  for (auto _ : state) {
    phrases::PhraseSet set;
    benchmark::DoNotOptimize(phrases::PhraseSet::build(list, &set));
  }
}
BENCHMARK(BM_PhraseBuild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessivar::bench
