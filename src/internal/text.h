// Byte-level text primitives shared by every layer: UTF-8 validation,
// character-boundary trimming, the word count used for input limits, ASCII
// case folding, FNV-1a hashing (32 and 64 bits, plain and folded), the
// Unicode White_Space test and the White_Space word splitter. All are pure,
// allocation-free and thread-safe.
//
// The folds, hashes, the White_Space test and the word splitter are inline:
// they run once per byte or once per word on the keyword, classifier and
// detector paths, where a call per byte would cost as much as the work.
#ifndef TESSIVAR_SRC_INTERNAL_TEXT_H_
#define TESSIVAR_SRC_INTERNAL_TEXT_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// True when `text` has more than MAX_WORK_TOKENS words (count_work_words).
// Every word but the last needs a separator byte after it, so a text of at
// most 2 * MAX_WORK_TOKENS bytes cannot have that many and is not counted.
inline bool over_word_limit(std::string_view text) noexcept {
  return text.size() > 2 * MAX_WORK_TOKENS && count_work_words(text) > MAX_WORK_TOKENS;
}

// The largest text, in bytes, that any text entry point accepts (10 MiB).
inline constexpr size_t MAX_TEXT_BYTES = 10485760;

// ---- Text admission --------------------------------------------------------
// The one check every text entry point runs before any work, in this order:
// empty, byte limit, UTF-8, word limit. Each entry point names the checks it
// owes (a Python str is already UTF-8, explain accepts an empty text, the
// guard's byte limit is its policy's); the mask is a constant at every call,
// so the checks not asked for compile away.

enum class TextRefusal : uint8_t {
  kNone,          // admitted
  kEmpty,         // no bytes
  kTooLong,       // more bytes than the limit
  kInvalidUtf8,   // not well-formed UTF-8
  kOverWordLimit, // more than MAX_WORK_TOKENS words
};

enum TextCheck : unsigned {
  CHECK_EMPTY = 1u,
  CHECK_BYTES = 2u,
  CHECK_UTF8 = 4u,
  CHECK_WORDS = 8u,
  CHECK_ALL = CHECK_EMPTY | CHECK_BYTES | CHECK_UTF8 | CHECK_WORDS,
};

// The first of the checks in `checks` that `text` fails, or kNone.
// REQUIRES: text.data() is non-null when text is not empty.
inline TextRefusal admit_text(std::string_view text, unsigned checks,
                              size_t max_bytes = MAX_TEXT_BYTES) noexcept {
  if ((checks & CHECK_EMPTY) != 0 && text.empty()) return TextRefusal::kEmpty;
  if ((checks & CHECK_BYTES) != 0 && text.size() > max_bytes) return TextRefusal::kTooLong;
  if ((checks & CHECK_UTF8) != 0 && !is_valid_utf8(text)) return TextRefusal::kInvalidUtf8;
  if ((checks & CHECK_WORDS) != 0 && over_word_limit(text)) return TextRefusal::kOverWordLimit;
  return TextRefusal::kNone;
}

// admit_text on a C caller's bytes: a null pointer reads as no bytes.
inline TextRefusal admit_text(const uint8_t* text, size_t len, unsigned checks,
                              size_t max_bytes = MAX_TEXT_BYTES) noexcept {
  return admit_text(text == nullptr ? std::string_view{}
                                    : std::string_view(reinterpret_cast<const char*>(text), len),
                    checks, max_bytes);
}

// ---- ASCII case folding ------------------------------------------------------

// 'A'-'Z' to 'a'-'z'; every other byte (non-ASCII included) unchanged.
constexpr uint8_t fold_ascii(uint8_t b) noexcept {
  return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b | 0x20) : b;
}
constexpr char fold_ascii(char c) noexcept {
  return static_cast<char>(fold_ascii(static_cast<uint8_t>(c)));
}

// ---- FNV-1a ----------------------------------------------------------------

inline constexpr uint32_t FNV32_OFFSET_BASIS = 0x811C9DC5u;
inline constexpr uint32_t FNV32_PRIME = 0x01000193u;
inline constexpr uint64_t FNV64_OFFSET_BASIS = 0xCBF29CE484222325ull;
inline constexpr uint64_t FNV64_PRIME = 0x100000001B3ull;

constexpr uint32_t fnv1a32_step(uint32_t hash, uint8_t byte) noexcept {
  return (hash ^ byte) * FNV32_PRIME;
}
constexpr uint64_t fnv1a64_step(uint64_t hash, uint8_t byte) noexcept {
  return (hash ^ byte) * FNV64_PRIME;
}

// FNV-1a over the bytes, each after fold_ascii when `folded`; Hash is
// uint32_t or uint64_t.
template <typename Hash, bool folded>
constexpr Hash fnv1a(std::string_view bytes) noexcept {
  static_assert(sizeof(Hash) == 4 || sizeof(Hash) == 8);
  Hash h = sizeof(Hash) == 4 ? Hash{FNV32_OFFSET_BASIS} : static_cast<Hash>(FNV64_OFFSET_BASIS);
  for (const char c : bytes) {
    const auto b = folded ? fold_ascii(static_cast<uint8_t>(c)) : static_cast<uint8_t>(c);
    if constexpr (sizeof(Hash) == 4) {
      h = fnv1a32_step(h, b);
    } else {
      h = fnv1a64_step(h, b);
    }
  }
  return h;
}

constexpr uint32_t fnv1a32(std::string_view bytes) noexcept { return fnv1a<uint32_t, false>(bytes); }
constexpr uint32_t fnv1a32_folded(std::string_view bytes) noexcept {
  return fnv1a<uint32_t, true>(bytes);
}
constexpr uint64_t fnv1a64(std::string_view bytes) noexcept { return fnv1a<uint64_t, false>(bytes); }
constexpr uint64_t fnv1a64_folded(std::string_view bytes) noexcept {
  return fnv1a<uint64_t, true>(bytes);
}

// ---- Unicode White_Space ---------------------------------------------------
// The 25 White_Space code points: U+0009-U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000,
// recognised by their UTF-8 encodings on raw bytes (safe on any input).

// True for the one-byte White_Space characters: 0x09-0x0D and 0x20.
constexpr bool is_ascii_white_space(uint8_t c) noexcept {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D);
}

// True for the bytes that can begin a multi-byte White_Space character
// (0xC2, 0xE1, 0xE2, 0xE3). No continuation byte is one, so a match found at
// such a byte always starts a real character.
constexpr bool is_white_space_lead(uint8_t c) noexcept {
  return c == 0xC2 || (c >= 0xE1 && c <= 0xE3);
}

// Byte length of the White_Space character starting at text[i], or 0 when
// none starts there. REQUIRES: i < text.size().
constexpr size_t white_space_len(std::string_view text, size_t i) noexcept {
  const auto c = static_cast<uint8_t>(text[i]);
  if (is_ascii_white_space(c)) return 1;
  if (c < 0xC2 || c > 0xE3) return 0;
  const size_t rest = text.size() - i;
  const auto b1 = rest > 1 ? static_cast<uint8_t>(text[i + 1]) : 0;
  if (c == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (rest < 3) return 0;
  const auto b2 = static_cast<uint8_t>(text[i + 2]);
  switch (c) {
    case 0xE1:  // U+1680
      return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
    case 0xE2:
      if (b1 == 0x80) {
        // U+2000-U+200A, U+2028, U+2029, U+202F
        const bool space = (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;
        return space ? 3 : 0;
      }
      return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000
      return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

// ---- White_Space words -----------------------------------------------------

// ASCII punctuation: 0x21-0x2F, 0x3A-0x40, 0x5B-0x60, 0x7B-0x7E.
constexpr bool is_ascii_punctuation(uint8_t c) noexcept {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// How a word is cut out of its White_Space-separated piece.
enum class WordTrim : uint8_t {
  None,              // the piece as it is (the detectors' and readers' words)
  AsciiPunctuation,  // ASCII punctuation trimmed at both ends (the keyword layer's words)
};

// A word: `text` is the (possibly trimmed) word, [piece_begin, piece_end) the
// untrimmed White_Space-free piece it came from.
struct TextWord {
  std::string_view text;
  size_t piece_begin;
  size_t piece_end;
};

namespace text_detail {

inline constexpr uint8_t BYTE_SPACE = 1;  // is_ascii_white_space
inline constexpr uint8_t BYTE_LEAD = 2;   // is_white_space_lead
inline constexpr uint8_t BYTE_PUNCT = 4;  // is_ascii_punctuation

inline constexpr struct ByteClasses {
  uint8_t of[256];
} BYTE_CLASS = [] {
  ByteClasses t{};
  for (unsigned c = 0; c < 256; ++c) {
    const auto b = static_cast<uint8_t>(c);
    t.of[c] = static_cast<uint8_t>((is_ascii_white_space(b) ? BYTE_SPACE : 0) |
                                   (is_white_space_lead(b) ? BYTE_LEAD : 0) |
                                   (is_ascii_punctuation(b) ? BYTE_PUNCT : 0));
  }
  return t;
}();

constexpr uint8_t byte_class(char c) noexcept { return BYTE_CLASS.of[static_cast<uint8_t>(c)]; }

// The first position at or after `i` whose byte is below 0x21 or above 0x7F:
// every White_Space byte (ASCII, or the lead of a multi-byte form) is such a
// byte, so a word cannot end before it. Tests eight bytes per step, since
// most words of prose end within one step. In a 64-bit word x, the high bit
// of byte k of (x - 0x21..21) & ~x is exact for the lowest byte below 0x21
// (a borrow only starts at such a byte and only moves upwards), and x's own
// high bits mark the bytes above 0x7F.
inline size_t skip_word_bytes(std::string_view text, size_t i) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t ONES = 0x0101010101010101ull;
    constexpr uint64_t HIGHS = 0x8080808080808080ull;
    while (text.size() - i >= 8) {
      uint64_t x = 0;
      std::memcpy(&x, text.data() + i, 8);
      const uint64_t stop = (((x - 0x21 * ONES) & ~x) | x) & HIGHS;
      if (stop != 0) return i + static_cast<size_t>(std::countr_zero(stop) / 8);
      i += 8;
    }
  }
  while (i < text.size()) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x21 || c > 0x7F) return i;
    ++i;
  }
  return i;
}

}  // namespace text_detail

// ---- Range visitors ------------------------------------------------------------

// Receives a text in consecutive byte ranges [0, a), [a, b), ... up to its
// end, from a scan that has just read each range, so that other per-byte
// work on the same text shares that one read while the bytes are in the
// nearest cache. Implementations must not throw.
class TextRangeVisitor {
 public:
  virtual void on_range(std::string_view text, size_t begin, size_t end) noexcept = 0;

 protected:
  ~TextRangeVisitor() = default;
};

// ---- 64-byte blocks -----------------------------------------------------------
// The classes of 64 bytes at once, bit k for byte k, for the scans that walk
// a text by block: each byte is classified once, and words, their trimmed
// ends and the classifier's tokens are then found with bit operations
// instead of a loop (and a mispredicted exit) per word.

inline constexpr size_t BLOCK_BYTES = 64;

struct BlockClasses {
  uint64_t space;   // is_ascii_white_space
  uint64_t lead;    // is_white_space_lead (0xC2, 0xE1-0xE3)
  uint64_t token;   // ASCII letter or digit
  uint64_t punct;   // is_ascii_punctuation
  uint64_t upper;   // 'A'-'Z'
  // The bytes with ASCII letters folded to lower case, then 16 zero bytes,
  // so that a token's first 16 bytes load from here without a bound check.
  alignas(16) uint8_t folded[BLOCK_BYTES + 16];
};

// Which classes a scan needs: the others are left 0 (and `folded` unset).
inline constexpr unsigned BLOCK_WORDS = 1;   // space, lead, punct, upper
inline constexpr unsigned BLOCK_TOKENS = 2;  // token, folded

// The classes of p[0, 64) that `want` names. REQUIRES: 64 readable bytes at p.
template <unsigned want>
[[gnu::always_inline]] inline void classify_block(const char* p, BlockClasses* out) noexcept {
  constexpr bool words = (want & BLOCK_WORDS) != 0;
  constexpr bool tokens = (want & BLOCK_TOKENS) != 0;
#if defined(__SSE2__)
  uint64_t space = 0, lead = 0, token = 0, punct = 0, upper = 0;
  for (unsigned k = 0; k < 4; ++k) {
    __m128i v;
    std::memcpy(&v, p + 16 * k, sizeof v);
    const unsigned shift = 16 * k;
    const auto bits = [shift](__m128i m) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m))) << shift;
    };
    // Signed compares: bytes of 0x80 and above are negative.
    const __m128i up = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)),
                                     _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    const __m128i lo = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('a' - 1)),
                                     _mm_cmplt_epi8(v, _mm_set1_epi8('z' + 1)));
    const __m128i dg = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                     _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const __m128i tok = _mm_or_si128(_mm_or_si128(up, lo), dg);
    if constexpr (tokens) {
      const __m128i folded = _mm_or_si128(v, _mm_and_si128(up, _mm_set1_epi8(0x20)));
      std::memcpy(out->folded + 16 * k, &folded, sizeof folded);
      token |= bits(tok);
    }
    if constexpr (words) {
      const __m128i ctl = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x08)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8(0x0E)));
      const __m128i ld = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xC2))),
                       _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE1)))),
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))),
                       _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE3)))));
      const __m128i graphic = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x20)),
                                            _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
      space |= bits(_mm_or_si128(ctl, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x20))));
      lead |= bits(ld);
      punct |= bits(_mm_andnot_si128(tok, graphic));
      upper |= bits(up);
    }
  }
  out->space = space;
  out->lead = lead;
  out->token = token;
  out->punct = punct;
  out->upper = upper;
#else
  *out = BlockClasses{};
  for (unsigned k = 0; k < BLOCK_BYTES; ++k) {
    const auto c = static_cast<uint8_t>(p[k]);
    const bool up = c >= 'A' && c <= 'Z';
    const bool tok = up || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if constexpr (tokens) {
      out->token |= static_cast<uint64_t>(tok) << k;
      out->folded[k] = fold_ascii(c);
    }
    if constexpr (words) {
      out->space |= static_cast<uint64_t>(is_ascii_white_space(c)) << k;
      out->lead |= static_cast<uint64_t>(is_white_space_lead(c)) << k;
      out->punct |= static_cast<uint64_t>(is_ascii_punctuation(c)) << k;
      out->upper |= static_cast<uint64_t>(up) << k;
    }
  }
#endif
  if constexpr (tokens) std::memset(out->folded + BLOCK_BYTES, 0, 16);
}

// The block at text[pos, pos + 64), or, when fewer bytes are left, those
// bytes copied into `tail` and followed by spaces up to 64: a space ends
// every word and token there, as the end of the text does.
// REQUIRES: pos < text.size().
inline const char* block_at(std::string_view text, size_t pos, char (&tail)[BLOCK_BYTES]) noexcept {
  const size_t left = text.size() - pos;
  if (left >= BLOCK_BYTES) return text.data() + pos;
  std::memcpy(tail, text.data() + pos, left);
  std::memset(tail + left, ' ', BLOCK_BYTES - left);
  return tail;
}

// The one word splitter: the next maximal run of bytes that start no
// White_Space character, at or after *pos; false at the end (*word untouched,
// *pos = text.size()). `trim` says how the word is cut from its piece.
// Forced inline: the keyword layer calls it once per word of every text,
// where a call and the word passed through memory cost about as much as
// splitting a typical word (measured with callgrind on 1 MiB of prose).
template <WordTrim trim>
[[gnu::always_inline]] inline bool next_word(std::string_view text, size_t* pos,
                                             TextWord* word) noexcept {
  using namespace text_detail;
  const size_t n = text.size();
  size_t i = *pos;
  while (i < n) {
    const uint8_t k = byte_class(text[i]);
    if ((k & BYTE_SPACE) != 0) {
      ++i;
      continue;
    }
    const size_t w = (k & BYTE_LEAD) != 0 ? white_space_len(text, i) : 0;
    if (w == 0) break;
    i += w;
  }
  if (i >= n) {
    *pos = n;
    return false;
  }
  const size_t begin = i;
  // Only a lead byte needs the multi-byte test. Continuation bytes never
  // start a White_Space match, so a byte-wise step cannot split a character.
  while (i < n) {
    i = skip_word_bytes(text, i);
    if (i >= n) break;
    const uint8_t k = byte_class(text[i]);
    if ((k & (BYTE_SPACE | BYTE_LEAD)) == 0) {
      ++i;
      continue;
    }
    if ((k & BYTE_SPACE) != 0 || white_space_len(text, i) != 0) break;
    ++i;
  }
  *pos = i;
  size_t b = begin;
  size_t e = i;
  if constexpr (trim == WordTrim::AsciiPunctuation) {
    while (b < e && (byte_class(text[b]) & BYTE_PUNCT) != 0) ++b;
    while (e > b && (byte_class(text[e - 1]) & BYTE_PUNCT) != 0) --e;
  }
  *word = TextWord{text.substr(b, e - b), begin, i};
  return true;
}

// Walks the White_Space-separated words of a text in order without allocating.
//   WhiteSpaceWords<WordTrim::None> words(text);
//   for (TextWord w{}; words.next(&w);) use(w.text);
template <WordTrim trim>
class WhiteSpaceWords {
 public:
  constexpr explicit WhiteSpaceWords(std::string_view text) noexcept : text_(text) {}
  bool next(TextWord* word) noexcept { return next_word<trim>(text_, &pos_, word); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace tessivar::internal

#endif  // TESSIVAR_SRC_INTERNAL_TEXT_H_
