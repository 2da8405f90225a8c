// Placeholder scorer until the trained guard table is generated: every text
// is "no evidence" with probability 0. Keeps the interface buildable.
#include "tessivar_guard_model.h"

#include <algorithm>
#include <cmath>

namespace tessivar::guard_model {

float calibrate(float logit) noexcept {
  if (std::isnan(logit)) return 0.5f;
  return 1.0f / (1.0f + std::exp(-logit));
}

size_t score_segments(std::string_view text, std::span<Segment> out) noexcept {
  if (text.empty()) return 0;
  if (!out.empty()) {
    out[0] = Segment{0, static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX)), -20.0f,
                     calibrate(-20.0f)};
  }
  return 1;
}

Score score(std::string_view text) noexcept {
  Score s{};
  Segment seg{};
  s.segments = static_cast<uint32_t>(score_segments(text, std::span<Segment>(&seg, 1)));
  s.strongest = seg;
  s.logit = s.segments ? seg.logit : -20.0f;
  s.probability = calibrate(s.logit);
  s.features = 0;
  s.no_evidence = true;
  return s;
}

}  // namespace tessivar::guard_model
