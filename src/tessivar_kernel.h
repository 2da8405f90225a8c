// The cognitive protocol: the 128-bit Synapse state, the kernel errors that
// name every unsafe condition, and the stability check.
//
// Synapse is a plain, trivially copyable value; all operations are pure and
// safe to use from any thread.
#ifndef TESSIVAR_SRC_TESSIVAR_KERNEL_H_
#define TESSIVAR_SRC_TESSIVAR_KERNEL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tessivar {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

// The highest entropy that is still stable.
inline constexpr uint16_t PRESSURE_THRESHOLD = 40000;
// Published alongside it; the kernel check does not use it.
inline constexpr uint16_t STABILITY_THRESHOLD = 50000;

// Every way a state or the process around it can be unsafe. The values are
// the error codes 0-6.
enum class KernelError : uint8_t {
  DepthExceeded = 0,
  CognitiveInstability = 1,
  BiasHaloDetected = 2,
  HallucinationDetected = 3,
  ResourceExhaustion = 4,
  SelfMemoryExceeded = 5,
  DeadlineExceeded = 6,
};
inline constexpr size_t KERNEL_ERROR_COUNT = 7;

// The variant's name, e.g. "DeadlineExceeded".
std::string_view kernel_error_debug_name(KernelError e) noexcept;
// The display text, e.g. "deadline exceeded".
std::string_view kernel_error_message(KernelError e) noexcept;

// Stability code of an error: -(code + 1), so -1 to -7.
constexpr int32_t stability_code(KernelError e) noexcept {
  return -(static_cast<int32_t>(e) + 1);
}
// 0 for success, else the error's stability code.
constexpr int32_t stability_code(std::optional<KernelError> e) noexcept {
  return e ? stability_code(*e) : 0;
}
// The error whose stability code is `code`, if any (-1 to -7).
constexpr std::optional<KernelError> kernel_error_from_code(int32_t code) noexcept {
  if (code >= -7 && code <= -1) return static_cast<KernelError>(-code - 1);
  return std::nullopt;
}

// One cognitive state in 128 bits. Bit 0 is the least significant; stored
// little-endian in memory. Fields: 0-15 raw_entropy, 16-31 raw_surprise, 32
// has_bias, 61-68 cascade_depth, 69-99 anchor_hash, 100-105 detection_flags,
// 106-113 oov_ratio; all other bits reserved and preserved by the setters.
// Intentionally copyable.
struct Synapse {
  u128 bits = 0;

  static constexpr Synapse from_raw_u128(u128 b) noexcept { return Synapse{b}; }
  static constexpr Synapse from_raw_u64(uint64_t b) noexcept { return Synapse{u128{b}}; }
  constexpr u128 to_u128() const noexcept { return bits; }

  constexpr uint16_t raw_entropy() const noexcept { return static_cast<uint16_t>(bits); }
  constexpr uint16_t raw_surprise() const noexcept { return static_cast<uint16_t>(bits >> 16); }
  constexpr bool has_bias() const noexcept { return ((bits >> 32) & 1) != 0; }
  constexpr uint8_t cascade_depth() const noexcept { return static_cast<uint8_t>(bits >> 61); }
  constexpr uint32_t anchor_hash() const noexcept {
    return static_cast<uint32_t>(bits >> 69) & 0x7FFFFFFFu;
  }
  constexpr uint8_t detection_flags() const noexcept {
    return static_cast<uint8_t>((bits >> 100) & 0x3F);
  }
  constexpr uint8_t oov_ratio() const noexcept { return static_cast<uint8_t>(bits >> 106); }
  constexpr uint16_t combined_risk_bits() const noexcept {
    return static_cast<uint16_t>((bits >> 100) & 0x3FFF);
  }

  // Writes the low 6 bits of `flags` into bits 100-105; bits 6-7 are dropped.
  constexpr void set_detection_flags(uint8_t flags) noexcept {
    bits = (bits & ~(u128{0x3F} << 100)) | (u128{flags & 0x3Fu} << 100);
  }
  // Writes `ratio` into bits 106-113.
  constexpr void set_oov_ratio(uint8_t ratio) noexcept {
    bits = (bits & ~(u128{0xFF} << 106)) | (u128{ratio} << 106);
  }

  // The stability check: BiasHaloDetected when the bias bit is set, else
  // CognitiveInstability when entropy > PRESSURE_THRESHOLD, else stable
  // (nullopt). No other field takes part.
  [[nodiscard]] constexpr std::optional<KernelError> validate() const noexcept {
    if (has_bias()) return KernelError::BiasHaloDetected;
    if (raw_entropy() > PRESSURE_THRESHOLD) return KernelError::CognitiveInstability;
    return std::nullopt;
  }

  // The value as 16 little-endian bytes.
  constexpr std::array<uint8_t, 16> to_le_bytes() const noexcept {
    std::array<uint8_t, 16> out{};
    for (size_t i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
    return out;
  }

  friend constexpr bool operator==(const Synapse&, const Synapse&) = default;
};
static_assert(std::is_trivially_copyable_v<Synapse>);
static_assert(sizeof(Synapse) == 16);

// A Synapse produced by the sifter; same layout, distinct type.
struct SiftedSynapse {
  Synapse synapse;

  constexpr uint16_t raw_entropy() const noexcept { return synapse.raw_entropy(); }
  constexpr u128 to_u128() const noexcept { return synapse.to_u128(); }
  friend constexpr bool operator==(const SiftedSynapse&, const SiftedSynapse&) = default;
};
static_assert(std::is_trivially_copyable_v<SiftedSynapse>);
static_assert(sizeof(SiftedSynapse) == 16);

}  // namespace tessivar

#endif  // TESSIVAR_SRC_TESSIVAR_KERNEL_H_
