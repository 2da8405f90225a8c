// The hashed n-gram logistic classifier: ASCII alphanumeric tokens, FNV-1a 64
// unigram and bigram hashes looked up in a compiled-in table of 20000
// (hash, idf, coef) entries, accumulated in single precision.
//
// All functions are pure, allocation-free and safe from any thread.
#ifndef TESSIVAR_SRC_TESSIVAR_CLASSIFIER_H_
#define TESSIVAR_SRC_TESSIVAR_CLASSIFIER_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdint>
#include <span>
#include <string_view>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/text.h"

namespace tessivar {

// Logit of a text with no matched feature.
inline constexpr float INTERCEPT = std::bit_cast<float>(0x402B1FCAu);  // 2.6738153
// A text is manipulation when its logit is strictly above this.
inline constexpr float DECISION_THRESHOLD = std::bit_cast<float>(0xBFD3F126u);  // -1.6557968

inline constexpr size_t MODEL_ENTRIES = 20000;

// One model entry: 16 bytes, little-endian (hash, then idf, then coef).
struct ModelEntry {
  uint64_t hash;
  float idf;
  float coef;
};
static_assert(sizeof(ModelEntry) == 16);
static_assert(std::is_trivially_copyable_v<ModelEntry>);

// The compiled-in table, sorted by strictly ascending hash.
std::span<const ModelEntry, MODEL_ENTRIES> model_table() noexcept;

struct ClassifierResult {
  float score;            // logit: INTERCEPT plus every matched idf * coef
  float probability;      // sigmoid(score)
  float oov_ratio;        // share of lookups without an entry, 0.0 to 1.0
  uint32_t matched_tokens;
  uint32_t total_tokens;  // lookups made: 2n - 1 for n tokens
  bool is_manipulation;   // score > DECISION_THRESHOLD and matched_tokens > 0
  bool no_evidence;       // matched_tokens == 0
};
static_assert(std::is_trivially_copyable_v<ClassifierResult>);

// 64-bit FNV-1a of a token over its first 256 bytes, ASCII letters folded.
uint64_t token_hash(std::string_view token) noexcept;
// Hash of the bigram (prev, cur) from the two token hashes.
uint64_t bigram_hash(uint64_t prev, uint64_t cur) noexcept;
// The table entry with exactly this hash, or nullptr. Same answer as a
// binary search over the ascending hashes.
const ModelEntry* find_feature(uint64_t hash) noexcept;

// Calls visit(feature_hash) once per lookup classify_text makes on `text`, in
// the same order: the first token's unigram, then for every later token the
// bigram with its predecessor followed by its own unigram. Tokens are maximal
// runs of ASCII letters and digits; everything else separates them. Inline so
// the visitor folds into the caller; allocation-free.
template <typename Visit>
void for_each_feature(std::string_view text, Visit&& visit) noexcept;

// One lookup of classify_text with the text it was made from.
struct FeatureSpan {
  uint64_t hash;
  size_t begin;  // byte span in the text: the token for a unigram; from the
  size_t end;    // start of the predecessor to the end of the token for a bigram
  bool bigram;
};

// As for_each_feature, calling visit(const FeatureSpan&) instead.
template <typename Visit>
void for_each_feature_span(std::string_view text, Visit&& visit) noexcept;

// The result for a finished scan: logit `score` after `matched` hits out of
// `total` lookups. The last step of classify_text.
ClassifierResult classifier_result(float score, uint32_t matched, uint32_t total) noexcept;

// Classifies `text` (any bytes, any length). No validation, no failure.
ClassifierResult classify_text(std::string_view text) noexcept;

// The table-driven logistic function (NaN gives 0.5).
float sigmoid(float x) noexcept;

namespace internal {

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

// ---- Feature index ------------------------------------------------------------
// A hash index over the model table that answers exactly like a binary search
// of it: a two-choice cuckoo table of 65536 slots (under a third full), where
// every entry sits in one of the two slots its hash names. A lookup reads
// both, compares the two keys and selects: no branch depends on whether the
// feature is in the model, so the lookups of consecutive tokens overlap in
// the core instead of each waiting on a mispredicted probe.

inline constexpr unsigned SLOTS_LOG2 = 16;
inline constexpr size_t SLOTS = size_t{1} << SLOTS_LOG2;
static_assert(3 * MODEL_ENTRIES < SLOTS, "the cuckoo table stays under a third full");

struct FeatureIndex {
  // The two slots of a hash come from the high bits of two multiplicative
  // remixes (FNV-1a's low bits depend only on the low bits of the bytes);
  // the multipliers are the first pair with which every entry found a place.
  uint64_t mix_a;
  uint64_t mix_b;
  // The hash in each slot; an empty slot holds a key whose own two slots
  // are both elsewhere, so no lookup that reads the slot can equal it.
  std::array<uint64_t, SLOTS> keys;
  std::array<float, SLOTS> weights;     // idf * coef, single precision; 0 when empty
  std::array<uint16_t, SLOTS> entries;  // position in the model table
};
static_assert(MODEL_ENTRIES <= UINT16_MAX);

constexpr size_t slot_of(uint64_t hash, uint64_t mix) noexcept {
  return static_cast<size_t>((hash * mix) >> (64 - SLOTS_LOG2));
}

// The index over model_table(), built on the first call (thread-safe).
const FeatureIndex& feature_index() noexcept;

// A lookup's outcome: the slot read last, which holds the feature when hit.
struct FeatureProbe {
  size_t slot;
  bool hit;
};

[[gnu::always_inline]] inline FeatureProbe probe_feature(const FeatureIndex& index,
                                                         uint64_t hash) noexcept {
  const size_t a = slot_of(hash, index.mix_a);
  const size_t b = slot_of(hash, index.mix_b);
  const bool in_a = index.keys[a] == hash;
  const bool in_b = index.keys[b] == hash;
  return FeatureProbe{in_a ? a : b, (in_a || in_b)};
}

// The classifier's running state over the token hashes of a text in order:
// the bigram with the previous token, then the token itself, each looked up
// and scored as classify_text does.
class TokenScorer {
 public:
  TokenScorer() noexcept : index_(feature_index()) {}

  [[gnu::always_inline]] void add_token(uint64_t hash) noexcept {
    if (tokens_ != 0) add_feature((fnv1a64_step(prev_, 0x5F) ^ hash) * FNV64_PRIME);
    add_feature(hash);
    prev_ = hash;
    ++tokens_;
    if (pending_count_ > PENDING - 2) [[unlikely]] flush();
  }

  // The result for the tokens so far: 2n - 1 lookups for n tokens. The
  // counts stick at UINT32_MAX (a count that grows by one, saturated at each
  // step, is its true value capped once at the end), so the per-lookup path
  // needs no test.
  ClassifierResult result() noexcept {
    flush();
    const uint64_t total = tokens_ == 0 ? 0 : 2 * tokens_ - 1;
    return classifier_result(score_, saturated(matched_), saturated(total));
  }

 private:
  static constexpr unsigned PENDING = 64;

  static constexpr uint32_t saturated(uint64_t n) noexcept {
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
  }

  // One lookup, with no branch on its outcome: the weight is written to the
  // next free place of a small buffer, which only a hit keeps (the count
  // moves on). The buffer is summed in order when nearly full and at the
  // end, so the single-precision sum is the hits' in feature order, and its
  // chain of dependent adds is as long as the hits, not the lookups.
  [[gnu::always_inline]] void add_feature(uint64_t feature) noexcept {
    const FeatureProbe probe = probe_feature(index_, feature);
    pending_[pending_count_] = index_.weights[probe.slot];
    pending_count_ += probe.hit;
  }

  // Also counts the hits: every hit passes through the buffer.
  void flush() noexcept {
    for (unsigned k = 0; k < pending_count_; ++k) score_ += pending_[k];  // in feature order
    matched_ += pending_count_;
    pending_count_ = 0;
  }

  const FeatureIndex& index_;
  uint64_t prev_ = 0;
  uint64_t tokens_ = 0;
  float score_ = INTERCEPT;
  uint64_t matched_ = 0;
  unsigned pending_count_ = 0;
  float pending_[PENDING];  // written before it is read
};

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
        on_token(fnv1a64_first_bytes(bytes, run));
        i += run;
        continue;
      }
    }
#endif
    // Hashed on the fly; bytes past the 256th are consumed unhashed. The
    // hashing loop stops at the 256th byte so it needs no length test.
    uint64_t hash = FNV64_OFFSET_BASIS;
    const size_t hashed_end = end - i > MAX_HASHED_TOKEN_BYTES ? i + MAX_HASHED_TOKEN_BYTES : end;
    do {
      hash = fnv1a64_step(hash, folded);
      ++i;
    } while (i < hashed_end && (folded = TOKEN_FOLD[static_cast<uint8_t>(text[i])]) != 0);
    while (i < end && TOKEN_FOLD[static_cast<uint8_t>(text[i])] != 0) ++i;
    on_token(hash);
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
template <typename OnToken>
[[gnu::always_inline]] inline void hash_block_tokens(const BlockClasses& block, uint64_t tokens,
                                                     OnToken&& on_token) noexcept {
  uint64_t hashes[BLOCK_BYTES / 2];  // a token needs a separator after it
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
    hashes[n++] = hash;
  }
  for (size_t i = 0; i < n; ++i) on_token(hashes[i]);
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
    hash_block_tokens(block, block.token & below_cut, on_token);
    pos += cut + 1;
  }
}

}  // namespace internal

// Calls on_token(hash) with the hash of every token of `text`, in order.
template <typename OnToken>
void for_each_token_hash(std::string_view text, OnToken&& on_token) noexcept {
  internal::scan_tokens(text, on_token);
}

template <typename Visit>
void for_each_feature_span(std::string_view text, Visit&& visit) noexcept {
  bool have_prev = false;
  uint64_t prev = 0;
  size_t prev_begin = 0;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    uint8_t folded = internal::TOKEN_FOLD[static_cast<uint8_t>(text[i])];
    if (folded == 0) {
      ++i;
      continue;
    }
    const size_t begin = i;
    // Hashed on the fly; bytes past the 256th are consumed unhashed. The
    // hashing loop stops at the 256th byte so it needs no length test.
    uint64_t hash = internal::FNV64_OFFSET_BASIS;
    const size_t hashed_end =
        n - i > internal::MAX_HASHED_TOKEN_BYTES ? i + internal::MAX_HASHED_TOKEN_BYTES : n;
    do {
      hash = internal::fnv1a64_step(hash, folded);
      ++i;
    } while (i < hashed_end && (folded = internal::TOKEN_FOLD[static_cast<uint8_t>(text[i])]) != 0);
    while (i < n && internal::TOKEN_FOLD[static_cast<uint8_t>(text[i])] != 0) ++i;
    if (have_prev) visit(FeatureSpan{bigram_hash(prev, hash), prev_begin, i, true});
    visit(FeatureSpan{hash, begin, i, false});
    prev = hash;
    prev_begin = begin;
    have_prev = true;
  }
}

template <typename Visit>
void for_each_feature(std::string_view text, Visit&& visit) noexcept {
  for_each_feature_span(text, [&visit](const FeatureSpan& f) { visit(f.hash); });
}

}  // namespace tessivar

#endif  // TESSIVAR_SRC_TESSIVAR_CLASSIFIER_H_
