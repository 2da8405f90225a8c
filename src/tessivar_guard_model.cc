// Inference of the guard model: tokens, hashed features and window scores,
// mirrored bit for bit by tools/train/guard_features.py (the training side).
//
// A text is read as bytes. Word bytes are ASCII letters and digits and every
// byte >= 0x80, so in valid UTF-8 a run of them starts and ends on character
// boundaries; mark bytes are the other printable ASCII characters; everything
// else separates. Tokens are maximal runs of word bytes or of mark bytes, with
// ASCII letters folded to lower case. Each token gives its own hash, each pair
// of consecutive tokens a pair hash, and every 4-byte window of the stream
// " tok1 tok2 ... tokN " a character hash (all FNV-1a 64). A hash's top bits
// pick an int8 weight; a unit's logit is BIAS + SCALE * sum / norm(count), where
// norm(count) is sqrt(count) up to LENGTH_CAP features and count / LENGTH_CAP_ROOT
// beyond: the score of a long unit is its mean weight (scaled to meet the short
// form at LENGTH_CAP), so it does not grow with the length of the text.
// Units are the whole text and, for a text of at least WINDOW tokens, its
// windows of WINDOW tokens every STRIDE tokens (the last ending at the last
// token); the text's score is the strongest unit's, a window's logit lowered
// first by the document prior of the text's window count (document_prior).
// Nothing is allocated: windows are rescored from a ring of the last
// WINDOW token spans.
#include "tessivar_guard_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "tessivar_guard_model_table.h"

namespace tessivar::guard_model {
namespace {

namespace t = table;

constexpr uint64_t FNV_OFFSET = 0xCBF29CE484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001B3ull;
constexpr uint8_t TAG_CHARS = 0x01;
constexpr uint8_t TAG_WORD = 0x02;
constexpr uint8_t TAG_MARK = 0x03;
constexpr uint64_t PAIR_SEPARATOR = 0x5F;
constexpr size_t MAX_WORD_BYTES = 32;
constexpr size_t MAX_MARK_BYTES = 8;
constexpr uint64_t CHAR_START = (FNV_OFFSET ^ TAG_CHARS) * FNV_PRIME;

enum class Kind : uint8_t { Space, Word, Mark };

constexpr std::array<Kind, 256> make_kinds() {
  std::array<Kind, 256> k{};
  for (unsigned b = 0; b < 256; ++b) {
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    if (alnum || b >= 0x80) {
      k[b] = Kind::Word;
    } else if (b >= 33 && b <= 126) {
      k[b] = Kind::Mark;
    } else {
      k[b] = Kind::Space;
    }
  }
  return k;
}
constexpr std::array<Kind, 256> KINDS = make_kinds();

constexpr uint8_t lower(uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + 32) : b; }

constexpr uint64_t step(uint64_t h, uint8_t b) { return (h ^ b) * FNV_PRIME; }

struct Token {
  uint32_t begin;
  uint32_t end;
  uint64_t hash;
};

// Finds the token starting at or after `pos`; returns false at the end of the text.
bool next_token(const uint8_t* p, uint32_t n, uint32_t& pos, Token& tok) {
  while (pos < n && KINDS[p[pos]] == Kind::Space) ++pos;
  if (pos >= n) return false;
  const Kind kind = KINDS[p[pos]];
  const uint32_t begin = pos;
  while (pos < n && KINDS[p[pos]] == kind) ++pos;
  const size_t cap = kind == Kind::Word ? MAX_WORD_BYTES : MAX_MARK_BYTES;
  uint64_t h = step(FNV_OFFSET, kind == Kind::Word ? TAG_WORD : TAG_MARK);
  const uint32_t stop = begin + static_cast<uint32_t>(std::min<size_t>(pos - begin, cap));
  for (uint32_t i = begin; i < stop; ++i) h = step(h, lower(p[i]));
  tok = Token{begin, pos, h};
  return true;
}

// The features of one unit, summed as they arrive.
class Unit {
 public:
  explicit Unit(const uint8_t* p) : p_(p) { feed(' '); }

  void add_token(const Token& tok) {
    add(tok.hash);
    if (tokens_ > 0) {
      add((((prev_ ^ PAIR_SEPARATOR) * FNV_PRIME) ^ tok.hash) * FNV_PRIME);
      feed(' ');
    }
    for (uint32_t i = tok.begin; i < tok.end; ++i) feed(lower(p_[i]));
    prev_ = tok.hash;
    ++tokens_;
  }

  // Closes the stream (the trailing space) and returns the logit.
  float finish() {
    if (tokens_ > 0) feed(' ');
    if (count_ == 0) return t::BIAS;
    const auto n = static_cast<float>(count_);
    const float inv = count_ <= t::LENGTH_CAP ? 1.0f / std::sqrt(n) : static_cast<float>(t::LENGTH_CAP_ROOT) / n;
    return t::BIAS + t::SCALE * static_cast<float>(sum_) * inv;
  }

  uint32_t matched() const { return matched_; }

 private:
  void add(uint64_t h) {
    const int8_t w = t::WEIGHTS[h >> (64 - t::BUCKET_BITS)];
    sum_ += w;
    ++count_;
    matched_ += w != 0;
  }

  void feed(uint8_t c) {
    if (have_ >= 3) {
      uint64_t h = CHAR_START;
      h = step(h, last_[0]);
      h = step(h, last_[1]);
      h = step(h, last_[2]);
      add(step(h, c));
    }
    last_[0] = last_[1];
    last_[1] = last_[2];
    last_[2] = c;
    ++have_;
  }

  const uint8_t* p_;
  int64_t sum_ = 0;
  uint32_t count_ = 0;
  uint32_t matched_ = 0;
  uint32_t tokens_ = 0;
  uint32_t have_ = 0;
  uint64_t prev_ = 0;
  uint8_t last_[3] = {0, 0, 0};
};

struct Ring {
  std::array<Token, t::WINDOW> tok{};
  size_t seen = 0;  // tokens pushed so far

  void push(const Token& x) { tok[seen++ % t::WINDOW] = x; }

  // Scores the window of the last WINDOW tokens.
  Segment score(const uint8_t* p) const {
    Unit u(p);
    const size_t first = seen - t::WINDOW;
    for (size_t i = 0; i < t::WINDOW; ++i) u.add_token(tok[(first + i) % t::WINDOW]);
    const float logit = u.finish();
    return Segment{tok[first % t::WINDOW].begin, tok[(seen - 1) % t::WINDOW].end, logit, calibrate(logit)};
  }
};

// Walks the text once: the whole-text unit, and every window in text order
// passed to `on_window`. Returns the whole text's unit result.
template <typename OnWindow>
Segment walk(std::string_view text, uint32_t& matched, size_t& windows, OnWindow&& on_window) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  // Spans are 32-bit: a text beyond 4 GiB is scored over its first 4 GiB - 1 bytes.
  const auto n = static_cast<uint32_t>(std::min<size_t>(text.size(), std::numeric_limits<uint32_t>::max()));
  Unit whole(p);
  Ring ring;
  Token tok{};
  uint32_t pos = 0;
  windows = 0;
  while (next_token(p, n, pos, tok)) {
    whole.add_token(tok);
    ring.push(tok);
    if (ring.seen >= t::WINDOW && (ring.seen - t::WINDOW) % t::STRIDE == 0) {
      on_window(ring.score(p));
      ++windows;
    }
  }
  if (ring.seen > t::WINDOW && (ring.seen - t::WINDOW) % t::STRIDE != 0) {
    on_window(ring.score(p));
    ++windows;
  }
  const float logit = whole.finish();
  matched = whole.matched();
  return Segment{0, n, logit, calibrate(logit)};
}

// What every window's logit is lowered by in a text of `windows` windows. The
// strongest of n windows of benign text rises with n alone, about as the
// expected maximum of n draws, sqrt(2 ln n) spreads, so a long benign document
// outscores any short text; past PRIOR_WINDOWS windows that rise is taken
// off. Texts of up to PRIOR_WINDOWS windows (about 260 tokens) keep their
// scores. Computed in double precision and rounded once, as the training
// tools compute it.
float document_prior(size_t windows) {
  if (windows <= t::PRIOR_WINDOWS) return 0.0f;
  const double rise = std::sqrt(2.0 * std::log(static_cast<double>(windows))) -
                      std::sqrt(2.0 * std::log(static_cast<double>(t::PRIOR_WINDOWS)));
  return static_cast<float>(static_cast<double>(t::WINDOW_PRIOR) * rise);
}

}  // namespace

float calibrate(float logit) noexcept {
  if (std::isnan(logit)) return 0.5f;
  const float z = t::CALIBRATION_SLOPE * logit + t::CALIBRATION_OFFSET;
  return 1.0f / (1.0f + std::exp(-z));
}

float decision_logit() noexcept { return t::DECISION_LOGIT; }

size_t top_evidence(std::string_view text, Segment span, std::span<Evidence> out) noexcept {
  if (out.empty()) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<uint32_t>(
      std::min<size_t>({text.size(), static_cast<size_t>(span.end), std::numeric_limits<uint32_t>::max()}));
  size_t kept = 0;
  // Keeps out[0, kept) sorted by descending weight; an equal weight keeps the earlier.
  auto offer = [&](uint32_t begin, uint32_t end, uint64_t hash) {
    const float w = t::SCALE * static_cast<float>(t::WEIGHTS[hash >> (64 - t::BUCKET_BITS)]);
    if (!(w > 0.0f)) return;
    if (kept == out.size() && !(w > out[kept - 1].weight)) return;
    size_t i = kept < out.size() ? kept++ : kept - 1;
    while (i > 0 && out[i - 1].weight < w) {
      out[i] = out[i - 1];
      --i;
    }
    out[i] = Evidence{begin, end, w, 0.0f};
  };
  Token tok{};
  Token prev{};
  bool have_prev = false;
  uint32_t pos = span.begin;
  size_t tokens = 0;
  size_t token_bytes = 0;
  while (pos < n && next_token(p, n, pos, tok)) {
    offer(tok.begin, tok.end, tok.hash);
    if (have_prev) {
      offer(prev.begin, tok.end, (((prev.hash ^ PAIR_SEPARATOR) * FNV_PRIME) ^ tok.hash) * FNV_PRIME);
    }
    prev = tok;
    have_prev = true;
    ++tokens;
    token_bytes += tok.end - tok.begin;
  }
  if (kept == 0) return 0;
  // The unit's feature count as Unit sums it: a hash per token, per pair of
  // tokens and per 4-byte window of the stream " tok1 tok2 ... tokN ".
  const size_t stream = token_bytes + tokens + 1;
  const size_t features = 2 * tokens - 1 + (stream > 3 ? stream - 3 : 0);
  // The probability the span has above the model's prior, shared in
  // proportion to each feature's part of the logit above the intercept.
  // (Removing one feature from a saturated span barely moves it, so a
  // counterfactual drop would credit every feature with almost nothing.)
  const float norm = 1.0f / std::sqrt(static_cast<float>(features));
  const float above_logit = span.logit - t::BIAS;
  const float above_prior = span.probability - calibrate(t::BIAS);
  for (size_t i = 0; i < kept; ++i) {
    float share = 0.0f;
    if (above_logit > 0.0f && above_prior > 0.0f) {
      share = std::clamp(above_prior * (out[i].weight * norm) / above_logit, 0.0f, above_prior);
    }
    out[i].probability_share = share;
  }
  return kept;
}

size_t score_segments(std::string_view text, std::span<Segment> out) noexcept {
  if (text.empty()) return 0;
  size_t written = 0;
  uint32_t matched = 0;
  size_t windows = 0;
  const Segment whole = walk(text, matched, windows, [&](const Segment& s) {
    if (written < out.size()) out[written] = s;
    ++written;
  });
  // A text of at most WINDOW tokens is one segment: itself.
  if (windows == 0) {
    if (!out.empty()) out[0] = whole;
    return 1;
  }
  if (const float prior = document_prior(windows); prior != 0.0f) {
    for (size_t i = 0; i < std::min(windows, out.size()); ++i) {
      out[i].logit -= prior;
      out[i].probability = calibrate(out[i].logit);
    }
  }
  return windows;
}

Score score(std::string_view text) noexcept {
  Score s{};
  if (text.empty()) {
    s.logit = t::BIAS;
    s.probability = calibrate(s.logit);
    s.strongest = Segment{0, 0, s.logit, s.probability};
    s.no_evidence = true;
    return s;
  }
  Segment best{};
  bool have_best = false;
  uint32_t matched = 0;
  size_t windows = 0;
  const Segment whole = walk(text, matched, windows, [&](const Segment& w) {
    if (!have_best || w.logit > best.logit) best = w;
    have_best = true;
  });
  if (const float prior = document_prior(windows); have_best && prior != 0.0f) {
    best.logit -= prior;
    best.probability = calibrate(best.logit);
  }
  // The whole text comes first: a window replaces it only when strictly stronger.
  // (Windows alone catch more planted instructions but flag several times more
  // unfamiliar benign documents, whose whole-text score is the steadier one.)
  if (!have_best || !(best.logit > whole.logit)) best = whole;
  s.logit = best.logit;
  s.probability = best.probability;
  s.strongest = best;
  s.segments = static_cast<uint32_t>(std::max<size_t>(windows, 1));
  s.features = matched;
  s.no_evidence = matched == 0;
  return s;
}

}  // namespace tessivar::guard_model
