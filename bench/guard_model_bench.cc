// The guard model: whole-text score (whole text plus every window) of 200-byte,
// 2 KB and 1 MiB generated texts, and the per-segment listing of the 2 KB one.
//
//   build/release/tessivar_bench --benchmark_filter=GuardModel
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

#include "bench_inputs.h"
#include "tessivar_guard_model.h"

namespace tessivar::bench {
namespace {

void run_score(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(guard_model::score(std::string_view(text)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_GuardModelScoreShort(benchmark::State& state) {
  static const std::string text = generated_text(SHORT_BYTES);
  run_score(state, text);
}
BENCHMARK(BM_GuardModelScoreShort);

void BM_GuardModelScorePara(benchmark::State& state) {
  static const std::string text = generated_text(PARA_BYTES);
  run_score(state, text);
}
BENCHMARK(BM_GuardModelScorePara);

void BM_GuardModelScoreLong(benchmark::State& state) {
  static const std::string text = generated_text(LONG_BYTES);
  run_score(state, text);
}
BENCHMARK(BM_GuardModelScoreLong);

void BM_GuardModelSegmentsPara(benchmark::State& state) {
  static const std::string text = generated_text(PARA_BYTES);
  std::array<guard_model::Segment, 64> out{};
  for (auto _ : state) benchmark::DoNotOptimize(guard_model::score_segments(text, out));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_GuardModelSegmentsPara);

}  // namespace
}  // namespace tessivar::bench
