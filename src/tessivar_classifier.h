// The hashed n-gram logistic classifier: ASCII alphanumeric tokens, FNV-1a 64
// unigram and bigram hashes looked up in a compiled-in table of 20000
// (hash, idf, coef) entries, accumulated in single precision.
//
// All functions are pure, allocation-free and safe from any thread.
#ifndef TESSIVAR_SRC_TESSIVAR_CLASSIFIER_H_
#define TESSIVAR_SRC_TESSIVAR_CLASSIFIER_H_

#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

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
// The table entry with exactly this hash, or nullptr.
const ModelEntry* find_feature(uint64_t hash) noexcept;

// Classifies `text` (any bytes, any length). No validation, no failure.
ClassifierResult classify_text(std::string_view text) noexcept;

// The table-driven logistic function (NaN gives 0.5).
float sigmoid(float x) noexcept;

}  // namespace tessivar

#endif  // TESSIVAR_SRC_TESSIVAR_CLASSIFIER_H_
