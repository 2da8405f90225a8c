// The few items of a stream with the largest magnitude of one float field,
// kept in a fixed array: the strongest classifier features that explanations
// and guard verdicts report.
#ifndef TESSIVAR_SRC_INTERNAL_TOP_K_H_
#define TESSIVAR_SRC_INTERNAL_TOP_K_H_

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>

namespace tessivar::internal {

// The N items offered with the largest |item.*Weight|, largest first; a later
// item displaces an earlier one only when strictly larger, and an item of
// weight 0 (or NaN) is not kept.
template <typename T, size_t N, float T::*Weight>
class TopByMagnitude {
 public:
  void offer(const T& item) noexcept {
    const float size = std::fabs(item.*Weight);
    if (!(size > 0.0f)) return;
    size_t pos = count_;
    while (pos > 0 && std::fabs(items_[pos - 1].*Weight) < size) --pos;
    if (pos >= N) return;
    for (size_t i = std::min(count_, N - 1); i > pos; --i) items_[i] = items_[i - 1];
    items_[pos] = item;
    count_ = std::min(count_ + 1, N);
  }

  std::span<const T> items() const noexcept { return {items_.data(), count_}; }

 private:
  std::array<T, N> items_{};
  size_t count_ = 0;
};

}  // namespace tessivar::internal

#endif  // TESSIVAR_SRC_INTERNAL_TOP_K_H_
