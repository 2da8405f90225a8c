/*
 * Checks the 128-bit Synapse word, the kernel error codes and the C exports that work on raw bits.
 * The cases fix the layout: entropy in bits 0-15, surprise in 16-31, bias at 32, cascade depth in
 * 61-68, detection flags in 100-105 and the OOV ratio in 106-113. A word passes through validate
 * and stability_code to give a number, and tessivar_get_stability must return the same one.
 */
#include "tessivar_kernel.h"

#include <gtest/gtest.h>

#include "tessivar.h"

namespace tessivar {
namespace {

// Shifting a plain int by 61 or more would be undefined, so shifts start from a 128-bit one.
constexpr u128 ONE = 1;

// Cascade depth reads 7 because three of its eight bits, 61 to 63, lie in the low half.
TEST(Synapse, FromRawU64OnlyReachesTheLowHalf) {
  const Synapse s = Synapse::from_raw_u64(~uint64_t{0});
  EXPECT_EQ(s.raw_entropy(), 65535);
  EXPECT_EQ(s.raw_surprise(), 65535);
  EXPECT_TRUE(s.has_bias());
  EXPECT_EQ(s.cascade_depth(), 7);
  EXPECT_EQ(s.anchor_hash(), 0u);
  EXPECT_EQ(s.detection_flags(), 0);
  EXPECT_EQ(s.oov_ratio(), 0);
}

// Bits 61 and 68 are the field's lowest and highest, giving 0x01 | 0x80.
TEST(Synapse, CascadeDepthStraddlesTheHalves) {
  EXPECT_EQ(Synapse::from_raw_u128((ONE << 61) | (ONE << 68)).cascade_depth(), 0x81);
}

TEST(Synapse, AnchorHashHasThirtyOneBits) {
  EXPECT_EQ(Synapse::from_raw_u128(~u128{0}).anchor_hash(), 0x7FFFFFFFu);
}

TEST(Synapse, SettersTouchOnlyTheirBits) {
  Synapse s = Synapse::from_raw_u128(~u128{0});
  s.set_detection_flags(0);
  EXPECT_EQ(s.to_u128(), ~(u128{0x3F} << 100));
  s = Synapse::from_raw_u128(~u128{0});
  s.set_oov_ratio(0);
  EXPECT_EQ(s.to_u128(), ~(u128{0xFF} << 106));

  Synapse z;
  z.set_detection_flags(0xFF);
  // The value is masked to six bits, so the excess does not spill into the OOV ratio.
  EXPECT_EQ(z.detection_flags(), 63);
  EXPECT_EQ(z.oov_ratio(), 0);
  z.set_oov_ratio(255);
  EXPECT_EQ(z.detection_flags(), 63);
  // Flags fill the low six bits and the ratio sits above them: 63 | (255 << 6) is 0x3FFF.
  EXPECT_EQ(z.combined_risk_bits(), 0x3FFF);
  z.set_detection_flags(0x15);
  EXPECT_EQ(z.combined_risk_bits() >> 6, 255);
  EXPECT_EQ(z.combined_risk_bits() & 0x3F, 0x15);
}

TEST(Synapse, LittleEndianStorage) {
  Synapse s;
  s.set_detection_flags(0x30);  // flag bits 4-5 are the low two bits of byte 13
  s.set_oov_ratio(0x3F);        // OOV bits 0-5 are its high six bits
  const auto bytes = s.to_le_bytes();
  EXPECT_EQ(bytes[12], 0x00);
  EXPECT_EQ(bytes[13], 0xFF);
  EXPECT_EQ(Synapse::from_raw_u64(0x0102).to_le_bytes()[0], 0x02);
}

TEST(KernelError, TextsAndCodes) {
  struct Case {
    KernelError e;
    const char* name;
    const char* message;
    int32_t code;
  };
  const Case cases[] = {
      {KernelError::DepthExceeded, "DepthExceeded", "reasoning cascade depth exceeded", -1},
      {KernelError::CognitiveInstability, "CognitiveInstability",
       "cognitive entropy exceeds instability pressure threshold", -2},
      {KernelError::BiasHaloDetected, "BiasHaloDetected",
       "bias halo signal detected in perceptual input", -3},
      {KernelError::HallucinationDetected, "HallucinationDetected",
       "surprise level exceeds hallucination threshold", -4},
      {KernelError::ResourceExhaustion, "ResourceExhaustion",
       "RSS memory exceeds configured safety ceiling", -5},
      {KernelError::SelfMemoryExceeded, "SelfMemoryExceeded", "self memory exceeded", -6},
      {KernelError::DeadlineExceeded, "DeadlineExceeded", "deadline exceeded", -7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kernel_error_debug_name(c.e), c.name);
    EXPECT_EQ(kernel_error_message(c.e), c.message);
    EXPECT_EQ(stability_code(c.e), c.code);
    // Codes are the complement of the enum value, so 0 maps to -1; reordering the enum would
    // change them.
    EXPECT_EQ(stability_code(c.e), ~static_cast<int32_t>(c.e));
    EXPECT_EQ(kernel_error_from_code(c.code), c.e);
  }
  EXPECT_EQ(kernel_error_from_code(0), std::nullopt);
  // The code of an exit decision, which names no particular kernel error.
  EXPECT_EQ(kernel_error_from_code(-8), std::nullopt);
}

// The entropy limit is exclusive: 40000 is stable and 40001 is not.
TEST(Validate, StabilityCodes) {
  struct Case {
    u128 bits;
    int32_t code;
  };
  const Case cases[] = {
      {400, 0},
      {40000, 0},
      {40001, -2},
      {41000, -2},
      {ONE << 32, -3},
      {(ONE << 32) | 65535, -3},            // bias is checked first
      {u128{65535} << 16, 0},               // surprise plays no part
      {(u128{255} << 61) | (u128{0x3F} << 100), 0},
      {~u128{0}, -3},
      {(~u128{0} << 33) | 41000, -2},        // upper bits never matter
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stability_code(Synapse::from_raw_u128(c.bits).validate()), c.code);
    EXPECT_EQ(tessivar_get_stability(c.bits), c.code);
  }
}

TEST(CExports, CombinedRiskBitsIgnoresOtherBits) {
  EXPECT_EQ(tessivar_combined_risk_bits(~u128{0}), 0x3FFF);
  // Sets the bits on both sides, 0-60 and 114 upwards, and expects none to leak in.
  EXPECT_EQ(tessivar_combined_risk_bits((~u128{0} << 114) | ((ONE << 61) - 1)), 0);
  EXPECT_EQ(tessivar_combined_risk_bits(u128{0x2A5} << 100), 0x2A5);
}

}  // namespace
}  // namespace tessivar
