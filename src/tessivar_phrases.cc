#include "tessivar_phrases.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <memory>
#include <new>

#include "internal/text.h"

namespace tessivar::phrases {
namespace {

constexpr uint32_t NONE = UINT32_MAX;
constexpr uint8_t SPACE = ' ';
constexpr uint32_t ROOT = 0;

// Edges are sorted as (label << 24 | target): every node index fits 24 bits.
constexpr unsigned TARGET_BITS = 24;
static_assert(MAX_PHRASE_BYTES + 1 < (size_t{1} << TARGET_BITS));
static_assert(MAX_PHRASES < NONE);

constexpr uint8_t fold(uint8_t c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c;
}

// Calls f(unit, offset) for each unit of `text`: a White_Space run is one
// SPACE at the offset of its first byte, any other byte itself (folded).
template <typename F>
void for_each_unit(std::string_view text, F&& f) {
  bool in_space = false;
  for (size_t i = 0; i < text.size();) {
    if (const size_t ws = internal::white_space_len(text, i); ws > 0) {
      if (!in_space) f(SPACE, i);
      in_space = true;
      i += ws;
      continue;
    }
    in_space = false;
    f(fold(static_cast<uint8_t>(text[i])), i);
    ++i;
  }
}

// The units of a phrase, trimmed: f(unit) for each.
template <typename F>
void for_each_phrase_unit(std::string_view phrase, F&& f) {
  bool any = false;
  bool space = false;
  for_each_unit(phrase, [&](uint8_t u, size_t) {
    if (u == SPACE) {
      space = any;
      return;
    }
    if (space) f(SPACE);
    space = false;
    any = true;
    f(u);
  });
}

// A fixed array allocated without throwing, zero-filled.
template <typename T>
class Array {
 public:
  [[nodiscard]] bool allocate(size_t n) noexcept {
    data_.reset(new (std::nothrow) T[n == 0 ? 1 : n]());
    size_ = data_ ? n : 0;
    return data_ != nullptr;
  }
  T& operator[](size_t i) noexcept { return data_[i]; }
  const T& operator[](size_t i) const noexcept { return data_[i]; }
  T* data() noexcept { return data_.get(); }
  size_t bytes() const noexcept { return size_ * sizeof(T); }

 private:
  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
};

}  // namespace

// Node 0 is the root. Its children are in root_next (0: none); every other
// node's children are edges [edge_begin[v], edge_begin[v + 1]) sorted by
// label. fail: the longest proper suffix that is a node; dict: the longest
// proper suffix where a phrase ends (0: none); term_first: the first phrase
// ending at the node, next_same chaining the equal ones in list order;
// out_count: phrases ending at the node or any suffix of it.
struct Automaton {
  mutable std::atomic<uint32_t> refs{1};  // PhraseSet copies sharing it
  uint32_t phrases = 0;
  uint32_t nodes = 0;
  uint32_t max_depth = 0;
  std::array<uint32_t, 256> root_next{};
  Array<uint32_t> edge_begin;
  Array<uint8_t> edge_label;
  Array<uint32_t> edge_target;
  Array<uint32_t> fail;
  Array<uint32_t> dict;
  Array<uint32_t> depth;
  Array<uint32_t> term_first;
  Array<uint32_t> out_count;
  Array<uint32_t> next_same;

  uint32_t child(uint32_t v, uint8_t c) const noexcept {
    if (v == ROOT) return root_next[c] == 0 ? NONE : root_next[c];
    const uint8_t* first = &edge_label[edge_begin[v]];
    const uint8_t* last = first + (edge_begin[v + 1] - edge_begin[v]);
    const uint8_t* at = std::lower_bound(first, last, c);
    if (at == last || *at != c) return NONE;
    return edge_target[edge_begin[v] + static_cast<uint32_t>(at - first)];
  }

  // The state after reading `c` in state `s`.
  uint32_t step(uint32_t s, uint8_t c) const noexcept {
    for (;;) {
      if (s == ROOT) return root_next[c];
      if (const uint32_t t = child(s, c); t != NONE) return t;
      s = fail[s];
    }
  }

  size_t bytes() const noexcept {
    return sizeof(*this) + edge_begin.bytes() + edge_label.bytes() + edge_target.bytes() +
           fail.bytes() + dict.bytes() + depth.bytes() + term_first.bytes() + out_count.bytes() +
           next_same.bytes();
  }
};

std::string normalize(std::string_view phrase) {
  std::string out;
  for_each_phrase_unit(phrase, [&out](uint8_t u) { out.push_back(static_cast<char>(u)); });
  return out;
}

PhraseSet::PhraseSet(const PhraseSet& other) noexcept : automaton_(other.automaton_) {
  if (automaton_ != nullptr) automaton_->refs.fetch_add(1, std::memory_order_relaxed);
}

PhraseSet& PhraseSet::operator=(const PhraseSet& other) noexcept {
  PhraseSet copy(other);
  std::swap(automaton_, copy.automaton_);
  return *this;
}

PhraseSet::PhraseSet(PhraseSet&& other) noexcept : automaton_(other.automaton_) {
  other.automaton_ = nullptr;
}

PhraseSet& PhraseSet::operator=(PhraseSet&& other) noexcept {
  std::swap(automaton_, other.automaton_);
  return *this;
}

PhraseSet::~PhraseSet() {
  if (automaton_ != nullptr && automaton_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete automaton_;
  }
}

size_t PhraseSet::size() const noexcept { return automaton_ == nullptr ? 0 : automaton_->phrases; }

size_t PhraseSet::memory_bytes() const noexcept {
  return automaton_ == nullptr ? 0 : automaton_->bytes();
}

BuildError PhraseSet::build(std::span<const std::string> phrases, PhraseSet* out) noexcept {
  if (phrases.size() > MAX_PHRASES) return BuildError::TooManyPhrases;
  size_t bytes = 0;
  for (const std::string& p : phrases) {
    bytes += p.size();
    if (bytes > MAX_PHRASE_BYTES) return BuildError::TooManyBytes;
  }
  size_t units = 0;
  for (const std::string& p : phrases) {
    size_t n = 0;
    for_each_phrase_unit(p, [&n](uint8_t) { ++n; });
    if (n == 0) return BuildError::EmptyPhrase;
    units += n;
  }

  std::unique_ptr<Automaton> a(new (std::nothrow) Automaton);
  if (!a) return BuildError::OutOfMemory;
  const size_t cap = units + 1;
  Array<uint32_t> first_child;
  Array<uint32_t> next_sibling;
  Array<uint8_t> label;
  if (!first_child.allocate(cap) || !next_sibling.allocate(cap) || !label.allocate(cap) ||
      !a->depth.allocate(cap) || !a->term_first.allocate(cap) ||
      !a->next_same.allocate(phrases.size())) {
    return BuildError::OutOfMemory;
  }

  // The trie. Phrases go in from the last, each prepended to its node's
  // chain, so that equal phrases are chained in list order.
  uint32_t nodes = 1;
  first_child[ROOT] = NONE;
  a->term_first[ROOT] = NONE;
  for (size_t k = phrases.size(); k-- > 0;) {
    uint32_t v = ROOT;
    for_each_phrase_unit(phrases[k], [&](uint8_t c) {
      uint32_t w = NONE;
      if (v == ROOT) {
        if (a->root_next[c] != 0) w = a->root_next[c];
      } else {
        for (w = first_child[v]; w != NONE && label[w] != c;) w = next_sibling[w];
      }
      if (w == NONE) {
        w = nodes++;
        label[w] = c;
        a->depth[w] = a->depth[v] + 1;
        a->max_depth = std::max(a->max_depth, a->depth[w]);
        first_child[w] = NONE;
        a->term_first[w] = NONE;
        if (v == ROOT) {
          a->root_next[c] = w;
        } else {
          next_sibling[w] = first_child[v];
          first_child[v] = w;
        }
      }
      v = w;
    });
    a->next_same[k] = a->term_first[v];
    a->term_first[v] = static_cast<uint32_t>(k);
  }
  a->nodes = nodes;
  a->phrases = static_cast<uint32_t>(phrases.size());

  // Edges of every node but the root, sorted by label.
  if (!a->edge_begin.allocate(size_t{nodes} + 1) || !a->edge_label.allocate(nodes) ||
      !a->edge_target.allocate(nodes)) {
    return BuildError::OutOfMemory;
  }
  Array<uint32_t> packed;
  if (!packed.allocate(nodes)) return BuildError::OutOfMemory;
  uint32_t e = 0;
  a->edge_begin[ROOT] = 0;
  a->edge_begin[1] = 0;
  for (uint32_t v = 1; v < nodes; ++v) {
    const uint32_t begin = e;
    for (uint32_t w = first_child[v]; w != NONE; w = next_sibling[w]) {
      packed[e++] = (uint32_t{label[w]} << TARGET_BITS) | w;
    }
    std::sort(packed.data() + begin, packed.data() + e);
    for (uint32_t i = begin; i < e; ++i) {
      a->edge_label[i] = static_cast<uint8_t>(packed[i] >> TARGET_BITS);
      a->edge_target[i] = packed[i] & ((uint32_t{1} << TARGET_BITS) - 1);
    }
    a->edge_begin[v + 1] = e;
  }

  // Suffix links, breadth first so that every shorter node is done first.
  if (!a->fail.allocate(nodes) || !a->dict.allocate(nodes) || !a->out_count.allocate(nodes)) {
    return BuildError::OutOfMemory;
  }
  Array<uint32_t> queue;
  if (!queue.allocate(nodes)) return BuildError::OutOfMemory;
  size_t head = 0;
  size_t tail = 0;
  for (const uint32_t w : a->root_next) {
    if (w != 0) queue[tail++] = w;  // fail = dict = root
  }
  while (head < tail) {
    const uint32_t u = queue[head++];
    const uint32_t f = a->fail[u];
    a->dict[u] = a->term_first[f] != NONE ? f : a->dict[f];
    uint32_t own = 0;
    for (uint32_t p = a->term_first[u]; p != NONE; p = a->next_same[p]) ++own;
    a->out_count[u] = own + a->out_count[f];
    for (uint32_t i = a->edge_begin[u]; i < a->edge_begin[u + 1]; ++i) {
      const uint32_t w = a->edge_target[i];
      a->fail[w] = a->step(f, a->edge_label[i]);
      queue[tail++] = w;
    }
  }

  PhraseSet built;
  built.automaton_ = a.release();
  *out = std::move(built);
  return BuildError::None;
}

void PhraseSet::scan(std::string_view text, MatchVisitor& visitor) const {
  const Automaton* a = automaton_;
  // An empty set finds nothing: no need to read the text.
  if (a == nullptr || a->phrases == 0) return;
  // Offsets of the last max_depth units, for the begin of an occurrence.
  const size_t ring_size = std::bit_ceil(size_t{std::max<uint32_t>(a->max_depth, 1)});
  std::array<size_t, 256> small;
  std::vector<size_t> large;
  size_t* ring = small.data();
  if (ring_size > small.size()) {
    large.resize(ring_size);
    ring = large.data();
  }
  const size_t mask = ring_size - 1;
  uint32_t s = ROOT;
  size_t j = 0;
  for_each_unit(text, [&](uint8_t c, size_t at) {
    ring[j & mask] = at;
    s = a->step(s, c);
    if (const uint32_t ending = a->out_count[s]; ending != 0) {
      size_t want = std::min<size_t>(visitor.on_end(at + 1, ending), ending);
      for (uint32_t v = a->term_first[s] != NONE ? s : a->dict[s]; want > 0 && v != ROOT;
           v = a->dict[v]) {
        const size_t begin = ring[(j + 1 - a->depth[v]) & mask];
        for (uint32_t p = a->term_first[v]; want > 0 && p != NONE; p = a->next_same[p], --want) {
          visitor.on_match(Match{p, begin, at + 1});
        }
      }
    }
    ++j;
  });
}

std::vector<Match> PhraseSet::matches(std::string_view text) const {
  class Collect final : public MatchVisitor {
   public:
    size_t on_end(size_t, size_t ending) noexcept override { return ending; }
    void on_match(const Match& m) noexcept override { found.push_back(m); }
    std::vector<Match> found;
  } collect;
  scan(text, collect);
  return std::move(collect.found);
}

}  // namespace tessivar::phrases
