// Saturating arithmetic: every score in the library is an unsigned 16-bit value
// that sticks at 65535 instead of wrapping.
#ifndef TESSIVAR_SRC_INTERNAL_SATURATING_H_
#define TESSIVAR_SRC_INTERNAL_SATURATING_H_

#include <cstdint>
#include <limits>

namespace tessivar::internal {

constexpr uint16_t sat_add_u16(uint16_t a, uint16_t b) noexcept {
  const uint32_t sum = uint32_t{a} + uint32_t{b};
  return sum > 0xFFFFu ? uint16_t{0xFFFF} : static_cast<uint16_t>(sum);
}

constexpr uint64_t sat_add_u64(uint64_t a, uint64_t b) noexcept {
  const uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

constexpr uint64_t sat_mul_u64(uint64_t a, uint64_t b) noexcept {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

static_assert(sat_add_u16(65535, 1) == 65535);
static_assert(sat_add_u16(65434, 100) == 65534);
static_assert(sat_add_u64(~uint64_t{0}, 1) == ~uint64_t{0});

}  // namespace tessivar::internal

#endif  // TESSIVAR_SRC_INTERNAL_SATURATING_H_
