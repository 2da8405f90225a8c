// The classifier's tokenizer: tokens are maximal runs of ASCII letters and
// digits, hashed with FNV-1a 64 over their ASCII-folded bytes (the first 256
// bytes of a token). scan_tokens walks a text by 64-byte blocks (SSE2 where
// available) and hands on every token's hash in order; hash_range_tokens is
// its byte-range form. Inline: they run once per token on the classifier and
// sifter paths, where a call per token would cost as much as the work.
#ifndef TESSIVAR_SRC_INTERNAL_TOKENIZER_H_
#define TESSIVAR_SRC_INTERNAL_TOKENIZER_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/text.h"

namespace tessivar::internal {

// A token visitor takes on_token(hash), or on_token(hash, begin, end) to be
// told where the token is: text[begin, end), the whole run (bytes past the
// 256th included). The span is worked out only for the second kind, so the
// scoring path does not pay for it.
template <typename OnToken>
inline constexpr bool WANTS_SPANS =
    std::is_invocable_v<std::remove_reference_t<OnToken>&, uint64_t, size_t, size_t>;

template <typename OnToken>
[[gnu::always_inline]] inline void hand_on(OnToken& on_token, uint64_t hash,
                                           [[maybe_unused]] size_t begin,
                                           [[maybe_unused]] size_t end) noexcept {
  if constexpr (WANTS_SPANS<OnToken>) {
    on_token(hash, begin, end);
  } else {
    on_token(hash);
  }
}

// Only the first 256 bytes of a token take part in its hash.
inline constexpr size_t MAX_HASHED_TOKEN_BYTES = 256;

constexpr bool is_token_byte(uint8_t b) noexcept {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

// Each byte as the tokenizer hashes it: 0 for a separator, else the byte with
// ASCII letters folded to lower case. One table load replaces the three range
// tests and the fold on the per-byte path.
inline constexpr std::array<uint8_t, 256> TOKEN_FOLD = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<uint8_t>(b);
    table[b] = is_token_byte(byte) ? fold_ascii(byte) : 0;
  }
  return table;
}();
static_assert(TOKEN_FOLD['A'] == 'a' && TOKEN_FOLD['z'] == 'z' && TOKEN_FOLD['7'] == '7');
static_assert(TOKEN_FOLD['_'] == 0 && TOKEN_FOLD[0x80] == 0 && TOKEN_FOLD[0] == 0);


// Calls on_token(hash) for every token of text[begin, end) in order, where
// the bytes just outside the range (if any) are not token bytes, so the
// range's tokens are tokens of the text. The scalar form of the scan.
#if defined(__SSE2__)
// The length of the run of token bytes starting at text[i] (capped at 16 and
// at `end`), and the 16 bytes from i folded as the tokenizer hashes them,
// from one 16-byte load. REQUIRES: text.size() - i >= 16, i < end.
[[gnu::always_inline]] inline unsigned token_run16(std::string_view text, size_t i, size_t end,
                                                   uint64_t* folded_lo) noexcept {
  __m128i v;
  std::memcpy(&v, text.data() + i, sizeof v);
  const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
  // Signed compares: bytes of 0x80 and above are negative and fail both.
  const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                       _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  const __m128i folded = _mm_or_si128(v, _mm_and_si128(letter, _mm_set1_epi8(0x20)));
  *folded_lo = static_cast<uint64_t>(_mm_cvtsi128_si64(folded));
  const auto token = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(letter, digit)));
  // Bit `limit` of ~token is set, so the run never passes `end`.
  const auto limit = static_cast<unsigned>(end - i < 16 ? end - i : 16);
  return static_cast<unsigned>(std::countr_zero(~token | (uint32_t{1} << limit)));
}
#endif

// FNV-1a 64 continued from `hash` over the first `len` (1 to 8) of the eight
// bytes in `bytes`, lowest byte first. All eight steps are taken and the
// hash after step `len` picked, so a token's length costs no branch (a loop
// that stops at the token's end is mispredicted about once per token of
// prose).
[[gnu::always_inline]] inline uint64_t fnv1a64_first_bytes(uint64_t bytes, unsigned len,
                                                           uint64_t hash = FNV64_OFFSET_BASIS) noexcept {
  uint64_t after[8];
  for (unsigned k = 0; k < 8; ++k) {
    hash = fnv1a64_step(hash, static_cast<uint8_t>(bytes >> (8 * k)));
    after[k] = hash;
  }
  return after[len - 1];
}

template <typename OnToken>
[[gnu::always_inline]] inline void hash_range_tokens(std::string_view text, size_t begin,
                                                     size_t end, OnToken&& on_token) noexcept {
  size_t i = begin;
  while (i < end) {
    uint8_t folded = TOKEN_FOLD[static_cast<uint8_t>(text[i])];
    if (folded == 0) {
      ++i;
      continue;
    }
#if defined(__SSE2__)
    // Most tokens of prose are eight bytes or fewer: those are measured from
    // one block and hashed without a data-dependent branch.
    if (text.size() - i >= 16) {
      uint64_t bytes = 0;
      const unsigned run = token_run16(text, i, end, &bytes);
      if (run <= 8) {
        hand_on(on_token, fnv1a64_first_bytes(bytes, run), i, i + run);
        i += run;
        continue;
      }
    }
#endif
    // Hashed on the fly; bytes past the 256th are consumed unhashed. The
    // hashing loop stops at the 256th byte so it needs no length test.
    const size_t token_begin = i;
    uint64_t hash = FNV64_OFFSET_BASIS;
    const size_t hashed_end = end - i > MAX_HASHED_TOKEN_BYTES ? i + MAX_HASHED_TOKEN_BYTES : end;
    do {
      hash = fnv1a64_step(hash, folded);
      ++i;
    } while (i < hashed_end && (folded = TOKEN_FOLD[static_cast<uint8_t>(text[i])]) != 0);
    while (i < end && TOKEN_FOLD[static_cast<uint8_t>(text[i])] != 0) ++i;
    hand_on(on_token, hash, token_begin, i);
  }
}

// Calls on_token(hash) for every token of a block (see classify_block): the
// runs of set bits of `tokens`, which is the block's token class with the
// bits from some non-token byte on cleared, so no run reaches past the
// block; the byte before the block must not be a token byte either. A token
// of up to 8 bytes (nine in ten of prose) is hashed from one load of the
// folded bytes with no branch on its length, one of 9 to 16 from two, and a
// longer one (under 64 bytes) byte by byte. The block's tokens are all
// hashed before the first is handed on: the hashing loop then holds only
// independent multiply chains, which the core overlaps.
// `base` is the block's offset in the text, read only for spans.
template <typename OnToken>
[[gnu::always_inline]] inline void hash_block_tokens(const BlockClasses& block, uint64_t tokens,
                                                     OnToken&& on_token,
                                                     [[maybe_unused]] size_t base = 0) noexcept {
  constexpr bool spans = WANTS_SPANS<OnToken>;
  uint64_t hashes[BLOCK_BYTES / 2];  // a token needs a separator after it
  [[maybe_unused]] uint8_t starts_at[spans ? BLOCK_BYTES / 2 : 1];
  [[maybe_unused]] uint8_t lengths[spans ? BLOCK_BYTES / 2 : 1];
  size_t n = 0;
  for (uint64_t starts = tokens & ~(tokens << 1); starts != 0; starts &= starts - 1) {
    const auto s = static_cast<unsigned>(std::countr_zero(starts));
    const auto len = static_cast<unsigned>(std::countr_zero(~(tokens >> s)));
    const uint8_t* bytes = block.folded + s;
    uint64_t lo;
    std::memcpy(&lo, bytes, sizeof lo);
    uint64_t hash;
    if (len <= 8) [[likely]] {
      hash = fnv1a64_first_bytes(lo, len);
    } else if (len <= 16) {
      uint64_t hi;
      std::memcpy(&hi, bytes + 8, sizeof hi);
      hash = fnv1a64_first_bytes(hi, len - 8, fnv1a64_first_bytes(lo, 8));
    } else {
      hash = FNV64_OFFSET_BASIS;
      for (unsigned k = 0; k < len; ++k) hash = fnv1a64_step(hash, bytes[k]);
    }
    if constexpr (spans) {
      starts_at[n] = static_cast<uint8_t>(s);
      lengths[n] = static_cast<uint8_t>(len);
    }
    hashes[n++] = hash;
  }
  for (size_t i = 0; i < n; ++i) {
    if constexpr (spans) {
      on_token(hashes[i], base + starts_at[i], base + starts_at[i] + lengths[i]);
    } else {
      on_token(hashes[i]);
    }
  }
}

// Calls on_token(hash) for every token of `text` in order, by 64-byte
// blocks: each block is classified once and its tokens up to its last
// separator are hashed from the masks (the last bytes as a block padded with
// spaces); only a block of token bytes alone (a token of 64 bytes or more)
// goes through hash_range_tokens.
template <typename OnToken>
[[gnu::always_inline]] inline void scan_tokens(std::string_view text, OnToken&& on_token) noexcept {
  const size_t n = text.size();
  size_t pos = 0;
  BlockClasses block;
  char tail[BLOCK_BYTES];
  while (pos < n) {
    classify_block<BLOCK_TOKENS>(block_at(text, pos, tail), &block);
    const uint64_t separators = ~block.token;
    if (separators == 0) [[unlikely]] {
      size_t end = pos + BLOCK_BYTES;
      while (end < n && TOKEN_FOLD[static_cast<uint8_t>(text[end])] != 0) ++end;
      hash_range_tokens(text, pos, end, on_token);
      pos = end;
      continue;
    }
    const auto cut = static_cast<unsigned>(63 - std::countl_zero(separators));
    const uint64_t below_cut = cut == 0 ? 0 : ~uint64_t{0} >> (64 - cut);
    hash_block_tokens(block, block.token & below_cut, on_token, pos);
    pos += cut + 1;
  }
}

}  // namespace tessivar::internal

#endif  // TESSIVAR_SRC_INTERNAL_TOKENIZER_H_
