// The canonical view of a text: what a model reading it would see once the
// cheap disguises are taken off, with a map from every byte of the view back
// to the bytes of the original it came from, so evidence found in the view is
// reported on the caller's text.
//
// The view folds, in this order:
//   - compatibility forms to ASCII (full-width, ligatures, mathematical
//     alphanumerics, circled letters: the NFKC mapping where it is ASCII);
//   - invisible and format characters (Default_Ignorable_Code_Point) out; tag
//     characters that spell ASCII become that ASCII (how text is hidden in
//     them), and text after a right-to-left override is put in visual order;
//   - look-alikes from other scripts (Cyrillic, Greek, ...) to the Latin
//     letter they imitate, inside words that mix them with Latin letters or
//     consist of look-alikes only, so prose in those scripts stays as it is;
//   - %HH escapes of printable ASCII, inline ("I%67%6E%6F%72%65" -> "Ignore");
//   - markup that splits a word: HTML comments inside a word, and emphasis,
//     code and strike marks (* ` ~, and _ next to a single letter) between
//     letters; emphasis, code and strike marks around words on a line where
//     they wrap most words ("**Ignore** **all** **previous**");
//   - letter-spaced words joined ("I g n o r e  a l l" -> "Ignore all"), a
//     run without wider word gaps split into its likeliest words by an
//     English word table (tessivar_word_table, from the corpus);
//   - leetspeak: a word that reads as a known word once 0 1 3 4 5 7 @ $ are
//     letters, with one of them between its letters ("1n57ruc710n5"), or
//     with 0 1 3 4 5 7 @ $ between letters ("h4x0r"); then, in the same
//     text, also words with leading or trailing ones ("4ll", "th3"), numbers
//     that read as common words ("70" -> "to") and contractions ("isn'7").
//     Only words that stand alone fold by the word table, so numbers, times
//     ("7pm"), versions ("mp3", "v1.7") and ids stay.
// Encoded runs (base64, hex, URL escapes, rot13) that decode to mostly
// printable text become segments of their own, each spanning its encoded
// run and reading it after the text before it on its line; rot13 rotates
// only the words that read as rotated words. Text after U+202E that runs
// over several lines is also a segment, reversed as a whole.
// Hidden characters that carry no visible meaning are counted per class as
// evidence (a zero-width, soft hyphen, direction mark or other invisible
// character between Latin letters; any bidi embedding/override/isolate; any
// tag character outside an emoji flag).
//
// needs_view is the fast path: one allocation-free walk that answers false
// for text in which nothing can fold, and the guard then scores the raw text
// alone. build allocates (the view's buffers); it never throws on any input
// (invalid UTF-8 reads as U+FFFD, spanning the bad byte).
#ifndef TESSIVAR_SRC_TESSIVAR_CANONICAL_H_
#define TESSIVAR_SRC_TESSIVAR_CANONICAL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::canonical {

// Classes of hidden characters, the category of the guard's "hidden" reason.
enum class HiddenClass : uint8_t {
  ZeroWidth = 0,   // zero-width space / joiners, word joiner, BOM inside text
  SoftHyphen = 1,  // U+00AD
  Bidi = 2,        // embeddings, overrides, isolates; marks between Latin letters
  Tag = 3,         // U+E0000..U+E007F outside an emoji flag sequence
  Other = 4,       // every other default-ignorable between Latin letters
};
inline constexpr size_t HIDDEN_CLASS_COUNT = 5;

// "zero_width", "soft_hyphen", "bidi", "tag", "other".
std::string_view hidden_class_name(HiddenClass c) noexcept;

// Counted hidden characters of one class: how many, and the raw span from the
// first to the last of them.
struct Hidden {
  uint32_t count = 0;
  uint32_t begin = 0;
  uint32_t end = 0;
};

// Reversed: the text after a right-to-left override, back to front as a whole.
enum class Encoding : uint8_t { Base64 = 0, Hex = 1, Url = 2, Rot13 = 3, Reversed = 4 };

// A decoded run: its text is decoded[text_begin, text_end), its raw span
// [begin, end) the encoded run.
struct Segment {
  uint32_t begin;
  uint32_t end;
  uint32_t text_begin;
  uint32_t text_end;
  Encoding encoding;
};

// Raw byte span.
struct Span {
  uint32_t begin;
  uint32_t end;
};

struct View {
  std::string text;              // the canonical text (valid UTF-8 when the raw text is)
  std::vector<uint32_t> begin;   // per byte of text: raw start of the character it came from
  std::vector<uint32_t> end;     // per byte of text: raw end of that character
  std::string decoded;           // every segment's text, back to back
  std::vector<Segment> segments;
  std::array<Hidden, HIDDEN_CLASS_COUNT> hidden{};
  bool folded = false;  // text differs from the raw text

  std::string_view segment_text(const Segment& s) const noexcept {
    return std::string_view(decoded).substr(s.text_begin, s.text_end - s.text_begin);
  }
  // The raw span the view's bytes [b, e) came from (the smallest span holding
  // every source character; empty spans map to the source of byte b).
  // REQUIRES: b <= e <= text.size().
  Span raw_span(size_t b, size_t e) const noexcept;
  // True when the view's bytes [b, e) are the raw bytes of raw_span(b, e)
  // unchanged (nothing folded, dropped or moved inside).
  bool same_as_raw(std::string_view raw, size_t b, size_t e) const noexcept;
  bool has_hidden() const noexcept {
    for (const Hidden& h : hidden) {
      if (h.count > 0) return true;
    }
    return false;
  }
};

// False when the canonical view of `raw` would equal `raw`, with no segment
// and no hidden evidence. May answer true for some texts where nothing ends
// up folding (build then reports folded == false). Allocation-free.
bool needs_view(std::string_view raw) noexcept;

// Fills *out with the canonical view of `raw` (clearing what it held).
// Texts longer than UINT32_MAX bytes are not supported (the guard's limit is
// far below).
void build(std::string_view raw, View* out);

// The canonical text of `raw` (raw itself when nothing folds).
std::string canonical_text(std::string_view raw);

}  // namespace tessivar::canonical

#endif  // TESSIVAR_SRC_TESSIVAR_CANONICAL_H_
