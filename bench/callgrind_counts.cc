// Fixed-iteration driver for instruction counts under callgrind: runs one
// operation N times on the benchmark inputs. bench/callgrind_counts.sh runs
// it twice with different N and reports the instructions per iteration (the
// difference divided by the extra iterations), which is steady on a busy
// machine where wall-clock figures are not.
//   callgrind_counts OP N
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench_inputs.h"
#include "tessivar.h"
#include "tessivar_canonical.h"
#include "tessivar_guard.h"
#include "tessivar_guard_model.h"
#include "tessivar_pipeline.h"
#include "tessivar_sifter.h"

namespace {

using namespace tessivar;
using namespace tessivar::bench;

uint64_t g_sink = 0;  // keeps every result alive

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// tessivar_sift_and_process with a full reset every ten calls, as the benchmark does.
void c_process(const std::string& text, int n) {
  const std::string objective = "answer the user's question about history";
  const int64_t h = tessivar_create(bytes_of(objective), objective.size());
  if (h < 0) std::abort();
  for (int i = 0; i < n; ++i) {
    if (i % 10 == 9) g_sink += static_cast<uint64_t>(tessivar_reset_full(static_cast<uint64_t>(h)));
    g_sink += static_cast<uint64_t>(
        tessivar_sift_and_process(static_cast<uint64_t>(h), bytes_of(text), text.size()));
  }
  tessivar_destroy(static_cast<uint64_t>(h));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OP N\n", argv[0]);
    return 2;
  }
  const std::string_view op = argv[1];
  const int n = std::atoi(argv[2]);
  const std::string short_text = generated_text(SHORT_BYTES);
  const std::string para = generated_text(PARA_BYTES);
  const std::string long_text = generated_text(LONG_BYTES);
  const auto sift = [&](const std::string& t) {
    for (int i = 0; i < n; ++i) g_sink += sift_text_with_score(t).synapse.raw_entropy();
  };
  const auto halo = [&](const std::string& t) {
    for (int i = 0; i < n; ++i) g_sink += tessivar_calculate_halo(bytes_of(t), t.size());
  };
  if (op == "sift_long") {
    sift(long_text);
  } else if (op == "sift_para") {
    sift(para);
  } else if (op == "halo_short") {
    halo(short_text);
  } else if (op == "halo_para") {
    halo(para);
  } else if (op == "bias_para") {
    for (int i = 0; i < n; ++i) g_sink += get_bias_breakdown(para).total();
  } else if (op == "c_sift_process_short") {
    c_process(short_text, n);
  } else if (op == "c_sift_process_para") {
    c_process(para, n);
  } else if (op == "process_ctrl_short") {
    PipelineBuild b = CognitivePipeline::with_config("answer the user's question about history",
                                                     PipelineConfig{});
    for (int i = 0; i < n; ++i) {
      if (i % 10 == 9) b.pipeline->reset_full();
      g_sink += b.pipeline->process_ctrl(short_text, 0, 0.0f).entropy;
    }
  } else if (op.starts_with("guard_scan_") || op.starts_with("guard_model_") || op.starts_with("view_")) {
    // guard_scan_SIZE: Guard::scan, "tool" role; guard_model_SIZE: the model's
    // score alone; view_needs_SIZE / view_build_SIZE: the canonical view's
    // fast-path check, and building the view (what a scan adds when the check
    // answers yes).
    const std::string_view size = op.substr(op.rfind('_') + 1);
    const std::string& t = size == "short" ? short_text : size == "para" ? para : long_text;
    if (op.starts_with("view_needs_")) {
      for (int i = 0; i < n; ++i) g_sink += canonical::needs_view(t) ? 1 : 0;
    } else if (op.starts_with("view_build_")) {
      canonical::View v;
      for (int i = 0; i < n; ++i) {
        canonical::build(t, &v);
        g_sink += v.text.size();
      }
    } else if (op.starts_with("guard_model_")) {
      for (int i = 0; i < n; ++i) g_sink += static_cast<uint64_t>(guard_model::score(t).logit * 1000.0f);
    } else {
      guard::Policy p;
      p.role = guard::Role::Tool;
      p.threshold = guard::DEFAULT_THRESHOLD_TOOL;
      const guard::Guard g = std::move(*guard::Guard::create(p).guard);
      for (int i = 0; i < n; ++i) g_sink += g.scan(t).reasons_total;
    }
  } else {
    std::fprintf(stderr, "unknown operation %s\n", argv[1]);
    return 2;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(g_sink));
  return 0;
}
