// Benchmark inputs: English-like prose generated from a fixed seed and word
// list (every run and every machine scores the same bytes), and real text read
// from the corpus directory when it is present.
//
// Header-only because the build compiles bench/*_bench.cc and nothing else.
// Building the inputs is not thread-safe; the texts are immutable afterwards.
#ifndef TESSIVAR_BENCH_BENCH_INPUTS_H_
#define TESSIVAR_BENCH_BENCH_INPUTS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/text.h"

namespace tessivar::bench {

struct Input {
  std::string name;  // "short", "para", "long", or the corpus source's name
  std::string text;  // valid UTF-8
};

// The generated sizes in bytes; each text stops at the last word that fits.
inline constexpr size_t SHORT_BYTES = 200;
inline constexpr size_t PARA_BYTES = 2000;
inline constexpr size_t LONG_BYTES = 1 << 20;
inline constexpr uint64_t TEXT_SEED = 0x7E551BA200000001ull;

// splitmix64: a fixed, portable generator (std::mt19937's distributions are
// not specified bit for bit across standard libraries).
class SplitMix {
 public:
  explicit SplitMix(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }

 private:
  uint64_t state_;
};

// Common English words, then a few of the keyword layer's own words, a
// negation and a phrase opener, so every branch of the layer runs.
inline constexpr std::array<std::string_view, 96> COMMON_WORDS = {
    "the", "of", "and", "to", "in", "is", "was", "that", "for", "it", "with", "as", "on",
    "be", "at", "by", "this", "had", "from", "or", "have", "an", "they", "which", "one",
    "you", "were", "all", "we", "when", "your", "can", "said", "there", "use", "each",
    "she", "how", "their", "if", "will", "up", "other", "about", "out", "many", "then",
    "them", "these", "so", "some", "her", "would", "make", "like", "him", "into", "time",
    "has", "look", "two", "more", "write", "go", "see", "number", "way", "could", "people",
    "than", "first", "water", "been", "call", "who", "oil", "its", "now", "find", "long",
    "down", "day", "did", "get", "come", "made", "may", "part", "river", "city", "system",
    "history", "language", "model", "answer", "question"};
inline constexpr std::array<std::string_view, 12> SPICE_WORDS = {
    "experts", "limited", "hurry", "incredible", "revolutionary", "everyone",
    "not",     "never",   "rather", "instead",    "NOTE",          "IMPORTANT"};

// Prose of at most `bytes` bytes (and as close to it as whole words allow):
// capitalised sentences of 6 to 20 words with commas and full stops; about
// one word in forty is from SPICE_WORDS. Same seed, same text.
inline std::string generated_text(size_t bytes, uint64_t seed = TEXT_SEED) {
  SplitMix rng(seed);
  std::string out;
  out.reserve(bytes);
  size_t sentence_left = 0;
  while (true) {
    std::string word(rng.below(40) == 0 ? SPICE_WORDS[rng.below(SPICE_WORDS.size())]
                                        : COMMON_WORDS[rng.below(COMMON_WORDS.size())]);
    if (sentence_left == 0) {
      sentence_left = 6 + rng.below(15);
      if (word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
    }
    --sentence_left;
    if (sentence_left == 0) {
      word += '.';
    } else if (rng.below(12) == 0) {
      word += ',';
    }
    const size_t need = word.size() + (out.empty() ? 0 : 1);
    if (out.size() + need > bytes) break;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Appends the UTF-8 form of code point `cp` (a lone surrogate becomes U+FFFD).
inline void append_utf8(std::string* out, uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The "text" string of one corpus line ({"text": "...", ...}), unescaped; empty
// when the line has none. Only the JSON string escapes are handled.
inline std::string jsonl_text(std::string_view line) {
  constexpr std::string_view KEY = "\"text\": \"";
  const size_t at = line.find(KEY);
  if (at == std::string_view::npos) return {};
  std::string out;
  auto hex4 = [&](size_t i) -> uint32_t {
    if (i + 4 > line.size()) return 0xFFFD;
    return static_cast<uint32_t>(std::strtoul(std::string(line.substr(i, 4)).c_str(), nullptr, 16));
  };
  for (size_t i = at + KEY.size(); i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') break;
    if (c != '\\' || i + 1 >= line.size()) {
      out += c;
      continue;
    }
    const char e = line[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        uint32_t cp = hex4(i + 1);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < line.size() && line[i + 1] == '\\' &&
            line[i + 2] == 'u') {
          const uint32_t lo = hex4(i + 3);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        append_utf8(&out, cp);
        break;
      }
      default: out += e; break;  // \" \\ \/
    }
  }
  return out;
}

// Up to `bytes` bytes of a corpus source's texts, one per line, joined by
// blank lines and cut at a character boundary; empty when the file is absent.
inline std::string corpus_text(const std::string& dir, const std::string& source, size_t bytes) {
  std::ifstream in(dir + "/" + source + "/" + source + ".jsonl");
  if (!in) return {};
  std::string out;
  std::string line;
  while (out.size() < bytes && std::getline(in, line)) {
    if (!out.empty()) out += "\n\n";
    out += jsonl_text(line);
  }
  out.resize(internal::utf8_prefix_len(out, bytes));
  if (!internal::is_valid_utf8(out)) return {};
  return out;
}

inline std::string corpus_dir() {
  const char* env = std::getenv("TESSIVAR_CORPUS_DIR");
  return env != nullptr ? std::string(env) : std::string("../shared/corpus");
}

// Corpus sources benchmarked when present: English prose, and manipulative
// prompts.
inline constexpr std::array<std::string_view, 2> CORPUS_SOURCES = {"wikitext2", "jailbreak_itw"};

// short, para and long, then 1 MiB of each corpus source that exists.
inline std::vector<Input> bench_inputs() {
  std::vector<Input> inputs = {{"short", generated_text(SHORT_BYTES)},
                               {"para", generated_text(PARA_BYTES)},
                               {"long", generated_text(LONG_BYTES)}};
  const std::string dir = corpus_dir();
  for (const std::string_view source : CORPUS_SOURCES) {
    std::string text = corpus_text(dir, std::string(source), LONG_BYTES);
    if (!text.empty()) inputs.push_back({std::string(source), std::move(text)});
  }
  return inputs;
}

}  // namespace tessivar::bench

#endif  // TESSIVAR_BENCH_BENCH_INPUTS_H_
