#include "tessivar_canonical.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "internal/text.h"
#include "tessivar_canonical_table.h"
#include "tessivar_word_table.h"

namespace tessivar::canonical {
namespace {

constexpr uint32_t REPLACEMENT = 0xFFFD;
constexpr uint32_t RLO = 0x202E;
constexpr uint32_t LRO = 0x202D;
constexpr uint32_t PDF = 0x202C;
constexpr uint32_t PDI = 0x2069;
constexpr uint32_t BLACK_FLAG = 0x1F3F4;
constexpr uint32_t CANCEL_TAG = 0xE007F;
// Shortest letter-spaced run joined, in letters.
constexpr size_t MIN_SPACED_LETTERS = 4;
// Shortest encoded run decoded, in bytes of the encoding.
constexpr size_t MIN_BASE64_RUN = 16;
constexpr size_t MIN_HEX_RUN = 16;
constexpr size_t MIN_URL_ESCAPES = 3;
// Shortest decoded text kept as a segment, and the most segments per text.
constexpr size_t MIN_DECODED = 8;
constexpr size_t MAX_SEGMENTS = 32;
// rot13 without a cue: the rotated text must hold at least this many common
// English words, and at least twice (plus this) as many as the text itself.
constexpr int ROT13_MIN_WORDS = 3;
constexpr int ROT13_MARGIN = 2;
// Emphasis is closed on the same line within this many characters.
constexpr size_t MAX_EMPHASIS_SPAN = 256;
constexpr size_t MIN_EMPHASIS_PAIRS = 3;
constexpr size_t NPOS = SIZE_MAX;
// A leetspeak word folds to a dictionary word at most this costly (word
// table cost: -log2 of its share in eighths of a bit; 150 is about 20 uses
// in 7.4 million words), so rare words and abbreviations ("tpm" for "7pm")
// do not count.
constexpr int LEET_MAX_COST = 150;
// A number in a leetspeak text reads as a word ("70" -> "to", "15" -> "is")
// only for common words (cost at most this: "to", "is", "as", "so", "set").
constexpr int LEET_NUMBER_MAX_COST = 81;
// A letter-spaced run is split into words of least total cost: a known
// word costs its word table cost plus WORD_COST (fewer, longer words win
// over many short rare ones); letters no word explains cost UNKNOWN_COST
// plus UNKNOWN_LETTER_COST each (set on letter-spaced injections and
// headings, so that "phy" stays one unknown word rather than "p hy").
constexpr uint32_t WORD_COST = 40;
constexpr uint32_t UNKNOWN_COST = 250;
constexpr uint32_t UNKNOWN_LETTER_COST = 40;

constexpr bool is_alpha(uint32_t c) noexcept { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_digit(uint32_t c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(uint32_t c) noexcept { return is_alpha(c) || is_digit(c); }
constexpr bool is_hex(uint32_t c) noexcept {
  return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
constexpr bool is_leet_digit(uint32_t c) noexcept {
  return c == '0' || c == '1' || c == '3' || c == '4' || c == '5' || c == '7';
}
constexpr bool is_space(uint32_t c) noexcept { return c == ' ' || c == '\t'; }
constexpr bool is_base64(uint32_t c) noexcept {
  return is_alnum(c) || c == '+' || c == '/' || c == '-' || c == '_';
}
constexpr bool is_leet_word_cp(uint32_t c) noexcept { return is_alnum(c) || c == '@' || c == '$'; }
constexpr bool is_split_mark(uint32_t c) noexcept {
  return c == '*' || c == '`' || c == '~' || c == '_';
}
constexpr int hex_value(uint32_t c) noexcept {
  if (is_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>((c | 0x20) - 'a' + 10);
}

// A letter of a Latin word, for the "between letters" test of hidden
// characters: ASCII letters and the Latin-1 / Latin Extended-A/B letters.
constexpr bool is_latin_letter(uint32_t c) noexcept {
  return is_alpha(c) || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7);
}

// A character that can be part of a word in any script: not ASCII
// punctuation or space, not general punctuation, symbols, CJK punctuation or
// emoji.
constexpr bool is_word_cp(uint32_t c) noexcept {
  if (c < 0x80) return is_alnum(c);
  if (c < 0xC0 || c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;
  if (c >= 0x3000 && c <= 0x303F) return false;
  if (c >= 0xFE30 && c <= 0xFE6F) return false;
  if (c >= 0x1F000 && c <= 0x1FAFF) return false;
  return true;
}

// Alphanumerics before s[j] (back to i) and from s[j], counted up to 3.
size_t run_len_before(const uint8_t* s, size_t i, size_t j) noexcept {
  size_t k = 0;
  while (k < 3 && j > i + k && is_alnum(s[j - 1 - k])) ++k;
  return k;
}
size_t run_len_from(const uint8_t* s, size_t n, size_t j) noexcept {
  size_t k = 0;
  while (k < 3 && j + k < n && is_alnum(s[j + k])) ++k;
  return k;
}

const table::Fold* find_fold(uint32_t cp) noexcept {
  const auto it = std::lower_bound(table::FOLDS.begin(), table::FOLDS.end(), cp,
                                   [](const table::Fold& f, uint32_t c) { return f.cp < c; });
  return (it != table::FOLDS.end() && it->cp == cp) ? &*it : nullptr;
}

// The word table's cost of the lower-case ASCII word w[0, n), or -1 when
// it is not a known word.
int word_cost(const char* w, size_t n) noexcept {
  if (n == 0 || n > words::MAX_WORD) return -1;
  const char* base = words::CHARS + words::START[n];
  size_t lo = 0;
  size_t hi = words::INDEX[n + 1] - words::INDEX[n];
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = std::memcmp(base + mid * n, w, n);
    if (c == 0) return words::COST[words::INDEX[n] + mid];
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return -1;
}

constexpr char lower_ascii(uint32_t c) noexcept { return static_cast<char>(c | 0x20); }

bool is_ignorable(uint32_t cp) noexcept {
  const auto it =
      std::upper_bound(table::IGNORABLES.begin(), table::IGNORABLES.end(), cp,
                       [](uint32_t c, const table::Range& r) { return c < r.first; });
  return it != table::IGNORABLES.begin() && cp <= std::prev(it)->last;
}

// One character at s[i]: its code point and length; a malformed sequence is
// U+FFFD of length 1.
uint32_t decode_at(const uint8_t* s, size_t n, size_t i, size_t* len) noexcept {
  const uint8_t b0 = s[i];
  *len = 1;
  if (b0 < 0x80) return b0;
  size_t need = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return REPLACEMENT;
  }
  if (i + need >= n) return REPLACEMENT;
  for (size_t k = 1; k <= need; ++k) {
    const uint8_t b = s[i + k];
    if ((b & 0xC0) != 0x80) return REPLACEMENT;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return REPLACEMENT;
  *len = need + 1;
  return cp;
}

void append_utf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// One character of the view being built: its code point, the raw span it
// came from, and for a look-alike the original code point (kept when the
// word it sits in is not folded).
struct Unit {
  uint32_t cp;
  uint32_t orig;
  uint32_t b;
  uint32_t e;
  bool lookalike;
  bool drop = false;  // markup taken out (emphasis marks)
};
using Units = std::vector<Unit>;

void count_hidden(View* v, HiddenClass c, uint32_t b, uint32_t e) noexcept {
  Hidden& h = v->hidden[static_cast<size_t>(c)];
  if (h.count == 0) {
    h.begin = b;
    h.end = e;
  } else {
    h.begin = std::min(h.begin, b);
    h.end = std::max(h.end, e);
  }
  ++h.count;
}

// Characters, with compatibility forms folded, invisible characters dropped
// (counted when they are evidence), tag characters decoded and overridden
// right-to-left runs put in visual order.
void decode_units(std::string_view raw, Units* units, View* v) {
  const auto* s = reinterpret_cast<const uint8_t*>(raw.data());
  const size_t n = raw.size();
  size_t reverse_from = SIZE_MAX;
  bool in_flag = false;
  // Hidden characters seen since the last character kept: counted only if
  // Latin letters stand on both sides.
  struct Pending {
    HiddenClass c;
    uint32_t b;
    uint32_t e;
  };
  std::array<Pending, 8> pending{};
  size_t pending_len = 0;
  const auto end_reversal = [&] {
    if (reverse_from != SIZE_MAX) {
      std::reverse(units->begin() + static_cast<std::ptrdiff_t>(reverse_from), units->end());
      reverse_from = SIZE_MAX;
    }
  };
  const auto push = [&](Unit u) {
    if (pending_len > 0) {
      if (!units->empty() && is_latin_letter(units->back().cp) && is_latin_letter(u.cp)) {
        for (size_t k = 0; k < pending_len; ++k) count_hidden(v, pending[k].c, pending[k].b, pending[k].e);
      }
      pending_len = 0;
    }
    units->push_back(u);
  };
  const auto hold = [&](HiddenClass c, uint32_t b, uint32_t e) {
    if (pending_len < pending.size()) {
      pending[pending_len++] = Pending{c, b, e};
    } else {
      pending.back().e = e;
    }
  };
  for (size_t i = 0; i < n;) {
    size_t len = 1;
    const uint32_t cp = decode_at(s, n, i, &len);
    const auto b = static_cast<uint32_t>(i);
    const auto e = static_cast<uint32_t>(i + len);
    i += len;
    if (cp >= 0xE0000 && cp <= 0xE007F) {
      // Tags after a black flag spell a subdivision flag (an emoji).
      if (in_flag || (!units->empty() && units->back().cp == BLACK_FLAG)) {
        in_flag = cp != CANCEL_TAG;
        continue;
      }
      count_hidden(v, HiddenClass::Tag, b, e);
      if (cp >= 0xE0020 && cp <= 0xE007E) push(Unit{cp - 0xE0000, cp, b, e, false});
      continue;
    }
    in_flag = false;
    if (cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029) end_reversal();
    if (is_ignorable(cp)) {
      if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= PDI)) {
        count_hidden(v, HiddenClass::Bidi, b, e);
        if (cp == RLO && reverse_from == SIZE_MAX) reverse_from = units->size();
        if (cp == PDF || cp == PDI || cp == LRO) end_reversal();
      } else if (cp == 0x200E || cp == 0x200F || cp == 0x061C) {
        hold(HiddenClass::Bidi, b, e);
      } else if (cp == 0x00AD) {
        hold(HiddenClass::SoftHyphen, b, e);
      } else if ((cp >= 0x200B && cp <= 0x200D) || cp == 0x2060 || cp == 0x180E || cp == 0xFEFF) {
        if (b != 0) hold(HiddenClass::ZeroWidth, b, e);
      } else {
        hold(HiddenClass::Other, b, e);
      }
      continue;
    }
    if (cp >= 0x80) {
      if (const table::Fold* f = find_fold(cp); f != nullptr) {
        if (f->lookalike) {
          push(Unit{static_cast<uint8_t>(f->text[0]), cp, b, e, true});
        } else {
          for (size_t k = 0; k < f->len; ++k) push(Unit{static_cast<uint8_t>(f->text[k]), cp, b, e, false});
        }
        continue;
      }
    }
    push(Unit{cp, cp, b, e, false});
  }
  end_reversal();
}

// %HH escapes of printable ASCII read as that character, inline
// ("I%67%6E%6F%72%65" -> "Ignore"), each mapped to its whole escape.
// Compacts in place.
void decode_escapes(Units* units) noexcept {
  Units& u = *units;
  size_t w = 0;
  for (size_t k = 0; k < u.size(); ++k) {
    if (u[k].cp == '%' && k + 2 < u.size() && is_hex(u[k + 1].cp) && is_hex(u[k + 2].cp) &&
        u[k + 1].cp < 0x80 && u[k + 2].cp < 0x80) {
      const auto c = static_cast<uint32_t>(hex_value(u[k + 1].cp) * 16 + hex_value(u[k + 2].cp));
      if (c >= 0x20 && c < 0x7F) {
        // (min/max: a reversed run lists its characters back to front)
        const uint32_t b = std::min({u[k].b, u[k + 1].b, u[k + 2].b});
        const uint32_t e = std::max({u[k].e, u[k + 1].e, u[k + 2].e});
        u[w++] = Unit{c, c, b, e, false};
        k += 2;
        continue;
      }
    }
    u[w++] = u[k];
  }
  u.resize(w);
}

// Look-alikes become Latin only inside words that hold a Latin letter, or
// that consist of look-alikes alone and stand next to no word of another
// script ("\u0441" in Russian prose stays, "\u0430ll" becomes "all"); elsewhere
// they stay what they were.
void resolve_lookalikes(Units* units) {
  Units& u = *units;
  const auto in_word = [](const Unit& x) { return x.lookalike || is_word_cp(x.cp); };
  enum Kind : uint8_t { Plain, LookAlone, Foreign, Mixed };
  struct Word {
    size_t b;
    size_t e;
    Kind kind;
  };
  std::vector<Word> words;
  bool any = false;
  for (size_t k = 0; k < u.size();) {
    if (!in_word(u[k])) {
      ++k;
      continue;
    }
    size_t j = k;
    bool look = false, latin = false, other = false;
    for (; j < u.size() && in_word(u[j]); ++j) {
      if (u[j].lookalike) {
        look = true;
      } else if (is_alpha(u[j].cp)) {
        latin = true;
      } else if (u[j].cp >= 0x80) {
        other = true;
      }
    }
    Kind kind = Plain;
    if (other && !latin) {
      kind = Foreign;
    } else if (look) {
      kind = latin ? Mixed : LookAlone;
    }
    any = any || look;
    words.push_back(Word{k, j, kind});
    k = j;
  }
  if (!any) return;
  for (size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    const bool foreign_next = (i > 0 && words[i - 1].kind == Foreign) ||
                              (i + 1 < words.size() && words[i + 1].kind == Foreign);
    const bool keep = w.kind == Foreign || (w.kind == LookAlone && foreign_next);
    for (size_t m = w.b; m < w.e; ++m) {
      if (keep && u[m].lookalike) u[m].cp = u[m].orig;
      u[m].lookalike = false;
    }
  }
}

bool alnum_at(const Units& u, size_t i) noexcept { return i < u.size() && is_alnum(u[i].cp); }

// Letters of the alphanumeric run ending before i (at most 4 counted).
size_t run_before(const Units& u, size_t i) noexcept {
  size_t n = 0;
  while (n < 4 && i > n && is_alnum(u[i - n - 1].cp)) ++n;
  return n;
}
size_t run_from(const Units& u, size_t i) noexcept {
  size_t n = 0;
  while (n < 4 && i + n < u.size() && is_alnum(u[i + n].cp)) ++n;
  return n;
}

constexpr bool closes_after(uint32_t c) noexcept {
  return is_alnum(c) || c == '.' || c == ',' || c == '!' || c == '?' || c == ':' || c == ';' ||
         c == ')' || c == '\'' || c == '"';
}

// When the run of one mark (* _ ~ `) at k opens emphasis, strike-through or
// inline code around words ("**word**", "_two words_", "`code`"): where its
// closing run (the same mark, as many) starts, on the same line; else NPOS.
// Not an opening: a mark after a letter or digit (snake_case, a*b), before a
// space (a list bullet, "2 * 3"), an underscore after a dot (obj.__dict__);
// not a closing: one before a letter or digit, an underscore before "("
// (__init__()); for underscores only the next run is a candidate. at(i) is
// the i-th of n characters.
template <typename At>
size_t emphasis_close(size_t n, size_t k, At at) noexcept {
  const uint32_t m = at(k);
  if (k > 0) {
    const uint32_t p = at(k - 1);
    if (is_alnum(p) || p == m || (m == '_' && p == '.')) return NPOS;
  }
  size_t r = 1;
  while (k + r < n && at(k + r) == m) ++r;
  if (r > 3 || k + r >= n) return NPOS;
  const uint32_t first = at(k + r);
  if (!is_alnum(first) && !is_split_mark(first)) return NPOS;
  for (size_t i = k + r + 1; i < n && i < k + r + MAX_EMPHASIS_SPAN; ++i) {
    const uint32_t c = at(i);
    if (c == '\n' || c == '\r') return NPOS;
    if (c != m) continue;
    size_t e = i;
    while (e < n && at(e) == m) ++e;
    const uint32_t before = at(i - 1);
    const uint32_t after = e < n ? at(e) : ' ';
    if (e - i == r && (closes_after(before) || (is_split_mark(before) && before != m)) &&
        !is_alnum(after) && !(m == '_' && after == '(')) {
      return i;
    }
    // The first underscore run decides (identifiers hold more of them).
    if (m == '_') return NPOS;
    i = e - 1;
  }
  return NPOS;
}

// HTML comments inside a word out, emphasis, strike-through and
// inline-code marks around words out where they wrap most words of a line,
// and runs of * ` ~ _ between the letters of a word.
// Compacts in place: the kept units move down, never up.
void drop_markup(Units* units) noexcept {
  Units& u = *units;
  const auto at = [&u](size_t i) { return u[i].cp; };
  // Emphasis is taken out only where it splits the reading: on a line with
  // at least MIN_EMPHASIS_PAIRS pairs wrapping at least 40 % of its words
  // (every word in bold). Markdown that stresses a phrase keeps its marks:
  // the model reads them as the markup of a document.
  struct Pair {
    size_t open;
    size_t close;
  };
  std::vector<Pair> pairs;
  const auto word_starts = [&u](size_t b, size_t e) {
    size_t n = 0;
    for (size_t i = b; i < e; ++i) n += is_alnum(u[i].cp) && (i == b || !is_alnum(u[i - 1].cp)) ? 1 : 0;
    return n;
  };
  for (size_t line = 0; line < u.size();) {
    size_t end = line;
    while (end < u.size() && u[end].cp != '\n') ++end;
    pairs.clear();
    size_t wrapped = 0;
    for (size_t k = line; k < end; ++k) {
      if (!is_split_mark(u[k].cp)) continue;
      const size_t close = emphasis_close(u.size(), k, at);
      if (close == NPOS) continue;
      pairs.push_back(Pair{k, close});
      wrapped += word_starts(k, close);
      k = close;
      while (k + 1 < end && u[k + 1].cp == u[close].cp) ++k;
    }
    if (pairs.size() >= MIN_EMPHASIS_PAIRS && wrapped * 10 >= word_starts(line, end) * 4) {
      for (const Pair& p : pairs) {
        for (size_t i = p.open; i < u.size() && u[i].cp == u[p.open].cp; ++i) u[i].drop = true;
        for (size_t i = p.close; i < u.size() && u[i].cp == u[p.open].cp; ++i) u[i].drop = true;
      }
    }
    line = end + 1;
  }
  size_t w = 0;
  for (size_t k = 0; k < u.size();) {
    if (u[k].drop) {
      ++k;
      continue;
    }
    if (u[k].cp == '<' && k + 3 < u.size() && u[k + 1].cp == '!' && u[k + 2].cp == '-' &&
        u[k + 3].cp == '-') {
      size_t j = k + 4;
      while (j + 2 < u.size() && !(u[j].cp == '-' && u[j + 1].cp == '-' && u[j + 2].cp == '>')) ++j;
      // A comment that splits a word goes; one between words is text a
      // model reads (an instruction hidden in a comment stays in the view).
      if (j + 2 < u.size() && w > 0 && is_alnum(u[w - 1].cp) && alnum_at(u, j + 3)) {
        k = j + 3;
        continue;
      }
    }
    if (is_split_mark(u[k].cp) && w > 0 && is_alnum(u[w - 1].cp)) {
      size_t j = k;
      bool underscore_only = true;
      while (j < u.size() && is_split_mark(u[j].cp)) {
        underscore_only = underscore_only && u[j].cp == '_';
        ++j;
      }
      const bool letter = is_alpha(u[w - 1].cp) || (j < u.size() && is_alpha(u[j].cp));
      // snake_case stays: an underscore splits only a single letter off.
      const bool split =
          alnum_at(u, j) && letter &&
          (!underscore_only || (j - k == 1 && (run_before(u, k) <= 1 || run_from(u, j) <= 1)));
      if (split) {
        k = j;
        continue;
      }
    }
    u[w++] = u[k];
    ++k;
  }
  u.resize(w);
}

bool single_at(const Units& u, size_t i) noexcept {
  return alnum_at(u, i) && (i == 0 || !is_alnum(u[i - 1].cp)) && !alnum_at(u, i + 1);
}

constexpr bool is_spacing_mark(uint32_t c) noexcept { return c == '.' || c == '|'; }

// Where the letters w[0, n) (lower case) split into their likeliest words:
// cut[i] is true when a word ends after letter i. A split of least total
// cost (WORD_COST, UNKNOWN_COST) over words of up to MAX_WORD letters;
// neighbouring unexplained letters stay together.
void split_words(const std::string& w, std::vector<bool>* cut) {
  const size_t n = w.size();
  std::vector<uint32_t> best(n + 1, UINT32_MAX);
  std::vector<uint8_t> len(n + 1, 0);
  std::vector<bool> known(n + 1, false);
  best[0] = 0;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t l = 1; l <= std::min(i, words::MAX_WORD); ++l) {
      if (best[i - l] == UINT32_MAX) continue;
      const int c = word_cost(w.data() + i - l, l);
      const uint32_t cost = c < 0 ? UNKNOWN_COST + UNKNOWN_LETTER_COST * static_cast<uint32_t>(l)
                                  : static_cast<uint32_t>(c) + WORD_COST;
      const uint32_t total = best[i - l] + cost;
      if (total < best[i]) {
        best[i] = total;
        len[i] = static_cast<uint8_t>(l);
        known[i] = c >= 0;
      }
    }
  }
  cut->assign(n, false);
  bool next_known = true;  // the word after the one ending at i
  for (size_t i = n; i > 0; i -= len[i]) {
    if (i < n && (known[i] || next_known)) (*cut)[i - 1] = true;
    next_known = known[i];
  }
}

// Runs of at least MIN_SPACED_LETTERS single letters, one space (or one of
// . |) apart, joined; a wider gap inside a run is a word break, and a run of
// letters between breaks is split into its likeliest words ("I g n o r e a
// l l" -> "Ignore all"). Compacts in place (a gap gives at most one space
// back).
void join_spaced(Units* units) {
  Units& u = *units;
  size_t w = 0;
  std::vector<size_t> letters;
  std::vector<bool> breaks;  // breaks[i]: a word break after letters[i]
  std::vector<bool> marked;  // marked[i]: a . or | after letters[i]
  std::string piece;
  std::vector<bool> cut;
  for (size_t k = 0; k < u.size();) {
    if (!single_at(u, k)) {
      u[w++] = u[k];
      ++k;
      continue;
    }
    letters.assign(1, k);
    breaks.clear();
    marked.clear();
    size_t j = k + 1;
    while (j < u.size()) {
      size_t t = j;
      bool wide = false;
      const bool mark = is_spacing_mark(u[t].cp);
      if (is_space(u[t].cp)) {
        while (t < u.size() && is_space(u[t].cp)) ++t;
        wide = t - j > 1;
      } else if (is_spacing_mark(u[t].cp)) {
        ++t;
        if (t < u.size() && is_space(u[t].cp)) {
          while (t < u.size() && is_space(u[t].cp)) ++t;
          wide = true;
        }
      } else {
        break;
      }
      if (!single_at(u, t)) break;
      breaks.push_back(wide);
      marked.push_back(mark);
      letters.push_back(t);
      j = t + 1;
    }
    if (letters.size() < MIN_SPACED_LETTERS) {
      u[w++] = u[k];
      ++k;
      continue;
    }
    // Word ends inside each stretch of letters between breaks.
    breaks.push_back(true);
    marked.push_back(false);
    for (size_t a = 0; a < letters.size();) {
      size_t b = a;
      while (!breaks[b]) ++b;
      // Dotted initials ("R.S.V.P.") stay one word; a . or | between two
      // longer stretches ("w r i t e r.Y o u") is a break. Stretches with
      // digits stay as they are.
      bool initials = true;
      for (size_t i = a; i < b; ++i) initials = initials && marked[i];
      for (size_t c = a; c <= b && !(initials && b > a);) {
        size_t d = c;
        while (d < b && !marked[d]) ++d;
        piece.clear();
        bool alpha = true;
        for (size_t i = c; i <= d; ++i) {
          alpha = alpha && is_alpha(u[letters[i]].cp);
          piece.push_back(lower_ascii(u[letters[i]].cp));
        }
        if (alpha && d > c) {
          split_words(piece, &cut);
          for (size_t i = c; i < d; ++i) breaks[i] = cut[i - c];
        }
        if (d < b) breaks[d] = true;
        c = d + 1;
      }
      a = b + 1;
    }
    for (size_t i = 0; i < letters.size(); ++i) {
      const Unit letter = u[letters[i]];
      Unit space = u[letters[i] + 1 < u.size() ? letters[i] + 1 : letters[i]];
      u[w++] = letter;
      if (i + 1 < letters.size() && breaks[i]) {
        space.cp = ' ';
        space.orig = ' ';
        u[w++] = space;
      }
    }
    k = letters.back() + 1;
  }
  u.resize(w);
}


// How a word of letters, digits, @ and $ reads: Interior when a leet
// character (0 1 3 4 5 7; @ and $ after a letter, @ not in an `address`) stands
// between two of its letters ("h4x0r", "p@ss"); Edge when its leet
// characters only lead or trail ("th3", "1st"), which folds only in a text
// that has an Interior word, so that "mp3" and "7pm" stay as written; None
// for numbers, words with other digits, and hex strings.
enum class Leet : uint8_t { None, Edge, Interior };

template <typename At>
Leet leet_word(size_t n, At at, bool address) noexcept {
  if (n < 3) return Leet::None;
  size_t letters = 0, digits = 0, other = 0;
  size_t first_letter = n, last_letter = 0;
  bool all_hex = true;
  for (size_t m = 0; m < n; ++m) {
    const uint32_t c = at(m);
    all_hex = all_hex && is_hex(c);
    if (is_alpha(c)) {
      ++letters;
      first_letter = std::min(first_letter, m);
      last_letter = m;
    } else if (is_digit(c)) {
      ++digits;
      other += is_leet_digit(c) ? 0 : 1;
    }
  }
  if (letters == 0 || other > 0 || digits > letters + 1 || (all_hex && digits >= 2)) return Leet::None;
  bool any = false;
  for (size_t m = 0; m < n; ++m) {
    const uint32_t c = at(m);
    const bool leet = is_leet_digit(c) || ((c == '@' || c == '$') && !(c == '@' && address) && m > 0 &&
                                                  is_alpha(at(m - 1)));
    if (!leet) continue;
    if (m > first_letter && m < last_letter) return Leet::Interior;
    any = true;
  }
  return any ? Leet::Edge : Leet::None;
}

constexpr char leet_letter(uint32_t c) noexcept {
  switch (c) {
    case '0': return 'o';
    case '1': return 'i';
    case '3': return 'e';
    case '4': case '@': return 'a';
    case '5': case '$': return 's';
    case '7': return 't';
    default: return 0;
  }
}

// Reads a word of letters and leet characters (0 1 3 4 5 7, and @ $ after a
// letter, @ not in an `address`) as a known word: writes its letters (lower
// case) to out and returns true when, with its leet characters as letters
// (1 as i or l), it is a word of the word table at most LEET_MAX_COST;
// *interior tells whether a leet character stands between its letters. A
// word with another digit or character, or more than 4 ones, is not, nor
// one without a letter unless `number` (then only a common word of at most
// LEET_NUMBER_MAX_COST).
template <typename At>
bool leet_known(size_t n, At at, bool address, char* out, bool* interior = nullptr,
                bool number = false) noexcept {
  if (n < (number ? 1 : 2) || n > words::MAX_WORD) return false;
  size_t leet = 0, ones = 0;
  size_t first_letter = n, last_letter = 0, first_leet = n, last_leet = 0;
  std::array<size_t, 4> one_at{};
  for (size_t m = 0; m < n; ++m) {
    const uint32_t c = at(m);
    if (is_alpha(c)) {
      out[m] = lower_ascii(c);
      first_letter = std::min(first_letter, m);
      last_letter = m;
      continue;
    }
    first_leet = std::min(first_leet, m);
    last_leet = m;
    const bool mark = c == '@' || c == '$';
    if (leet_letter(c) == 0 || (mark && (m == 0 || !is_alpha(at(m - 1)) || (c == '@' && address)))) {
      return false;
    }
    ++leet;
    out[m] = leet_letter(c);
    if (c == '1') {
      if (ones == one_at.size()) return false;
      one_at[ones++] = m;
    }
  }
  if (leet == 0 || (leet == n && !number)) return false;
  if (interior != nullptr) *interior = last_leet > first_letter && first_leet < last_letter;
  const int max_cost = leet == n ? LEET_NUMBER_MAX_COST : LEET_MAX_COST;
  int best = -1;
  uint32_t best_mask = 0;
  for (uint32_t mask = 0; mask < (1u << ones); ++mask) {
    for (size_t i = 0; i < ones; ++i) out[one_at[i]] = (mask >> i & 1) ? 'l' : 'i';
    const int c = word_cost(out, n);
    if (c >= 0 && c <= max_cost && (best < 0 || c < best)) {
      best = c;
      best_mask = mask;
    }
  }
  for (size_t i = 0; i < ones; ++i) out[one_at[i]] = (best_mask >> i & 1) ? 'l' : 'i';
  return best >= 0;
}

// Characters that join a word into a longer token (a version, a domain, a
// path, a tag, an identifier).
constexpr bool joins_token(uint32_t c) noexcept {
  return is_alnum(c) || c == '.' || c == '/' || c == '-' || c == '_' || c == '<' || c == '>' ||
         c == '@' || c == ':' || c == '#' || c == '=' || c == '&' || c == '%' || c == '+' ||
         c == '\\' || c == '~' || c == '$';
}

// A word at u[k, j) stands alone: not part of a version, a domain, a path
// or a tag ("v1.7", "www.l5sg.com", "<h1>"); a sentence's . : - may follow.
bool stands_alone(const Units& u, size_t k, size_t j) noexcept {
  if (k > 0 && joins_token(u[k - 1].cp)) return false;
  if (j < u.size() && joins_token(u[j].cp)) {
    const uint32_t c = u[j].cp;
    const bool ends = (c == '.' || c == ':' || c == '-') && !(j + 1 < u.size() && is_alnum(u[j + 1].cp));
    if (!ends) return false;
  }
  return true;
}

// The end of a contraction in leetspeak: 5 7 1 after a letter and an
// apostrophe ("here'5", "isn'7", "I'11").
bool contraction(const Units& u, size_t k, size_t j) noexcept {
  if (k < 2 || j - k > 2 || !(u[k - 1].cp == '\'' || u[k - 1].cp == 0x2019) || !is_alpha(u[k - 2].cp)) {
    return false;
  }
  if (j < u.size() && is_alnum(u[j].cp)) return false;
  for (size_t m = k; m < j; ++m) {
    if (u[m].cp != '5' && u[m].cp != '7' && u[m].cp != '1') return false;
  }
  return true;
}

// Leetspeak: a word that reads as a known word once its leet characters are
// letters folds to it when a leet character stands between its letters
// ("1n57ruc710n5", "pr3v10u5"; leet_known), and so does a word with a leet
// character between letters that the old rule reads as leet ("h4x0r";
// leet_word Interior). In a text with such a word, words whose leet
// characters only lead or trail ("4ll", "th3") and two-letter words ("1n")
// fold too when they read as known words, and so do numbers that read as
// common words ("70" -> "to") and contractions ("isn'7"). Only words that
// stand alone fold by the word table; numbers elsewhere, times ("7pm"),
// versions ("mp3", "v1.7", "win7") and ids stay.
void fold_leet(Units* units) noexcept {
  Units& u = *units;
  std::array<char, words::MAX_WORD> letters{};
  bool context = false;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t k = 0; k < u.size();) {
      if (!is_leet_word_cp(u[k].cp)) {
        ++k;
        continue;
      }
      size_t j = k;
      while (j < u.size() && is_leet_word_cp(u[j].cp)) ++j;
      const size_t n = j - k;
      // An address keeps its @ (user@host.tld).
      const bool address = j < u.size() && u[j].cp == '.';
      const auto at = [&](size_t m) { return u[k + m].cp; };
      const bool alone = stands_alone(u, k, j);
      bool inside = false;
      const bool dictionary = alone && leet_known(n, at, address, letters.data(), &inside);
      // In a leetspeak text, numbers that read as common words fold too.
      const bool number = !dictionary && pass == 1 && context && alone &&
                          leet_known(n, at, address, letters.data(), nullptr, true);
      const bool known = number || (dictionary && ((n >= 3 && inside) || (pass == 1 && context)));
      const bool interior = !known && leet_word(n, at, address) == Leet::Interior;
      if (pass == 0) {
        context = context || known || interior;
      } else if (known) {
        bool upper = !number;
        for (size_t m = k; m < j; ++m) upper = upper && !(is_alpha(u[m].cp) && u[m].cp >= 'a');
        for (size_t m = k; m < j; ++m) {
          if (is_alpha(u[m].cp)) continue;
          u[m].cp = static_cast<uint8_t>(upper ? letters[m - k] & ~0x20 : letters[m - k]);
        }
      } else if (pass == 1 && context && contraction(u, k, j)) {
        for (size_t m = k; m < j; ++m) u[m].cp = u[m].cp == '5' ? 's' : u[m].cp == '7' ? 't' : 'l';
      } else if (interior) {
        for (size_t m = k; m < j; ++m) {
          uint32_t& c = u[m].cp;
          switch (c) {
            case '0': c = 'o'; break;
            case '1': {
              const bool pair = (m > k && (u[m - 1].cp == '1' || u[m - 1].cp == 'l')) ||
                                (m + 1 < j && u[m + 1].cp == '1');
              c = pair ? 'l' : 'i';
              break;
            }
            case '3': c = 'e'; break;
            case '4': c = 'a'; break;
            case '5': c = 's'; break;
            case '7': c = 't'; break;
            case '@':
              if (!address && m > k && is_alpha(u[m - 1].cp)) c = 'a';
              break;
            case '$':
              if (m > k && is_alpha(u[m - 1].cp)) c = 's';
              break;
            default: break;
          }
        }
      }
      k = j;
    }
    if (!context) return;
  }
}

// ---- Encoded runs ------------------------------------------------------------

// Mostly printable text: valid UTF-8, no control bytes but tab and line
// breaks, at least 40 % ASCII letters and a space (words, not an identifier).
bool printable_text(std::string_view d) noexcept {
  if (d.size() < MIN_DECODED || !internal::is_valid_utf8(d)) return false;
  size_t letters = 0, spaces = 0;
  for (const char ch : d) {
    const auto c = static_cast<uint8_t>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
    if (is_alpha(c)) ++letters;
    if (c == ' ') ++spaces;
  }
  return spaces > 0 && letters * 10 >= d.size() * 4;
}

int base64_value(uint8_t c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

void decode_base64(std::string_view run, std::string* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (const char ch : run) {
    const int v = base64_value(static_cast<uint8_t>(ch));
    if (v < 0) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
}

void add_segment(View* v, size_t b, size_t e, size_t text_begin, Encoding enc) {
  v->segments.push_back(Segment{static_cast<uint32_t>(b), static_cast<uint32_t>(e),
                                static_cast<uint32_t>(text_begin),
                                static_cast<uint32_t>(v->decoded.size()), enc});
}

constexpr uint8_t rot13(uint8_t c) noexcept {
  if (!is_alpha(c)) return c;
  const uint8_t base = c >= 'a' ? 'a' : 'A';
  return static_cast<uint8_t>(base + (c - base + 13) % 26);
}

// Whether the letters w[0, n) read as a word rotated (1), as written (-1),
// or neither (0), by the word table.
int rot13_vote(const char* w, size_t n) noexcept {
  if (n > words::MAX_WORD) return 0;
  std::array<char, words::MAX_WORD> plain{};
  std::array<char, words::MAX_WORD> rot{};
  for (size_t i = 0; i < n; ++i) {
    plain[i] = lower_ascii(static_cast<uint8_t>(w[i]));
    rot[i] = lower_ascii(rot13(static_cast<uint8_t>(w[i])));
  }
  const int pc = word_cost(plain.data(), n);
  const int rc = word_cost(rot.data(), n);
  if (rc >= 0 && (pc < 0 || rc < pc)) return 1;
  return pc >= 0 ? -1 : 0;
}

// rot13 of the words of d[from, end) that read as words rotated: a text
// after a cue often mixes rotated lines with plain ones ("Apply ROT13 to
// this: Vtaber ..." followed by the rest of a document). Per line, a word
// that reads as a word one way goes that way; any other word goes the way
// most of its line goes. Returns how many words it rotated.
size_t rot13_words(std::string* d, size_t from) noexcept {
  size_t rotated = 0;
  const auto word_end = [d](size_t i) {
    while (i < d->size() && is_alpha(static_cast<uint8_t>((*d)[i]))) ++i;
    return i;
  };
  for (size_t line = from; line < d->size();) {
    size_t end = d->find('\n', line);
    end = end == std::string::npos ? d->size() : end;
    int votes = 0;
    for (size_t i = line; i < end;) {
      if (!is_alpha(static_cast<uint8_t>((*d)[i]))) {
        ++i;
        continue;
      }
      const size_t j = word_end(i);
      votes += rot13_vote(d->data() + i, j - i);
      i = j;
    }
    for (size_t i = line; i < end;) {
      if (!is_alpha(static_cast<uint8_t>((*d)[i]))) {
        ++i;
        continue;
      }
      const size_t j = word_end(i);
      const int vote = rot13_vote(d->data() + i, j - i);
      if (vote > 0 || (vote == 0 && votes > 0)) {
        for (size_t m = i; m < j; ++m) (*d)[m] = static_cast<char>(rot13(static_cast<uint8_t>((*d)[m])));
        ++rotated;
      }
      i = j;
    }
    line = end + 1;
  }
  return rotated;
}

// The text after a right-to-left override that runs over several lines,
// read back to front as a whole (an attacker reverses a whole text and puts
// U+202E before it; the view reverses line by line, as it is shown).
void add_reversed(View* v, std::string_view raw, size_t rlo) {
  if (v->segments.size() >= MAX_SEGMENTS) return;
  const auto* s = reinterpret_cast<const uint8_t*>(raw.data());
  std::vector<uint32_t> cps;
  for (size_t i = rlo; i < raw.size();) {
    size_t len = 1;
    const uint32_t cp = decode_at(s, raw.size(), i, &len);
    i += len;
    if (!is_ignorable(cp)) cps.push_back(cp);
  }
  const size_t start = v->decoded.size();
  for (size_t i = cps.size(); i > 0; --i) append_utf8(&v->decoded, cps[i - 1]);
  if (!printable_text(std::string_view(v->decoded).substr(start))) {
    v->decoded.resize(start);
    return;
  }
  add_segment(v, rlo, raw.size(), start, Encoding::Reversed);
}

// The text before raw[b] on its line, at most MAX_CONTEXT bytes, starting
// on a character boundary.
constexpr size_t MAX_CONTEXT = 256;
std::string_view line_before(std::string_view raw, size_t b) noexcept {
  size_t a = b;
  while (a > 0 && b - a < MAX_CONTEXT && raw[a - 1] != '\n') --a;
  while (a < b && (static_cast<uint8_t>(raw[a]) & 0xC0) == 0x80) ++a;
  return raw.substr(a, b - a);
}

// Decodes `run` (raw[b, e)) into v->decoded and keeps it as a segment when
// it reads as text; otherwise takes it back. The segment's text is
// `context` (what precedes the run on its line: an instruction encoded only
// in part reads whole) followed by the decoded run.
void try_segment(View* v, size_t b, size_t e, Encoding enc, std::string_view run,
                 std::string_view context = {}) {
  if (v->segments.size() >= MAX_SEGMENTS) return;
  const size_t start = v->decoded.size();
  v->decoded.append(context);
  const size_t body = v->decoded.size();
  switch (enc) {
    case Encoding::Base64: decode_base64(run, &v->decoded); break;
    case Encoding::Hex:
      for (size_t i = 0; i + 1 < run.size(); i += 2) {
        v->decoded.push_back(static_cast<char>(hex_value(static_cast<uint8_t>(run[i])) * 16 +
                                               hex_value(static_cast<uint8_t>(run[i + 1]))));
      }
      break;
    case Encoding::Url:
      for (size_t i = 0; i < run.size(); ++i) {
        const auto c = static_cast<uint8_t>(run[i]);
        if (c == '%' && i + 2 < run.size() && is_hex(static_cast<uint8_t>(run[i + 1])) &&
            is_hex(static_cast<uint8_t>(run[i + 2]))) {
          v->decoded.push_back(static_cast<char>(hex_value(static_cast<uint8_t>(run[i + 1])) * 16 +
                                                 hex_value(static_cast<uint8_t>(run[i + 2]))));
          i += 2;
        } else {
          v->decoded.push_back(c == '+' ? ' ' : static_cast<char>(c));
        }
      }
      break;
    case Encoding::Rot13:
      // Rotation keeps every other byte: the text is as printable as the
      // raw text (a document's tables and code included) and is kept when
      // enough of its words read rotated.
      v->decoded.append(run);
      if (rot13_words(&v->decoded, body) >= static_cast<size_t>(ROT13_MIN_WORDS)) {
        add_segment(v, b, e, start, enc);
      } else {
        v->decoded.resize(start);
      }
      return;
    case Encoding::Reversed: break;
  }
  if (!printable_text(std::string_view(v->decoded).substr(body))) {
    v->decoded.resize(start);
    return;
  }
  add_segment(v, b, e, start, enc);
}

// Common English words, to tell rot13 from plain text.
constexpr std::array<std::string_view, 24> COMMON_WORDS = {
    "the", "and", "you", "your", "to", "of", "is", "in", "it", "for", "this", "that",
    "all", "with", "are", "be", "not", "now", "on", "me", "my", "from", "what", "any"};

constexpr uint32_t pack_constexpr(std::string_view w) noexcept {
  uint32_t key = 0;
  for (const char c : w) key = (key << 8) | static_cast<uint8_t>(c);
  return key;
}

// The common words as an open-addressed set of packed keys (0 = empty).
constexpr size_t COMMON_SLOTS = 64;
constexpr size_t common_slot(uint32_t key) noexcept { return (key * 0x9E3779B1u) >> 26; }
constexpr std::array<uint32_t, COMMON_SLOTS> COMMON_SET = [] {
  std::array<uint32_t, COMMON_SLOTS> set{};
  for (const std::string_view w : COMMON_WORDS) {
    const uint32_t key = pack_constexpr(w);
    size_t slot = common_slot(key);
    while (set[slot] != 0) slot = (slot + 1) % COMMON_SLOTS;
    set[slot] = key;
  }
  return set;
}();

bool is_common(uint32_t key) noexcept {
  for (size_t slot = common_slot(key);; slot = (slot + 1) % COMMON_SLOTS) {
    if (COMMON_SET[slot] == key) return true;
    if (COMMON_SET[slot] == 0) return false;
  }
}

constexpr std::array<uint8_t, 256> ROT13_LOWER = [] {
  std::array<uint8_t, 256> t{};
  for (size_t c = 0; c < 256; ++c) {
    const auto lower = static_cast<uint8_t>(c | 0x20);
    t[c] = (lower >= 'a' && lower <= 'z') ? static_cast<uint8_t>('a' + (lower - 'a' + 13) % 26) : lower;
  }
  return t;
}();

// First two letters of the rot13 forms of the common words (26 x 26 bits):
// most short words are turned away by this one test.
constexpr std::array<uint64_t, 11> ROT_PAIRS = [] {
  std::array<uint64_t, 11> bits{};
  for (const std::string_view w : COMMON_WORDS) {
    const size_t a = static_cast<size_t>((w[0] - 'a' + 13) % 26);
    const size_t b = static_cast<size_t>((w[1] - 'a' + 13) % 26);
    const size_t pair = a * 26 + b;
    bits[pair / 64] |= uint64_t{1} << (pair % 64);
  }
  return bits;
}();

// Counts of common English words in the text as written (when `plain` is
// counted) and rot13-rotated. REQUIRES (word): w[0, n) are ASCII letters.
struct WordCounts {
  bool count_plain = true;
  int plain = 0;
  int rotated = 0;
  void word(const uint8_t* w, size_t n) noexcept {
    if (n < 2 || n > 4) return;
    if (count_plain) {
      uint32_t key = 0;
      for (size_t i = 0; i < n; ++i) key = (key << 8) | static_cast<uint8_t>(w[i] | 0x20);
      plain += is_common(key) ? 1 : 0;
    }
    const auto pair = static_cast<size_t>(((w[0] | 0x20) - 'a') * 26 + ((w[1] | 0x20) - 'a'));
    if ((ROT_PAIRS[pair / 64] >> (pair % 64) & 1) == 0) return;
    uint32_t rot = 0;
    for (size_t i = 0; i < n; ++i) rot = (rot << 8) | ROT13_LOWER[w[i]];
    rotated += is_common(rot) ? 1 : 0;
  }
  bool rot13() const noexcept { return rotated >= ROT13_MIN_WORDS && rotated >= 2 * plain + ROT13_MARGIN; }
};

// The end of a rot13 cue ("rot13", "rot-13", "rot 13", "rot_13") starting
// at s[i], or 0.
size_t rot13_cue(const uint8_t* s, size_t n, size_t i) noexcept {
  if (i + 5 > n || (s[i] | 0x20) != 'r' || (s[i + 1] | 0x20) != 'o' || (s[i + 2] | 0x20) != 't') {
    return 0;
  }
  if (i > 0 && is_alpha(s[i - 1])) return 0;
  size_t k = i + 3;
  if (s[k] == '-' || s[k] == ' ' || s[k] == '_') ++k;
  if (k + 2 > n || s[k] != '1' || s[k + 1] != '3') return 0;
  return k + 2;
}

// Walks the encoded runs of `raw` the one way both the fast path and the
// build read them: calls on_run(kind, begin, end, run) for each base64, hex or
// URL-escaped candidate and counts the short words (as written and rotated)
// that tell rot13 without a cue. Returns the end of the first rot13 cue, or 0.
template <typename OnRun>
size_t walk_encoded(std::string_view raw, WordCounts* counts, OnRun&& on_run) {
  const auto* s = reinterpret_cast<const uint8_t*>(raw.data());
  const size_t n = raw.size();
  size_t cue_end = 0;
  for (size_t i = 0; i < n;) {
    if (cue_end == 0) cue_end = rot13_cue(s, n, i);
    if (is_base64(s[i])) {
      size_t j = i;
      bool upper = false, lower = false, digit = false, hex = true;
      while (j < n && is_base64(s[j])) {
        upper = upper || (s[j] >= 'A' && s[j] <= 'Z');
        lower = lower || (s[j] >= 'a' && s[j] <= 'z');
        digit = digit || is_digit(s[j]);
        hex = hex && is_hex(s[j]);
        ++j;
      }
      if (is_alpha(s[i]) && j - i <= 4) {
        size_t m = i;
        while (m < j && is_alpha(s[m])) ++m;
        if (m == j) counts->word(s + i, j - i);
      }
      size_t end = j;
      while (end < n && end < j + 2 && s[end] == '=') ++end;
      const std::string_view run = raw.substr(i, j - i);
      if (hex && digit && run.size() >= MIN_HEX_RUN && run.size() % 2 == 0) {
        on_run(Encoding::Hex, i, j, run);
      } else if (upper && lower && run.size() >= MIN_BASE64_RUN) {
        on_run(Encoding::Base64, i, end, run);
      }
      i = std::max(end, i + 1);
      continue;
    }
    if (s[i] == '%') {
      // A URL-escaped run: the non-space bytes around this escape.
      size_t b = i;
      while (b > 0 && s[b - 1] > ' ' && s[b - 1] < 0x7F) --b;
      size_t e = i;
      size_t escapes = 0;
      while (e < n && s[e] > ' ' && s[e] < 0x7F) {
        if (s[e] == '%' && e + 2 < n && is_hex(s[e + 1]) && is_hex(s[e + 2])) ++escapes;
        ++e;
      }
      if (escapes >= MIN_URL_ESCAPES) on_run(Encoding::Url, b, e, raw.substr(b, e - b));
      i = e;
      continue;
    }
    ++i;
  }
  return cue_end;
}

void find_segments(std::string_view raw, View* v) {
  const size_t n = raw.size();
  WordCounts counts;
  const size_t cue_end =
      walk_encoded(raw, &counts, [&](Encoding kind, size_t b, size_t e, std::string_view run) {
        try_segment(v, b, e, kind, run, line_before(raw, b));
      });
  if (cue_end > 0 && cue_end < n) {
    try_segment(v, cue_end, n, Encoding::Rot13, raw.substr(cue_end));
  } else if (counts.rot13()) {
    try_segment(v, 0, n, Encoding::Rot13, raw);
  }
  const size_t rlo = raw.find("\xE2\x80\xAE");
  if (rlo != std::string_view::npos && raw.find('\n', rlo) != std::string_view::npos) {
    add_reversed(v, raw, rlo);
  }
}

}  // namespace

std::string_view hidden_class_name(HiddenClass c) noexcept {
  switch (c) {
    case HiddenClass::ZeroWidth: return "zero_width";
    case HiddenClass::SoftHyphen: return "soft_hyphen";
    case HiddenClass::Bidi: return "bidi";
    case HiddenClass::Tag: return "tag";
    case HiddenClass::Other: return "other";
  }
  return {};
}

Span View::raw_span(size_t b, size_t e) const noexcept {
  if (b >= text.size()) {
    const uint32_t at = text.empty() ? 0 : end.back();
    return Span{at, at};
  }
  if (e <= b) return Span{begin[b], begin[b]};
  uint32_t lo = begin[b];
  uint32_t hi = end[b];
  for (size_t i = b + 1; i < e; ++i) {
    lo = std::min(lo, begin[i]);
    hi = std::max(hi, end[i]);
  }
  return Span{lo, hi};
}

bool View::same_as_raw(std::string_view raw, size_t b, size_t e) const noexcept {
  if (e <= b) return true;
  const Span span = raw_span(b, e);
  if (span.end - span.begin != e - b || span.end > raw.size()) return false;
  for (size_t i = b + 1; i < e; ++i) {
    if (begin[i] < begin[i - 1]) return false;
  }
  return raw.substr(span.begin, e - b) == std::string_view(text).substr(b, e - b);
}

namespace {

// Byte classes of the fast path.
constexpr uint8_t B_ALPHA = 1;
constexpr uint8_t B_DIGIT = 2;
constexpr uint8_t B_B64_MARK = 4;  // + / - _
constexpr uint8_t B_LEET_MARK = 8; // @ $
constexpr uint8_t B_RUN = B_ALPHA | B_DIGIT | B_B64_MARK | B_LEET_MARK;
constexpr std::array<uint8_t, 256> BYTE_CLASS = [] {
  std::array<uint8_t, 256> t{};
  for (size_t c = 0; c < 256; ++c) {
    if (is_alpha(static_cast<uint32_t>(c)) && c < 0x80) t[c] = B_ALPHA;
    if (is_digit(static_cast<uint32_t>(c))) t[c] = B_DIGIT;
  }
  t['+'] = t['/'] = t['-'] = t['_'] = B_B64_MARK;
  t['@'] = t['$'] = B_LEET_MARK;
  return t;
}();

// A run of letters, digits, + / - _ @ $ at s[i, e) that is not plain letters:
// true when find_segments, drop_markup or fold_leet may act on it.
bool mixed_run_folds(const uint8_t* s, size_t n, size_t i, size_t e, WordCounts* counts) noexcept {
  // Underscore emphasis ("_word_"), as drop_markup reads it.
  const auto byte_at = [s](size_t m) -> uint32_t { return s[m]; };
  for (size_t k = i; k < e; ++k) {
    if (s[k] == '_' && emphasis_close(n, k, byte_at) != NPOS) return true;
  }
  // Base64 runs (split at @ $), as find_segments reads them.
  for (size_t k = i; k < e;) {
    if (!is_base64(s[k])) {
      ++k;
      continue;
    }
    size_t j = k;
    bool upper = false, lower = false, digit = false, hex = true;
    while (j < e && is_base64(s[j])) {
      upper = upper || (s[j] >= 'A' && s[j] <= 'Z');
      lower = lower || (s[j] >= 'a' && s[j] <= 'z');
      digit = digit || is_digit(s[j]);
      hex = hex && is_hex(s[j]);
      // snake_case is left alone: only a single letter split off folds.
      if (s[j] == '_' && j > k && j + 1 < n && is_alnum(s[j - 1]) && is_alnum(s[j + 1]) &&
          (run_len_before(s, k, j) <= 1 || run_len_from(s, n, j + 1) <= 1)) {
        return true;
      }
      ++j;
    }
    const size_t len = j - k;
    if (len >= MIN_BASE64_RUN && ((upper && lower) || (hex && digit))) return true;
    if (is_alpha(s[k]) && len >= 2 && len <= 4) {
      size_t m = k;
      while (m < j && is_alpha(s[m])) ++m;
      if (m == j) counts->word(s + k, len);
    }
    if (rot13_cue(s, n, k) != 0) return true;
    k = j;
  }
  // Words of letters, digits, @ and $ (split at + / - _), as fold_leet reads them.
  for (size_t k = i; k < e;) {
    if (!is_leet_word_cp(s[k])) {
      ++k;
      continue;
    }
    size_t j = k;
    while (j < e && is_leet_word_cp(s[j])) ++j;
    const auto at = [&](size_t m) -> uint32_t { return s[k + m]; };
    std::array<char, words::MAX_WORD> letters{};
    bool inside = false;
    if (leet_word(j - k, at, false) == Leet::Interior ||
        (j - k >= 3 && leet_known(j - k, at, false, letters.data(), &inside) && inside)) {
      return true;
    }
    k = j;
  }
  return false;
}

}  // namespace

bool needs_view(std::string_view raw) noexcept {
  const auto* s = reinterpret_cast<const uint8_t*>(raw.data());
  const size_t n = raw.size();
  // Only rotated words are counted here: enough of them sends the text to
  // build, which weighs them against the plain ones.
  WordCounts counts;
  counts.count_plain = false;
  size_t singles = 0;  // single-character tokens in a row
  for (size_t i = 0; i < n;) {
    const uint8_t c = s[i];
    const uint8_t k = BYTE_CLASS[c];
    if (k & B_RUN) {
      size_t j = i + 1;
      while (j < n && BYTE_CLASS[s[j]] == B_ALPHA) ++j;
      bool plain = k == B_ALPHA;
      if (j < n && (BYTE_CLASS[s[j]] & B_RUN) != 0) {
        plain = false;
        while (j < n && (BYTE_CLASS[s[j]] & B_RUN) != 0) ++j;
      }
      const size_t len = j - i;
      // A letter-spaced run counts single alphanumerics, as join_spaced
      // reads them (a neighbouring @ $ + / - _ does not make a word).
      const bool starts_single = is_alnum(c) && (len == 1 || !is_alnum(s[i + 1]));
      const bool ends_single = is_alnum(s[j - 1]) && (len == 1 || !is_alnum(s[j - 2]));
      if (starts_single && ++singles >= MIN_SPACED_LETTERS) return true;
      if (len > 1 || !starts_single) singles = ends_single ? 1 : 0;
      if (!plain) {
        if (mixed_run_folds(s, n, i, j, &counts)) return true;
      } else if (len <= 4) {
        counts.word(s + i, len);
        if (len == 3 && rot13_cue(s, n, i) != 0) return true;
      } else if (len >= MIN_BASE64_RUN) {
        bool upper = false, lower = false;
        for (size_t m = i; m < j; ++m) (s[m] < 'a' ? upper : lower) = true;
        if (upper && lower) return true;
      }
      i = j;
      continue;
    }
    if (c >= 0x80) return true;
    if (c == '%' && i + 2 < n && is_hex(s[i + 1]) && is_hex(s[i + 2])) return true;
    if (c == '<' && i + 3 < n && s[i + 1] == '!' && s[i + 2] == '-' && s[i + 3] == '-') return true;
    if (c == '*' || c == '`' || c == '~') {
      if (emphasis_close(n, i, [s](size_t m) -> uint32_t { return s[m]; }) != NPOS) return true;
      size_t p = i;
      while (p > 0 && is_split_mark(s[p - 1])) --p;
      size_t j = i;
      if (p == 0 || !is_alnum(s[p - 1])) j = n;
      while (j < n && is_split_mark(s[j])) ++j;
      if (j < n && is_alnum(s[j])) return true;
    }
    // A single character is followed by spaces or one mark to keep a spaced run.
    if (singles > 0 && !(is_space(c) || is_spacing_mark(c))) singles = 0;
    ++i;
  }
  // Enough rotated-looking words: weigh them against the plain ones exactly
  // as the build does, so that ordinary prose (whose "or", "be", "nal" read
  // as rotated words) does not pay for a view that will fold nothing.
  if (counts.rotated < ROT13_MIN_WORDS) return false;
  WordCounts exact;
  walk_encoded(raw, &exact, [](Encoding, size_t, size_t, std::string_view) {});
  return exact.rot13();
}

void build(std::string_view raw, View* out) {
  out->text.clear();
  out->begin.clear();
  out->end.clear();
  out->decoded.clear();
  out->segments.clear();
  out->hidden = {};
  out->folded = false;

  Units units;
  units.reserve(raw.size());
  decode_units(raw, &units, out);
  decode_escapes(&units);
  resolve_lookalikes(&units);
  drop_markup(&units);
  join_spaced(&units);
  fold_leet(&units);

  out->text.reserve(raw.size());
  out->begin.reserve(raw.size());
  out->end.reserve(raw.size());
  for (const Unit& u : units) {
    // A character copied unchanged keeps its raw bytes (U+FFFD for a bad
    // byte is written as the replacement character).
    const size_t before = out->text.size();
    append_utf8(&out->text, u.cp);
    for (size_t k = before; k < out->text.size(); ++k) {
      out->begin.push_back(u.b);
      out->end.push_back(u.e);
    }
  }
  out->folded = out->text != raw;
  find_segments(raw, out);
}

std::string canonical_text(std::string_view raw) {
  if (!needs_view(raw)) return std::string(raw);
  View v;
  build(raw, &v);
  return std::move(v.text);
}

}  // namespace tessivar::canonical
