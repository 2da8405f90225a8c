/*
 * Checks the text primitives under the word splitters: white-space recognition, trimming, ASCII
 * folding, FNV-1a hashing and the word limit. Tables give the expected result for whole inputs,
 * including truncated UTF-8, which must be treated as ordinary bytes and not as white space.
 * Folded hashes are tied to plain ones by folding a copy first and hashing that, so the two forms
 * have to change together.
 */
#include "internal/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivar::internal {
namespace {

// ---- White_Space ----------------------------------------------------------------

TEST(WhiteSpace, TheTwentyFiveCodePointsAndNothingElse) {
  struct Case {
    std::string bytes;
    size_t len;  // white_space_len at offset 0
  };
  // The zero byte is built with a count, since a "\0" literal would convert to an empty string and
  // test the end of the text instead.
  const Case cases[] = {
      // The 25 White_Space code points.
      {"\t", 1}, {"\n", 1}, {"\v", 1}, {"\f", 1}, {"\r", 1}, {" ", 1},
      {"\u0085", 2}, {"\u00A0", 2}, {"\u1680", 3},
      {"\u2000", 3}, {"\u2001", 3}, {"\u2002", 3}, {"\u2003", 3}, {"\u2004", 3}, {"\u2005", 3},
      {"\u2006", 3}, {"\u2007", 3}, {"\u2008", 3}, {"\u2009", 3}, {"\u200A", 3},
      {"\u2028", 3}, {"\u2029", 3}, {"\u202F", 3}, {"\u205F", 3}, {"\u3000", 3},
      // Neighbours and lookalikes that are not White_Space.
      {"\x08", 0}, {"\x0E", 0}, {"\x1C", 0}, {"\x7F", 0}, {"a", 0}, {std::string(1, '\0'), 0},
      {"\u0084", 0}, {"\u00A1", 0}, {"\u180E", 0}, {"\u200B", 0}, {"\u2027", 0}, {"\u202A", 0},
      {"\u2060", 0}, {"\u3001", 0}, {"\uFEFF", 0}, {"\u1681", 0},
      // Truncated forms at the end of the text, and stray continuation bytes.
      {"\xC2", 0}, {"\xE2\x80", 0}, {"\xE3\x80", 0}, {"\xE1", 0}, {"\x85", 0}, {"\xA0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(white_space_len(c.bytes, 0), c.len);
    // The same answer with more text after it, unless a truncated form is completed.
    if (c.len != 0) {
      EXPECT_EQ(white_space_len(c.bytes + "x", 0), c.len);
    }
  }
}

// ---- Words ------------------------------------------------------------------------

template <WordTrim trim>
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  WhiteSpaceWords<trim> words(text);
  for (TextWord w{}; words.next(&w);) out.emplace_back(w.text);
  return out;
}

TEST(WhiteSpaceWords, TrimOptionOnlyChangesTheWordNotTheSplit) {
  struct Case {
    std::string text;
    std::vector<std::string> plain, trimmed;
  };
  // Trimming turns "--" into an empty word but does not remove it, so both lists keep the same
  // length. Two U+00A0 in a row make no empty word between them.
  const Case cases[] = {
      {"", {}, {}},
      {"\u3000 \t", {}, {}},
      {"(a), b\u2028--", {"(a),", "b", "--"}, {"a", "b", ""}},
      {"x\u00A0\u00A0y\xC2", {"x", "y\xC2"}, {"x", "y\xC2"}},
      {"\u201Cq\u201D", {"\u201Cq\u201D"}, {"\u201Cq\u201D"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(words_of<WordTrim::None>(c.text), c.plain);
    EXPECT_EQ(words_of<WordTrim::AsciiPunctuation>(c.text), c.trimmed);
  }
}

// ---- Folding and hashing ---------------------------------------------------------

TEST(FoldAscii, OnlyAsciiCapitalsFold) {
  // The counter is wider than a byte because a uint8_t would wrap from 255 to 0 and the loop would
  // not end.
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<uint8_t>(b);
    const uint8_t want = (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + 32) : byte;
    EXPECT_EQ(fold_ascii(byte), want) << b;
    EXPECT_EQ(fold_ascii(static_cast<char>(byte)), static_cast<char>(want)) << b;
  }
}

TEST(Fnv1a, PublishedVectors) {
  struct Case {
    std::string_view in;
    uint32_t plain32, folded32;
    uint64_t plain64;
  };
  const Case cases[] = {
      {"", 0x811C9DC5u, 0x811C9DC5u, 0xCBF29CE484222325ull},
      {"a", 0xE40C292Cu, 0xE40C292Cu, 0xAF63DC4C8601EC8Cull},
      {"foobar", 0xBF9CF968u, 0xBF9CF968u, 0x85944171F73967E8ull},
      {"FOOBAR", 0x9DE507A8u, 0xBF9CF968u, fnv1a64("FOOBAR")},
      {"\xFF\x80", 0xEE1EEA4Au, 0xEE1EEA4Au, fnv1a64("\xFF\x80")},  // non-ASCII never folds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(fnv1a32(c.in), c.plain32);
    EXPECT_EQ(fnv1a32_folded(c.in), c.folded32);
    EXPECT_EQ(fnv1a64(c.in), c.plain64);
    std::string lower(c.in);
    // Folding the copy first gives the expected value: FOOBAR must hash like foobar.
    for (char& ch : lower) ch = fold_ascii(ch);
    EXPECT_EQ(fnv1a64_folded(c.in), fnv1a64(lower));
  }
  // The explicit length keeps the zero byte; a view built from the bare literal would be empty and
  // hash to 0x811C9DC5.
  EXPECT_EQ(fnv1a32(std::string_view("\0", 1)), 0x050C5D1Fu);
}

}  // namespace
TEST(WordLimit, TextsTooShortToExceedItAreNotCounted) {
  // The most words n bytes can hold is ceil(n / 2): "a a a ... a".
  auto alternating = [](size_t bytes) {
    std::string t(bytes, ' ');
    // Letters go on even offsets: 4 bytes give "a a " with two words, 5 give "a a a" with three.
    // One byte past 2 * MAX_WORK_TOKENS is therefore the shortest text over the limit.
    for (size_t i = 0; i < bytes; i += 2) t[i] = 'a';
    return t;
  };
  const std::string at_limit = alternating(2 * MAX_WORK_TOKENS);       // MAX_WORK_TOKENS words
  const std::string over_limit = alternating(2 * MAX_WORK_TOKENS + 1);  // one more
  EXPECT_EQ(count_work_words(at_limit), MAX_WORK_TOKENS);
  EXPECT_FALSE(over_word_limit(at_limit));
  EXPECT_EQ(count_work_words(over_limit), MAX_WORK_TOKENS + 1);
  EXPECT_TRUE(over_word_limit(over_limit));
  // At this length the text could hold more words than allowed, so its size alone does not settle
  // the answer and the words have to be counted.
  EXPECT_FALSE(over_word_limit(std::string(3 * MAX_WORK_TOKENS, 'a')));  // one long word
  EXPECT_FALSE(over_word_limit(""));
}

}  // namespace tessivar::internal
