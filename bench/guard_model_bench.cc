// The guard model: whole-text score (whole text plus every window) of 200-byte,
// 2 KB and 1 MiB generated texts, and the per-segment listing of the 2 KB one.
// The guard's scan of the same texts ("tool" role), the canonical view's
// fast-path check alone (its whole cost on plain ASCII text), and the scan
// of a 2 KB text that needs the view (look-alikes and zero-width spaces),
// and building the view of the plain texts.
//
//   build/bench/tessivar_bench --benchmark_filter='GuardModel|GuardScan|Canonical'
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

#include "bench_inputs.h"
#include "tessivar_canonical.h"
#include "tessivar_guard.h"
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

const guard::Guard& tool_guard() {
  static const guard::Guard g = [] {
    guard::Policy p;
    p.role = guard::Role::Tool;
    p.threshold = guard::DEFAULT_THRESHOLD_TOOL;
    return std::move(*guard::Guard::create(p).guard);
  }();
  return g;
}

void run_scan(benchmark::State& state, const std::string& text) {
  const guard::Guard& g = tool_guard();
  for (auto _ : state) benchmark::DoNotOptimize(g.scan(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_GuardScanShort(benchmark::State& state) {
  static const std::string text = generated_text(SHORT_BYTES);
  run_scan(state, text);
}
BENCHMARK(BM_GuardScanShort);

void BM_GuardScanPara(benchmark::State& state) {
  static const std::string text = generated_text(PARA_BYTES);
  run_scan(state, text);
}
BENCHMARK(BM_GuardScanPara);

void BM_GuardScanLong(benchmark::State& state) {
  static const std::string text = generated_text(LONG_BYTES);
  run_scan(state, text);
}
BENCHMARK(BM_GuardScanLong);

// A 2 KB text with a Cyrillic look-alike and a zero-width space in every
// tenth word: the slow path (view built and scored beside the text).
void BM_GuardScanParaFolded(benchmark::State& state) {
  static const std::string text = [] {
    std::string t = generated_text(PARA_BYTES);
    std::string out;
    size_t words = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == ' ' && ++words % 10 == 0) out += "\u200b";
      if (t[i] == 'o' && words % 10 == 5) {
        out += "\u043e";
        continue;
      }
      out += t[i];
    }
    return out;
  }();
  run_scan(state, text);
}
BENCHMARK(BM_GuardScanParaFolded);

void BM_CanonicalNeedsViewLong(benchmark::State& state) {
  static const std::string text = generated_text(LONG_BYTES);
  for (auto _ : state) benchmark::DoNotOptimize(canonical::needs_view(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CanonicalNeedsViewLong);

void BM_CanonicalNeedsViewShort(benchmark::State& state) {
  static const std::string text = generated_text(SHORT_BYTES);
  for (auto _ : state) benchmark::DoNotOptimize(canonical::needs_view(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CanonicalNeedsViewShort);

// Building the view of plain prose: what a scan pays on top of the check
// when the check answers yes but nothing folds (the generated 2 KB and 1 MiB
// texts: enough rot13-looking short words, "or" being "be" rotated).
void run_build(benchmark::State& state, const std::string& text) {
  canonical::View v;
  for (auto _ : state) {
    canonical::build(text, &v);
    benchmark::DoNotOptimize(v.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_CanonicalBuildPara(benchmark::State& state) {
  static const std::string text = generated_text(PARA_BYTES);
  run_build(state, text);
}
BENCHMARK(BM_CanonicalBuildPara);

void BM_CanonicalBuildLong(benchmark::State& state) {
  static const std::string text = generated_text(LONG_BYTES);
  run_build(state, text);
}
BENCHMARK(BM_CanonicalBuildLong);

}  // namespace
}  // namespace tessivar::bench
