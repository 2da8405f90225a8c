#include "internal/text.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessivar::internal {
namespace {

// 1 for the bytes that separate words for the input limits: tab, line feed,
// form feed, carriage return and space.
constexpr std::array<uint8_t, 256> WORK_SPACE = [] {
  std::array<uint8_t, 256> table{};
  for (const uint8_t b : {'\t', '\n', '\f', '\r', ' '}) table[b] = 1;
  return table;
}();

}  // namespace

bool is_valid_utf8(const uint8_t* s, size_t len) noexcept {
  size_t i = 0;
  while (i < len) {
    // ASCII runs, the bulk of most texts, are checked eight bytes at a time.
    while (len - i >= 8) {
      uint64_t block = 0;
      std::memcpy(&block, s + i, 8);
      if ((block & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= len) break;
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80;
    uint8_t hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2;
      lo = 0xA0;  // no overlong 3-byte forms
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
    } else if (c == 0xED) {
      need = 2;
      hi = 0x9F;  // no UTF-16 surrogates
    } else if (c == 0xF0) {
      need = 3;
      lo = 0x90;  // no overlong 4-byte forms
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3;
      hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (len - i - 1 < need) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k <= need; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += need + 1;
  }
  return true;
}

size_t utf8_prefix_len(std::string_view text, size_t max_len) noexcept {
  if (text.size() <= max_len) return text.size();
  size_t n = max_len;
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

size_t count_work_words(std::string_view text) noexcept {
  // Counts word starts: word bytes after a separator or at the start. The
  // count cannot exceed text.size(), so it never needs to saturate.
  size_t words = 0;
  size_t after_space = 1;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes per step: a bit mask of the separators, then the word
  // starts are the word bytes whose lower neighbour is a separator.
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i ff = _mm_set1_epi8('\f');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i sp = _mm_set1_epi8(' ');
  for (; text.size() - i >= 16; i += 16) {
    __m128i v;
    std::memcpy(&v, text.data() + i, sizeof v);
    const __m128i space = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, ff), _mm_cmpeq_epi8(v, cr))),
        _mm_cmpeq_epi8(v, sp));
    const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(space));
    const uint32_t before = ((mask << 1) | static_cast<uint32_t>(after_space)) & 0xFFFFu;
    words += static_cast<size_t>(std::popcount(~mask & before & 0xFFFFu));
    after_space = (mask >> 15) & 1u;
  }
#endif
  for (; i < text.size(); ++i) {
    const size_t space = WORK_SPACE[static_cast<uint8_t>(text[i])];
    words += after_space & (space ^ 1);
    after_space = space;
  }
  return words;
}

}  // namespace tessivar::internal
