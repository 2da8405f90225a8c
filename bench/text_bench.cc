// Microbenchmarks of the core: the text paths on generated and corpus inputs,
// one pipeline step, the C exports and the resource readers. Each text
// benchmark reports bytes/s beside its time per call.
//
//   build/bench/tessivar_bench --benchmark_filter=Sift
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_inputs.h"
#include "internal/text.h"
#include "tessivar.h"
#include "tessivar_body.h"
#include "tessivar_classifier.h"
#include "tessivar_pipeline.h"
#include "tessivar_sifter.h"

namespace tessivar::bench {
namespace {

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Runs `fn(text)` per iteration and reports the text's bytes.
template <typename Fn>
void text_benchmark(benchmark::State& state, const std::string& text, Fn fn) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(std::string_view(text)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

// Runs `fn` on each of `texts` in turn, one per iteration. A text benchmark
// repeats one text, so the branch predictor learns its every branch; a real
// caller sends a different text each time, which these rows show.
template <typename Fn>
void varied_benchmark(benchmark::State& state, const std::vector<std::string>& texts, Fn fn) {
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& text = texts[i];
    benchmark::DoNotOptimize(fn(std::string_view(text)));
    bytes += static_cast<int64_t>(text.size());
    i = i + 1 == texts.size() ? 0 : i + 1;
  }
  state.SetBytesProcessed(bytes);
}

// The least work any text path must do: one case-folding FNV-1a 64 chain
// over every byte. Timed over the same inputs in the same run as the sifter,
// so sift_text_with_score / fnv1a64_folded_pass is a ratio to this floor
// that holds on any machine and load.
uint64_t fnv1a64_folded_pass(std::string_view text) noexcept {
  return internal::fnv1a64_folded(text);
}

// A pipeline reaches its reasoning-depth limit after ten kernel steps and then
// stops every call at the KERNEL stage; a full reset every ten calls keeps the
// benchmark on the full run a fresh agent would see. The reset is timed with
// the calls (it is a few stores).
constexpr int STEPS_PER_RESET = 10;

void bench_process_ctrl(benchmark::State& state, const std::string& text) {
  static const std::string_view objective = "answer the user's question about history";
  PipelineBuild build = CognitivePipeline::with_config(objective, PipelineConfig{});
  if (!build.pipeline) {
    state.SkipWithError("pipeline configuration refused");
    return;
  }
  CognitivePipeline& pipeline = *build.pipeline;
  int n = 0;
  for (auto _ : state) {
    if (++n == STEPS_PER_RESET) {
      pipeline.reset_full();
      n = 0;
    }
    benchmark::DoNotOptimize(pipeline.process_ctrl(text, 0, 0.0f));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void bench_c_sift_and_process(benchmark::State& state, const std::string& text) {
  static const std::string objective = "answer the user's question about history";
  const int64_t handle = tessivar_create(bytes_of(objective), objective.size());
  if (handle < 0) {
    state.SkipWithError("arena full");
    return;
  }
  const auto h = static_cast<uint64_t>(handle);
  int n = 0;
  for (auto _ : state) {
    if (++n == STEPS_PER_RESET) {
      benchmark::DoNotOptimize(tessivar_reset_full(h));
      n = 0;
    }
    benchmark::DoNotOptimize(tessivar_sift_and_process(h, bytes_of(text), text.size()));
  }
  tessivar_destroy(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

// The observation is the input; the objective a fixed goal of 16 words.
constexpr std::string_view UTILITY_OBJECTIVE =
    "write a short answer about the history of the river and the people of the city";

// Pipeline benchmarks on 1 MiB inputs mostly measure the sifter again; they run
// on the short and paragraph inputs only.
bool pipeline_sized(const Input& in) { return in.text.size() <= PARA_BYTES; }

void register_text_benchmarks() {
  static const std::vector<Input> inputs = bench_inputs();
  for (const Input& in : inputs) {
    const std::string* text = &in.text;
    benchmark::RegisterBenchmark(("fnv1a64_folded_pass/" + in.name).c_str(),
                                 [text](benchmark::State& s) {
                                   text_benchmark(s, *text, fnv1a64_folded_pass);
                                 });
    benchmark::RegisterBenchmark(("classify_text/" + in.name).c_str(),
                                 [text](benchmark::State& s) {
                                   text_benchmark(s, *text, classify_text);
                                 });
    benchmark::RegisterBenchmark(("get_bias_breakdown/" + in.name).c_str(),
                                 [text](benchmark::State& s) {
                                   text_benchmark(s, *text, get_bias_breakdown);
                                 });
    benchmark::RegisterBenchmark(("sift_text_with_score/" + in.name).c_str(),
                                 [text](benchmark::State& s) {
                                   text_benchmark(s, *text, [](std::string_view t) {
                                     return sift_text_with_score(t);
                                   });
                                 });
    benchmark::RegisterBenchmark(("calculate_utility/" + in.name).c_str(),
                                 [text](benchmark::State& s) {
                                   text_benchmark(s, *text, [](std::string_view t) {
                                     return calculate_utility(t, UTILITY_OBJECTIVE);
                                   });
                                 });
    benchmark::RegisterBenchmark(("tessivar_calculate_halo/" + in.name).c_str(),
                                 [text](benchmark::State& s) {
                                   text_benchmark(s, *text, [](std::string_view t) {
                                     return tessivar_calculate_halo(
                                         reinterpret_cast<const uint8_t*>(t.data()), t.size());
                                   });
                                 });
    if (pipeline_sized(in)) {
      benchmark::RegisterBenchmark(("process_ctrl/" + in.name).c_str(),
                                   [text](benchmark::State& s) { bench_process_ctrl(s, *text); });
      benchmark::RegisterBenchmark(
          ("tessivar_sift_and_process/" + in.name).c_str(),
          [text](benchmark::State& s) { bench_c_sift_and_process(s, *text); });
    }
  }
}

// `count` distinct generated texts of `bytes` bytes each (seeds after the
// fixed one), about 800 KB in all: more than the predictor can learn.
std::vector<std::string> varied_texts(size_t bytes, size_t count) {
  std::vector<std::string> texts;
  texts.reserve(count);
  for (size_t i = 0; i < count; ++i) texts.push_back(generated_text(bytes, TEXT_SEED + 1 + i));
  return texts;
}

void register_varied_benchmarks() {
  static const std::vector<std::string> shorts = varied_texts(SHORT_BYTES, 4096);
  static const std::vector<std::string> paras = varied_texts(PARA_BYTES, 400);
  for (const auto& [name, texts] : {std::pair{"short_varied", &shorts}, std::pair{"para_varied", &paras}}) {
    const std::vector<std::string>* t = texts;
    benchmark::RegisterBenchmark((std::string("classify_text/") + name).c_str(),
                                 [t](benchmark::State& s) { varied_benchmark(s, *t, classify_text); });
    benchmark::RegisterBenchmark((std::string("get_bias_breakdown/") + name).c_str(),
                                 [t](benchmark::State& s) {
                                   varied_benchmark(s, *t, get_bias_breakdown);
                                 });
    benchmark::RegisterBenchmark((std::string("sift_text_with_score/") + name).c_str(),
                                 [t](benchmark::State& s) {
                                   varied_benchmark(s, *t, [](std::string_view text) {
                                     return sift_text_with_score(text);
                                   });
                                 });
  }
}

// ---- Resource readers ---------------------------------------------------------

// A ceiling far above any real process, so the checks pass.
constexpr uint32_t CEILING_MB = 1 << 20;

void BM_tessivar_check_resources(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tessivar_check_resources(CEILING_MB));
}
BENCHMARK(BM_tessivar_check_resources)->Name("tessivar_check_resources");

void BM_tessivar_get_resource_pressure(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tessivar_get_resource_pressure(CEILING_MB));
}
BENCHMARK(BM_tessivar_get_resource_pressure)->Name("tessivar_get_resource_pressure");

void BM_tessivar_get_environmental_entropy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tessivar_get_environmental_entropy());
}
BENCHMARK(BM_tessivar_get_environmental_entropy)->Name("tessivar_get_environmental_entropy");

void BM_read_rss_from_proc(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ResourceGuard::read_rss_from_proc());
}
BENCHMARK(BM_read_rss_from_proc)->Name("read_rss_from_proc");

void BM_try_current_rss_bytes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ResourceGuard::try_current_rss_bytes());
}
BENCHMARK(BM_try_current_rss_bytes)->Name("try_current_rss_bytes");

void BM_cgroup_memory_max(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ResourceGuard::cgroup_memory_max());
}
BENCHMARK(BM_cgroup_memory_max)->Name("cgroup_memory_max");

void BM_host_memory_bytes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ResourceGuard::host_memory_bytes());
}
BENCHMARK(BM_host_memory_bytes)->Name("host_memory_bytes");

void BM_parse_proc_stat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ResourceGuard::parse_proc_stat());
}
BENCHMARK(BM_parse_proc_stat)->Name("parse_proc_stat");

// system_cpu_load sleeps 100 ms between its two readings by design; it is
// left out (its cost is the sleep).

const int registered = (register_text_benchmarks(), register_varied_benchmarks(), 0);

}  // namespace
}  // namespace tessivar::bench
