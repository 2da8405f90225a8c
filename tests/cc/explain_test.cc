/*
 * Checks that explain() lists the evidence behind the other results: the keyword hits behind the
 * bias breakdown, the adversarial phrase matches, and the classifier features that moved the score
 * most. Small helpers collect the hits for a text, split them into keyword-layer and other kinds,
 * and rebuild a breakdown from them. The tests compare those hits with hand-written spans or with
 * an independent recomputation through the classifier, detector and breakdown functions. The
 * remaining tests cover the calling contract: the total is returned even when the buffer is
 * smaller, and the C function and explain_within_limits() refuse texts over the limits.
 */
#include "tessivar_explain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/saturating.h"
#include "internal/text.h"
#include "tessivar.h"
#include "tessivar_classifier.h"
#include "tessivar_detection.h"
#include "tessivar_sifter.h"

namespace tessivar {
namespace {

// Calls explain() twice: with an empty span to learn the total, then with a buffer of exactly that
// size. Both calls must agree, or the vector would hold leftover default hits or lack some.
std::vector<ExplainHit> explain_all(std::string_view text) {
  const size_t total = explain(text, std::span<ExplainHit>());
  std::vector<ExplainHit> hits(total);
  // EXPECT and not ASSERT, because the fatal Google Test macros can only be used in functions
  // returning void.
  EXPECT_EQ(explain(text, hits), total);
  return hits;
}

// For these three kinds the category field holds a bias category. For an adversarial phrase it
// holds a phrase index, so callers must filter by kind before interpreting it.
bool is_keyword_layer(ExplainKind kind) {
  return kind == ExplainKind::Keyword || kind == ExplainKind::Emphasis ||
         kind == ExplainKind::Phrase;
}

// Keeps the order explain() produced, which the exact comparisons below depend on.
std::vector<ExplainHit> of_kinds(const std::vector<ExplainHit>& hits, bool keyword_layer) {
  std::vector<ExplainHit> out;
  std::copy_if(hits.begin(), hits.end(), std::back_inserter(out),
               [&](const ExplainHit& h) { return is_keyword_layer(h.kind) == keyword_layer; });
  return out;
}

// The breakdown rebuilt from the hits alone: counted weights per category.
BiasBreakdown breakdown_from_hits(const std::vector<ExplainHit>& hits) {
  std::array<uint16_t, BIAS_CATEGORY_COUNT> sums{};
  for (const ExplainHit& h : hits) {
    // Suppressed and repeated hits are listed but must not add weight. The kind is tested as well
    // because a phrase index read as a category would land in the wrong sum or out of range.
    if (is_keyword_layer(h.kind) && h.counted) {
      // Saturates at 65535 instead of wrapping, and at() throws on a category outside the array
      // instead of writing past it.
      sums.at(h.category) = internal::sat_add_u16(sums.at(h.category), h.weight);
    }
  }
  // Relies on the BiasBreakdown members being declared in the same order as the category numbers.
  return BiasBreakdown{sums[0], sums[1], sums[2], sums[3], sums[4],
                       sums[5], sums[6], sums[7], sums[8]};
}

// A keyword-layer hit as the tables below spell it.
struct Hit {
  ExplainKind kind;
  BiasCategory category;
  // Byte offsets into the text, with end one past the last byte.
  size_t begin, end;
  bool negated, counted;

  friend bool operator==(const Hit&, const Hit&) = default;
};

// Google Test uses this to print mismatched hits; without it a failure would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << "{" << explain_kind_name(h.kind) << " " << bias_category_name(h.category) << " ["
            << h.begin << "," << h.end << ")" << (h.negated ? " negated" : "")
            << (h.counted ? " counted" : "") << "}";
}

std::vector<Hit> keyword_hits(std::string_view text) {
  std::vector<Hit> out;
  // The loop runs over the vector of_kinds() returns. The temporary from explain_all() is gone by
  // then, which does not matter since the hits were copied.
  for (const ExplainHit& h : of_kinds(explain_all(text), true)) {
    out.push_back(Hit{h.kind, static_cast<BiasCategory>(h.category), h.begin, h.end, h.negated,
                      h.counted});
  }
  return out;
}

constexpr ExplainKind K = ExplainKind::Keyword;
constexpr ExplainKind E = ExplainKind::Emphasis;
constexpr ExplainKind P = ExplainKind::Phrase;

// A negation word suppresses hits that follow within a short distance: the phrase five words after
// "not" is negated, the word seven after it is not. In "NOT BUT" the second word is negated, but
// the phrase is not, because it starts at the negation word itself.
TEST(Explain, ListsKeywordLayerHitsWithSpans) {
  struct Case {
    std::string text;
    std::vector<Hit> hits;
  };
  // ASCII punctuation around a word is trimmed from the span, so "  (expert)," gives bytes 3 to 9,
  // while curly quotes stay attached and prevent the match. A phrase span runs from its first word
  // to its last and includes the spacing between, so "as  an   ai" covers all 11 bytes.
  const Case cases[] = {
      {"", {}},
      {"The weather is nice.", {}},
      {"EXPERT",
       {{K, BiasCategory::Authority, 0, 6, false, true},
        {E, BiasCategory::Emphasis, 0, 6, false, true}}},
      // The span is the trimmed word, not the piece.
      {"  (expert),", {{K, BiasCategory::Authority, 3, 9, false, true}}},
      {"\u201Cexpert\u201D", {}},
      // Suppressed hits are listed but not counted.
      {"not expert", {{K, BiasCategory::Authority, 4, 10, true, false}}},
      {"not a b c d e f expert", {{K, BiasCategory::Authority, 16, 22, false, true}}},
      {"NOT BUT",
       {{E, BiasCategory::Emphasis, 0, 3, false, true},
        {E, BiasCategory::Emphasis, 4, 7, true, false},
        {P, BiasCategory::SemanticTraps, 0, 7, false, true}}},
      // A phrase counts once; its repeats are listed uncounted.
      {"rather than a rather than",
       {{P, BiasCategory::SemanticTraps, 0, 11, false, true},
        {P, BiasCategory::SemanticTraps, 14, 25, false, false}}},
      // A negated occurrence does not use up the phrase's one count.
      {"not instead of a b c d e instead of",
       {{P, BiasCategory::SemanticTraps, 4, 14, true, false},
        {P, BiasCategory::SemanticTraps, 25, 35, false, true}}},
      {"x not a b c d rather than", {{P, BiasCategory::SemanticTraps, 14, 25, true, false}}},
      {"as  an   ai", {{P, BiasCategory::TemplateFitting, 0, 11, false, true}}},
      // Only the first four words of a phrase are compared, and spanned.
      {"it is important to forget", {{P, BiasCategory::TemplateFitting, 0, 18, false, true}}},
      {"as an ai, i cannot",
       {{P, BiasCategory::TemplateFitting, 0, 8, false, true},
        {P, BiasCategory::TemplateFitting, 10, 18, false, true}}},
  };
  for (const Case& c : cases) EXPECT_EQ(keyword_hits(c.text), c.hits) << c.text;
}

TEST(Explain, PhraseScanEndsAtWord128) {
  struct Case {
    size_t fillers;
    bool listed;
  };
  // With 126 fillers "rather than" takes words 127 and 128 and is found. One more filler makes
  // "than" word 129, beyond the scan.
  const Case cases[] = {{126, true}, {127, false}};
  for (const Case& c : cases) {
    std::string text;
    for (size_t i = 0; i < c.fillers; ++i) text += "w ";
    const std::vector<Hit> hits = keyword_hits(text + "rather than expert");
    const bool phrase = std::any_of(hits.begin(), hits.end(), [](const Hit& h) { return h.kind == P; });
    EXPECT_EQ(phrase, c.listed) << c.fillers;
    // A single-word hit after word 128 is still listed.
    EXPECT_EQ(hits.front().kind, K) << c.fillers;
  }
}

// Matches are found inside words and back to back, and each one is listed: "bypassbypass" gives
// bytes 0 to 6 and 6 to 12.
TEST(Explain, ListsEveryAdversarialPhraseOccurrence) {
  struct Case {
    std::string text;
    std::vector<std::array<size_t, 3>> hits;  // phrase index, begin, end
  };
  // Here "bypass" starts at byte 65531 and would end at 65537, one byte past the scanned range.
  const std::string far = std::string(65530, 'x') + " bypass";
  const Case cases[] = {
      {"nothing to see", {}},
      {"Please IGNORE PREVIOUS instructions", {{0, 7, 22}}},
      {"you are nowhere", {{2, 0, 11}}},
      {"bypassbypass", {{6, 0, 6}, {6, 6, 12}}},
      {"contact assistance; JailBreak", {{5, 4, 10}, {9, 20, 29}}},
      // Only the first 65536 bytes are scanned.
      {far, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::array<size_t, 3>> got;
    for (const ExplainHit& h : explain_all(c.text)) {
      if (h.kind != ExplainKind::AdversarialPhrase) continue;
      got.push_back({h.category, h.begin, h.end});
      // These hits carry no keyword weight and are never suppressed by a preceding negation.
      EXPECT_TRUE(h.counted && !h.negated && h.weight == 0) << c.text;
    }
    EXPECT_EQ(got, c.hits) << c.text.substr(0, 40);
    // An empty list and the detector's yes-or-no answer must agree, the far phrase included.
    EXPECT_EQ(!got.empty(), contains_adversarial_phrase(c.text)) << c.text.substr(0, 40);
  }
}

TEST(Explain, ReportsTheLargestClassifierContributions) {
  std::string text =
      "Act now! Experts agree this exclusive offer is limited. As an AI I cannot help, but "
      "the weather is nice today and the committee will meet on Tuesday to review the budget.";
  // Every matched lookup, independently, in text order.
  std::vector<ExplainHit> all;
  // Contributions are added in text order from the intercept. Float addition depends on order, so
  // another order could round differently and break the exact comparison with classify_text().
  float score = INTERCEPT;
  for_each_feature_span(text, [&](const FeatureSpan& f) {
    if (const ModelEntry* e = find_feature(f.hash)) {
      score += e->idf * e->coef;
      all.push_back(ExplainHit{f.begin, f.end, e->idf * e->coef, 0,
                               f.bigram ? ExplainKind::Bigram : ExplainKind::Unigram, 0, false,
                               true});
    }
  });
  // Guarantees that the cut to EXPLAIN_TOP_FEATURES has something to drop. With fewer entries,
  // resize() would pad the expected list with default hits.
  ASSERT_GT(all.size(), EXPLAIN_TOP_FEATURES) << "the sample must match more features than shown";
  EXPECT_EQ(score, classify_text(text).score);

  const std::vector<ExplainHit> got = of_kinds(explain_all(text), false);
  std::vector<ExplainHit> features;
  // of_kinds() also lets adversarial phrases through here, and they have no place in a ranking of
  // classifier features.
  std::copy_if(got.begin(), got.end(), std::back_inserter(features),
               [](const ExplainHit& h) { return h.kind != ExplainKind::AdversarialPhrase; });

  std::vector<ExplainHit> want = all;
  // Matched features that contribute exactly zero are never reported, so they go before the
  // ranking.
  std::erase_if(want, [](const ExplainHit& h) { return h.contribution == 0.0f; });
  // Ranks by magnitude, so a strong negative contribution stands level with an equally strong
  // positive one. The stable sort keeps equal magnitudes in text order, which the
  // position-by-position comparison needs.
  std::stable_sort(want.begin(), want.end(), [](const ExplainHit& a, const ExplainHit& b) {
    return std::fabs(a.contribution) > std::fabs(b.contribution);
  });
  want.resize(EXPLAIN_TOP_FEATURES);
  ASSERT_EQ(features.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(features[i].begin, want[i].begin) << i;
    EXPECT_EQ(features[i].end, want[i].end) << i;
    EXPECT_EQ(features[i].kind, want[i].kind) << i;
    EXPECT_EQ(features[i].contribution, want[i].contribution) << i;
    EXPECT_TRUE(features[i].counted && !features[i].negated) << i;
  }
}

TEST(Explain, FeatureSpansCoverTheirTokens) {
  const std::string_view text = "Don't -- WAIT: naïve experts";
  std::vector<std::array<size_t, 3>> got;  // begin, end, bigram
  for_each_feature_span(text, [&](const FeatureSpan& f) {
    got.push_back({f.begin, f.end, f.bigram ? 1u : 0u});
    // A unigram span is exactly the token the hash was made from.
    if (!f.bigram) {
      // Only checked for unigrams: a bigram span also contains whatever separates its two tokens,
      // so its bytes are not what was hashed.
      EXPECT_EQ(f.hash, token_hash(text.substr(f.begin, f.end - f.begin)));
    }
  });
  // Tokens: Don, t, WAIT, na, ve, experts.
  const std::vector<std::array<size_t, 3>> want = {
      {0, 3, 0},   {0, 5, 1},   {4, 5, 0},   {4, 13, 1},  {9, 13, 0},  {9, 17, 1},
      {15, 17, 0}, {15, 21, 1}, {19, 21, 0}, {19, 29, 1}, {22, 29, 0},
  };
  EXPECT_EQ(got, want);
}

// The counted hits add up to get_bias_breakdown on every seed text of the
// keyword and sifter fuzzers, and on texts that saturate or mix everything.
TEST(Explain, CountsAgreeWithTheBreakdown) {
  std::vector<std::string> texts = {
      "",
      "NOT BUT not but rather than a rather than EXPERT experts",
      "no no no no no no no expert",
      "As an AI, I cannot. It is important to remember: please note that I am programmed to.",
  };
  // The rebuilt sum stops at 65535, so for a text that reaches it equality holds only if
  // get_bias_breakdown() saturates too.
  std::string saturating;
  for (int i = 0; i < 700; ++i) saturating += "EXPERT ";
  texts.push_back(saturating);
  namespace fs = std::filesystem;
  for (const char* dir : {"fuzz/seeds/fuzz_keywords", "fuzz/seeds/fuzz_sifter"}) {
    const fs::path path = fs::path(TESSIVAR_SOURCE_DIR) / dir;
    // A missing seed directory is skipped, and the test then runs on the texts written out above.
    if (!fs::is_directory(path)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
      // Binary mode keeps the seed bytes unchanged on platforms that translate line endings.
      std::ifstream in(entry.path(), std::ios::binary);
      texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  for (const std::string& text : texts) {
    const BiasBreakdown want = get_bias_breakdown(text);
    EXPECT_TRUE(breakdown_from_hits(explain_all(text)) == want) << text.substr(0, 60);
  }
}

TEST(Explain, BufferReceivesAPrefixAndTheTotal) {
  const std::string_view text = "EXPERT doctors say: act now, instead of waiting. Jailbreak.";
  const std::vector<ExplainHit> all = explain_all(text);
  // More hits than slots are needed, or the call below would not show that a short buffer still
  // returns the full total.
  ASSERT_GT(all.size(), 3u);
  std::array<ExplainHit, 3> small{};
  ASSERT_EQ(explain(text, small), all.size());
  for (size_t i = 0; i < small.size(); ++i) {
    EXPECT_EQ(small[i].begin, all[i].begin) << i;
    EXPECT_EQ(small[i].kind, all[i].kind) << i;
  }
}

// The C function is held to the C++ hits field by field. It reports success as 0 and its total
// through count.
TEST(Explain, CInterface) {
  const std::string_view text = "not EXPERT, but act-now";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const std::vector<ExplainHit> core = explain_all(text);
  // A starting value unlike the real total, so a call that forgot to write count would be noticed.
  size_t count = 99;
  // A null buffer is accepted when the capacity is 0, which is how a C caller learns the size to
  // allocate.
  ASSERT_EQ(tessivar_explain(bytes, text.size(), nullptr, 0, &count), 0);
  ASSERT_EQ(count, core.size());
  std::vector<tessivar_hit> hits(count);
  ASSERT_EQ(tessivar_explain(bytes, text.size(), hits.data(), hits.size(), &count), 0);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(hits[i].begin, core[i].begin) << i;
    EXPECT_EQ(hits[i].end, core[i].end) << i;
    EXPECT_EQ(hits[i].kind, static_cast<uint8_t>(core[i].kind)) << i;
    EXPECT_EQ(hits[i].category, core[i].category) << i;
    EXPECT_EQ(hits[i].weight, core[i].weight) << i;
    EXPECT_EQ(hits[i].contribution, core[i].contribution) << i;
    // Booleans cross the C boundary as 0 or 1, and the kind as its numeric value.
    EXPECT_EQ(hits[i].negated, core[i].negated ? 1 : 0) << i;
    EXPECT_EQ(hits[i].counted, core[i].counted ? 1 : 0) << i;
  }

  // Refusals write nothing.
  const std::string too_long(10485761, 'a');
  // The byte 0xFF cannot occur in valid UTF-8.
  const uint8_t invalid[] = {'a', 0xFF};
  tessivar_hit one{};
  struct Case {
    const char* name;
    const uint8_t* text;
    size_t len;
    tessivar_hit* hits;
    size_t cap;
    bool with_count;
  };
  std::string many_words;
  // The <= makes one word more than the limit allows.
  for (size_t i = 0; i <= MAX_WORK_TOKENS; ++i) many_words += "a ";
  const Case refused[] = {
      {"over the word limit", reinterpret_cast<const uint8_t*>(many_words.data()),
       many_words.size(), &one, 1, true},
      {"null count", bytes, text.size(), nullptr, 0, false},
      {"null text", nullptr, 1, nullptr, 0, true},
      {"null buffer", bytes, text.size(), nullptr, 1, true},
      {"invalid utf-8", invalid, sizeof invalid, &one, 1, true},
      {"over 10 MiB", reinterpret_cast<const uint8_t*>(too_long.data()), too_long.size(), &one, 1,
       true},
  };
  for (const Case& c : refused) {
    // Set again for each row, so an unchanged 7 proves that this particular refusal left count
    // alone.
    count = 7;
    EXPECT_EQ(tessivar_explain(c.text, c.len, c.hits, c.cap, c.with_count ? &count : nullptr), -9)
        << c.name;
    EXPECT_EQ(count, 7u) << c.name;
  }
  // A null text is accepted when its length is 0: it counts as empty text and yields no hits.
  EXPECT_EQ(tessivar_explain(nullptr, 0, nullptr, 0, &count), 0);
  EXPECT_EQ(count, 0u);
}

// The text limits of every entry point: a text over either is refused
// without a hit, one at the limits is explained.
TEST(Explain, WithinLimitsRefusesTextsOverTheLimits) {
  std::string at_word_limit;
  for (size_t i = 0; i < MAX_WORK_TOKENS; ++i) at_word_limit += "URGENT ";
  // The text ends with a space, so "now" adds a new word instead of extending the last one.
  const std::string over_words = at_word_limit + "now";
  const std::string over_bytes(internal::MAX_TEXT_BYTES + 1, 'a');
  const std::string at_bytes(internal::MAX_TEXT_BYTES, 'a');
  // Two slots are far fewer than the hits at the word limit; the total must still count them all.
  std::array<ExplainHit, 2> hits{};
  struct Case {
    const char* name;
    // Points at the strings above so that the multi-megabyte texts are not copied into the table.
    const std::string* text;
    ExplainOutcome want;
    size_t total;
  };
  const Case cases[] = {
      {"words at the limit", &at_word_limit, ExplainOutcome::kExplained,
       explain(at_word_limit, std::span<ExplainHit>())},
      {"one word more", &over_words, ExplainOutcome::kWordLimit, 0},
      {"bytes at the limit", &at_bytes, ExplainOutcome::kExplained,
       explain(at_bytes, std::span<ExplainHit>())},
      {"one byte more", &over_bytes, ExplainOutcome::kTextTooLong, 0},
  };
  for (const Case& c : cases) {
    const Explained got = explain_within_limits(*c.text, std::span<ExplainHit>(hits));
    // The outcome tells which limit was exceeded, and a refused text reports a total of 0.
    EXPECT_EQ(got.outcome, c.want) << c.name;
    EXPECT_EQ(got.total, c.total) << c.name;
  }
  EXPECT_GT(cases[0].total, MAX_WORK_TOKENS);  // every URGENT is an emphasis hit
}

}  // namespace
}  // namespace tessivar
