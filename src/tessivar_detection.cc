#include "tessivar_detection.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "internal/saturating.h"
#include "internal/text.h"

namespace tessivar {
namespace {

// Hashes (fnv1a32, bytes as they are) of the first `out.size()` White_Space-
// separated words of `text`; returns how many were written.
size_t hash_leading_words(std::string_view text, std::span<uint32_t> out) noexcept {
  size_t written = 0;
  internal::WhiteSpaceWords<internal::WordTrim::None> words(text);
  for (internal::TextWord w{}; written < out.size() && words.next(&w);) {
    out[written++] = fnv1a32(w.text);
  }
  return written;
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
    if (fnv1a32_folded(ADVERSARIAL_PHRASES[i]) != ADVERSARIAL_SIGNATURES[i]) return false;
  }
  return true;
}
static_assert(signatures_match_phrases());

}  // namespace

// ---- Stuck -------------------------------------------------------------------

void StuckDetector::observe_hash(uint32_t h) noexcept {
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

namespace {

// The phrase among `candidates` (bits of ADVERSARIAL_PHRASES, tried in list
// order) that occurs in `s` at byte i, if any.
bool phrase_at(std::string_view s, size_t i, unsigned candidates, AdversarialMatch* match) noexcept {
  for (; candidates != 0; candidates &= candidates - 1) {
    const auto p = static_cast<size_t>(std::countr_zero(candidates));
    const std::string_view phrase = ADVERSARIAL_PHRASES[p];
    if (phrase.size() > s.size() - i) continue;
    size_t k = 1;
    while (k < phrase.size() &&
           internal::fold_ascii(static_cast<uint8_t>(s[i + k])) == static_cast<uint8_t>(phrase[k])) {
      ++k;
    }
    if (k == phrase.size()) {
      *match = AdversarialMatch{p, i, i + phrase.size()};
      return true;
    }
  }
  return false;
}

// The phrases that may start at byte i of `s` by its first two bytes.
// REQUIRES: i + 1 < s.size().
unsigned phrase_candidates(std::string_view s, size_t i) noexcept {
  return PHRASE_STARTS[static_cast<uint8_t>(s[i])] & PHRASE_SECONDS[static_cast<uint8_t>(s[i + 1])];
}

// The first adversarial phrase occurrence in `s` (a scanned prefix) that
// starts at a byte in [from, s.size()), if any.
bool find_phrase(std::string_view s, size_t from, AdversarialMatch* match) noexcept {
  // Every phrase has at least two bytes, so the last byte starts none.
  for (size_t i = from; i + 1 < s.size(); ++i) {
    if (const unsigned candidates = phrase_candidates(s, i); candidates != 0) {
      if (phrase_at(s, i, candidates, match)) return true;
    }
  }
  return false;
}

}  // namespace

bool next_adversarial_phrase(std::string_view text, size_t from, AdversarialMatch* match) noexcept {
  return find_phrase(adversarial_scan_prefix(text), from, match);
}

bool contains_adversarial_phrase(std::string_view text) noexcept {
  AdversarialMatch match{};
  return next_adversarial_phrase(text, 0, &match);
}

bool AdversarialDetector::is_adversarial(std::string_view text) const noexcept {
  return is_adversarial_hash(fnv1a32_folded(adversarial_scan_prefix(text)));
}

bool AdversarialDetector::is_adversarial_hash(uint32_t h) const noexcept {
  for (const uint32_t sig : signatures_) {
    if (sig == h) return true;
  }
  return false;
}

// ---- Text checks -------------------------------------------------------------

TextChecks::TextChecks(std::string_view text) noexcept : prefix_(adversarial_scan_prefix(text)) {}

void TextChecks::on_range(std::string_view text, size_t begin, size_t end) noexcept {
  // One loop over the prefix part: both hash chains side by side, and the
  // phrase filter's table loads in the time the chains' multiplies take.
  // Past the prefix, the whole-text chain alone. A phrase starts before the
  // prefix's last byte; it may end in a later range (the bytes are there).
  const size_t split = std::clamp(prefix_.size(), begin, end);
  const size_t phrase_end = std::min(split, prefix_.empty() ? 0 : prefix_.size() - 1);
  uint32_t whole = text_hash_;
  uint32_t folded = prefix_hash_;
  bool phrase = has_phrase_;
  size_t i = begin;
  for (; i < phrase_end; ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    whole = internal::fnv1a32_step(whole, c);
    folded = internal::fnv1a32_step(folded, internal::fold_ascii(c));
    if (const unsigned candidates = phrase_candidates(prefix_, i); candidates != 0) [[unlikely]] {
      AdversarialMatch match{};
      phrase = phrase || phrase_at(prefix_, i, candidates, &match);
    }
  }
  for (; i < split; ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    whole = internal::fnv1a32_step(whole, c);
    folded = internal::fnv1a32_step(folded, internal::fold_ascii(c));
  }
  for (; i < end; ++i) whole = internal::fnv1a32_step(whole, static_cast<uint8_t>(text[i]));
  text_hash_ = whole;
  prefix_hash_ = folded;
  has_phrase_ = phrase;
}

}  // namespace tessivar
