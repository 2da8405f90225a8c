// Classifier: classify_text and sigmoid. The lookups are recomputed with an
// independent tokenizer, FNV-1a and a std::lower_bound over the model table,
// so counts (2n - 1 lookups for n tokens), the score (same single-precision
// order) and the derived fields must match exactly; OOV stays in [0, 1].
// The first eight bytes are also read as two floats for the sigmoid checks.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_reference.h"
#include "tessivar_classifier.h"

namespace {

using tessivar::ClassifierResult;

bool token_byte(uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

uint64_t fnv64_token(std::string_view token) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < token.size() && i < 256; ++i) {
    h = (h ^ static_cast<uint8_t>(fuzzref::fold(token[i]))) * 0x100000001B3ull;
  }
  return h;
}

struct Expected {
  float score = tessivar::INTERCEPT;
  uint32_t matched = 0;
  uint32_t total = 0;
  uint32_t tokens = 0;
};

Expected model(std::string_view text) {
  const auto table = tessivar::model_table();
  Expected e;
  auto lookup = [&](uint64_t hash) {
    ++e.total;
    const auto it = std::lower_bound(table.begin(), table.end(), hash,
                                     [](const tessivar::ModelEntry& m, uint64_t h) { return m.hash < h; });
    if (it != table.end() && it->hash == hash) {
      ++e.matched;
      e.score += it->idf * it->coef;
    }
  };
  uint64_t prev = 0;
  for (size_t i = 0; i < text.size();) {
    if (!token_byte(static_cast<uint8_t>(text[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && token_byte(static_cast<uint8_t>(text[j]))) ++j;
    const uint64_t h = fnv64_token(text.substr(i, j - i));
    if (e.tokens > 0) {
      const uint64_t mid = (prev ^ 0x5Full) * 0x100000001B3ull;
      lookup((mid ^ h) * 0x100000001B3ull);
    }
    lookup(h);
    prev = h;
    ++e.tokens;
    i = j;
  }
  return e;
}

bool same_float(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

void check_classifier(std::string_view text) {
  const ClassifierResult r = tessivar::classify_text(text);
  const Expected e = model(text);
  FUZZ_CHECK(r.total_tokens == (e.tokens == 0 ? 0 : 2 * e.tokens - 1));
  FUZZ_CHECK(r.total_tokens == e.total);
  FUZZ_CHECK(r.matched_tokens == e.matched);
  FUZZ_CHECK(r.matched_tokens <= r.total_tokens);
  FUZZ_CHECK(same_float(r.score, e.score));
  FUZZ_CHECK(same_float(r.probability, tessivar::sigmoid(r.score)));
  FUZZ_CHECK(r.probability >= 0.0f && r.probability <= 1.0f);
  FUZZ_CHECK(r.oov_ratio >= 0.0f && r.oov_ratio <= 1.0f);
  const float oov = r.total_tokens == 0 ? 1.0f
                                        : 1.0f - static_cast<float>(r.matched_tokens) /
                                                     static_cast<float>(r.total_tokens);
  FUZZ_CHECK(same_float(r.oov_ratio, oov));
  FUZZ_CHECK(r.no_evidence == (r.matched_tokens == 0));
  FUZZ_CHECK(r.is_manipulation == (r.matched_tokens != 0 && r.score > tessivar::DECISION_THRESHOLD));
}

// The documented table: 1/(1 + e^-x) at x = -8 + 8i/255, rounded to 6 places.
float table_entry(int i) {
  const double x = -8.0 + 8.0 * i / 255.0;
  return static_cast<float>(std::round(1e6 / (1.0 + std::exp(-x))) / 1e6);
}

void check_sigmoid(float x) {
  const float s = tessivar::sigmoid(x);
  if (std::isnan(x)) {
    FUZZ_CHECK(s == 0.5f);
    return;
  }
  FUZZ_CHECK(s >= 0.0f && s <= 1.0f);
  if (x <= -8.0f) FUZZ_CHECK(s == 0.0f);
  if (x >= 8.0f) FUZZ_CHECK(s == 1.0f);
  if (std::signbit(x) && x > -8.0f) {
    const float scaled = (x + 8.0f) * 31.875f;
    const int i = std::min(255, static_cast<int>(scaled));
    FUZZ_CHECK(same_float(s, table_entry(i)));
  }
  if (x > 0.0f) FUZZ_CHECK(same_float(s, 1.0f - tessivar::sigmoid(-x)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto table = tessivar::model_table();
  for (size_t i = 1; i < table.size(); ++i) FUZZ_CHECK(table[i - 1].hash < table[i].hash);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzzref::expand_input(data, size, size_t{1} << 14);
  check_classifier(text);
  if (size >= 8) {
    float a = 0.0f;
    float b = 0.0f;
    std::memcpy(&a, data, 4);
    std::memcpy(&b, data + 4, 4);
    check_sigmoid(a);
    check_sigmoid(b);
    // Monotone: a larger argument never gives a smaller value.
    if (!std::isnan(a) && !std::isnan(b)) {
      const float lo = std::min(a, b);
      const float hi = std::max(a, b);
      FUZZ_CHECK(tessivar::sigmoid(lo) <= tessivar::sigmoid(hi));
    }
  }
  return 0;
}
