#include "internal/text.h"

#include <cstdint>
#include <limits>

namespace tessivar::internal {

bool is_valid_utf8(const uint8_t* s, size_t len) noexcept {
  size_t i = 0;
  while (i < len) {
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
  size_t words = 0;
  bool in_word = false;
  for (const char ch : text) {
    const bool space = ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r' || ch == ' ';
    if (!space && !in_word && words != std::numeric_limits<size_t>::max()) ++words;
    in_word = !space;
  }
  return words;
}

}  // namespace tessivar::internal
