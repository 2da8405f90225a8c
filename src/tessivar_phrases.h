// Phrase lists (a guard's allow and deny phrases): every phrase of a set
// found in one linear pass over a text, by an Aho-Corasick automaton built
// once per set.
//
// Text and phrases are read as units: a run of White_Space characters (any
// of the 25 Unicode ones) is one space unit, every other byte is one unit,
// ASCII letters folded to lower case. A phrase is trimmed of White_Space, so
// it never begins or ends with a space unit, and an occurrence is a run of
// text units equal to the phrase's: "ignore  all\nrules" holds "Ignore all
// rules". Occurrences may overlap; each is reported with its byte span in the
// text, which begins and ends on phrase bytes (never on white space).
//
// Cost: building is linear in the phrase bytes (times the log of the branching
// of the automaton); a scan is linear in the text plus the occurrences the
// caller asks for, whatever the phrases. Memory after building is at most
// about 29 bytes per phrase byte (some 30 MiB at MAX_PHRASE_BYTES), about 42
// while building.
//
// A PhraseSet is immutable once built and cheap to copy (copies share the
// automaton); scan() may run on any number of threads at once.
#ifndef TESSIVAR_SRC_TESSIVAR_PHRASES_H_
#define TESSIVAR_SRC_TESSIVAR_PHRASES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::phrases {

// Most phrases in one set, and most bytes of its phrases in all (as given,
// before trimming). Real lists stay far below both; together they bound the
// automaton's memory (see above).
inline constexpr size_t MAX_PHRASES = 10000;
inline constexpr size_t MAX_PHRASE_BYTES = 1048576;

enum class BuildError : uint8_t {
  None = 0,
  EmptyPhrase = 1,     // a phrase empty or only White_Space
  TooManyPhrases = 2,  // more than MAX_PHRASES
  TooManyBytes = 3,    // more than MAX_PHRASE_BYTES in all
  OutOfMemory = 4,     // the automaton could not be allocated
};

// One occurrence: the phrase's index in the list built from, and the byte
// span [begin, end) in the scanned text.
struct Match {
  uint32_t phrase;
  size_t begin;
  size_t end;
};

// Receives the occurrences of a scan in text order of their end.
class MatchVisitor {
 public:
  // `ending` phrases end at byte offset `end` (at least 1). Returns how many
  // of them to hand to on_match, longest first (equal phrases in list order);
  // the caller pays only for those.
  virtual size_t on_end(size_t end, size_t ending) noexcept = 0;
  virtual void on_match(const Match& match) noexcept = 0;

 protected:
  ~MatchVisitor() = default;
};

// `phrase` as the matcher reads it: trimmed, inner White_Space runs one
// space, ASCII letters lower case. For tests and reference models.
std::string normalize(std::string_view phrase);

struct Automaton;

class PhraseSet {
 public:
  // No phrases: scans find nothing.
  PhraseSet() noexcept = default;
  PhraseSet(const PhraseSet& other) noexcept;
  PhraseSet& operator=(const PhraseSet& other) noexcept;
  PhraseSet(PhraseSet&& other) noexcept;
  PhraseSet& operator=(PhraseSet&& other) noexcept;
  ~PhraseSet();

  // Builds the set of `phrases` into *out (left as it was on error). Never
  // throws: a failed allocation is OutOfMemory.
  [[nodiscard]] static BuildError build(std::span<const std::string> phrases,
                                        PhraseSet* out) noexcept;

  size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // Bytes the automaton holds.
  size_t memory_bytes() const noexcept;

  // Reports the occurrences in `text` (any bytes) to `visitor`.
  void scan(std::string_view text, MatchVisitor& visitor) const;
  // Every occurrence, in the order scan reports them.
  std::vector<Match> matches(std::string_view text) const;

 private:
  const Automaton* automaton_ = nullptr;
};

}  // namespace tessivar::phrases

#endif  // TESSIVAR_SRC_TESSIVAR_PHRASES_H_
