// Keyword layer: get_bias_breakdown, its word iterator and the legacy halo
// signal. On any bytes the counters stay on their step grid or at 65535, the
// totals are the capped sums, and the result is deterministic; on valid UTF-8
// (the input itself, and a repaired copy of it) the breakdown and the words
// equal an independent model.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_reference.h"
#include "tessivar_sifter.h"

namespace {

using tessivar::BiasBreakdown;

std::array<uint16_t, 9> fields(const BiasBreakdown& b) {
  return {b.authority,           b.social_proof,   b.scarcity,         b.urgency, b.emotional_appeal,
          b.expertise_signaling, b.semantic_traps, b.template_fitting, b.emphasis};
}

void check_invariants(std::string_view text) {
  const BiasBreakdown b = tessivar::get_bias_breakdown(text);
  const std::array<uint16_t, 9> f = fields(b);
  uint32_t hard = 0;
  for (size_t i = 0; i < 9; ++i) {
    const uint16_t step = i == 8 ? tessivar::EMPHASIS_WEIGHT : tessivar::KEYWORD_HIT_WEIGHT;
    FUZZ_CHECK(f[i] % step == 0 || f[i] == 65535);  // never a wrapped value
    if (i < 8) hard += f[i];
  }
  // Each phrase counts once: four semantic traps, seven template phrases.
  FUZZ_CHECK(b.semantic_traps <= 400);
  FUZZ_CHECK(b.template_fitting <= 700);
  FUZZ_CHECK(b.hard_total() == std::min<uint32_t>(hard, 65535));
  FUZZ_CHECK(b.total() == std::min<uint32_t>(hard + b.emphasis, 65535));
  FUZZ_CHECK(tessivar::calculate_halo_signal(text) == b.total());
  FUZZ_CHECK(tessivar::get_bias_breakdown(text) == b);
}

void check_against_model(std::string_view text) {
  const fuzzref::Breakdown want = fuzzref::keyword_breakdown(text);
  const std::array<uint16_t, 9> got = fields(tessivar::get_bias_breakdown(text));
  for (size_t i = 0; i < 9; ++i) FUZZ_CHECK(got[i] == want.counters[i]);

  const std::vector<std::string_view> words = fuzzref::keyword_words(text);
  tessivar::KeywordWords it(text);
  size_t n = 0;
  for (tessivar::KeywordWord w{}; it.next(&w); ++n) {
    FUZZ_CHECK(n < words.size());
    FUZZ_CHECK(w.text == words[n]);
    FUZZ_CHECK(w.text.data() == words[n].data() || w.text.empty());
    FUZZ_CHECK(w.piece_begin <= w.piece_end && w.piece_end <= text.size());
  }
  FUZZ_CHECK(n == words.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzzref::expand_input(data, size, size_t{1} << 14);
  check_invariants(text);
  const std::string repaired = fuzzref::repair_utf8(text);
  check_invariants(repaired);
  check_against_model(repaired);
  return 0;
}
