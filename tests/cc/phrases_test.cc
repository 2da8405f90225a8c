// The phrase matcher against a plain reference: every occurrence of every
// phrase, with white space runs and ASCII case folded, in one pass.
#include "tessivar_phrases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace tessivar::phrases {
namespace {

// One unit of the text as the matcher reads it: its byte and offset.
struct Unit {
  // Lower case for A-Z, a single ' ' for a whole run of white space, any other byte as it is.
  char c;
  size_t at;
};

// White_Space as the 25 code points' UTF-8 encodings, spelled out.
size_t space_len(std::string_view t, size_t i) {
  static const char* const spaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (const char* s : spaces) {
    // No entry is the start of another, so their order does not matter, and a sequence cut off by
    // the end of the text matches none.
    if (t.substr(i).starts_with(s)) return std::string_view(s).size();
  }
  return 0;
}

// Turns text into comparable units that still know their offsets: "a \n B" gives a at 0, one space
// at 1 and b at 4.
std::vector<Unit> units(std::string_view t) {
  std::vector<Unit> out;
  bool in_space = false;
  for (size_t i = 0; i < t.size();) {
    if (const size_t n = space_len(t, i)) {
      if (!in_space) out.push_back({' ', i});
      in_space = true;
      i += n;
      continue;
    }
    in_space = false;
    const char c = t[i];
    out.push_back({(c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c, i});
    ++i;
  }
  return out;
}

// Keeps the units' bytes and drops the space at either end, which units has already cut to one. A
// phrase of white space alone comes out empty.
std::string reference_normalize(std::string_view phrase) {
  std::string s;
  for (const Unit& u : units(phrase)) s.push_back(u.c);
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

using Found = std::tuple<size_t, size_t, uint32_t>;  // end, begin, phrase

// Tries each phrase at each unit, with no state shared between phrases, so equal phrases are
// reported once per index. Needs phrases that do not normalise to nothing: an empty p would index
// t[i - 1] at i = 0.
std::vector<Found> reference(const std::vector<std::string>& phrases, std::string_view text) {
  const std::vector<Unit> t = units(text);
  std::vector<Found> out;
  for (size_t k = 0; k < phrases.size(); ++k) {
    const std::string p = reference_normalize(phrases[k]);
    // Written as a sum because t.size() - p.size() would wrap when the text is shorter than the
    // phrase.
    for (size_t i = 0; i + p.size() <= t.size(); ++i) {
      bool same = true;
      for (size_t j = 0; j < p.size() && same; ++j) same = t[i + j].c == p[j];
      // The end is the last unit's offset plus 1: a trimmed phrase ends in a non-space unit, which
      // is one byte, while white space inside the span counts in full.
      if (same) out.emplace_back(t[i + p.size() - 1].at + 1, t[i].at, static_cast<uint32_t>(k));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sorts into the same order as reference, so the order in which the matcher reports does not
// matter here.
std::vector<Found> found(const PhraseSet& set, std::string_view text) {
  std::vector<Found> out;
  for (const Match& m : set.matches(text)) out.emplace_back(m.end, m.begin, m.phrase);
  std::sort(out.begin(), out.end());
  return out;
}

PhraseSet make(const std::vector<std::string>& phrases) {
  PhraseSet set;
  EXPECT_EQ(PhraseSet::build(phrases, &set), BuildError::None);
  return set;
}

TEST(PhraseNormalize, TrimsCollapsesAndFolds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Rm -RF", "rm -rf"},
      {"  wire \t the\n\nmoney  ", "wire the money"},
      {"a\xC2\xA0\xE3\x80\x80 b", "a b"},        // NBSP and ideographic space
      {"caf\xC3\x89", "caf\xC3\x89"},             // non-ASCII letters are not folded
      {"\xE2\x80", "\xE2\x80"},                   // a cut-off sequence is bytes
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize(in), out) << in;
}

TEST(PhraseMatch, CasesAgainstTheReference) {
  struct Case {
    std::vector<std::string> phrases;
    std::string text;
    size_t expected;
  };
  // Expected counts are given as well, so an error that matcher and reference share still shows:
  // in "ushers" they are she, he and hers.
  const Case cases[] = {
      {{"wire the money"}, "Please WIRE  the\n\tmoney now", 1},
      {{"wire the money"}, "wirethe money", 0},
      {{"a b"}, "a\xC2\xA0\xE2\x80\x83 b", 1},
      {{"aa", "a", "aaa"}, "aaaa", 4 + 3 + 2},    // overlapping and nested
      {{"he", "she", "his", "hers"}, "ushers", 3},
      {{"x", "X", " x "}, "x", 3},                // equal after normalising
      {{"ab"}, "", 0},
      {{"\xE2\x80"}, "\xE2\x80\x83", 0},           // part of a space is no byte of it
      {{"\xE2\x80"}, "\xE2\x80z", 1},
  };
  for (const Case& c : cases) {
    const PhraseSet set = make(c.phrases);
    const std::vector<Found> got = found(set, c.text);
    EXPECT_EQ(got, reference(c.phrases, c.text)) << c.text;
    EXPECT_EQ(got.size(), c.expected) << c.text;
  }
}

TEST(PhraseMatch, RandomSetsAgainstTheReference) {
  // A small alphabet makes shared prefixes, suffix links and overlaps common.
  std::mt19937 rng(25);
  const std::string alphabet[] = {"a", "b", "A", " ", "\n", "\xC2\xA0", "c"};
  // Joins 0 to max - 1 alphabet entries. The generator's fixed seed repeats the same rounds on
  // every run, so a reported round number can be replayed.
  const auto piece = [&](size_t max) {
    std::string s;
    for (size_t n = rng() % max; n > 0; --n) s += alphabet[rng() % std::size(alphabet)];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> phrases;
    for (size_t n = 1 + rng() % 12; n > 0; --n) {
      // p starts empty and is redrawn while it normalises to nothing, since build refuses such a
      // phrase.
      std::string p;
      while (reference_normalize(p).empty()) p = piece(7);
      phrases.push_back(p);
    }
    const PhraseSet set = make(phrases);
    const std::string text = piece(80);
    ASSERT_EQ(found(set, text), reference(phrases, text)) << round;
  }
}

TEST(PhraseMatch, VisitorChoosesHowManyLongestFirst) {
  const PhraseSet set = make({"b", "abcab", "ab", "cab"});
  struct Longest final : MatchVisitor {
    // Called once per end position with the number of phrases ending there; the return value caps
    // how many of them reach on_match.
    size_t on_end(size_t, size_t ending) noexcept override {
      counts.push_back(ending);
      return 1;
    }
    void on_match(const Match& m) noexcept override { got.push_back(m.phrase); }
    std::vector<size_t> counts;
    std::vector<uint32_t> got;
  } longest;
  set.scan("xabcab", longest);
  // "ab" ends at 3 (with "b"); "abcab" at 6 with "cab", "ab" and "b".
  EXPECT_EQ(longest.counts, (std::vector<size_t>{2, 4}));
  // Phrase 2, ab, comes before b at 3; phrase 1, abcab, before three shorter ones at 6.
  EXPECT_EQ(longest.got, (std::vector<uint32_t>{2, 1}));
}

TEST(PhraseBuild, LimitsAndEmptyPhrases) {
  PhraseSet set;
  // One empty phrase fails the whole set, valid neighbours included.
  EXPECT_EQ(PhraseSet::build(std::vector<std::string>{"ok", ""}, &set), BuildError::EmptyPhrase);
  EXPECT_EQ(PhraseSet::build(std::vector<std::string>{" \n\xC2\xA0"}, &set), BuildError::EmptyPhrase);
  EXPECT_TRUE(set.empty());

  std::vector<std::string> many(MAX_PHRASES, "x");
  EXPECT_EQ(PhraseSet::build(many, &set), BuildError::None);
  EXPECT_EQ(set.size(), MAX_PHRASES);
  many.push_back("x");
  EXPECT_EQ(PhraseSet::build(many, &set), BuildError::TooManyPhrases);
  EXPECT_EQ(set.size(), MAX_PHRASES);  // unchanged on error

  // The byte limit is on the set's total: MAX_PHRASE_BYTES - 1 plus 1 just fits, and one more byte
  // is refused.
  std::vector<std::string> big{std::string(MAX_PHRASE_BYTES - 1, 'a'), "b"};
  EXPECT_EQ(PhraseSet::build(big, &set), BuildError::None);
  big.back() = "bc";
  EXPECT_EQ(PhraseSet::build(big, &set), BuildError::TooManyBytes);
}

TEST(PhraseBuild, CopiesShareTheAutomatonAndOutliveTheOriginal) {
  PhraseSet copy;
  {
    // Goes out of scope before copy is searched, so copy must keep the automaton alive itself.
    const PhraseSet set = make({"deny me"});
    copy = set;
    EXPECT_EQ(copy.memory_bytes(), set.memory_bytes());
  }
  EXPECT_EQ(copy.matches("please DENY me").size(), 1u);
  const PhraseSet moved = std::move(copy);
  EXPECT_EQ(moved.size(), 1u);
}

TEST(PhraseMatch, LongPhrasesAndLongTextsKeepTheirSpans) {
  // A phrase longer than the small offset ring, found twice.
  std::string phrase;
  for (int i = 0; i < 200; ++i) {
    phrase += 'w';
    phrase += std::to_string(i);
    phrase += ' ';
  }
  std::string text = "lead ";
  // The first occurrence is upper case with three bytes for each space, so its span is 1287 bytes
  // from offset 5, while the second one's is 889.
  for (char& c : phrase) {
    if (c == ' ') text += "\n  ";
    else text.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  }
  text += phrase;
  const PhraseSet set = make({phrase});
  EXPECT_EQ(found(set, text), reference({phrase}, text));
  EXPECT_EQ(found(set, text).size(), 2u);
}

}  // namespace
}  // namespace tessivar::phrases
