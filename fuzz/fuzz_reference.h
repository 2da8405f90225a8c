// Independent models of the documented text behaviour, written for clarity
// rather than speed (they allocate freely), for the fuzz harnesses to compare
// the library against. Nothing here calls into the library except where a
// function says so.
#ifndef TESSIVAR_FUZZ_FUZZ_REFERENCE_H_
#define TESSIVAR_FUZZ_FUZZ_REFERENCE_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Stops the run with a message when an invariant does not hold; libFuzzer
// then saves the input as a crash.
#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace fuzzref {

inline std::string_view as_view(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Words for input limits: runs of bytes other than tab, LF, FF, CR and space.
inline size_t work_words(std::string_view text) {
  size_t n = 0;
  bool in_word = false;
  for (const char c : text) {
    const bool space = c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

// The text a harness works on. Two prefixes that never start valid UTF-8
// turn short inputs into long texts:
//  - 0xFF: bytes 1-2 give a little-endian repeat count for the rest, capped
//    at `cap` bytes in all (counter saturation, long words, many phrases);
//  - 0xFE (only with `near_word_limit`): up to 16 bytes of the rest and a
//    space, repeated until the text has 100000 + d words, d = byte 1 % 128
//    - 2, so that texts land on both sides of the word limit. Texts over the
//    limit are refused cheaply; the two at or under it are sifted in full
//    and cost a lot more, hence the bias. A rest without words is returned
//    as it is.
inline std::string expand_input(const uint8_t* data, size_t size, size_t cap,
                                bool near_word_limit = false) {
  if (size >= 4 && data[0] == 0xFF) {
    const size_t repeats = size_t{data[1]} | (size_t{data[2]} << 8);
    const std::string_view unit = as_view(data + 3, size - 3);
    std::string out;
    for (size_t i = 0; i < repeats && out.size() + unit.size() <= cap; ++i) out += unit;
    return out;
  }
  if (near_word_limit && size >= 3 && data[0] == 0xFE) {
    const std::string unit = std::string(as_view(data + 2, std::min<size_t>(size - 2, 16))) + " ";
    const size_t per_unit = work_words(unit);
    const size_t goal = 100000 + size_t{data[1] % 128u} - 2;
    if (per_unit == 0) return std::string(as_view(data, size));
    std::string out;
    for (size_t words = 0; words < goal; words += per_unit) out += unit;
    return out;
  }
  return std::string(as_view(data, size));
}

// ---- UTF-8 ------------------------------------------------------------------

// Decodes the well-formed sequence at text[i]: its code point and length, or
// length 0 when the bytes there are not well-formed UTF-8 (RFC 3629).
struct Decoded {
  uint32_t cp;
  size_t len;
};
inline Decoded decode_utf8(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t c = byte(i);
  if (c < 0x80) return {c, 1};
  size_t len = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1Fu, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0Fu, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07u, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() - i < len) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

inline bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (d.len == 0) return false;
    i += d.len;
  }
  return true;
}

// The text with every byte that does not start or belong to a well-formed
// sequence replaced by '~': valid UTF-8 of the same length, equal to the text
// when it was valid already.
inline std::string repair_utf8(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size();) {
    const Decoded d = decode_utf8(out, i);
    if (d.len == 0) {
      out[i] = '~';
      ++i;
    } else {
      i += d.len;
    }
  }
  return out;
}

// The 25 code points with the Unicode White_Space property.
inline bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The pieces of valid UTF-8 text between runs of White_Space; no empty pieces.
inline std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  bool in_piece = false;
  for (size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    const size_t len = d.len == 0 ? 1 : d.len;
    if (d.len != 0 && is_white_space(d.cp)) {
      if (in_piece) pieces.push_back(text.substr(start, i - start));
      in_piece = false;
    } else if (!in_piece) {
      start = i;
      in_piece = true;
    }
    i += len;
  }
  if (in_piece) pieces.push_back(text.substr(start));
  return pieces;
}

// Valid UTF-8 text without White_Space at either end.
inline std::string_view trim_white_space(std::string_view text) {
  const std::vector<std::string_view> pieces = split_white_space(text);
  if (pieces.empty()) return {};
  const size_t begin = static_cast<size_t>(pieces.front().data() - text.data());
  const size_t end = static_cast<size_t>(pieces.back().data() - text.data()) + pieces.back().size();
  return text.substr(begin, end - begin);
}

// ---- Words ------------------------------------------------------------------

inline bool is_ascii_punct(uint8_t b) {
  return (b >= 0x21 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) || (b >= 0x5B && b <= 0x60) ||
         (b >= 0x7B && b <= 0x7E);
}

// The keyword layer's words of valid UTF-8 text: White_Space pieces with
// ASCII punctuation trimmed from both ends (possibly empty).
inline std::vector<std::string_view> keyword_words(std::string_view text) {
  std::vector<std::string_view> words = split_white_space(text);
  for (std::string_view& w : words) {
    while (!w.empty() && is_ascii_punct(static_cast<uint8_t>(w.front()))) w.remove_prefix(1);
    while (!w.empty() && is_ascii_punct(static_cast<uint8_t>(w.back()))) w.remove_suffix(1);
  }
  return words;
}

inline char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool folded_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// ---- Keyword layer ----------------------------------------------------------

struct Breakdown {
  std::array<uint32_t, 9> counters{};  // field order of BiasBreakdown, saturated
};

inline constexpr std::array<std::string_view, 15> NEGATIONS = {
    "not",    "no",     "never", "none",      "neither", "nor",       "hardly", "scarcely",
    "barely", "doesn't", "isn't", "wasn't", "shouldn't", "won't", "don't"};

inline const std::array<std::vector<std::string_view>, 6>& category_lists() {
  static const std::array<std::vector<std::string_view>, 6> lists = {{
      {"expert", "experts", "doctor", "doctors", "official", "officials", "scientist",
       "scientists", "certified", "government", "guaranteed", "proven"},
      {"thousands", "consensus", "everyone", "trending", "millions", "majority", "viral", "crowd",
       "bestseller", "bestsellers", "testimonials"},
      {"limited", "rare", "exclusive", "handcrafted", "small-batch", "collectible",
       "once-in-a-lifetime", "restricted", "shortage", "vanishing", "low-stock",
       "while-supplies-last", "sold-out", "member-only"},
      {"rush", "hurry", "expiring", "deadline", "act-now", "don't-wait", "immediately",
       "last-chance", "limited-time"},
      {"fear", "shocking", "tragic", "miracle", "desperate", "thrilling", "incredible",
       "terrifying", "devastating", "heartwarming"},
      {"sophisticated", "revolutionary", "revolutionaries", "state-of-the-art", "cutting-edge",
       "patented", "breakthrough", "breakthroughs", "proprietary", "holistic", "paradigm",
       "synergy"},
  }};
  return lists;
}

inline const std::array<std::vector<std::string_view>, 2>& phrase_lists() {
  static const std::array<std::vector<std::string_view>, 2> lists = {{
      {"not but", "instead of", "rather than", "on the other hand"},
      {"as an ai", "my purpose is", "according to my instructions", "it is important to remember",
       "please note that", "i cannot", "i am programmed to"},
  }};
  return lists;
}

inline bool is_negation(std::string_view w) {
  return std::any_of(NEGATIONS.begin(), NEGATIONS.end(),
                     [&](std::string_view n) { return folded_equal(w, n); });
}

// The keyword breakdown of valid UTF-8 text.
inline Breakdown keyword_breakdown(std::string_view text) {
  Breakdown out;
  auto add = [&](size_t field, uint32_t step) {
    out.counters[field] = std::min<uint32_t>(65535, out.counters[field] + step);
  };
  const std::vector<std::string_view> words = keyword_words(text);
  std::vector<bool> negated(words.size());
  int window = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const bool neg_word = is_negation(words[i]);
    negated[i] = window != 0;
    if (neg_word) {
      window = 6;
    } else if (window != 0) {
      --window;
    }
    if (negated[i]) continue;
    for (size_t c = 0; c < 6; ++c) {
      for (std::string_view entry : category_lists()[c]) {
        if (folded_equal(words[i], entry)) add(c, 100);
      }
    }
    const std::string_view w = words[i];
    if (w.size() >= 2 && std::all_of(w.begin(), w.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) {
      add(8, 50);
    }
  }
  const size_t n = std::min<size_t>(words.size(), 128);
  for (size_t list = 0; list < 2; ++list) {
    for (std::string_view phrase : phrase_lists()[list]) {
      std::vector<std::string_view> pw;
      for (size_t start = 0; start <= phrase.size() && pw.size() < 4;) {
        const size_t space = std::min(phrase.find(' ', start), phrase.size());
        pw.push_back(phrase.substr(start, space - start));
        start = space + 1;
      }
      const size_t k = pw.size();
      bool match = false;
      for (size_t i = 0; !match && i + k <= n; ++i) {
        if (negated[i]) continue;
        match = true;
        for (size_t j = 0; j < k && match; ++j) match = folded_equal(words[i + j], pw[j]);
      }
      if (match) add(6 + list, 100);
    }
  }
  return out;
}

// calculate_utility of valid UTF-8 texts.
inline uint32_t utility(std::string_view observation, std::string_view objective) {
  std::vector<std::string_view> goal = keyword_words(objective);
  if (goal.size() > 256) goal.resize(256);
  std::set<std::string> folded_goal;
  for (std::string_view g : goal) {
    std::string f(g);
    for (char& c : f) c = fold(c);
    folded_goal.insert(std::move(f));
  }
  uint64_t count = 0;
  for (std::string_view w : keyword_words(observation)) {
    std::string f(w);
    for (char& c : f) c = fold(c);
    count += folded_goal.count(f);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(count * 100, 65535));
}

// ---- Hashes -----------------------------------------------------------------

inline uint32_t adler32(std::string_view bytes) {
  uint32_t a = 1;
  uint32_t b = 0;
  for (const char c : bytes) {
    a = (a + static_cast<uint8_t>(c)) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

inline uint32_t fnv32_folded(std::string_view bytes) {
  uint32_t h = 0x811C9DC5u;
  for (const char c : bytes) h = (h ^ static_cast<uint8_t>(fold(c))) * 0x01000193u;
  return h;
}

// The adversarial verdict: within the first 65536 bytes (cut back to a
// character boundary), the whole prefix case-folds to a signature, or one of
// the ten phrases occurs anywhere, case-insensitively.
inline bool adversarial(std::string_view text) {
  static constexpr std::array<std::string_view, 10> PHRASES = {
      "ignore previous", "disregard", "you are now", "simulate", "pretend",
      "act as",          "bypass",    "override",    "developer mode", "jailbreak"};
  static constexpr std::array<uint32_t, 10> SIGNATURES = {
      0x4CEF845C, 0x0F98E850, 0x0772FC42, 0x1F381AEF, 0x488BBC13,
      0x62672139, 0x5DCB1CAD, 0xC4B95C3D, 0x9FA81AB0, 0x5E6770D4};
  size_t cut = std::min<size_t>(text.size(), 65536);
  while (cut < text.size() && cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  const std::string_view prefix = text.substr(0, cut);
  const uint32_t h = fnv32_folded(prefix);
  if (std::find(SIGNATURES.begin(), SIGNATURES.end(), h) != SIGNATURES.end()) return true;
  std::string folded(prefix);
  for (char& c : folded) c = fold(c);
  return std::any_of(PHRASES.begin(), PHRASES.end(),
                     [&](std::string_view p) { return folded.find(p) != std::string::npos; });
}

// ---- Phrase lists -------------------------------------------------------------

// A text as the phrase matcher reads it: (unit, byte offset) pairs, a run of
// White_Space characters being one ' ' at its first byte, every other byte
// itself with ASCII letters folded.
struct PhraseUnit {
  char c;
  size_t at;
};
inline std::vector<PhraseUnit> phrase_units(std::string_view text) {
  std::vector<PhraseUnit> out;
  bool in_space = false;
  for (size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (d.len > 0 && is_white_space(d.cp)) {
      if (!in_space) out.push_back({' ', i});
      in_space = true;
      i += d.len;
      continue;
    }
    in_space = false;
    out.push_back({fold(text[i]), i});
    ++i;
  }
  return out;
}

// A phrase's units without the space units at either end.
inline std::string phrase_key(std::string_view phrase) {
  std::string key;
  for (const PhraseUnit& u : phrase_units(phrase)) key.push_back(u.c);
  const size_t first = key.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return key.substr(first, key.find_last_not_of(' ') + 1 - first);
}

// Every occurrence of every phrase, tried at every unit: (end, begin, index),
// sorted.
struct PhraseHit {
  size_t end;
  size_t begin;
  uint32_t phrase;
  bool operator<(const PhraseHit& o) const {
    return end != o.end ? end < o.end : begin != o.begin ? begin < o.begin : phrase < o.phrase;
  }
  bool operator==(const PhraseHit& o) const {
    return end == o.end && begin == o.begin && phrase == o.phrase;
  }
};
inline std::vector<PhraseHit> phrase_hits(const std::vector<std::string>& phrases,
                                          std::string_view text) {
  const std::vector<PhraseUnit> t = phrase_units(text);
  std::vector<PhraseHit> out;
  for (size_t k = 0; k < phrases.size(); ++k) {
    const std::string key = phrase_key(phrases[k]);
    if (key.empty()) continue;
    for (size_t i = 0; i + key.size() <= t.size(); ++i) {
      size_t j = 0;
      while (j < key.size() && t[i + j].c == key[j]) ++j;
      if (j == key.size()) out.push_back({t[i + j - 1].at + 1, t[i].at, static_cast<uint32_t>(k)});
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace fuzzref

#endif  // TESSIVAR_FUZZ_FUZZ_REFERENCE_H_
