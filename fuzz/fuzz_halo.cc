// tessivar_calculate_halo: on every input it agrees with the sifter when the
// text is acceptable (1 to 10485760 bytes of valid UTF-8, at most 100000
// words) and is 65535 otherwise. The UTF-8 check and the word count behind it
// are compared with independent models; a shorter length over the same
// buffer (possibly ending inside a character) is checked too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_reference.h"
#include "internal/text.h"
#include "tessivar.h"
#include "tessivar_sifter.h"

namespace {

uint16_t expected_halo(std::string_view text) {
  if (text.empty() || text.size() > 10485760) return 65535;
  if (!fuzzref::valid_utf8(text)) return 65535;
  if (fuzzref::work_words(text) > 100000) return 65535;
  return tessivar::sift_text_with_score(text).synapse.raw_entropy();
}

void check(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  FUZZ_CHECK(tessivar::internal::is_valid_utf8(bytes, text.size()) == fuzzref::valid_utf8(text));
  FUZZ_CHECK(tessivar::internal::count_work_words(text) == fuzzref::work_words(text));
  FUZZ_CHECK(tessivar_calculate_halo(bytes, text.size()) == expected_halo(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzzref::expand_input(data, size, size_t{1} << 14, true);
  check(text);
  // The export reads exactly len bytes: a shorter length over the same
  // buffer scores that prefix (which may end inside a character).
  if (!text.empty()) check(std::string_view(text).substr(0, text.size() / 2 + (data[0] & 1)));
  FUZZ_CHECK(tessivar_calculate_halo(nullptr, size) == 65535);
  FUZZ_CHECK(tessivar_calculate_halo(data, 0) == 65535);
  return 0;
}
