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
#include "internal/tokenizer.h"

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

// The one feature scan: classify_text's result for `text`, calling
// on_hit(const FeatureSpan&, float contribution) for each lookup that finds a
// feature, in lookup order (contribution: the idf * coef added to the logit).
// With internal::NoHits the spans are never worked out: classify_text's path.
template <typename OnHit>
ClassifierResult scan_features(std::string_view text, OnHit&& on_hit) noexcept;

// The result for a finished scan: logit `score` after `matched` hits out of
// `total` lookups. The last step of classify_text.
ClassifierResult classifier_result(float score, uint32_t matched, uint32_t total) noexcept;

// Classifies `text` (any bytes, any length). No validation, no failure.
ClassifierResult classify_text(std::string_view text) noexcept;

// The table-driven logistic function (NaN gives 0.5).
float sigmoid(float x) noexcept;

namespace internal {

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

// The hit visitor of a scan that reports no hits.
struct NoHits {
  void operator()(const FeatureSpan&, float) const noexcept {}
};

// The classifier's running state over the token hashes of a text in order:
// the bigram with the previous token, then the token itself, each looked up
// and scored as classify_text does.
class TokenScorer {
 public:
  TokenScorer() noexcept : index_(feature_index()) {}

  [[gnu::always_inline]] void add_token(uint64_t hash) noexcept {
    NoHits none;
    add_token(hash, 0, 0, none);
  }

  // add_token for the token at text[begin, end), also calling
  // on_hit(span, contribution) for each of its lookups that finds a feature.
  // With NoHits the spans and the calls compile away.
  template <typename OnHit>
  [[gnu::always_inline]] void add_token(uint64_t hash, [[maybe_unused]] size_t begin,
                                        [[maybe_unused]] size_t end, OnHit& on_hit) noexcept {
    constexpr bool visited = !std::is_same_v<std::remove_cvref_t<OnHit>, NoHits>;
    if (tokens_ != 0) {
      const uint64_t bigram = (fnv1a64_step(prev_, 0x5F) ^ hash) * FNV64_PRIME;
      [[maybe_unused]] const FeatureProbe probe = add_feature(bigram);
      if constexpr (visited) {
        if (probe.hit) on_hit(FeatureSpan{bigram, prev_begin_, end, true}, index_.weights[probe.slot]);
      }
    }
    [[maybe_unused]] const FeatureProbe probe = add_feature(hash);
    if constexpr (visited) {
      if (probe.hit) on_hit(FeatureSpan{hash, begin, end, false}, index_.weights[probe.slot]);
      prev_begin_ = begin;
    }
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
  [[gnu::always_inline]] FeatureProbe add_feature(uint64_t feature) noexcept {
    const FeatureProbe probe = probe_feature(index_, feature);
    pending_[pending_count_] = index_.weights[probe.slot];
    pending_count_ += probe.hit;
    return probe;
  }

  // Also counts the hits: every hit passes through the buffer.
  void flush() noexcept {
    for (unsigned k = 0; k < pending_count_; ++k) score_ += pending_[k];  // in feature order
    matched_ += pending_count_;
    pending_count_ = 0;
  }

  const FeatureIndex& index_;
  uint64_t prev_ = 0;
  size_t prev_begin_ = 0;  // read only by a visited scan
  uint64_t tokens_ = 0;
  float score_ = INTERCEPT;
  uint64_t matched_ = 0;
  unsigned pending_count_ = 0;
  float pending_[PENDING];  // written before it is read
};

}  // namespace internal

template <typename Visit>
void for_each_feature_span(std::string_view text, Visit&& visit) noexcept {
  bool have_prev = false;
  uint64_t prev = 0;
  size_t prev_begin = 0;
  internal::scan_tokens(text, [&](uint64_t hash, size_t begin, size_t end) {
    if (have_prev) visit(FeatureSpan{bigram_hash(prev, hash), prev_begin, end, true});
    visit(FeatureSpan{hash, begin, end, false});
    prev = hash;
    prev_begin = begin;
    have_prev = true;
  });
}

template <typename OnHit>
ClassifierResult scan_features(std::string_view text, OnHit&& on_hit) noexcept {
  internal::TokenScorer scorer;
  if constexpr (std::is_same_v<std::remove_cvref_t<OnHit>, internal::NoHits>) {
    internal::scan_tokens(text, [&scorer](uint64_t hash) { scorer.add_token(hash); });
  } else {
    internal::scan_tokens(text, [&scorer, &on_hit](uint64_t hash, size_t begin, size_t end) {
      scorer.add_token(hash, begin, end, on_hit);
    });
  }
  return scorer.result();
}

template <typename Visit>
void for_each_feature(std::string_view text, Visit&& visit) noexcept {
  for_each_feature_span(text, [&visit](const FeatureSpan& f) { visit(f.hash); });
}

}  // namespace tessivar

#endif  // TESSIVAR_SRC_TESSIVAR_CLASSIFIER_H_
