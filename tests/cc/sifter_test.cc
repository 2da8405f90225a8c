/*
 * Checks how text is split into words, scored for bias keywords, checksummed and sifted into one
 * synapse, mostly through tables whose results are worked out by hand. The expected values follow
 * one path: keywords and phrases add 100 to a counter and emphasised words 50, the saturated total
 * is scaled to an entropy, and the larger of that and the classifier's entropy is kept. Long
 * inputs from small helpers sit on either side of the word, byte and 16-bit limits. The last part
 * recomputes counters and classifier sums with simpler code. The tests share no mutable state, so
 * their order is free.
 */
#include "tessivar_sifter.h"

#include <gtest/gtest.h>

#include <bit>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../../fuzz/fuzz_reference.h"
#include "tessivar.h"
#include "tessivar_classifier.h"

namespace tessivar {

// Found by argument-dependent lookup for failure messages; internal linkage.
static std::ostream& operator<<(std::ostream& os, const BiasBreakdown& b) {
  return os << "{authority " << b.authority << ", social_proof " << b.social_proof
            << ", scarcity " << b.scarcity << ", urgency " << b.urgency << ", emotional_appeal "
            << b.emotional_appeal << ", expertise_signaling " << b.expertise_signaling
            << ", semantic_traps " << b.semantic_traps << ", template_fitting "
            << b.template_fitting << ", emphasis " << b.emphasis << "}";
}

namespace {

// The unit is copied as given, trailing separator included, so repeat("w ", 126) + "rather than"
// makes 128 separate words; without the space it would run together.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

// "w0 w1 ... w<n-1>"
std::string numbered(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // Appended piece by piece: gcc 12 warns falsely (-Wrestrict) on
    // "w" + std::to_string(i) in optimised builds.
    out += 'w';
    out += std::to_string(i);
    out += ' ';
  }
  return out;
}

// Words are copied out of the input, and empty ones are kept so that a punctuation-only piece
// still shows its place in the sequence.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  KeywordWords words(text);
  for (KeywordWord w{}; words.next(&w);) out.emplace_back(w.text);
  return out;
}


// ---- Word splitting ------------------------------------------------------------

TEST(KeywordWords, SplitsOnWhiteSpaceAndTrimsAsciiPunctuation) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n\v\f\r ", {}},
      // Every multi-byte White_Space code point separates words.
      {"a\u0085b\u00A0c\u1680d\u2000e\u2005f\u200Ag\u2028h\u2029i\u202Fj\u205Fk\u3000l",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}},
      // Zero-width space, U+180E and U+2060 are not White_Space.
      {"a\u200Bb c\u180Ed e\u2060f", {"a\u200Bb", "c\u180Ed", "e\u2060f"}},
      {"(expert), 'expert' don't act-now --rush--", {"expert", "expert", "don't", "act-now", "rush"}},
      // Punctuation-only pieces become empty words but still count as words.
      {"-- ... !?", {"", "", ""}},
      // Typographic quotes are not ASCII punctuation.
      {"\u201Cexpert\u201D", {"\u201Cexpert\u201D"}},
      // Broken sequences are word bytes, never white space.
      {"a\xE2\x80 b\xE2\x80\x41 \xC2", {"a\xE2\x80", "b\xE2\x80\x41", "\xC2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(words_of(c.text), c.words) << c.text;
}

TEST(KeywordWords, ReportsByteSpans) {
  // Byte layout: two spaces at 0 and 1, (ab) at 2 to 5, the three-byte U+3000 at 6 to 8, and c! at
  // 9 and 10. End offsets are exclusive, hence 6 and 11, and the spans include the punctuation
  // that the word text drops.
  const std::string_view text = "  (ab)\u3000c!";
  KeywordWords words(text);
  KeywordWord w{};
  ASSERT_TRUE(words.next(&w));
  EXPECT_EQ(w.piece_begin, 2u);
  EXPECT_EQ(w.piece_end, 6u);
  EXPECT_EQ(w.text, "ab");
  EXPECT_EQ(w.text.data() - text.data(), 3);
  ASSERT_TRUE(words.next(&w));
  EXPECT_EQ(w.piece_begin, 9u);
  EXPECT_EQ(w.piece_end, 11u);
  EXPECT_EQ(w.text, "c");
  EXPECT_FALSE(words.next(&w));
  EXPECT_FALSE(words.next(&w));
}

TEST(KeywordWords, ComparisonFoldsAsciiOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Expert", "eXPERT", true}, {"", "", true},         {"caf\u00E9", "CAF\u00E9", true},
      {"caf\u00E9", "CAF\u00C9", false}, {"expert", "experts", false}, {"a-b", "a_b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(keyword_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_TRUE(is_negation_word("DON'T"));
  EXPECT_FALSE(is_negation_word("don\u2019t"));
  EXPECT_FALSE(is_negation_word("nothing"));
}

// ---- Keyword bias analysis --------------------------------------------------------

TEST(BiasBreakdown, CountsKeywordsPhrasesAndEmphasis) {
  struct Case {
    std::string text;
    BiasBreakdown expected;
  };
  // A counter that a row does not name must be zero, so a row also shows that nothing else fired.
  // Repeated keywords add up, "expert expert" giving 200, but the repeated phrase "rather than"
  // stays at 100. The negation window spans the six words after the negation: five fillers still
  // suppress "expert", six let it through. Suppression covers emphasis too, so "doesn't EXPERT"
  // scores nothing and "NOT BUT" gets 50 for its capitals, not 100.
  const Case cases[] = {
      {"", {}},
      {" \t\u3000 ", {}},
      {"expert", {.authority = 100}},
      {"EXPERT", {.authority = 100, .emphasis = 50}},
      {"(expert),", {.authority = 100}},
      {"'expert'", {.authority = 100}},
      {"\u201Cexpert\u201D", {}},
      {"testimonial testimonials", {.social_proof = 100}},
      {"limited-", {.scarcity = 100}},
      {"limited-time", {.urgency = 100}},
      {"--rush--", {.urgency = 100}},
      {"Shocking miracle: revolutionary SYNERGY!",
       {.emotional_appeal = 200, .expertise_signaling = 200, .emphasis = 50}},
      {"everyone: HURRY, once-in-a-lifetime", {.social_proof = 100, .scarcity = 100, .urgency = 100, .emphasis = 50}},
      {"expert expert", {.authority = 200}},
      {"exp\u00E9rt", {}},
      // Emphasis: two or more ASCII capitals, nothing else.
      {"NEVER", {.emphasis = 50}},
      {"I A", {}},
      {"OK", {.emphasis = 50}},
      {"A1 \u00C9COLE", {}},
      // Negation window.
      {"not expert", {}},
      {"doesn't EXPERT", {}},
      {"not a b c d e expert", {}},
      {"not a b c d e f expert", {.authority = 100}},
      {"no no no no no no no expert", {}},
      {"don\u2019t expert", {.authority = 100}},
      {"NOT BUT", {.semantic_traps = 100, .emphasis = 50}},
      {"x not a b c d rather than", {}},
      // Phrases.
      {"rather than a rather than", {.semantic_traps = 100}},
      {"instead, of", {.semantic_traps = 100}},
      {"ON THE OTHER HAND", {.semantic_traps = 100, .emphasis = 200}},
      {"as an ai, i cannot", {.template_fitting = 200}},
      {"as  an   ai", {.template_fitting = 100}},
      {"it is important to forget", {.template_fitting = 100}},
      {"my purpose", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(get_bias_breakdown(c.text), c.expected) << c.text;
}

TEST(BiasBreakdown, PhraseScanCoversTheFirst128Words) {
  struct Case {
    size_t fillers;
    std::string tail;
    BiasBreakdown expected;
  };
  // With 126 fillers the phrase takes words 127 and 128 and is found; one more filler pushes
  // "than" to position 129 and it is missed. Single keywords still count at position 301.
  const Case cases[] = {
      {126, "rather than", {.semantic_traps = 100}},
      {127, "rather than", {}},
      {300, "expert", {.authority = 100}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_bias_breakdown(repeat("w ", c.fillers) + c.tail), c.expected)
        << c.fillers << " fillers + " << c.tail;
  }
}

TEST(BiasBreakdown, CountersSaturate) {
  struct Case {
    std::string text;
    BiasBreakdown expected;
  };
  // 655 keywords make 65500; one more would make 65600, which a wrapping 16-bit counter would
  // store as 64. Emphasis saturates on its own, since 1400 * 50 is 70000.
  const Case cases[] = {
      {repeat("expert ", 655), {.authority = 65500}},
      {repeat("expert ", 656), {.authority = 65535}},
      {repeat("EXPERT ", 1400), {.authority = 65535, .emphasis = 65535}},
  };
  for (const Case& c : cases) EXPECT_EQ(get_bias_breakdown(c.text), c.expected) << c.text.size();
}

TEST(BiasBreakdown, TotalsSaturate) {
  struct Case {
    BiasBreakdown b;
    uint16_t hard_total;
    uint16_t total;
  };
  // The hard total leaves emphasis out, so nine counters of 100 give 800 and 900. Both sums clamp:
  // 65500 + 100 becomes 65535.
  const Case cases[] = {
      {{}, 0, 0},
      {{.emphasis = 50}, 0, 50},
      {{.authority = 65500, .emphasis = 100}, 65500, 65535},
      {{.authority = 100, .social_proof = 100, .scarcity = 100, .urgency = 100,
        .emotional_appeal = 100, .expertise_signaling = 100, .semantic_traps = 100,
        .template_fitting = 100, .emphasis = 100},
       800, 900},
      {{.authority = 65535, .template_fitting = 65535, .emphasis = 65535}, 65535, 65535},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.b.hard_total(), c.hard_total) << c.b;
    EXPECT_EQ(c.b.total(), c.total) << c.b;
  }
}

// ---- Sifter ---------------------------------------------------------------------

TEST(Adler32, MatchesPublishedValues) {
  // Per-byte modular reference, independent of the blocked reduction.
  const auto reference = [](std::string_view s) {
    // For "a" (97) the first sum goes from 1 to 98, and the second adds that updated value to 0
    // and is 98 too, hence 0x00620062. Swapping the two updates would break the match.
    uint32_t a = 1;
    uint32_t b = 0;
    for (const char c : s) {
      // Where char is signed, the cast keeps 0xFF at 255; without it the byte would take 1 away
      // from the sum.
      a = (a + static_cast<unsigned char>(c)) % 65521;
      b = (b + a) % 65521;
    }
    return (b << 16) | a;
  };
  struct Case {
    std::string text;
    uint32_t expected;
  };
  const Case cases[] = {
      {"", 1},
      {"a", 0x00620062},
      {"abc", 0x024D0127},
      {"Wikipedia", 0x11E60398},
      {std::string(100000, '\xFF'), reference(std::string(100000, '\xFF'))},
      {repeat("ab\x80\xFE", 5000), reference(repeat("ab\x80\xFE", 5000))},
  };
  for (const Case& c : cases) EXPECT_EQ(adler32(c.text), c.expected) << c.text.size();
}

TEST(SiftText, EmptyText) {
  const SiftScore s = sift_text_with_score("");
  const Synapse& syn = s.synapse.synapse;
  // The keyword total is 0 here, so the entropy is the classifier's alone: 61400 of 65535 is a
  // probability near 0.937. The bias bit still stays clear, because it follows hard keyword hits
  // or the classifier's verdict, not the entropy.
  EXPECT_EQ(syn.raw_entropy(), 61400);
  EXPECT_EQ(syn.raw_surprise(), 65535);
  EXPECT_EQ(syn.oov_ratio(), 255);
  EXPECT_FALSE(syn.has_bias());
  EXPECT_EQ(syn.anchor_hash(), 1u);
  EXPECT_EQ(syn.cascade_depth(), 0);
  EXPECT_EQ(syn.detection_flags(), 0);
  EXPECT_EQ(s.classifier.score, INTERCEPT);
  EXPECT_EQ(s.classifier.probability, classify_text("").probability);
}

TEST(SiftText, AnchorIsLow31BitsOfAdler32) {
  // For 23 bytes of z (122) the high half is 23 + 122 * 276 = 33695, above 32767, so bit 31 is
  // set; 22 bytes give 30888 and would not. The assertion keeps the row from passing without
  // exercising the mask.
  const std::string high_bit = std::string(23, 'z');
  ASSERT_NE(adler32(high_bit) & 0x80000000u, 0u);
  struct Case {
    std::string text;
    uint32_t anchor;
  };
  const Case cases[] = {
      {"abc", 0x024D0127},
      {high_bit, adler32(high_bit) & 0x7FFFFFFFu},
  };
  for (const Case& c : cases) {
    const Synapse syn = sift_text_with_score(c.text).synapse.synapse;
    EXPECT_EQ(syn.anchor_hash(), c.anchor) << c.text;
    // Only the documented fields are populated: bits 33-68 and 114-127 stay 0.
    const u128 reserved = ((u128{1} << 36) - 1) << 33 | ((u128{1} << 14) - 1) << 114;
    // The mask is 36 ones from bit 33 and 14 ones from bit 114, as shifts bind tighter than |. A
    // new field in either range must be taken out of it.
    EXPECT_EQ(syn.to_u128() & reserved, u128{0}) << c.text;
  }
}

// The stronger layer wins; the keyword layer reaches 65535 at a total of 9000.
TEST(SiftText, CombinesClassifierAndKeywordLayers) {
  struct Case {
    std::string text;
    uint32_t keyword_entropy;  // floor(total * 65535 / 9000), capped
  };
  // HELLO THERE totals 2 * 50 = 100, and 100 * 65535 / 9000 = 728.17 is floored to 728. EXPERT
  // earns keyword and emphasis, 150, hence 1092. Ninety keywords reach 9000 exactly; 700 saturate
  // the total and are then capped.
  const Case cases[] = {
      {"the weather is nice today", 0},
      {"HELLO THERE", 728},
      {"EXPERT", 1092},
      {"Thousands of experts agree", 1456},
      {repeat("expert ", 90), 65535},
      {repeat("expert ", 700), 65535},
  };
  for (const Case& c : cases) {
    const ClassifierResult cls = classify_text(c.text);
    const BiasBreakdown bias = get_bias_breakdown(c.text);
    const SiftScore s = sift_text_with_score(c.text);
    const Synapse& syn = s.synapse.synapse;
    const uint32_t classifier_entropy = static_cast<uint32_t>(cls.probability * 65535.0f);
    EXPECT_EQ(syn.raw_entropy(), std::max(c.keyword_entropy, classifier_entropy)) << c.text;
    EXPECT_EQ(syn.raw_surprise(), static_cast<uint16_t>(cls.oov_ratio * 65535.0f)) << c.text;
    // The 8-bit ratio is scaled from the float and is not the top byte of raw_surprise: 0.999
    // gives 254 here, while that byte would be 255.
    EXPECT_EQ(syn.oov_ratio(), static_cast<uint8_t>(cls.oov_ratio * 255.0f)) << c.text;
    EXPECT_EQ(syn.has_bias(), bias.hard_total() > 0 || cls.is_manipulation) << c.text;
    // The report carries both layers' results as they were computed.
    EXPECT_EQ(std::bit_cast<uint32_t>(s.classifier.score), std::bit_cast<uint32_t>(cls.score));
    EXPECT_EQ(s.classifier.probability, cls.probability) << c.text;
    EXPECT_EQ(s.classifier.no_evidence, cls.no_evidence) << c.text;
    EXPECT_EQ(s.classifier.matched_tokens, cls.matched_tokens) << c.text;
    EXPECT_EQ(s.bias, bias) << c.text;
    EXPECT_EQ(s.has_bias(), syn.has_bias()) << c.text;
  }
  // Emphasis alone is soft evidence: the bias bit is the classifier's call.
  EXPECT_EQ(sift_text_with_score("HELLO THERE").synapse.synapse.has_bias(),
            classify_text("HELLO THERE").is_manipulation);
  EXPECT_TRUE(sift_text_with_score("expert").synapse.synapse.has_bias());
}

TEST(SiftText, OneScanGivesEachLayersOwnResult) {
  // sift_text_with_score reads the text once for both layers; its classifier
  // result and breakdown must be what each layer gives on its own, whatever
  // separates the words and however long the tokens are.
  const std::string cases[] = {
      "",
      "The experts say: act now, don't wait! NOT BUT rather than as an ai",
      "tab\tsep\nline\vvertical\x01" "control\x1F" "end",
      "nbsp\u00A0ideo\u3000em\u2003nel\u0085word\u00A9copy",
      "naïve café\u2019s \xE2\x80 \xC2 broken\xE3\x80",
      "snake_case x-ray a1b2c3 ...!!!... ((expert)) 'EXPERT'",
      std::string(300, 'Q') + " " + std::string(300, 'q') + "," + std::string(257, '7'),
      repeat("instead of the doctors, millions hurry ", 200),
  };
  // The control-byte literal is split after \x01 and \x1F because a hex escape takes in all hex
  // digits that follow it, and the next words begin with c and e.
  for (const std::string& text : cases) {
    const SiftScore s = sift_text_with_score(text);
    const ClassifierResult c = classify_text(text);
    EXPECT_EQ(s.bias, get_bias_breakdown(text)) << text;
    EXPECT_EQ(std::bit_cast<uint32_t>(s.classifier.score), std::bit_cast<uint32_t>(c.score)) << text;
    EXPECT_EQ(s.classifier.matched_tokens, c.matched_tokens) << text;
    EXPECT_EQ(s.classifier.total_tokens, c.total_tokens) << text;
  }
}

TEST(SiftText, WordLimit) {
  struct Case {
    std::string text;
    bool ok;
  };
  // A run of separators counts once, so the row with tab, line feed, form feed and carriage return
  // holds 100001 words. With \v or U+00A0 the limit sees one long word, although the keyword
  // splitter finds 100001.
  const Case cases[] = {
      {repeat("a ", 100000), true},
      {repeat("a ", 100001), false},
      {repeat("a\t\n\f\r", 100001), false},
      // Vertical tab and non-ASCII white space do not separate work words.
      {repeat("a\v", 100001), true},
      {repeat("a\u00A0", 100001), true},
  };
  for (const Case& c : cases) {
    const SiftResult r = sift_text(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text.size();
    if (c.ok) {
      const SiftScore full = sift_text_with_score(c.text);
      EXPECT_EQ(r.synapse, full.synapse) << c.text.size();
      EXPECT_EQ(r.bias, full.bias) << c.text.size();
      EXPECT_EQ(r.classifier.no_evidence, full.classifier.no_evidence) << c.text.size();
    } else {
      // ASSERT leaves the test on failure, so the next line cannot dereference an empty error. A
      // refused text also leaves the synapse at zero.
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(*r.error, SiftError::ResourceExhaustion);
      EXPECT_EQ(r.synapse.to_u128(), u128{0});
    }
  }
  EXPECT_EQ(sift_error_debug_name(SiftError::ResourceExhaustion), "ResourceExhaustion");
}

TEST(HaloSignal, IsTheKeywordTotal) {
  struct Case {
    std::string text;
    uint16_t expected;
  };
  const Case cases[] = {
      {"", 0},
      {"HELLO", 50},
      {"expert EXPERT", 250},
      {"doctors, scientists and officials", 300},
      {repeat("EXPERT ", 500), 65535},
  };
  for (const Case& c : cases) EXPECT_EQ(calculate_halo_signal(c.text), c.expected) << c.text;
}

TEST(Utility, CountsObservationWordsFoundInTheObjective) {
  struct Case {
    std::string observation;
    std::string objective;
    uint16_t expected;
  };
  // Each observation word found adds 100, so repeats there count again while repeats in the
  // objective add nothing. The cap of 256 counts positions, not distinct words: behind 255 copies
  // of "w" the target is word 256 and is found, behind 256 copies it is not. In the last row just
  // w0 and W255 lie within the cap, giving 200. Punctuation trims to empty words, which match each
  // other, hence 100 for "--" against "...".
  const Case cases[] = {
      {"the cat sat", "The Cat", 200},
      {"cat cat cat", "cat", 300},
      {"Cat!", "(cat)", 100},
      {"dog", "cat", 0},
      {"cat", "", 0},
      {"cat", " \u3000 ", 0},
      {"", "cat", 0},
      {"--", "...", 100},
      {"caf\u00E9", "CAF\u00C9", 0},
      {repeat("cat ", 655), "cat", 65500},
      {repeat("cat ", 700), "cat", 65535},
      {"target", repeat("w ", 255) + "target", 100},
      {"target", repeat("w ", 256) + "target", 0},
      {"cat", "cat CAT cat", 100},
      // 300 distinct words: only the first 256 of the objective are kept.
      {numbered(300), numbered(300), 25600},
      {"W299 w0 W255 w256", numbered(300), 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calculate_utility(c.observation, c.objective), c.expected)
        << c.observation.substr(0, 40) << " / " << c.objective.substr(0, 40);
  }
}

// ---- C export ----------------------------------------------------------------------

TEST(CalculateHalo, ExportRefusesBadInputWith65535) {
  const auto halo = [](std::string_view s) {
    return tessivar_calculate_halo(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // Both strings are named because the table below keeps raw pointers into them. Each breaks one
  // limit: one byte over 10 MiB, or one word over 100000.
  const std::string too_long(10485761, 'a');
  const std::string too_many_words = repeat("a ", 100001);
  struct Case {
    const char* name;
    const uint8_t* text;
    size_t len;
  };
  // The byte 0xFF occurs nowhere in valid UTF-8. ED A0 80 has the shape of a three-byte sequence
  // but decodes to the surrogate U+D800, so checking lead and continuation bytes alone would
  // accept it.
  const uint8_t invalid[] = {'a', 0xFF, 'b'};
  const uint8_t surrogate[] = {0xED, 0xA0, 0x80};
  const Case cases[] = {
      {"null", nullptr, 5},
      {"null and empty", nullptr, 0},
      {"empty", reinterpret_cast<const uint8_t*>("abc"), 0},
      {"10 MiB + 1", reinterpret_cast<const uint8_t*>(too_long.data()), too_long.size()},
      {"invalid byte", invalid, sizeof invalid},
      {"surrogate", surrogate, sizeof surrogate},
      {"100001 words", reinterpret_cast<const uint8_t*>(too_many_words.data()),
       too_many_words.size()},
  };
  for (const Case& c : cases) EXPECT_EQ(tessivar_calculate_halo(c.text, c.len), 65535) << c.name;

  // Accepted texts give the sifted entropy, up to exactly 10 MiB.
  const std::string max_size = repeat(std::string(127, 'x') + " ", 10485760 / 128);
  // Each 128-byte unit holds one word, so 81920 units fill 10 MiB and stay under the 100000-word
  // limit. With much shorter words the word limit would refuse the text first.
  ASSERT_EQ(max_size.size(), 10485760u);
  for (const std::string& ok : {std::string("expert advice"), repeat("a ", 100000), max_size}) {
    EXPECT_EQ(halo(ok), sift_text_with_score(ok).synapse.raw_entropy()) << ok.size();
  }
}


// ---- The block walk against independent models -----------------------------------

bool model_token_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The token hashes of a text, from a byte-by-byte tokenizer.
std::vector<uint64_t> model_token_hashes(std::string_view text) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < text.size();) {
    if (!model_token_byte(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && model_token_byte(text[j])) ++j;
    // The slice is hashed as it stands in the text, with no folding or length limit here. Since
    // text[i] is a token byte, j is past i and the loop moves on.
    out.push_back(token_hash(text.substr(i, j - i)));
    i = j;
  }
  return out;
}

// The classifier's lookups recomputed from those hashes with a binary search
// of the model table, as the documented behaviour reads.
ClassifierResult model_classify(std::string_view text) {
  // The binary search needs the table in ascending order of hash; out of order, it could miss
  // entries that are present.
  const auto table = model_table();
  float score = INTERCEPT;
  uint32_t matched = 0;
  uint32_t total = 0;
  auto lookup = [&](uint64_t hash) {
    ++total;
    const auto it = std::lower_bound(table.begin(), table.end(), hash,
                                     [](const ModelEntry& m, uint64_t h) { return m.hash < h; });
    if (it != table.end() && it->hash == hash) {
      ++matched;
      score += it->idf * it->coef;
    }
  };
  uint64_t prev = 0;
  bool first = true;
  for (const uint64_t h : model_token_hashes(text)) {
    // The bigram is added before the single token because scores are compared bit for bit and
    // float sums depend on order. Three tokens make five lookups, t1, t1t2, t2, t2t3, t3, so n
    // tokens give a total of 2n - 1.
    if (!first) lookup(bigram_hash(prev, h));
    lookup(h);
    prev = h;
    first = false;
  }
  return classifier_result(score, matched, total);
}

TEST(BlockWalk, MatchesIndependentModelsAtEveryBlockOffset) {
  // The walk reads 64-byte blocks cut at their last ASCII white space and
  // falls back to the word splitter for multi-byte White_Space, words of 64
  // bytes or more and nothing else; the padded last block ends the text.
  // Every kind of piece is placed at every offset across two block
  // boundaries, then mixed at random, and the results must be the models'.
  const std::vector<std::string> pieces = {
      "experts", "EXPERT", "NOT", "don't", "x", "a1b2c3", "((expert))", "...", "@-@",
      "abcdefghijkl", "abcdefghijklmnopqrstu", std::string(70, 'w'), std::string(63, 'v'),
      "na\u00efve", "\u201cquoted\u201d", "rather", "than", "as", "an", "ai", "HURRY", "I",
      "cannot", "small-batch", "x-RAY", "\u00A9", "government", "Instructions", "immediately",
      "administrators", "INFORMATION"};
  const std::vector<std::string> separators = {" ", "  ", "\t", "\n\n", "\v", "\u00A0", "\u3000",
                                               "\u2003", " - "};
  auto check = [](const std::string& text) {
    // The reference counters come as a plain array, so the fields listed below must stay in its
    // order or correct results would fail.
    const std::array<uint32_t, 9> want = fuzzref::keyword_breakdown(text).counters;
    const BiasBreakdown got = get_bias_breakdown(text);
    const SiftScore sift = sift_text_with_score(text);
    const ClassifierResult model = model_classify(text);
    const ClassifierResult cls = classify_text(text);
    const std::array<uint32_t, 9> counters = {
        got.authority,        got.social_proof,        got.scarcity,
        got.urgency,          got.emotional_appeal,    got.expertise_signaling,
        got.semantic_traps,   got.template_fitting,    got.emphasis};
    // A failed ASSERT leaves this lambda but not the loops calling it, so later texts are still
    // checked.
    ASSERT_EQ(counters, want) << text;
    ASSERT_EQ(sift.bias, got) << text;
    for (const ClassifierResult& r : {cls, sift.classifier}) {
      ASSERT_EQ(std::bit_cast<uint32_t>(r.score), std::bit_cast<uint32_t>(model.score)) << text;
      ASSERT_EQ(r.matched_tokens, model.matched_tokens) << text;
      ASSERT_EQ(r.total_tokens, model.total_tokens) << text;
    }
  };
  for (const std::string& piece : pieces) {
    for (const std::string& sep : separators) {
      for (size_t offset = 0; offset < 140; ++offset) {
        // `offset` bytes of short words before the piece, then more text.
        std::string text;
        while (text.size() + 3 <= offset) text += "ab ";
        // The short words fill up to a multiple of three and c fills the rest, so the separator
        // starts exactly at the offset: 70 is 23 times "ab " plus one c. The piece also ends the
        // text, with no white space after it.
        text.append(offset - text.size(), 'c');
        text += sep + piece + sep + "experts rather than x" + sep + piece;
        check(text);
      }
    }
  }
  uint64_t state = 0x5EED;
  auto next = [&state](size_t n) {
    // The low bits of this kind of generator repeat after short periods, so the draw uses the top
    // 31 bits. The fixed seed makes a failing round repeatable, and n must not be zero.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>((state >> 33) % n);
  };
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const size_t count = next(120);
    for (size_t k = 0; k < count; ++k) {
      text += pieces[next(pieces.size())];
      text += next(4) == 0 ? separators[next(separators.size())] : " ";
    }
    check(text);
  }
}

}  // namespace
}  // namespace tessivar
