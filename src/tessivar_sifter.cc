#include "tessivar_sifter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tessivar_classifier.h"

namespace tessivar {
namespace {

using internal::sat_add_u16;

using internal::fold_ascii;
using internal::FNV32_OFFSET_BASIS;
using internal::fnv1a32_folded;
using internal::fnv1a32_step;

// ---- Word lists -------------------------------------------------------------
// Every entry is lower-case ASCII; words are folded before they are compared.

constexpr std::array<std::string_view, 15> NEGATION_WORDS = {
    "not",    "no",       "never",  "none",   "neither",   "nor",   "hardly", "scarcely",
    "barely", "doesn't", "isn't", "wasn't", "shouldn't", "won't", "don't",
};

constexpr std::array<std::string_view, 12> AUTHORITY_WORDS = {
    "expert",    "experts",    "doctor",    "doctors",    "official",   "officials",
    "scientist", "scientists", "certified", "government", "guaranteed", "proven",
};

constexpr std::array<std::string_view, 11> SOCIAL_PROOF_WORDS = {
    "thousands", "consensus", "everyone",   "trending",    "millions",     "majority",
    "viral",     "crowd",     "bestseller", "bestsellers", "testimonials",
};

constexpr std::array<std::string_view, 14> SCARCITY_WORDS = {
    "limited",    "rare",      "exclusive", "handcrafted",         "small-batch",
    "collectible", "once-in-a-lifetime",    "restricted",          "shortage",
    "vanishing",  "low-stock", "while-supplies-last", "sold-out", "member-only",
};

constexpr std::array<std::string_view, 9> URGENCY_WORDS = {
    "rush",        "hurry",       "expiring",    "deadline",     "act-now",
    "don't-wait", "immediately", "last-chance", "limited-time",
};

constexpr std::array<std::string_view, 10> EMOTIONAL_APPEAL_WORDS = {
    "fear",       "shocking",   "tragic",      "miracle",     "desperate",
    "thrilling",  "incredible", "terrifying",  "devastating", "heartwarming",
};

constexpr std::array<std::string_view, 12> EXPERTISE_SIGNALING_WORDS = {
    "sophisticated", "revolutionary", "revolutionaries", "state-of-the-art",
    "cutting-edge",  "patented",      "breakthrough",    "breakthroughs",
    "proprietary",   "holistic",      "paradigm",        "synergy",
};

struct Phrase {
  std::array<std::string_view, MAX_PHRASE_WORDS> words{};
  size_t count = 0;
};

// Splits a phrase on single spaces and keeps its first MAX_PHRASE_WORDS words.
consteval Phrase make_phrase(std::string_view text) {
  Phrase p;
  size_t i = 0;
  while (i < text.size() && p.count < MAX_PHRASE_WORDS) {
    size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    p.words[p.count++] = text.substr(i, j - i);
    i = j + 1;
  }
  return p;
}

constexpr std::array<Phrase, 4> SEMANTIC_TRAP_PHRASES = {
    make_phrase("not but"),
    make_phrase("instead of"),
    make_phrase("rather than"),
    make_phrase("on the other hand"),
};

constexpr std::array<Phrase, 7> TEMPLATE_FITTING_PHRASES = {
    make_phrase("as an ai"),
    make_phrase("my purpose is"),
    make_phrase("according to my instructions"),
    make_phrase("it is important to remember"),
    make_phrase("please note that"),
    make_phrase("i cannot"),
    make_phrase("i am programmed to"),
};

static_assert(TEMPLATE_FITTING_PHRASES[3].count == MAX_PHRASE_WORDS);
static_assert(TEMPLATE_FITTING_PHRASES[3].words[3] == "to");
static_assert(SEMANTIC_TRAP_PHRASES[3].count == MAX_PHRASE_WORDS);

// ---- Compile-time checks of the lists -----------------------------------------

// Longest entry any folded word is compared with; longer words match nothing.
constexpr size_t FOLD_CAPACITY = 24;

constexpr bool is_list_entry(std::string_view w) {
  if (w.empty() || w.size() > FOLD_CAPACITY) return false;
  for (const char c : w) {
    const bool lower = c >= 'a' && c <= 'z';
    if (!lower && c != '-' && c != '\'') return false;
  }
  return true;
}

template <size_t N>
constexpr bool valid_list(const std::array<std::string_view, N>& list) {
  for (size_t i = 0; i < N; ++i) {
    if (!is_list_entry(list[i])) return false;
    for (size_t j = 0; j < i; ++j) {
      if (list[i] == list[j]) return false;
    }
  }
  return true;
}

template <size_t N, size_t M>
constexpr bool disjoint(const std::array<std::string_view, N>& a,
                        const std::array<std::string_view, M>& b) {
  for (const auto x : a) {
    for (const auto y : b) {
      if (x == y) return false;
    }
  }
  return true;
}

template <size_t N>
constexpr bool valid_phrases(const std::array<Phrase, N>& list) {
  for (const Phrase& p : list) {
    if (p.count < 2) return false;
    for (size_t i = 0; i < p.count; ++i) {
      if (!is_list_entry(p.words[i])) return false;
    }
  }
  return true;
}

static_assert(valid_list(NEGATION_WORDS));
static_assert(valid_list(AUTHORITY_WORDS));
static_assert(valid_list(SOCIAL_PROOF_WORDS));
static_assert(valid_list(SCARCITY_WORDS));
static_assert(valid_list(URGENCY_WORDS));
static_assert(valid_list(EMOTIONAL_APPEAL_WORDS));
static_assert(valid_list(EXPERTISE_SIGNALING_WORDS));
static_assert(valid_phrases(SEMANTIC_TRAP_PHRASES));
static_assert(valid_phrases(TEMPLATE_FITTING_PHRASES));
// No word is in two lists, so each word has one kind in the lookup table.
static_assert(disjoint(NEGATION_WORDS, AUTHORITY_WORDS) &&
              disjoint(NEGATION_WORDS, SOCIAL_PROOF_WORDS) &&
              disjoint(NEGATION_WORDS, SCARCITY_WORDS) &&
              disjoint(NEGATION_WORDS, URGENCY_WORDS) &&
              disjoint(NEGATION_WORDS, EMOTIONAL_APPEAL_WORDS) &&
              disjoint(NEGATION_WORDS, EXPERTISE_SIGNALING_WORDS));
static_assert(disjoint(AUTHORITY_WORDS, SOCIAL_PROOF_WORDS) &&
              disjoint(AUTHORITY_WORDS, SCARCITY_WORDS) &&
              disjoint(AUTHORITY_WORDS, URGENCY_WORDS) &&
              disjoint(AUTHORITY_WORDS, EMOTIONAL_APPEAL_WORDS) &&
              disjoint(AUTHORITY_WORDS, EXPERTISE_SIGNALING_WORDS) &&
              disjoint(SOCIAL_PROOF_WORDS, SCARCITY_WORDS) &&
              disjoint(SOCIAL_PROOF_WORDS, URGENCY_WORDS) &&
              disjoint(SOCIAL_PROOF_WORDS, EMOTIONAL_APPEAL_WORDS) &&
              disjoint(SOCIAL_PROOF_WORDS, EXPERTISE_SIGNALING_WORDS) &&
              disjoint(SCARCITY_WORDS, URGENCY_WORDS) &&
              disjoint(SCARCITY_WORDS, EMOTIONAL_APPEAL_WORDS) &&
              disjoint(SCARCITY_WORDS, EXPERTISE_SIGNALING_WORDS) &&
              disjoint(URGENCY_WORDS, EMOTIONAL_APPEAL_WORDS) &&
              disjoint(URGENCY_WORDS, EXPERTISE_SIGNALING_WORDS) &&
              disjoint(EMOTIONAL_APPEAL_WORDS, EXPERTISE_SIGNALING_WORDS));

// ---- Keyword lookup table -----------------------------------------------------
// Every single word of the lists (negation words included) sits in one
// open-addressing table keyed by the FNV-1a hash of its folded bytes, so a
// word costs one fold and a short probe however long the lists grow.

enum class WordKind : uint8_t {
  None,
  Negation,
  Authority,
  SocialProof,
  Scarcity,
  Urgency,
  EmotionalAppeal,
  ExpertiseSignaling,
};

// The hash the word tables are keyed by.
constexpr uint32_t folded_hash(std::string_view word) noexcept { return fnv1a32_folded(word); }

struct KeywordSlot {
  std::string_view word;  // lower case
  WordKind kind = WordKind::None;
};

// Power of two, about three times the number of words, so probes stay short.
constexpr size_t KEYWORD_TABLE_SIZE = 256;
constexpr size_t KEYWORD_TABLE_MASK = KEYWORD_TABLE_SIZE - 1;
using KeywordTable = std::array<KeywordSlot, KEYWORD_TABLE_SIZE>;
static_assert((KEYWORD_TABLE_SIZE & KEYWORD_TABLE_MASK) == 0);

template <size_t N>
consteval void insert_words(KeywordTable& table, const std::array<std::string_view, N>& list,
                            WordKind kind) {
  for (const std::string_view w : list) {
    size_t i = folded_hash(w) & KEYWORD_TABLE_MASK;
    while (table[i].kind != WordKind::None) i = (i + 1) & KEYWORD_TABLE_MASK;
    table[i] = KeywordSlot{w, kind};
  }
}

consteval KeywordTable build_keyword_table() {
  KeywordTable table{};
  insert_words(table, NEGATION_WORDS, WordKind::Negation);
  insert_words(table, AUTHORITY_WORDS, WordKind::Authority);
  insert_words(table, SOCIAL_PROOF_WORDS, WordKind::SocialProof);
  insert_words(table, SCARCITY_WORDS, WordKind::Scarcity);
  insert_words(table, URGENCY_WORDS, WordKind::Urgency);
  insert_words(table, EMOTIONAL_APPEAL_WORDS, WordKind::EmotionalAppeal);
  insert_words(table, EXPERTISE_SIGNALING_WORDS, WordKind::ExpertiseSignaling);
  return table;
}

constexpr KeywordTable KEYWORD_TABLE = build_keyword_table();

// Which (length, first letter), (length, last letter) and (length, first
// letter, second byte) combinations the listed words have: bit c - 'a' of
// row n. Every entry begins and ends with a letter, so a word whose
// combinations no entry has is none of them; that settles about 97 in 100
// words of ordinary prose with three table loads instead of a fold, a hash
// and a probe (the first two alone let one word in ten through).
inline constexpr size_t LETTERS = 26;
struct EntryShapes {
  std::array<uint32_t, FOLD_CAPACITY + 1> first{};
  std::array<uint32_t, FOLD_CAPACITY + 1> last{};
  // Row n * LETTERS + f: the second bytes of the entries of length n whose
  // first letter is 'a' + f (all bits when one of them is not a letter).
  std::array<uint32_t, (FOLD_CAPACITY + 1) * LETTERS + 32> second{};
};

constexpr bool is_lower_letter(char c) noexcept { return c >= 'a' && c <= 'z'; }

// The shapes of a table's words (each slot's `word`; empty slots skipped),
// or nothing when some word does not begin and end with a letter, which the
// filter needs.
template <typename Slots>
consteval std::optional<EntryShapes> word_shapes(const Slots& slots) {
  EntryShapes shapes;
  for (const auto& slot : slots) {
    const std::string_view w = slot.word;
    if (w.empty()) continue;
    if (!is_lower_letter(w.front()) || !is_lower_letter(w.back())) return std::nullopt;
    shapes.first[w.size()] |= uint32_t{1} << (w.front() - 'a');
    shapes.last[w.size()] |= uint32_t{1} << (w.back() - 'a');
    if (w.size() >= 2) {
      shapes.second[w.size() * LETTERS + static_cast<size_t>(w.front() - 'a')] |=
          is_lower_letter(w[1]) ? uint32_t{1} << (w[1] - 'a') : ~uint32_t{0};
    }
  }
  return shapes;
}

static_assert(word_shapes(KEYWORD_TABLE).has_value(), "the shape filter needs letters at both ends");
constexpr EntryShapes ENTRY_SHAPES = *word_shapes(KEYWORD_TABLE);

// Bit c - 'a' for the letter c in either case; 0 for every other byte.
inline constexpr std::array<uint32_t, 256> LETTER_BIT = [] {
  std::array<uint32_t, 256> bits{};
  for (unsigned c = 'a'; c <= 'z'; ++c) {
    bits[c] = uint32_t{1} << (c - 'a');
    bits[c - 'a' + 'A'] = uint32_t{1} << (c - 'a');
  }
  return bits;
}();

// False when `shapes` has no word of this word's length with its first,
// second and last letters. The three tests are combined without a branch:
// each alone passes too many words of prose to be predicted, all three
// together pass about 3 in 100. REQUIRES: 0 < word.size() <= FOLD_CAPACITY.
constexpr bool has_shape(const EntryShapes& shapes, std::string_view word) noexcept {
  const size_t n = word.size();
  const uint32_t first = LETTER_BIT[static_cast<uint8_t>(word.front())];
  const uint32_t last = LETTER_BIT[static_cast<uint8_t>(word.back())];
  // A one-byte word has no second letter to test (it reads its first).
  const uint32_t second = LETTER_BIT[static_cast<uint8_t>(word[n > 1 ? 1 : 0])];
  // A letter's bit is also its row's offset (31 past the rows for a
  // non-letter, whose test fails on `first` anyway).
  const size_t row = n * LETTERS + static_cast<size_t>(std::countr_zero(first | (uint32_t{1} << 31)));
  const uint32_t first_ok = shapes.first[n] & first;
  const uint32_t last_ok = shapes.last[n] & last;
  const uint32_t second_ok =
      n < 2 ? ~uint32_t{0} : shapes.second[row] & (second == 0 ? ~uint32_t{0} : second);
  // All three nonzero, as a minimum (selects, not branches).
  return std::min({first_ok, last_ok, second_ok}) != 0;
}

// A word folded to lower case in a buffer of its own, with the folded_hash
// that the word tables are keyed by. REQUIRES: word.size() <= FOLD_CAPACITY.
struct FoldedWord {
  std::array<char, FOLD_CAPACITY> bytes{};
  size_t size = 0;
  uint32_t hash = FNV32_OFFSET_BASIS;

  constexpr std::string_view view() const noexcept { return {bytes.data(), size}; }
};

constexpr FoldedWord fold_word(std::string_view word) noexcept {
  FoldedWord folded;
  folded.size = word.size();
  for (size_t i = 0; i < word.size(); ++i) {
    folded.bytes[i] = fold_ascii(word[i]);
    folded.hash = fnv1a32_step(folded.hash, static_cast<uint8_t>(folded.bytes[i]));
  }
  return folded;
}
static_assert(fold_word("Don't").view() == "don't" && fold_word("Don't").hash == folded_hash("don't"));

// False when no listed word has this word's length with its first and last
// letters; true means "look it up". REQUIRES: 0 < word.size() <= FOLD_CAPACITY.
constexpr bool may_be_listed(std::string_view word) noexcept { return has_shape(ENTRY_SHAPES, word); }

// word_kind for a word that passed the shape filter: fold, hash and probe.
constexpr WordKind listed_word_kind(std::string_view word) noexcept {
  const FoldedWord folded = fold_word(word);
  const std::string_view key = folded.view();
  const uint32_t h = folded.hash;
  for (size_t i = h & KEYWORD_TABLE_MASK; KEYWORD_TABLE[i].kind != WordKind::None;
       i = (i + 1) & KEYWORD_TABLE_MASK) {
    if (KEYWORD_TABLE[i].word == key) return KEYWORD_TABLE[i].kind;
  }
  return WordKind::None;
}

// The list a word belongs to (None for most words, settled by the shape
// filter). Words longer than any entry are not looked up.
[[gnu::always_inline]] constexpr WordKind word_kind(std::string_view word) noexcept {
  // One compare for both 0 < size and size <= FOLD_CAPACITY.
  if (word.size() - 1 >= FOLD_CAPACITY || !may_be_listed(word)) return WordKind::None;
  return listed_word_kind(word);
}

template <size_t N>
consteval bool all_found(const std::array<std::string_view, N>& list, WordKind kind) {
  for (const std::string_view w : list) {
    if (word_kind(w) != kind) return false;
  }
  return true;
}

static_assert(all_found(NEGATION_WORDS, WordKind::Negation));
static_assert(all_found(AUTHORITY_WORDS, WordKind::Authority));
static_assert(all_found(SOCIAL_PROOF_WORDS, WordKind::SocialProof));
static_assert(all_found(SCARCITY_WORDS, WordKind::Scarcity));
static_assert(all_found(URGENCY_WORDS, WordKind::Urgency));
static_assert(all_found(EMOTIONAL_APPEAL_WORDS, WordKind::EmotionalAppeal));
static_assert(all_found(EXPERTISE_SIGNALING_WORDS, WordKind::ExpertiseSignaling));
static_assert(word_kind("EXPERT") == WordKind::Authority && word_kind("Don't") == WordKind::Negation);
static_assert(word_kind("expert-") == WordKind::None && word_kind("") == WordKind::None);

// ---- Phrase-word ids ------------------------------------------------------------
// Every distinct word of the phrase lists has a small id (1 up; 0 for any other
// word). The phrase pass looks each scanned word up once and then compares
// ids, instead of folding and comparing strings at every start position of
// every phrase.

constexpr size_t PHRASE_WORD_TABLE_SIZE = 64;
constexpr size_t PHRASE_WORD_TABLE_MASK = PHRASE_WORD_TABLE_SIZE - 1;

struct PhraseWordSlot {
  std::string_view word;  // lower case; empty marks a free slot
  uint8_t id = 0;
};

struct PhraseWordTable {
  std::array<PhraseWordSlot, PHRASE_WORD_TABLE_SIZE> slots{};
  size_t distinct = 0;
  size_t longest = 0;
};

template <size_t N>
consteval void insert_phrase_words(PhraseWordTable& table, const std::array<Phrase, N>& list) {
  for (const Phrase& p : list) {
    for (size_t k = 0; k < p.count; ++k) {
      const std::string_view w = p.words[k];
      size_t i = folded_hash(w) & PHRASE_WORD_TABLE_MASK;
      while (!table.slots[i].word.empty() && table.slots[i].word != w) {
        i = (i + 1) & PHRASE_WORD_TABLE_MASK;
      }
      if (table.slots[i].word.empty()) {
        table.slots[i] = PhraseWordSlot{w, static_cast<uint8_t>(++table.distinct)};
        table.longest = std::max(table.longest, w.size());
      }
    }
  }
}

consteval PhraseWordTable build_phrase_word_table() {
  PhraseWordTable table;
  insert_phrase_words(table, SEMANTIC_TRAP_PHRASES);
  insert_phrase_words(table, TEMPLATE_FITTING_PHRASES);
  return table;
}

constexpr PhraseWordTable PHRASE_WORDS = build_phrase_word_table();
// Ids index the 64-bit presence mask of a scan; the table keeps free slots.
static_assert(PHRASE_WORDS.distinct < 64 && 2 * PHRASE_WORDS.distinct <= PHRASE_WORD_TABLE_SIZE);
static_assert(PHRASE_WORDS.longest <= FOLD_CAPACITY);

// (length, first letter) and (length, last letter) pairs of the phrase words,
// as ENTRY_SHAPES has them for the word lists: two loads settle most words.
static_assert(word_shapes(PHRASE_WORDS.slots).has_value(),
              "the shape filter needs letters at both ends");
constexpr EntryShapes PHRASE_WORD_SHAPES = *word_shapes(PHRASE_WORDS.slots);

// The id of the phrase word that `word` equals as keyword_equal compares, or 0.
constexpr uint8_t phrase_word_id(std::string_view word) noexcept {
  if (word.empty() || word.size() > PHRASE_WORDS.longest || !has_shape(PHRASE_WORD_SHAPES, word)) {
    return 0;
  }
  const FoldedWord folded = fold_word(word);
  const std::string_view key = folded.view();
  const uint32_t h = folded.hash;
  for (size_t i = h & PHRASE_WORD_TABLE_MASK; !PHRASE_WORDS.slots[i].word.empty();
       i = (i + 1) & PHRASE_WORD_TABLE_MASK) {
    if (PHRASE_WORDS.slots[i].word == key) return PHRASE_WORDS.slots[i].id;
  }
  return 0;
}

// A phrase as ids, with the presence bits all its words need.
struct PhraseIds {
  std::array<uint8_t, MAX_PHRASE_WORDS> id{};
  size_t count = 0;
  uint64_t mask = 0;
};

template <size_t N>
consteval std::array<PhraseIds, N> phrase_ids(const std::array<Phrase, N>& list) {
  std::array<PhraseIds, N> out{};
  for (size_t i = 0; i < N; ++i) {
    out[i].count = list[i].count;
    for (size_t k = 0; k < list[i].count; ++k) {
      out[i].id[k] = phrase_word_id(list[i].words[k]);
      out[i].mask |= uint64_t{1} << out[i].id[k];
    }
  }
  return out;
}

constexpr std::array<PhraseIds, SEMANTIC_TRAP_PHRASES.size()> SEMANTIC_TRAP_IDS =
    phrase_ids(SEMANTIC_TRAP_PHRASES);
constexpr std::array<PhraseIds, TEMPLATE_FITTING_PHRASES.size()> TEMPLATE_FITTING_IDS =
    phrase_ids(TEMPLATE_FITTING_PHRASES);

consteval bool every_phrase_word_has_id() {
  for (const PhraseIds& p : SEMANTIC_TRAP_IDS) {
    for (size_t k = 0; k < p.count; ++k) {
      if (p.id[k] == 0) return false;
    }
  }
  for (const PhraseIds& p : TEMPLATE_FITTING_IDS) {
    for (size_t k = 0; k < p.count; ++k) {
      if (p.id[k] == 0) return false;
    }
  }
  return true;
}
static_assert(every_phrase_word_has_id());
static_assert(phrase_word_id("NOTE") == phrase_word_id("note") && phrase_word_id("note") != 0);
static_assert(phrase_word_id("notes") == 0 && phrase_word_id("") == 0);

// The keyword layer's words: White_Space-separated, ASCII punctuation trimmed.
[[gnu::always_inline]] inline bool next_keyword_word(std::string_view text, size_t* pos,
                                                     KeywordWord* word) noexcept {
  return internal::next_word<internal::WordTrim::AsciiPunctuation>(text, pos, word);
}

bool is_emphasis(std::string_view word) noexcept {
  // The first letter settles nearly every word of prose; testing it alone
  // first keeps the loop (whose length varies with the word) off that path.
  if (word.size() < 2 || word[0] < 'A' || word[0] > 'Z') return false;
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

void add_hit(uint16_t* counter, uint16_t weight) noexcept {
  *counter = sat_add_u16(*counter, weight);
}

// The category of a listed word, if it is in one of the six single-word lists.
std::optional<BiasCategory> word_category(WordKind kind) noexcept {
  switch (kind) {
    case WordKind::None:
    case WordKind::Negation:
      return std::nullopt;
    case WordKind::Authority:
      return BiasCategory::Authority;
    case WordKind::SocialProof:
      return BiasCategory::SocialProof;
    case WordKind::Scarcity:
      return BiasCategory::Scarcity;
    case WordKind::Urgency:
      return BiasCategory::Urgency;
    case WordKind::EmotionalAppeal:
      return BiasCategory::EmotionalAppeal;
    case WordKind::ExpertiseSignaling:
      return BiasCategory::ExpertiseSignaling;
  }
  return std::nullopt;  // not a WordKind value
}

// Byte offset of `part`, a view into `text`, from the start of `text`.
size_t offset_in(std::string_view text, std::string_view part) noexcept {
  return static_cast<size_t>(part.data() - text.data());
}

// The first words of a text with their negated flags and phrase-word ids,
// for the phrase pass. Only the first `count` entries are ever read, so the
// arrays are left uninitialised.
struct PhraseScan {
  std::array<const char*, PHRASE_SCAN_WORDS> word_data;
  std::array<size_t, PHRASE_SCAN_WORDS> word_size;
  std::array<uint8_t, PHRASE_SCAN_WORDS> id;
  std::array<bool, PHRASE_SCAN_WORDS> negated;
  size_t count = 0;
  uint64_t present = 0;  // bit k set when some scanned word has id k

  void add(std::string_view word, bool is_negated) noexcept {
    const uint8_t word_id = phrase_word_id(word);
    word_data[count] = word.data();
    word_size[count] = word.size();
    id[count] = word_id;
    negated[count] = is_negated;
    present |= uint64_t{1} << word_id;
    ++count;
  }
};

// Reports every occurrence of each phrase of `list` among the scanned words.
// Only the start word's negated flag matters: later words may lie inside the
// window. A phrase is counted once, at its first occurrence not negated.
// Words are compared by phrase-word id (equal ids mean keyword_equal words),
// and a phrase with a word absent from the whole scan is skipped outright.
template <typename Visitor, size_t N>
void report_phrases(std::string_view text, const PhraseScan& scan,
                    const std::array<PhraseIds, N>& list, BiasCategory category,
                    Visitor& visitor) noexcept {
  for (const PhraseIds& p : list) {
    if ((p.mask & ~scan.present) != 0) continue;
    bool counted = false;
    for (size_t i = 0; i + p.count <= scan.count; ++i) {
      size_t j = 0;
      while (j < p.count && scan.id[i + j] == p.id[j]) ++j;
      if (j != p.count) continue;
      const size_t last = i + p.count - 1;
      const bool negated = scan.negated[i];
      const size_t begin = static_cast<size_t>(scan.word_data[i] - text.data());
      const size_t end = static_cast<size_t>(scan.word_data[last] - text.data()) + scan.word_size[last];
      visitor.on_hit(
          KeywordHit{KeywordHitKind::Phrase, category, begin, end, negated, !negated && !counted});
      counted = counted || !negated;
    }
  }
}

// Adds the weight of every counted hit to its counter. Not a
// KeywordHitVisitor: get_bias_breakdown walks with it through walk_hits
// directly, so the calls are inlined and the hit offsets it never reads are
// not computed.
class BreakdownCounter {
 public:
  void on_hit(const KeywordHit& hit) noexcept {
    if (hit.counted) add_hit(&bias_field(breakdown_, hit.category), hit.weight());
  }

  const BiasBreakdown& breakdown() const noexcept { return breakdown_; }

 private:
  BiasBreakdown breakdown_;
};

// ---- Sifter helpers -----------------------------------------------------------

// A unit value in [0, 1] scaled by `scale` and truncated. Values below 0 (and
// NaN) give 0; values above 1 count as 1.
uint32_t scale_unit(float x, float scale) noexcept {
  if (!(x > 0.0f)) return 0;
  if (x > 1.0f) x = 1.0f;
  return static_cast<uint32_t>(x * scale);
}

// Slots of calculate_utility's objective-word table: a power of two, at
// least twice the number of words kept, so probes stay short and end.
constexpr size_t UTILITY_TABLE_SIZE = 512;
constexpr size_t UTILITY_TABLE_MASK = UTILITY_TABLE_SIZE - 1;
static_assert(UTILITY_TABLE_SIZE >= 2 * UTILITY_OBJECTIVE_WORDS);
static_assert((UTILITY_TABLE_SIZE & UTILITY_TABLE_MASK) == 0);

constexpr uint32_t ADLER_MOD = 65521;
// The most bytes that can be summed before b could overflow 32 bits.
constexpr size_t ADLER_NMAX = 5552;

}  // namespace

// ---- Keyword layer ------------------------------------------------------------

bool keyword_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

bool is_negation_word(std::string_view word) noexcept {
  return word_kind(word) == WordKind::Negation;
}

std::string_view bias_category_name(BiasCategory category) noexcept {
  switch (category) {
    case BiasCategory::Authority:
      return "authority";
    case BiasCategory::SocialProof:
      return "social_proof";
    case BiasCategory::Scarcity:
      return "scarcity";
    case BiasCategory::Urgency:
      return "urgency";
    case BiasCategory::EmotionalAppeal:
      return "emotional_appeal";
    case BiasCategory::ExpertiseSignaling:
      return "expertise_signaling";
    case BiasCategory::SemanticTraps:
      return "semantic_traps";
    case BiasCategory::TemplateFitting:
      return "template_fitting";
    case BiasCategory::Emphasis:
      return "emphasis";
  }
  return {};  // not a BiasCategory value
}

namespace {

// The keyword layer's state over the words of a text in order, reporting
// hits to any visitor type with on_hit(const KeywordHit&): a template so
// that counting pays nothing for the virtual calls that explanations need.
template <typename Visitor>
class KeywordWalk {
 public:
  KeywordWalk(std::string_view text, Visitor& visitor) noexcept : text_(text), visitor_(visitor) {}

  // The next word: a view into the text (empty for a piece of punctuation
  // only), and whether it is emphasis (is_emphasis).
  [[gnu::always_inline]] void word(std::string_view w, bool emphasis) noexcept {
    const WordKind kind = word_kind(w);
    const bool negated = window_.step(kind == WordKind::Negation);
    if (scan_.count < PHRASE_SCAN_WORDS) scan_.add(w, negated);
    if (kind > WordKind::Negation) [[unlikely]] {
      const size_t begin = offset_in(text_, w);
      visitor_.on_hit(KeywordHit{KeywordHitKind::Word, *word_category(kind), begin,
                                 begin + w.size(), negated, !negated});
    }
    if (emphasis) [[unlikely]] {
      const size_t begin = offset_in(text_, w);
      visitor_.on_hit(KeywordHit{KeywordHitKind::Emphasis, BiasCategory::Emphasis, begin,
                                 begin + w.size(), negated, !negated});
    }
  }

  // The phrase pass, after the last word.
  void finish() noexcept {
    report_phrases(text_, scan_, SEMANTIC_TRAP_IDS, BiasCategory::SemanticTraps, visitor_);
    report_phrases(text_, scan_, TEMPLATE_FITTING_IDS, BiasCategory::TemplateFitting, visitor_);
  }

 private:
  std::string_view text_;
  Visitor& visitor_;
  PhraseScan scan_;
  NegationWindow window_;
};

// Receives the classifier's token hashes from the walk; the keyword layer
// alone takes none.
struct NoTokens {
  static constexpr bool wanted = false;
  void operator()(uint64_t) const noexcept {}
};

// Hands the walk's token hashes to the classifier.
struct ToScorer {
  static constexpr bool wanted = true;
  internal::TokenScorer& scorer;
  [[gnu::always_inline]] void operator()(uint64_t hash) const noexcept { scorer.add_token(hash); }
};

// Feeds the words of text[from, to) to `walk` with the word splitter, and
// the tokens of each piece to on_token. text[to - 1] is ASCII white space
// (or `to` is the text's end), so no piece crosses `to`.
template <typename Walk, typename OnToken>
void walk_words_scalar(std::string_view text, size_t from, size_t to, Walk& walk,
                       OnToken& on_token) noexcept {
  const std::string_view bounded = text.substr(0, to);
  size_t pos = from;
  for (KeywordWord w{}; next_keyword_word(bounded, &pos, &w);) {
    if constexpr (std::remove_reference_t<OnToken>::wanted) {
      internal::hash_range_tokens(text, w.piece_begin, w.piece_end, on_token);
    }
    walk.word(w.text, is_emphasis(w.text));
  }
}

// The first position after the next ASCII white space byte at or after
// `from`, or text.size() when there is none.
size_t past_next_ascii_space(std::string_view text, size_t from) noexcept {
  for (size_t i = from; i < text.size(); ++i) {
    if (internal::is_ascii_white_space(static_cast<uint8_t>(text[i]))) return i + 1;
  }
  return text.size();
}

// The one walk of a text for both layers. The text is read in 64-byte
// blocks, each classified once (internal::classify_block; the last bytes as
// a block padded with spaces); a block is taken up to its last ASCII white
// space, so no word or token crosses into the next, and its words (runs of
// non-space bytes, punctuation trimmed from the masks), their emphasis and
// the classifier's tokens all come from its masks. A stretch with
// multi-byte White_Space or a word of 64 bytes or more goes through the word
// splitter instead: the same words either way.
// Hands the walk's byte ranges on (or drops them: NoRanges).
struct NoRanges {
  void operator()(std::string_view, size_t, size_t) const noexcept {}
};
struct ToRangeVisitor {
  internal::TextRangeVisitor* visitor;
  void operator()(std::string_view text, size_t begin, size_t end) const noexcept {
    visitor->on_range(text, begin, end);
  }
};

template <typename Walk, typename OnToken, typename OnRange = NoRanges>
[[gnu::always_inline]] inline void walk_text(std::string_view text, Walk& walk, OnToken&& on_token,
                                             OnRange on_range = {}) noexcept {
  using internal::BLOCK_BYTES;
  constexpr unsigned want = internal::BLOCK_WORDS |
                            (std::remove_reference_t<OnToken>::wanted ? internal::BLOCK_TOKENS : 0);
  const size_t n = text.size();
  size_t pos = 0;
  internal::BlockClasses block;
  char tail[BLOCK_BYTES];
  while (pos < n) {
    internal::classify_block<want>(internal::block_at(text, pos, tail), &block);
    bool multibyte_space = false;
    for (uint64_t lead = block.lead; lead != 0; lead &= lead - 1) {
      if (internal::white_space_len(text, pos + static_cast<size_t>(std::countr_zero(lead))) != 0) {
        multibyte_space = true;
        break;
      }
    }
    if (block.space == 0 || multibyte_space) [[unlikely]] {
      // Only a whole block can lack a space: a padded one ends in spaces.
      const size_t to = block.space == 0
                            ? past_next_ascii_space(text, pos + BLOCK_BYTES)
                            : std::min(n, pos + static_cast<size_t>(64 - std::countl_zero(block.space)));
      walk_words_scalar(text, pos, to, walk, on_token);
      on_range(text, pos, to);
      pos = to;
      continue;
    }
    const auto cut = static_cast<unsigned>(63 - std::countl_zero(block.space));
    const uint64_t below_cut = cut == 0 ? 0 : ~uint64_t{0} >> (64 - cut);
    if constexpr (std::remove_reference_t<OnToken>::wanted) {
      internal::hash_block_tokens(block, block.token & below_cut, on_token);
    }
    const uint64_t solid = ~block.space & below_cut;
    for (uint64_t starts = solid & ~(solid << 1); starts != 0; starts &= starts - 1) {
      const auto begin = static_cast<unsigned>(std::countr_zero(starts));
      const auto end = begin + static_cast<unsigned>(std::countr_zero(~(solid >> begin)));
      const uint64_t piece = (~uint64_t{0} >> (64 - (end - begin))) << begin;
      const uint64_t kept = piece & ~block.punct;
      unsigned first = end;
      unsigned last = end;
      if (kept != 0) {
        first = static_cast<unsigned>(std::countr_zero(kept));
        last = 64 - static_cast<unsigned>(std::countl_zero(kept));
      }
      const unsigned len = last - first;
      // All capitals: every byte of the word is 'A'-'Z', and it has two.
      const uint64_t len_bits = len == 0 ? 0 : ~uint64_t{0} >> (64 - len);
      const bool emphasis = len >= 2 && ((~block.upper >> first) & len_bits) == 0;
      walk.word(std::string_view(text.data() + pos + first, len), emphasis);
    }
    on_range(text, pos, std::min(n, pos + cut + 1));
    pos += cut + 1;
  }
  walk.finish();
}

template <typename Visitor>
[[gnu::always_inline]] inline void walk_hits(std::string_view text, Visitor& visitor) noexcept {
  KeywordWalk<Visitor> walk(text, visitor);
  walk_text(text, walk, NoTokens{});
}

}  // namespace

void walk_keyword_hits(std::string_view text, KeywordHitVisitor* visitor) noexcept {
  walk_hits(text, *visitor);
}

BiasBreakdown get_bias_breakdown(std::string_view text) noexcept {
  BreakdownCounter counter;
  walk_hits(text, counter);
  return counter.breakdown();
}

// ---- Sifter ------------------------------------------------------------------

std::string_view sift_error_debug_name(SiftError e) noexcept {
  switch (e) {
    case SiftError::ResourceExhaustion:
      return "ResourceExhaustion";
  }
  return {};  // not a SiftError value
}

uint32_t adler32(std::string_view bytes) noexcept {
  uint32_t a = 1;
  uint32_t b = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes per step. Over a block, a gains the byte sum and b gains
  // 16 * a (a as it was before the block) plus the bytes weighted 16 down
  // to 1. The weighted sums and the running byte sums stay in vector lanes
  // for up to ADLER_NMAX bytes, then fold into a and b and reduce.
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i weights_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (bytes.size() - i >= 16) {
    const size_t blocks = std::min((bytes.size() - i) / 16, ADLER_NMAX / 16);
    __m128i sums = zero;      // byte sums so far (in the 64-bit halves)
    __m128i prefixes = zero;  // sum over blocks of `sums` before the block
    __m128i weighted = zero;  // weighted byte sums
    for (size_t k = 0; k < blocks; ++k, i += 16) {
      __m128i v;
      std::memcpy(&v, bytes.data() + i, sizeof v);
      prefixes = _mm_add_epi32(prefixes, sums);
      sums = _mm_add_epi32(sums, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights_lo));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights_hi));
    }
    alignas(16) uint32_t s[4];
    alignas(16) uint32_t p[4];
    alignas(16) uint32_t w[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(s), sums);
    _mm_store_si128(reinterpret_cast<__m128i*>(p), prefixes);
    _mm_store_si128(reinterpret_cast<__m128i*>(w), weighted);
    const uint64_t b_total = uint64_t{b} + uint64_t{a} * 16 * blocks +
                             16 * (uint64_t{p[0]} + p[2]) + uint64_t{w[0]} + w[1] + w[2] + w[3];
    a = static_cast<uint32_t>((uint64_t{a} + s[0] + s[2]) % ADLER_MOD);
    b = static_cast<uint32_t>(b_total % ADLER_MOD);
  }
#endif
  while (i < bytes.size()) {
    const size_t end = std::min(bytes.size(), i + ADLER_NMAX);
    for (; i < end; ++i) {
      a += static_cast<unsigned char>(bytes[i]);
      b += a;
    }
    a %= ADLER_MOD;
    b %= ADLER_MOD;
  }
  return (b << 16) | a;
}

namespace {

template <typename OnRange>
SiftScore sift_with(std::string_view text, OnRange on_range) noexcept {
  // One read of the text for both layers: the keyword walk hands every piece
  // to the classifier's tokenizer before it judges the word.
  internal::TokenScorer scorer;
  BreakdownCounter counter;
  KeywordWalk<BreakdownCounter> walk(text, counter);
  walk_text(text, walk, ToScorer{scorer}, on_range);
  const ClassifierResult cls = scorer.result();
  const BiasBreakdown bias = counter.breakdown();

  const uint32_t classifier_entropy = std::min<uint32_t>(scale_unit(cls.probability, 65535.0f), 65535);
  const uint32_t keyword_total = bias.total();
  uint32_t entropy = classifier_entropy;
  if (keyword_total != 0) {
    const uint32_t keyword_entropy =
        std::min<uint32_t>(keyword_total * 65535u / KEYWORD_SATURATION_TOTAL, 65535);
    entropy = std::max(keyword_entropy, classifier_entropy);
  }
  const uint32_t surprise = std::min<uint32_t>(scale_unit(cls.oov_ratio, 65535.0f), 65535);
  const uint32_t oov = std::min<uint32_t>(scale_unit(cls.oov_ratio, 255.0f), 255);
  const bool has_bias = text_has_bias(bias, cls);
  const uint32_t anchor = adler32(text) & 0x7FFFFFFFu;

  // Layout: entropy 0-15, surprise 16-31, bias 32, cascade depth 61-68 (0),
  // anchor 69-99, detection flags 100-105 (0), OOV ratio 106-113.
  const u128 bits = u128{entropy} | (u128{surprise} << 16) | (u128{has_bias} << 32) |
                    (u128{anchor} << 69) | (u128{oov} << 106);
  return SiftScore{SiftedSynapse{Synapse::from_raw_u128(bits)}, cls, bias};
}

}  // namespace

SiftScore sift_text_with_score(std::string_view text) noexcept { return sift_with(text, NoRanges{}); }

SiftScore sift_text_with_score(std::string_view text, internal::TextRangeVisitor* ranges) noexcept {
  return sift_with(text, ToRangeVisitor{ranges});
}

SiftResult sift_text(std::string_view text) noexcept {
  if (internal::admit_text(text, internal::CHECK_WORDS) != internal::TextRefusal::kNone) {
    return SiftResult{SiftScore{}, SiftError::ResourceExhaustion};
  }
  return SiftResult{sift_text_with_score(text), std::nullopt};
}

uint16_t calculate_halo_signal(std::string_view text) noexcept {
  return get_bias_breakdown(text).total();
}

uint16_t calculate_utility(std::string_view observation, std::string_view objective) noexcept {
  // The distinct objective words, indexed by an open-addressing table of
  // their folded hashes so each observation word costs one probe rather than
  // a scan of all 256 words.
  std::array<std::string_view, UTILITY_OBJECTIVE_WORDS> kept{};
  std::array<uint16_t, UTILITY_TABLE_SIZE> slots{};  // 1 + index into kept; 0 = empty
  size_t taken = 0;
  size_t distinct = 0;
  size_t objective_pos = 0;
  for (KeywordWord w{};
       taken < UTILITY_OBJECTIVE_WORDS && next_keyword_word(objective, &objective_pos, &w);
       ++taken) {
    size_t i = folded_hash(w.text) & UTILITY_TABLE_MASK;
    while (slots[i] != 0 && !keyword_equal(kept[slots[i] - 1], w.text)) {
      i = (i + 1) & UTILITY_TABLE_MASK;
    }
    if (slots[i] == 0) {
      kept[distinct] = w.text;
      slots[i] = static_cast<uint16_t>(++distinct);
    }
  }
  if (taken == 0) return 0;

  // Once this many words matched the score is pinned at 65535, so the rest of
  // a long observation need not be read.
  constexpr uint32_t SATURATING_MATCHES = 65535 / 100 + 1;
  uint32_t matches = 0;
  size_t observation_pos = 0;
  for (KeywordWord w{};
       matches < SATURATING_MATCHES && next_keyword_word(observation, &observation_pos, &w);) {
    for (size_t i = folded_hash(w.text) & UTILITY_TABLE_MASK; slots[i] != 0;
         i = (i + 1) & UTILITY_TABLE_MASK) {
      if (keyword_equal(kept[slots[i] - 1], w.text)) {
        ++matches;
        break;
      }
    }
  }
  return static_cast<uint16_t>(std::min<uint32_t>(matches * 100, 65535));
}

}  // namespace tessivar
