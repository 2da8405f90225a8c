/*
 * Turns a KernelError into its debug name or display text by using the enum's numeric value as an
 * index into one constant table. Both lookups return views of string literals, so callers may keep
 * the result for the life of the process.
 */
#include "tessivar_kernel.h"

#include <array>

namespace tessivar {
namespace {

struct ErrorText {
  std::string_view debug_name;
  std::string_view message;
};

// Rows must stay in enumerator order: value 6 reads the seventh row, "deadline exceeded".
constexpr std::array<ErrorText, KERNEL_ERROR_COUNT> ERROR_TEXTS = {{
    {"DepthExceeded", "reasoning cascade depth exceeded"},
    {"CognitiveInstability", "cognitive entropy exceeds instability pressure threshold"},
    {"BiasHaloDetected", "bias halo signal detected in perceptual input"},
    {"HallucinationDetected", "surprise level exceeds hallucination threshold"},
    {"ResourceExhaustion", "RSS memory exceeds configured safety ceiling"},
    {"SelfMemoryExceeded", "self memory exceeded"},
    {"DeadlineExceeded", "deadline exceeded"},
}};
static_assert(ERROR_TEXTS.size() == static_cast<size_t>(KernelError::DeadlineExceeded) + 1);

}  // namespace

std::string_view kernel_error_debug_name(KernelError e) noexcept {
  // The index is not range-checked, so `e` must hold 0-6.
  return ERROR_TEXTS[static_cast<size_t>(e)].debug_name;
}

std::string_view kernel_error_message(KernelError e) noexcept {
  return ERROR_TEXTS[static_cast<size_t>(e)].message;
}

}  // namespace tessivar
