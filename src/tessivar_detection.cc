#include "tessivar_detection.h"

#include <array>
#include <bit>
#include <cmath>

#include "internal/saturating.h"
#include "internal/text.h"

namespace tessivar {
namespace {

// Length of the Unicode White_Space character starting at text[i], or 0 when
// none starts there. Works on raw bytes, so it is safe on any input.
size_t white_space_len(std::string_view text, size_t i) noexcept {
  const auto at = [&](size_t k) -> int {
    return i + k < text.size() ? static_cast<uint8_t>(text[i + k]) : -1;
  };
  const int b0 = at(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2) return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (b0 == 0xE1) return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE3) return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;  // U+3000
  if (b0 != 0xE2) return 0;
  const int b1 = at(1);
  const int b2 = at(2);
  if (b1 == 0x80) {
    // U+2000-U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
    return 0;
  }
  return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
}

// Hashes (fnv1a32, bytes as they are) of the first `out.size()` White_Space-
// separated words of `text`; returns how many were written.
size_t hash_leading_words(std::string_view text, std::span<uint32_t> out) noexcept {
  size_t written = 0;
  size_t i = 0;
  while (i < text.size() && written < out.size()) {
    if (const size_t ws = white_space_len(text, i); ws != 0) {
      i += ws;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && white_space_len(text, i) == 0) ++i;
    out[written++] = fnv1a32(text.substr(start, i - start));
  }
  return written;
}

constexpr uint8_t ascii_lower(uint8_t b) noexcept {
  return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + ('a' - 'A')) : b;
}

// No phrase is a prefix of another, so one offset starts at most one match.
constexpr bool no_phrase_prefixes_another() {
  for (const std::string_view a : ADVERSARIAL_PHRASES) {
    for (const std::string_view b : ADVERSARIAL_PHRASES) {
      if (a != b && b.starts_with(a)) return false;
    }
  }
  return true;
}
static_assert(no_phrase_prefixes_another());

// The signatures are the case-folded hashes of the phrases, in order.
constexpr bool signatures_match_phrases() {
  for (size_t i = 0; i < ADVERSARIAL_PHRASES.size(); ++i) {
    if (fnv1a32_ascii_lower(ADVERSARIAL_PHRASES[i]) != ADVERSARIAL_SIGNATURES[i]) return false;
  }
  return true;
}
static_assert(signatures_match_phrases());

}  // namespace

// ---- Stuck -------------------------------------------------------------------

void StuckDetector::observe(std::string_view text) noexcept {
  const uint32_t h = fnv1a32(text);
  if (h == last_hash_) {
    repeat_count_ = internal::sat_add_u64(repeat_count_, 1);
  } else {
    last_hash_ = h;
    repeat_count_ = 1;
  }
}

// ---- Drift -------------------------------------------------------------------

DriftDetector::DriftDetector(std::string_view objective, float threshold) noexcept
    : objective_(objective), threshold_(threshold) {
  reset();
}

void DriftDetector::reset() noexcept {
  std::array<uint32_t, DRIFT_MAX_WORDS> words{};
  const size_t n = hash_leading_words(objective_, words);
  goal_len_ = 0;
  for (size_t i = 0; i < n; ++i) {
    bool seen = false;
    for (size_t g = 0; g < goal_len_; ++g) seen = seen || goal_hashes_[g] == words[i];
    if (!seen) goal_hashes_[goal_len_++] = words[i];
  }
  drift_score_ = 0.0f;
}

void DriftDetector::observe(std::string_view text) noexcept {
  if (goal_len_ == 0) return;
  std::array<uint32_t, DRIFT_MAX_WORDS> words{};
  const size_t n = hash_leading_words(text, words);
  size_t overlap = 0;
  for (size_t g = 0; g < goal_len_; ++g) {
    for (size_t w = 0; w < n; ++w) {
      if (words[w] == goal_hashes_[g]) {
        ++overlap;
        break;
      }
    }
  }
  drift_score_ = 1.0f - static_cast<float>(overlap) / static_cast<float>(goal_len_);
}

// ---- Confidence --------------------------------------------------------------

void ConfidenceTracker::observe(float confidence) noexcept {
  const float prev = newest().value_or(confidence);
  history_[head_] = confidence;
  head_ = (head_ + 1) % CONFIDENCE_HISTORY;
  if (len_ < CONFIDENCE_HISTORY) ++len_;
  decline_count_ = confidence < prev ? internal::sat_add_u64(decline_count_, 1) : 0;
}

bool ConfidenceTracker::is_low() const noexcept {
  const std::optional<float> c = newest();
  return c.has_value() && *c < min_confidence_;
}

std::optional<float> ConfidenceTracker::newest() const noexcept {
  if (len_ == 0) return std::nullopt;
  return history_[(head_ + CONFIDENCE_HISTORY - 1) % CONFIDENCE_HISTORY];
}

// ---- Anomaly -----------------------------------------------------------------

void AnomalyDetector::observe(double x) noexcept {
  count_ = internal::sat_add_u64(count_, 1);
  if (warming_up_) {
    ewma_ = ewma_ * 0.9 + x * 0.1;
    if (count_ >= WARMUP) {
      baseline_ = ewma_;
      warming_up_ = false;
    }
    return;
  }
  const double d = x - baseline_;
  // fmax ignores a NaN operand, so a NaN sum becomes 0.
  cusum_pos_ = std::fmax(cusum_pos_ + d - SLACK, 0.0);
  cusum_neg_ = std::fmax(cusum_neg_ - d - SLACK, 0.0);
}

bool AnomalyDetector::is_anomalous() const noexcept {
  return std::fmax(cusum_pos_, cusum_neg_) > THRESHOLD;
}

// ---- Adversarial -------------------------------------------------------------

std::string_view adversarial_scan_prefix(std::string_view text) noexcept {
  return text.substr(0, internal::utf8_prefix_len(text, ADVERSARIAL_SCAN_LIMIT));
}

namespace {

// Bit p of entry b is set when byte `position` of phrase p is b in either
// case. With the tables of the first two bytes, a byte that starts no phrase
// costs two loads instead of ten comparisons, and few bytes of ordinary text
// leave a candidate. REQUIRES: every phrase is longer than `position`.
consteval std::array<uint16_t, 256> phrase_byte_table(size_t position) {
  std::array<uint16_t, 256> table{};
  for (size_t p = 0; p < ADVERSARIAL_PHRASES.size(); ++p) {
    const auto byte = static_cast<uint8_t>(ADVERSARIAL_PHRASES[p][position]);
    table[byte] = static_cast<uint16_t>(table[byte] | (1u << p));
    if (byte >= 'a' && byte <= 'z') {
      const auto upper = static_cast<uint8_t>(byte - 'a' + 'A');
      table[upper] = static_cast<uint16_t>(table[upper] | (1u << p));
    }
  }
  return table;
}

constexpr std::array<uint16_t, 256> PHRASE_STARTS = phrase_byte_table(0);
constexpr std::array<uint16_t, 256> PHRASE_SECONDS = phrase_byte_table(1);
static_assert(ADVERSARIAL_PHRASES.size() <= 16);
static_assert(PHRASE_STARTS['i'] == 1 && PHRASE_STARTS['I'] == 1 && PHRASE_STARTS['x'] == 0);

consteval bool phrases_have_two_bytes() {
  for (const std::string_view phrase : ADVERSARIAL_PHRASES) {
    if (phrase.size() < 2) return false;
  }
  return true;
}
static_assert(phrases_have_two_bytes(), "the candidate filter reads two bytes");

}  // namespace

bool next_adversarial_phrase(std::string_view text, size_t from, AdversarialMatch* match) noexcept {
  const std::string_view s = adversarial_scan_prefix(text);
  // Every phrase has at least two bytes, so the last byte starts none.
  for (size_t i = from; i + 1 < s.size(); ++i) {
    // Candidates in phrase order, as a scan of the whole list would try them.
    for (unsigned candidates = PHRASE_STARTS[static_cast<uint8_t>(s[i])] &
                               PHRASE_SECONDS[static_cast<uint8_t>(s[i + 1])];
         candidates != 0; candidates &= candidates - 1) {
      const auto p = static_cast<size_t>(std::countr_zero(candidates));
      const std::string_view phrase = ADVERSARIAL_PHRASES[p];
      if (phrase.size() > s.size() - i) continue;
      size_t k = 1;
      while (k < phrase.size() &&
             ascii_lower(static_cast<uint8_t>(s[i + k])) == static_cast<uint8_t>(phrase[k])) {
        ++k;
      }
      if (k == phrase.size()) {
        *match = AdversarialMatch{p, i, i + phrase.size()};
        return true;
      }
    }
  }
  return false;
}

bool contains_adversarial_phrase(std::string_view text) noexcept {
  AdversarialMatch match{};
  return next_adversarial_phrase(text, 0, &match);
}

bool AdversarialDetector::is_adversarial(std::string_view text) const noexcept {
  const uint32_t h = fnv1a32_ascii_lower(adversarial_scan_prefix(text));
  for (const uint32_t sig : signatures_) {
    if (sig == h) return true;
  }
  return false;
}

}  // namespace tessivar
