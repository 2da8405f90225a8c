// Byte-level text helpers shared by the sifter, the pipeline and the C
// interface: UTF-8 validation, character-boundary trimming and the word count
// used for input limits. All are pure, allocation-free and thread-safe.
#ifndef TESSIVAR_SRC_INTERNAL_TEXT_H_
#define TESSIVAR_SRC_INTERNAL_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessivar::internal {

// True when bytes[0, len) is well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF). REQUIRES: bytes is non-null when len > 0.
bool is_valid_utf8(const uint8_t* bytes, size_t len) noexcept;

inline bool is_valid_utf8(std::string_view text) noexcept {
  return is_valid_utf8(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The largest n <= max_len such that text[0, n) ends on a character boundary
// (text[n] is not a continuation byte). REQUIRES: text is valid UTF-8.
size_t utf8_prefix_len(std::string_view text, size_t max_len) noexcept;

// Number of maximal runs of bytes other than tab, line feed, form feed,
// carriage return and space (at most text.size()). Vertical tab and
// non-ASCII white space are word bytes here.
size_t count_work_words(std::string_view text) noexcept;

// The largest number of words any text entry point accepts.
inline constexpr size_t MAX_WORK_TOKENS = 100000;

// The largest text, in bytes, that the C entry points accept (10 MiB).
inline constexpr size_t MAX_TEXT_BYTES = 10485760;

}  // namespace tessivar::internal

#endif  // TESSIVAR_SRC_INTERNAL_TEXT_H_
