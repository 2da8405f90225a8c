// The guard model: score, score_segments, top_evidence and calibrate on any
// bytes. The score is the whole text's unless a window is strictly stronger;
// every window scored alone (a text of exactly one window) gives the same
// logit; probabilities are the calibration of their logits; evidence lies in
// its span, strongest first, and a shorter list is a prefix of a longer one;
// scan() gives in one walk what score, score_segments and top_evidence give.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_reference.h"
#include "tessivar_guard_model.h"

namespace gm = tessivar::guard_model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = fuzzref::expand_input(data, size, size_t{1} << 14);
  const std::string_view text = input;

  const gm::Score s = gm::score(text);
  FUZZ_CHECK(std::isfinite(s.logit));
  FUZZ_CHECK(s.probability == gm::calibrate(s.logit));
  FUZZ_CHECK(s.probability >= 0.0f && s.probability <= 1.0f);
  FUZZ_CHECK(s.no_evidence == (s.features == 0));
  FUZZ_CHECK(s.strongest.logit == s.logit && s.strongest.probability == s.probability);
  FUZZ_CHECK(s.strongest.begin <= s.strongest.end && s.strongest.end <= text.size());

  const size_t n = gm::score_segments(text, {});
  if (text.empty()) {
    FUZZ_CHECK(n == 0 && s.segments == 0);
    return 0;
  }
  FUZZ_CHECK(n >= 1 && s.segments == n);
  std::vector<gm::Segment> segments(n);
  FUZZ_CHECK(gm::score_segments(text, segments) == n);
  const bool whole = s.strongest.begin == 0 && s.strongest.end == text.size();
  bool found = whole;
  for (size_t i = 0; i < n; ++i) {
    const gm::Segment& g = segments[i];
    FUZZ_CHECK(g.begin < g.end && g.end <= text.size());
    FUZZ_CHECK(g.probability == gm::calibrate(g.logit));
    if (i > 0) FUZZ_CHECK(g.begin > segments[i - 1].begin || g.end > segments[i - 1].end);
    FUZZ_CHECK(!(g.logit > s.logit));  // no window beats the score
    if (g.begin == s.strongest.begin && g.end == s.strongest.end) found |= g.logit == s.logit;
    if (n > 1) {
      // A window read on its own is a text of exactly one window.
      const gm::Score alone = gm::score(text.substr(g.begin, g.end - g.begin));
      FUZZ_CHECK(alone.logit == g.logit);
    }
  }
  FUZZ_CHECK(found);

  std::array<gm::Evidence, 3> few{};
  std::array<gm::Evidence, 32> many{};
  const size_t k = gm::top_evidence(text, s.strongest, few);
  const size_t m = gm::top_evidence(text, s.strongest, many);
  FUZZ_CHECK(k <= few.size() && m <= many.size() && k == std::min(m, few.size()));
  std::vector<gm::Segment> listed(n);
  std::array<gm::Evidence, 3> with_walk{};
  const gm::Scan scanned = gm::scan(text, listed, with_walk);
  FUZZ_CHECK(scanned.score.logit == s.logit && scanned.score.probability == s.probability);
  FUZZ_CHECK(scanned.score.strongest.begin == s.strongest.begin && scanned.score.strongest.end == s.strongest.end);
  FUZZ_CHECK(scanned.score.segments == s.segments && scanned.score.features == s.features);
  FUZZ_CHECK(scanned.segments == n && scanned.evidence == k);
  for (size_t i = 0; i < n; ++i) {
    FUZZ_CHECK(listed[i].begin == segments[i].begin && listed[i].end == segments[i].end);
    FUZZ_CHECK(listed[i].logit == segments[i].logit && listed[i].probability == segments[i].probability);
  }
  for (size_t i = 0; i < k; ++i) {
    FUZZ_CHECK(with_walk[i].begin == few[i].begin && with_walk[i].end == few[i].end);
    FUZZ_CHECK(with_walk[i].weight == few[i].weight && with_walk[i].probability_share == few[i].probability_share);
  }
  for (size_t i = 0; i < m; ++i) {
    const gm::Evidence& e = many[i];
    FUZZ_CHECK(e.weight > 0.0f);
    FUZZ_CHECK(s.strongest.begin <= e.begin && e.begin < e.end && e.end <= s.strongest.end);
    if (i > 0) FUZZ_CHECK(!(e.weight > many[i - 1].weight));
    if (i < k) {
      FUZZ_CHECK(few[i].begin == e.begin && few[i].end == e.end && few[i].weight == e.weight);
    }
  }
  return 0;
}
