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
#include <span>
#include <string_view>
#include <type_traits>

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

}  // namespace internal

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
