// explain: every hit of any bytes, in the documented order. The counted
// keyword weights add up to the bias breakdown; the adversarial phrase hits
// are exactly the naive occurrences in the scanned prefix; features come
// largest first and at most EXPLAIN_TOP_FEATURES; spans of valid UTF-8 lie on
// character boundaries; the sized, limited and C forms agree.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_reference.h"
#include "tessivar.h"
#include "tessivar_detection.h"
#include "tessivar_explain.h"
#include "tessivar_sifter.h"

namespace {

using tessivar::ExplainHit;
using tessivar::ExplainKind;

int stage(ExplainKind k) {
  switch (k) {
    case ExplainKind::Keyword:
    case ExplainKind::Emphasis:
    case ExplainKind::Phrase: return 0;
    case ExplainKind::AdversarialPhrase: return 1;
    case ExplainKind::Unigram:
    case ExplainKind::Bigram: return 2;
  }
  return 3;
}

bool boundary(std::string_view text, size_t at) {
  return at == text.size() || (static_cast<uint8_t>(text[at]) & 0xC0) != 0x80;
}

// (offset, phrase index) of every phrase occurrence in the scanned prefix.
std::vector<std::pair<size_t, size_t>> adversarial_hits(std::string_view text) {
  size_t cut = std::min<size_t>(text.size(), 65536);
  while (cut < text.size() && cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string folded(text.substr(0, cut));
  for (char& c : folded) c = fuzzref::fold(c);
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < folded.size(); ++i) {
    for (size_t k = 0; k < tessivar::ADVERSARIAL_PHRASES.size(); ++k) {
      if (std::string_view(folded).substr(i).starts_with(tessivar::ADVERSARIAL_PHRASES[k])) {
        out.emplace_back(i, k);
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = fuzzref::expand_input(data, size, size_t{1} << 14);
  const std::string_view text = input;

  const size_t total = tessivar::explain(text, std::span<ExplainHit>());
  std::vector<ExplainHit> hits(total);
  FUZZ_CHECK(tessivar::explain(text, hits) == total);

  const bool valid = fuzzref::valid_utf8(text);
  std::array<uint32_t, 9> sums{};
  std::vector<std::pair<size_t, size_t>> adversarial;
  size_t features = 0;
  int last_stage = 0;
  for (size_t i = 0; i < total; ++i) {
    const ExplainHit& h = hits[i];
    FUZZ_CHECK(h.begin < h.end && h.end <= text.size());
    if (valid) FUZZ_CHECK(boundary(text, h.begin) && boundary(text, h.end));
    const int st = stage(h.kind);
    FUZZ_CHECK(st >= last_stage && st < 3);
    last_stage = st;
    if (st == 0) {
      FUZZ_CHECK(h.category < 9 && h.contribution == 0.0f);
      if (h.counted) sums[h.category] += h.weight;
      if (h.counted) FUZZ_CHECK(!h.negated);
    } else if (st == 1) {
      adversarial.emplace_back(h.begin, h.category);
      FUZZ_CHECK(h.end - h.begin == tessivar::ADVERSARIAL_PHRASES[h.category].size());
    } else {
      ++features;
      FUZZ_CHECK(h.contribution != 0.0f && std::isfinite(h.contribution));
      if (i > 0 && stage(hits[i - 1].kind) == 2) {
        FUZZ_CHECK(!(std::fabs(h.contribution) > std::fabs(hits[i - 1].contribution)));
      }
    }
  }
  FUZZ_CHECK(features <= tessivar::EXPLAIN_TOP_FEATURES);
  FUZZ_CHECK(adversarial == adversarial_hits(text));

  const tessivar::BiasBreakdown b = tessivar::get_bias_breakdown(text);
  const std::array<uint16_t, 9> fields = {b.authority,           b.social_proof,   b.scarcity,
                                          b.urgency,             b.emotional_appeal,
                                          b.expertise_signaling, b.semantic_traps,
                                          b.template_fitting,    b.emphasis};
  for (size_t c = 0; c < 9; ++c) FUZZ_CHECK(std::min<uint32_t>(sums[c], 65535) == fields[c]);

  // Within the limits, the same hits; the C face on valid UTF-8 too.
  std::vector<ExplainHit> limited(total);
  const tessivar::Explained e = tessivar::explain_within_limits(text, limited);
  if (e.outcome == tessivar::ExplainOutcome::kExplained) {
    FUZZ_CHECK(e.total == total);
    for (size_t i = 0; i < total; ++i) {
      FUZZ_CHECK(limited[i].begin == hits[i].begin && limited[i].kind == hits[i].kind);
    }
  } else {
    FUZZ_CHECK(e.total == 0);
  }
  std::vector<tessivar_hit> c_hits(total);
  size_t count = 0;
  const int32_t rc = tessivar_explain(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                      c_hits.data(), c_hits.size(), &count);
  if (valid && e.outcome == tessivar::ExplainOutcome::kExplained) {
    FUZZ_CHECK(rc == 0 && count == total);
    for (size_t i = 0; i < total; ++i) {
      FUZZ_CHECK(c_hits[i].begin == hits[i].begin && c_hits[i].end == hits[i].end &&
                 c_hits[i].kind == static_cast<uint8_t>(hits[i].kind) &&
                 c_hits[i].category == hits[i].category);
    }
  } else {
    FUZZ_CHECK(rc == -9);
  }
  return 0;
}
