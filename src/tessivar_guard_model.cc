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
// token); the text's score combines the whole text's and the strongest
// window's (strongest()).
//
// Every feature is hashed and looked up once, in one walk of the text: the
// weights are integers, so a window's sum is exact from running sums. The
// walk keeps, for each of the last WINDOW tokens, the running sum of every
// feature before it (its space's character hash onwards), and a window is
// that difference with its edges set right: without the pair that joins its
// first token to the one before, without the character hashes that end at
// its first token's space or the two stream bytes after it (they start
// before the window's stream), and with the character hash of its own
// trailing space. Nothing is allocated.
#include "tessivar_guard_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
constexpr uint32_t MAX_WORD_BYTES = 32;
constexpr uint32_t MAX_MARK_BYTES = 8;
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

// The character hash after its tag and first byte, per first byte: one
// multiplication of the four per character hash done once for all.
constexpr std::array<uint64_t, 256> make_char_first() {
  std::array<uint64_t, 256> f{};
  for (unsigned b = 0; b < 256; ++b) f[b] = step(CHAR_START, static_cast<uint8_t>(b));
  return f;
}
constexpr std::array<uint64_t, 256> CHAR_FIRST = make_char_first();

// Window sums are taken from running sums of the whole text's, exact only
// because the weights are integers (floats summed in another order could
// round otherwise).
static_assert(std::is_integral_v<std::remove_cvref_t<decltype(t::WEIGHTS[0])>>,
              "window sums from running sums need integer weights");

int32_t weight_of(uint64_t hash) { return t::WEIGHTS[hash >> (64 - t::BUCKET_BITS)]; }

uint64_t pair_hash(uint64_t first, uint64_t second) {
  return (((first ^ PAIR_SEPARATOR) * FNV_PRIME) ^ second) * FNV_PRIME;
}

// The character hash of the stream bytes `last3` (the oldest in bits 16-23) and `c`.
uint64_t char_hash(uint32_t last3, uint8_t c) {
  uint64_t h = CHAR_FIRST[(last3 >> 16) & 0xFF];
  h = step(h, static_cast<uint8_t>(last3 >> 8));
  h = step(h, static_cast<uint8_t>(last3));
  return step(h, c);
}

// A unit's logit from the sum of its features' weights and their count.
float unit_logit(int64_t sum, uint32_t count) {
  if (count == 0) return t::BIAS;
  const auto n = static_cast<float>(count);
  const float inv = count <= t::LENGTH_CAP ? 1.0f / std::sqrt(n) : static_cast<float>(t::LENGTH_CAP_ROOT) / n;
  return t::BIAS + t::SCALE * static_cast<float>(sum) * inv;
}

// Features of a unit of `tokens` tokens whose stream " tok1 ... tokN " has
// `stream` bytes: a hash per token, per pair of tokens and per 4-byte window.
uint32_t unit_features(uint64_t tokens, uint64_t stream) {
  if (tokens == 0) return 0;
  return static_cast<uint32_t>(2 * tokens - 1 + (stream > 3 ? stream - 3 : 0));
}

// The text's score from its whole-text unit and its strongest window (none
// when `windows` is 0). The whole text comes first: a window replaces it
// only when strictly stronger. (Windows alone catch more planted
// instructions but flag several times more unfamiliar benign documents,
// whose whole-text score is the steadier one.) The probability is set by
// the caller from the logit returned here.
Segment strongest(const Segment& whole, const Segment& best_window, size_t windows) {
  return windows > 0 && best_window.logit > whole.logit ? best_window : whole;
}

// The end of the run of bytes of `kind` that starts at `pos`.
uint32_t run_end(const uint8_t* p, uint32_t n, uint32_t pos, Kind kind) {
  uint32_t end = pos + 1;
#if defined(__SSE2__)
  // Word runs (most of the bytes) sixteen bytes at a time: a byte is a word
  // byte when >= 0x80, a digit, or a letter (either case: | 0x20).
  if (kind == Kind::Word) {
    const auto in_range = [](__m128i v, char lo, char hi) {
      // v - lo, biased to signed, below hi - lo + 1: lo <= v <= hi unsigned.
      const __m128i t = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
      return _mm_cmplt_epi8(t, _mm_set1_epi8(static_cast<char>(0x80 + (hi - lo) + 1)));
    };
    while (n - end >= 16) {
      __m128i v;
      std::memcpy(&v, p + end, sizeof v);
      const __m128i word = _mm_or_si128(
          _mm_or_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()), in_range(v, '0', '9')),
          in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z'));
      const auto other = static_cast<uint32_t>(~_mm_movemask_epi8(word)) & 0xFFFFu;
      if (other != 0) return end + static_cast<uint32_t>(std::countr_zero(other));
      end += 16;
    }
  }
#endif
  while (end < n && KINDS[p[end]] == kind) ++end;
  return end;
}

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
  const uint32_t cap = kind == Kind::Word ? MAX_WORD_BYTES : MAX_MARK_BYTES;
  uint64_t h = step(FNV_OFFSET, kind == Kind::Word ? TAG_WORD : TAG_MARK);
  const uint32_t stop = begin + std::min(pos - begin, cap);
  for (uint32_t i = begin; i < stop; ++i) h = step(h, lower(p[i]));
  tok = Token{begin, pos, h};
  return true;
}

// The strongest positive token and token-pair features offered, kept in
// out[0, kept) by descending weight; an equal weight keeps the earlier.
class TopFeatures {
 public:
  explicit TopFeatures(std::span<Evidence> out) : out_(out) {}

  void offer(uint32_t begin, uint32_t end, int32_t weight) {
    if (weight == 0) return;
    const float w = t::SCALE * static_cast<float>(weight);
    if (!(w > 0.0f)) return;
    if (kept_ == out_.size() && !(w > out_[kept_ - 1].weight)) return;
    size_t i = kept_ < out_.size() ? kept_++ : kept_ - 1;
    while (i > 0 && out_[i - 1].weight < w) {
      out_[i] = out_[i - 1];
      --i;
    }
    out_[i] = Evidence{begin, end, w, 0.0f};
  }

  // Sets each feature's share of `span`, a unit of `features` features,
  // and returns how many were kept.
  size_t finish(const Segment& span, uint32_t features) {
    if (kept_ == 0) return 0;
    // The probability the span has above the model's prior, shared in
    // proportion to each feature's part of the logit above the intercept.
    // (Removing one feature from a saturated span barely moves it, so a
    // counterfactual drop would credit every feature with almost nothing.)
    const float norm = 1.0f / std::sqrt(static_cast<float>(features));
    const float above_logit = span.logit - t::BIAS;
    const float above_prior = span.probability - calibrate(t::BIAS);
    for (size_t i = 0; i < kept_; ++i) {
      float share = 0.0f;
      if (above_logit > 0.0f && above_prior > 0.0f) {
        share = std::clamp(above_prior * (out_[i].weight * norm) / above_logit, 0.0f, above_prior);
      }
      out_[i].probability_share = share;
    }
    return kept_;
  }

 private:
  std::span<Evidence> out_;
  size_t kept_ = 0;
};

// One of the last WINDOW tokens of the walk.
struct Slot {
  uint32_t begin;   // byte span of the token
  uint32_t end;
  uint64_t space;   // stream position of the space before it
  int64_t before;   // sum of the weights of every feature before its space's character hash
  int64_t pair;     // weight of its pair with the token before (0 for the first token)
  int64_t lead;     // weights of the character hashes ending at its space and the next two
                    // stream bytes (they start before the space)
};

struct WalkResult {
  float logit;         // the whole text's
  uint32_t features;   // the whole text's feature count
  uint32_t matched;    // features of the whole text found in the model
  size_t windows;
};

// Walks the text once: the whole-text unit, every window in text order
// passed to on_window(begin, end, logit), and, with `top` set, the whole
// text's strongest token and pair features offered to it.
template <typename OnWindow>
WalkResult walk(const uint8_t* p, uint32_t n, TopFeatures* top, OnWindow&& on_window) {
  std::array<Slot, t::WINDOW> ring;
  size_t seen = 0;       // tokens read
  int64_t total = 0;     // weights of every feature so far
  uint32_t matched = 0;  // features so far with a weight
  uint64_t q = 0;        // stream bytes so far
  uint32_t last3 = 0;    // the last three stream bytes
  uint64_t prev_hash = 0;
  uint32_t prev_begin = 0;
  size_t prev_len = 0;
  WalkResult r{};

  // Appends `c` to the stream; returns the weight of the character hash ending there.
  const auto feed = [&](uint8_t c) -> int32_t {
    int32_t w = 0;
    if (q >= 3) {
      w = weight_of(char_hash(last3, c));
      matched += w != 0;
    }
    last3 = ((last3 << 8) | c) & 0xFFFFFFu;
    ++q;
    return w;
  };
  // feed() once three stream bytes are in; the caller counts the bytes into q.
  const auto feed_warm = [&](uint8_t c) -> int32_t {
    const int32_t w = weight_of(char_hash(last3, c));
    matched += w != 0;
    last3 = ((last3 << 8) | c) & 0xFFFFFFu;
    return w;
  };
  const auto window = [&]() {
    const Slot& a = ring[(seen - t::WINDOW) % t::WINDOW];
    const Slot& z = ring[(seen - 1) % t::WINDOW];
    // Its trailing space is the next stream byte: q (at least 3 here).
    const int64_t sum = total - a.before - a.pair - a.lead + weight_of(char_hash(last3, ' '));
    const uint32_t features = unit_features(t::WINDOW, q - a.space + 1);
    on_window(a.begin, z.end, unit_logit(sum, features));
    ++r.windows;
  };

  uint32_t pos = 0;
  while (true) {
    while (pos < n && KINDS[p[pos]] == Kind::Space) ++pos;
    if (pos >= n) break;
    const Kind kind = KINDS[p[pos]];
    const uint32_t begin = pos;
    const uint32_t end = run_end(p, n, pos, kind);
    pos = end;
    uint64_t h = step(FNV_OFFSET, kind == Kind::Word ? TAG_WORD : TAG_MARK);
    const uint32_t hashed = begin + std::min(end - begin, kind == Kind::Word ? MAX_WORD_BYTES : MAX_MARK_BYTES);

    // The token's part of the stream: its space, then its bytes (the first
    // `hashed` also go into its hash). The character hashes ending at the
    // space and the first two bytes are also its lead.
    Slot& s = ring[seen % t::WINDOW];
    s.space = q;
    s.before = total;
    int64_t lead = 0;
    int64_t chars = 0;
    uint32_t i = begin;
    if (q >= 3) {
      // Every stream byte from here on ends a character hash.
      q += 1 + (end - begin);
      lead = feed_warm(' ');
      // The space is the third stream byte after the previous token's
      // space when that token is one byte long.
      if (prev_len == 1) ring[(seen - 1) % t::WINDOW].lead += lead;
      for (const uint32_t leading = std::min(end, begin + 2); i < leading; ++i) {
        const uint8_t c = lower(p[i]);
        h = step(h, c);
        lead += feed_warm(c);
      }
      chars = lead;
      for (; i < hashed; ++i) {
        const uint8_t c = lower(p[i]);
        h = step(h, c);
        chars += feed_warm(c);
      }
      for (; i < end; ++i) chars += feed_warm(lower(p[i]));
    } else {
      // The first stream bytes, one by one.
      lead = feed(' ');
      if (seen > 0 && prev_len == 1) ring[(seen - 1) % t::WINDOW].lead += lead;
      chars = lead;
      for (; i < end; ++i) {
        const uint8_t c = lower(p[i]);
        if (i < hashed) h = step(h, c);
        const int32_t w = feed(c);
        chars += w;
        if (i - begin < 2) lead += w;
      }
    }

    const int32_t token_weight = weight_of(h);
    int32_t pair_weight = 0;
    if (seen > 0) pair_weight = weight_of(pair_hash(prev_hash, h));
    matched += (token_weight != 0) + (pair_weight != 0);
    total += chars + token_weight + pair_weight;
    s.begin = begin;
    s.end = pos;
    s.pair = pair_weight;
    s.lead = lead;
    if (top != nullptr) {
      top->offer(begin, pos, token_weight);
      if (seen > 0) top->offer(prev_begin, pos, pair_weight);
    }
    prev_hash = h;
    prev_begin = begin;
    prev_len = pos - begin;
    ++seen;
    if (seen >= t::WINDOW && (seen - t::WINDOW) % t::STRIDE == 0) window();
  }
  if (seen > t::WINDOW && (seen - t::WINDOW) % t::STRIDE != 0) window();
  if (seen > 0) total += feed(' ');
  r.features = unit_features(seen, q);
  r.logit = unit_logit(total, r.features);
  r.matched = matched;
  return r;
}

// The text as the walk reads it: spans are 32-bit, so a text beyond 4 GiB
// is scored over its first 4 GiB - 1 bytes.
uint32_t scored_bytes(std::string_view text) {
  return static_cast<uint32_t>(std::min<size_t>(text.size(), std::numeric_limits<uint32_t>::max()));
}

const uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

}  // namespace

float calibrate(float logit) noexcept {
  if (std::isnan(logit)) return 0.5f;
  const float z = t::CALIBRATION_SLOPE * logit + t::CALIBRATION_OFFSET;
  return 1.0f / (1.0f + std::exp(-z));
}

float decision_logit() noexcept { return t::DECISION_LOGIT; }

size_t top_evidence(std::string_view text, Segment span, std::span<Evidence> out) noexcept {
  if (out.empty()) return 0;
  const auto* p = bytes_of(text);
  const uint32_t n = std::min(scored_bytes(text), span.end);
  TopFeatures top(out);
  Token tok{};
  Token prev{};
  bool have_prev = false;
  uint32_t pos = span.begin;
  size_t tokens = 0;
  size_t token_bytes = 0;
  while (pos < n && next_token(p, n, pos, tok)) {
    top.offer(tok.begin, tok.end, weight_of(tok.hash));
    if (have_prev) top.offer(prev.begin, tok.end, weight_of(pair_hash(prev.hash, tok.hash)));
    prev = tok;
    have_prev = true;
    ++tokens;
    token_bytes += tok.end - tok.begin;
  }
  // The unit's feature count: its stream " tok1 tok2 ... tokN " has a byte
  // per token byte, per token (its space) and the trailing space.
  return top.finish(span, unit_features(tokens, token_bytes + tokens + 1));
}

Scan scan(std::string_view text, std::span<Segment> segments, std::span<Evidence> evidence) noexcept {
  Scan out{};
  if (text.empty()) {
    out.score.logit = t::BIAS;
    out.score.probability = calibrate(out.score.logit);
    out.score.strongest = Segment{0, 0, out.score.logit, out.score.probability};
    out.score.no_evidence = true;
    return out;
  }
  const uint32_t n = scored_bytes(text);
  Segment best{};
  size_t listed = 0;
  TopFeatures top(evidence);
  const WalkResult w = walk(bytes_of(text), n, evidence.empty() ? nullptr : &top,
                            [&](uint32_t begin, uint32_t end, float logit) {
                              if (listed == 0 || logit > best.logit) best = Segment{begin, end, logit, 0.0f};
                              if (listed < segments.size()) {
                                segments[listed] = Segment{begin, end, logit, calibrate(logit)};
                              }
                              ++listed;
                            });
  const Segment whole{0, n, w.logit, 0.0f};
  Segment s = strongest(whole, best, w.windows);
  s.probability = calibrate(s.logit);
  out.score.logit = s.logit;
  out.score.probability = s.probability;
  out.score.strongest = s;
  out.score.segments = static_cast<uint32_t>(std::max<size_t>(w.windows, 1));
  out.score.features = w.matched;
  out.score.no_evidence = w.matched == 0;
  // A text of at most WINDOW tokens is one segment: itself.
  if (w.windows == 0) {
    if (!segments.empty()) segments[0] = Segment{0, n, w.logit, calibrate(w.logit)};
    out.segments = 1;
  } else {
    out.segments = w.windows;
  }
  // The whole text's evidence came with the walk; a window's is read again
  // from the window alone.
  if (!evidence.empty()) {
    out.evidence = s.begin == 0 && s.end == n ? top.finish(s, w.features) : top_evidence(text, s, evidence);
  }
  return out;
}

size_t score_segments(std::string_view text, std::span<Segment> out) noexcept {
  if (text.empty()) return 0;
  return scan(text, out, {}).segments;
}

Score score(std::string_view text) noexcept { return scan(text, {}, {}).score; }

}  // namespace tessivar::guard_model
