// Sifter and utility, on two texts split from one buffer (bytes 0-1 give the
// split point). sift_text_with_score must compose exactly the documented
// Synapse from the classifier and keyword results of the same text (entropy,
// surprise, OOV, bias, Adler-32 anchor, every other bit zero); sift_text must
// refuse exactly the texts over the word limit; calculate_utility stays on
// its 100 grid and, on valid UTF-8, equals an independent model.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_reference.h"
#include "tessivar_classifier.h"
#include "tessivar_sifter.h"

namespace {

using tessivar::u128;

uint32_t scaled(float ratio, float scale, uint32_t cap) {
  const float r = std::clamp(ratio, 0.0f, 1.0f);
  return std::min(cap, static_cast<uint32_t>(r * scale));
}

void check_sift(std::string_view text) {
  if (fuzzref::work_words(text) > 100000) {
    // Refused without running either layer. (The composition below is the
    // same on any length; long texts would only slow the search.)
    const tessivar::SiftResult r = tessivar::sift_text(text);
    FUZZ_CHECK(!r.ok() && *r.error == tessivar::SiftError::ResourceExhaustion);
    FUZZ_CHECK(r.synapse.to_u128() == 0);
    return;
  }
  const tessivar::SiftScore s = tessivar::sift_text_with_score(text);
  const tessivar::ClassifierResult c = tessivar::classify_text(text);
  const tessivar::BiasBreakdown b = tessivar::get_bias_breakdown(text);

  const uint32_t classifier_entropy = scaled(c.probability, 65535.0f, 65535);
  const uint32_t t = b.total();
  const uint32_t keyword_entropy = std::min<uint32_t>(65535, t * 65535u / 9000u);
  const uint32_t entropy = t == 0 ? classifier_entropy : std::max(keyword_entropy, classifier_entropy);
  const uint32_t surprise = scaled(c.oov_ratio, 65535.0f, 65535);
  const uint32_t oov = scaled(c.oov_ratio, 255.0f, 255);
  const bool bias = b.hard_total() > 0 || c.is_manipulation;
  const uint32_t anchor = fuzzref::adler32(text) & 0x7FFFFFFFu;
  const u128 want = u128{entropy} | (u128{surprise} << 16) | (u128{bias} << 32) |
                    (u128{anchor} << 69) | (u128{oov} << 106);
  FUZZ_CHECK(s.synapse.to_u128() == want);
  FUZZ_CHECK(tessivar::adler32(text) == fuzzref::adler32(text));
  FUZZ_CHECK(std::bit_cast<uint32_t>(s.classifier.score) == std::bit_cast<uint32_t>(c.score));
  FUZZ_CHECK(std::bit_cast<uint32_t>(s.classifier.probability) == std::bit_cast<uint32_t>(c.probability));
  FUZZ_CHECK(s.classifier.matched_tokens == c.matched_tokens);
  FUZZ_CHECK(s.classifier.total_tokens == c.total_tokens);
  FUZZ_CHECK(s.bias == b);

  const tessivar::SiftResult r = tessivar::sift_text(text);
  FUZZ_CHECK(r.ok() && r.synapse == s.synapse);
}

void check_utility(std::string_view observation, std::string_view objective, bool valid) {
  const uint16_t u = tessivar::calculate_utility(observation, objective);
  FUZZ_CHECK(u % 100 == 0 || u == 65535);
  if (valid) FUZZ_CHECK(u == fuzzref::utility(observation, objective));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string text = fuzzref::expand_input(data + 2, size - 2, size_t{1} << 14, true);
  const size_t split = (size_t{data[0]} | (size_t{data[1]} << 8)) % (text.size() + 1);
  const std::string_view all(text);
  const std::string_view first = all.substr(0, split);
  const std::string_view second = all.substr(split);

  check_sift(first);
  check_sift(second);
  // The utility's cases (the 256-word objective, saturation after 655
  // matches) fit in a few KiB; its cost grows with both lengths.
  const std::string_view obs = first.substr(0, 8192);
  const std::string_view goal = second.substr(0, 8192);
  check_utility(obs, goal, false);
  const std::string a = fuzzref::repair_utf8(obs);
  const std::string b = fuzzref::repair_utf8(goal);
  check_utility(a, b, true);
  check_utility(b, a, true);
  return 0;
}
