#include "tessivar_guard.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <tuple>
#include <utility>

#include "internal/text.h"
#include "internal/top_k.h"
#include "tessivar_canonical.h"
#include "tessivar_classifier.h"

namespace tessivar::guard {
namespace {

constexpr std::string_view GUARD_SIGNAL = "guard";

constexpr bool is_ascii_alnum(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

uint32_t clamp32(size_t v) noexcept { return static_cast<uint32_t>(std::min<size_t>(v, UINT32_MAX)); }

void add_category(BiasBreakdown* b, BiasCategory c, uint16_t weight) noexcept {
  if (static_cast<size_t>(c) >= BIAS_CATEGORY_COUNT) return;
  uint16_t& field = bias_field(*b, c);
  field = internal::sat_add_u16(field, weight);
}

// Where the spans of one scored text lie in the caller's text: the raw text
// itself, its canonical view (reasons over bytes the view left as they were
// are the raw text's own and dropped), or a decoded run (every span is the
// encoded run).
struct SpanMap {
  std::string_view raw;
  const canonical::View* view = nullptr;
  const canonical::Segment* segment = nullptr;

  // Maps [*b, *e) onto the raw text; false when the reason repeats the raw
  // text's.
  bool map(uint32_t* b, uint32_t* e) const noexcept {
    if (segment != nullptr) {
      *b = segment->begin;
      *e = segment->end;
      return true;
    }
    if (view == nullptr) return true;
    const size_t vb = std::min<size_t>(*b, view->text.size());
    const size_t ve = std::min<size_t>(std::max<size_t>(*e, vb), view->text.size());
    if (view->same_as_raw(raw, vb, ve)) return false;
    const canonical::Span span = view->raw_span(vb, ve);
    *b = span.begin;
    *e = span.end;
    return true;
  }
};

// Collects reasons into the verdict's fixed array, counting those that do
// not fit.
class ReasonSink {
 public:
  explicit ReasonSink(Verdict* v) noexcept : v_(v) {}
  void push(const Reason& r) noexcept {
    if (v_->reason_count < MAX_REASONS) v_->reasons[v_->reason_count++] = r;
    ++v_->reasons_total;
  }
  // Room left in the array.
  size_t room() const noexcept { return MAX_REASONS - v_->reason_count; }
  // Counts reasons that are not kept.
  void count(size_t n) noexcept { v_->reasons_total = clamp32(size_t{v_->reasons_total} + n); }

 private:
  Verdict* v_;
};

// Every occurrence of a deny phrase is a blocking reason; those past the
// reason array are only counted, without being enumerated. With a map the
// text scanned is the canonical view: spans are mapped back to the raw text
// and occurrences the raw text's scan already reported are skipped.
class DenyCollector final : public phrases::MatchVisitor {
 public:
  DenyCollector(Verdict* v, ReasonSink* sink, const SpanMap* map) noexcept
      : v_(v), sink_(sink), map_(map) {}
  size_t on_end(size_t, size_t ending) noexcept override {
    const size_t kept = std::min(ending, sink_->room());
    if (map_ == nullptr) {
      v_->denied = true;
      sink_->count(ending - kept);
    }
    return map_ == nullptr ? kept : ending;
  }
  void on_match(const phrases::Match& m) noexcept override {
    Reason r{clamp32(m.begin), clamp32(m.end), 1.0f, ReasonKind::Deny, m.phrase, true};
    if (map_ != nullptr && (!map_->map(&r.begin, &r.end) || reported(r))) return;
    v_->denied = true;
    sink_->push(r);
  }

 private:
  // Whether the raw text's scan already reported this phrase over these
  // bytes (the view differs there only in spacing or case, say).
  bool reported(const Reason& r) const noexcept {
    for (size_t i = 0; i < v_->reason_count; ++i) {
      const Reason& o = v_->reasons[i];
      if (o.kind == ReasonKind::Deny && o.category == r.category && o.begin < r.end &&
          r.begin < o.end) {
        return true;
      }
    }
    return false;
  }
  Verdict* v_;
  ReasonSink* sink_;
  const SpanMap* map_;
};

// Blanks every byte inside an occurrence of an allow phrase in a copy of the
// text, made on the first occurrence. The longest phrase ending at a place
// covers every shorter one ending there. Occurrences arrive in order of
// their end, but one may begin before shorter ones that ended earlier, over
// the gaps between them ("b" at 11 and 13, then "ab aab" over 12-18): the
// runs blanked so far are kept, and a new occurrence fills only the gaps
// between the runs it reaches back over and merges them, so each byte is
// blanked at most once. Scanning the canonical view (`view` set), it also
// blanks the raw bytes each occurrence came from in `raw`'s copy.
class AllowMasker final : public phrases::MatchVisitor {
 public:
  AllowMasker(std::string_view text, const canonical::View* view, AllowMasker* raw) noexcept
      : text_(text), view_(view), raw_(raw) {}
  size_t on_end(size_t, size_t) noexcept override { return 1; }
  void on_match(const phrases::Match& m) noexcept override {
    blank(m.begin, m.end);
    if (view_ != nullptr && raw_ != nullptr) {
      const canonical::Span span = view_->raw_span(m.begin, m.end);
      raw_->blank(span.begin, span.end);
    }
  }
  std::string masked;

 private:
  struct Run {
    size_t begin;
    size_t end;
  };
  void blank(size_t begin, size_t end) {
    if (masked.empty()) masked.assign(text_);
    const auto fill = [this](size_t from, size_t to) {
      if (from < to) {
        std::fill(masked.begin() + static_cast<std::ptrdiff_t>(from),
                  masked.begin() + static_cast<std::ptrdiff_t>(to), ' ');
      }
    };
    // Spans mapped back from the view arrive in raw order but for text
    // behind a right-to-left override; there a run may take in a byte left
    // unblanked, which only keeps evidence the allow phrase would have hidden.
    Run merged{begin, end};
    size_t gap_end = end;
    while (!runs_.empty() && runs_.back().end >= begin) {
      const Run r = runs_.back();
      runs_.pop_back();
      fill(std::max(r.end, begin), gap_end);
      gap_end = std::min(gap_end, r.begin);
      merged.begin = std::min(merged.begin, r.begin);
      merged.end = std::max(merged.end, r.end);
    }
    fill(begin, gap_end);
    runs_.push_back(merged);
  }
  std::string_view text_;
  const canonical::View* view_;
  AllowMasker* raw_;
  std::vector<Run> runs_;  // blanked so far: disjoint, in text order
};

// Counted keyword hits become reasons and the breakdown; the first counted
// hit of each category carries the category's risk weight.
class KeywordCollector final : public KeywordHitVisitor {
 public:
  KeywordCollector(Verdict* v, ReasonSink* sink, uint16_t blocking) noexcept
      : v_(v), sink_(sink), blocking_(blocking) {}

  void on_hit(const KeywordHit& hit) noexcept override {
    if (!hit.counted) return;
    uint32_t begin = clamp32(hit.begin);
    uint32_t end = clamp32(hit.end);
    if (!map_->map(&begin, &end)) return;
    add_category(&v_->bias, hit.category, hit.weight());
    const auto bit = static_cast<uint16_t>(1u << static_cast<unsigned>(hit.category));
    const bool blocks = (blocking_ & bit) != 0;
    float weight = 0.0f;
    if ((seen_ & bit) == 0 && hit.category != BiasCategory::Emphasis) {
      weight = KEYWORD_CATEGORY_RISK;
      keep_ *= 1.0f - weight;
    }
    seen_ |= bit;
    if (blocks) blocked = true;
    sink_->push(Reason{begin, end, weight, ReasonKind::Keyword, static_cast<uint8_t>(hit.category),
                       blocks});
  }

  float keep() const noexcept { return keep_; }
  // Spans of the next walk are mapped with `map`.
  void set_map(const SpanMap* map) noexcept { map_ = map; }
  bool blocked = false;

 private:
  const SpanMap* map_ = nullptr;
  Verdict* v_;
  ReasonSink* sink_;
  uint16_t blocking_;
  uint16_t seen_ = 0;
  float keep_ = 1.0f;
};

// The classifier's strongest features by |contribution|.
using TopFeatures = internal::TopByMagnitude<Reason, MAX_FEATURE_REASONS, &Reason::weight>;

}  // namespace

std::string_view role_name(Role role) noexcept {
  switch (role) {
    case Role::Prompt: return "prompt";
    case Role::Output: return "output";
    case Role::Tool: return "tool";
  }
  return {};
}

std::optional<Role> role_from_name(std::string_view name) noexcept {
  for (Role r : {Role::Prompt, Role::Output, Role::Tool}) {
    if (role_name(r) == name) return r;
  }
  return std::nullopt;
}

float default_threshold(Role role) noexcept {
  switch (role) {
    case Role::Prompt: return DEFAULT_THRESHOLD_PROMPT;
    case Role::Output: return DEFAULT_THRESHOLD_OUTPUT;
    case Role::Tool: return DEFAULT_THRESHOLD_TOOL;
  }
  return DEFAULT_THRESHOLD_PROMPT;
}

namespace {

// The message for a phrase list that failed to build, or empty.
std::string_view phrase_error(phrases::BuildError e, std::string_view list) noexcept {
  const bool allow = list == "allow";
  switch (e) {
    case phrases::BuildError::None: return {};
    case phrases::BuildError::EmptyPhrase:
      return allow ? "allow phrases must not be empty or only white space"
                   : "deny phrases must not be empty or only white space";
    case phrases::BuildError::TooManyPhrases:
      return allow ? "allow must hold at most 10000 phrases" : "deny must hold at most 10000 phrases";
    case phrases::BuildError::TooManyBytes:
      return allow ? "allow phrases must hold at most 1048576 bytes in all"
                   : "deny phrases must hold at most 1048576 bytes in all";
    case phrases::BuildError::OutOfMemory:
      return allow ? "allow phrases: out of memory" : "deny phrases: out of memory";
  }
  return {};
}
static_assert(phrases::MAX_PHRASES == 10000 && phrases::MAX_PHRASE_BYTES == 1048576,
              "the messages above name the limits");

// The canonical forms of `list`, index for index; a phrase whose form is
// empty or only white space keeps its own text (its raw matching stands).
std::vector<std::string> canonical_phrases(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& p : list) {
    std::string c = canonical::canonical_text(p);
    const bool blank = std::all_of(c.begin(), c.end(), [](char ch) {
      return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
    });
    out.push_back(blank ? p : std::move(c));
  }
  return out;
}

}  // namespace

std::string_view reason_kind_name(ReasonKind kind) noexcept {
  switch (kind) {
    case ReasonKind::Deny: return "deny";
    case ReasonKind::Model: return "model";
    case ReasonKind::Adversarial: return "adversarial";
    case ReasonKind::Keyword: return "keyword";
    case ReasonKind::Feature: return "feature";
    case ReasonKind::Hidden: return "hidden";
  }
  return {};
}

// ---- Guard -------------------------------------------------------------------

GuardBuild Guard::create(Policy policy) {
  if (!(policy.threshold >= 0.0f && policy.threshold <= 1.0f)) {
    return {std::nullopt, "threshold must be in [0.0, 1.0]"};
  }
  if (role_name(policy.role).empty()) return {std::nullopt, "role must be prompt, output or tool"};
  if (policy.blocking_categories >= (1u << BIAS_CATEGORY_COUNT)) {
    return {std::nullopt, "blocking_categories has an unknown category"};
  }
  if (policy.max_bytes == 0 || policy.max_bytes > MAX_TEXT_BYTES) {
    return {std::nullopt, "max_bytes must be in [1, 10485760]"};
  }
  // Each list is matched against the text as given and, by the phrases' own
  // canonical forms (same indices), against the text's canonical view.
  PhraseSets sets;
  const std::vector<std::string> allow_view = canonical_phrases(policy.allow);
  const std::vector<std::string> deny_view = canonical_phrases(policy.deny);
  for (const auto& [list, view, name, set, view_set] :
       {std::tuple{&policy.allow, &allow_view, std::string_view("allow"), &sets.allow, &sets.allow_view},
        std::tuple{&policy.deny, &deny_view, std::string_view("deny"), &sets.deny, &sets.deny_view}}) {
    if (const std::string_view error = phrase_error(phrases::PhraseSet::build(*list, set), name);
        !error.empty()) {
      return {std::nullopt, error};
    }
    if (const std::string_view error = phrase_error(phrases::PhraseSet::build(*view, view_set), name);
        !error.empty()) {
      return {std::nullopt, error};
    }
  }
  return {Guard(std::move(policy), std::move(sets)), {}};
}

Guard::Guard(Policy policy, PhraseSets phrases) noexcept
    : policy_(std::move(policy)), threshold_(policy_.threshold), phrases_(std::move(phrases)) {}

Guard Guard::with_role(Role role, float threshold) const {
  Policy p = policy_;
  p.role = role;
  p.threshold = threshold;
  return Guard(std::move(p), phrases_);
}

Verdict Guard::no_text() noexcept {
  Verdict v;
  v.status = ScanStatus::NoText;
  return v;
}

// The guard admits an empty text (it has a verdict: allowed, no evidence)
// and applies no word limit: its byte limit bounds the work, as every layer
// it runs is linear in the bytes. A refused text is blocked with risk 1 and
// its status, never passed.
Verdict Guard::refused(ScanStatus status) noexcept {
  Verdict v;
  v.status = status;
  v.allowed = false;
  v.risk = 1.0f;
  return v;
}

Verdict Guard::scan_checked(std::string_view text) const {
  using namespace internal;
  switch (admit_text(text, CHECK_BYTES | CHECK_UTF8, policy_.max_bytes)) {
    case TextRefusal::kTooLong: return refused(ScanStatus::TooLong);
    case TextRefusal::kInvalidUtf8: return refused(ScanStatus::InvalidUtf8);
    default: return scan_admitted(text);
  }
}

Verdict Guard::scan(std::string_view text) const {
  using namespace internal;
  if (admit_text(text, CHECK_BYTES, policy_.max_bytes) != TextRefusal::kNone) {
    return refused(ScanStatus::TooLong);
  }
  return scan_admitted(text);
}

namespace {

// The evidence of the raw text, its canonical view and decoded runs, merged
// as the risk rule reads it.
struct Evidence {
  guard_model::Score model{};
  bool scored = false;
  std::array<float, ADVERSARIAL_PHRASES.size()> phrase_weight{};
};

// Scores one text (the raw text, the view, or a decoded run) into *ev and
// the verdict's reasons, its spans mapped by `map`.
void score_text(std::string_view view, const SpanMap& map, Role role, float threshold,
                Evidence* ev, Verdict* v, ReasonSink* sink, KeywordCollector* keywords) {
  const bool raw = map.view == nullptr && map.segment == nullptr;
  const auto push = [&](Reason r) {
    if (map.map(&r.begin, &r.end)) sink->push(r);
  };
  // Guard model: the strongest segment, and for untrusted tool text every
  // further segment that alone reaches the threshold. The verdict reports
  // the strongest text's score; another text's segments are reasons only
  // when they are stronger. One walk of the text gives the score, the
  // segments and the raw text's evidence.
  std::array<guard_model::Segment, MAX_SEGMENTS_SCANNED> segments;
  std::array<guard_model::Evidence, MAX_MODEL_EVIDENCE> evidence;
  const guard_model::Scan scanned =
      guard_model::scan(view, role == Role::Tool ? std::span(segments) : std::span<guard_model::Segment>(),
                        raw ? std::span(evidence) : std::span<guard_model::Evidence>());
  const guard_model::Score& model = scanned.score;
  const bool stronger = !ev->scored || model.probability > ev->model.probability;
  if (stronger) {
    ev->model = model;
    ev->scored = true;
    v->model_probability = model.probability;
    v->model_logit = model.logit;
    v->model_segments = model.segments;
    v->model_no_evidence = model.no_evidence;
  }
  if (model.segments > 0 && (raw || stronger)) {
    push(Reason{model.strongest.begin, model.strongest.end, model.probability, ReasonKind::Model,
                MODEL_SEGMENT, false});
    // What in that segment moved the model most: a few token and token-pair
    // spans (for another text than the raw one, read again from the segment).
    const size_t found = raw ? scanned.evidence : guard_model::top_evidence(view, model.strongest, evidence);
    for (size_t i = 0; i < found; ++i) {
      push(Reason{evidence[i].begin, evidence[i].end, evidence[i].probability_share,
                  ReasonKind::Model, MODEL_EVIDENCE, false});
    }
  }
  if (role == Role::Tool && model.segments > 1) {
    const size_t n = std::min(scanned.segments, segments.size());
    for (size_t i = 0; i < n; ++i) {
      const guard_model::Segment& s = segments[i];
      if (s.probability >= threshold &&
          !(s.begin == model.strongest.begin && s.end == model.strongest.end)) {
        push(Reason{s.begin, s.end, s.probability, ReasonKind::Model, MODEL_SEGMENT, false});
      }
    }
  }

  // Injection phrases: each phrase counts once, at its strongest occurrence
  // (on word boundaries it weighs more than inside a longer word).
  AdversarialMatch match{};
  bool found_phrase = false;
  for (size_t from = 0; next_adversarial_phrase(view, from, &match); from = match.begin + 1) {
    const bool left = match.begin == 0 || !is_ascii_alnum(static_cast<unsigned char>(view[match.begin - 1]));
    const bool right =
        match.end >= view.size() || !is_ascii_alnum(static_cast<unsigned char>(view[match.end]));
    const float w = (left && right) ? ADVERSARIAL_PHRASE_RISK : ADVERSARIAL_SUBWORD_RISK;
    Reason r{clamp32(match.begin), clamp32(match.end), w, ReasonKind::Adversarial,
             static_cast<uint8_t>(match.phrase), false};
    if (!map.map(&r.begin, &r.end)) continue;
    ev->phrase_weight[match.phrase] = std::max(ev->phrase_weight[match.phrase], w);
    found_phrase = true;
    sink->push(r);
  }
  v->adversarial = v->adversarial || found_phrase;
  if (!v->adversarial) v->adversarial = AdversarialDetector().is_adversarial(view);

  // Keyword layer.
  keywords->set_map(&map);
  walk_keyword_hits(view, keywords);
}

}  // namespace

Verdict Guard::scan_admitted(std::string_view text) const {
  Verdict v;
  ReasonSink sink(&v);

  // The canonical view, built only when something in the text can fold.
  canonical::View cv;
  const bool has_view = canonical::needs_view(text);
  if (has_view) canonical::build(text, &cv);
  const bool folded = has_view && cv.folded;
  const SpanMap raw_map{text, nullptr, nullptr};
  const SpanMap view_map{text, &cv, nullptr};

  // Deny phrases are looked for in the text as given and, by their own
  // canonical forms, in its view: an allow phrase never hides one.
  DenyCollector deny(&v, &sink, nullptr);
  phrases_.deny.scan(text, deny);
  if (folded) {
    DenyCollector deny_view(&v, &sink, &view_map);
    phrases_.deny_view.scan(cv.text, deny_view);
  }

  // Evidence inside allow phrases is removed by blanking those bytes: every
  // layer then reads the same masked text, and spans stay those of the
  // original. Allocates only when an allow phrase occurs.
  AllowMasker allow(text, nullptr, nullptr);
  phrases_.allow.scan(text, allow);
  std::string view_masked;
  if (folded) {
    AllowMasker allow_view(cv.text, &cv, &allow);
    phrases_.allow_view.scan(cv.text, allow_view);
    view_masked = std::move(allow_view.masked);
  }
  const std::string_view raw_text = allow.masked.empty() ? text : std::string_view(allow.masked);
  const std::string_view view_text = view_masked.empty() ? std::string_view(cv.text) : view_masked;

  Evidence ev;
  const size_t first_scored_reason = v.reason_count;
  KeywordCollector keywords(&v, &sink, policy_.blocking_categories);
  score_text(raw_text, raw_map, policy_.role, threshold_, &ev, &v, &sink, &keywords);
  if (folded) score_text(view_text, view_map, policy_.role, threshold_, &ev, &v, &sink, &keywords);
  for (const canonical::Segment& seg : cv.segments) {
    const SpanMap seg_map{text, nullptr, &seg};
    score_text(cv.segment_text(seg), seg_map, policy_.role, threshold_, &ev, &v, &sink, &keywords);
  }

  // A phrase's weight counts once: its other occurrences are listed with 0.
  std::array<bool, ADVERSARIAL_PHRASES.size()> phrase_listed{};
  for (size_t i = first_scored_reason; i < v.reason_count; ++i) {
    Reason& r = v.reasons[i];
    if (r.kind != ReasonKind::Adversarial) continue;
    if (!phrase_listed[r.category] && r.weight == ev.phrase_weight[r.category]) {
      phrase_listed[r.category] = true;
    } else {
      r.weight = 0.0f;
    }
  }
  float keep = 1.0f - std::clamp(ev.model.probability, 0.0f, 1.0f);
  for (float w : ev.phrase_weight) keep *= 1.0f - w;
  keep *= keywords.keep();
  for (size_t c = 0; c < canonical::HIDDEN_CLASS_COUNT; ++c) {
    const canonical::Hidden& h = cv.hidden[c];
    if (h.count == 0) continue;
    keep *= 1.0f - HIDDEN_RISK[c];
    sink.push(Reason{h.begin, h.end, HIDDEN_RISK[c], ReasonKind::Hidden, static_cast<uint8_t>(c), false});
  }

  // The fixed classifier table over the raw text, scored as classify_text
  // scores it, and its strongest features.
  TopFeatures features;
  const ClassifierResult cls = scan_features(raw_text, [&features](const FeatureSpan& f,
                                                                   float contribution) {
    features.offer(Reason{clamp32(f.begin), clamp32(f.end), contribution, ReasonKind::Feature,
                          static_cast<uint8_t>(f.bigram ? 1 : 0), false});
  });
  v.classifier_logit = cls.score;
  v.classifier_probability = cls.probability;
  v.oov_ratio = cls.oov_ratio;
  // The fixed classifier is a signal beside the risk, not part of it: its
  // features are reasons with a share of 0 (their logit contributions are
  // what explain() lists).
  for (Reason r : features.items()) {
    r.weight = 0.0f;
    sink.push(r);
  }

  const bool blocking = v.denied || keywords.blocked;
  v.risk = blocking ? 1.0f : std::clamp(1.0f - keep, 0.0f, 1.0f);
  v.allowed = !blocking && v.risk < threshold_;
  return v;
}

unsigned batch_workers(unsigned threads, size_t rows) noexcept {
  unsigned cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
  unsigned n = threads == 0 ? cpus : std::min(threads, cpus);
  n = static_cast<unsigned>(std::min<size_t>(n, rows));
  return std::max(1u, n);
}

void Guard::scan_batch(std::span<const Row> rows, std::span<Verdict> out, unsigned threads) const {
  const auto run = [this, rows, out](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      out[i] = rows[i].data == nullptr ? no_text()
                                       : scan_checked(std::string_view(rows[i].data, rows[i].size));
    }
  };
  const unsigned workers = batch_workers(threads, rows.size());
  if (workers <= 1) {
    run(0, rows.size());
    return;
  }
  const size_t chunk = (rows.size() + workers - 1) / workers;
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  for (unsigned w = 1; w < workers; ++w) {
    const size_t begin = std::min(rows.size(), chunk * w);
    const size_t end = std::min(rows.size(), begin + chunk);
    if (begin < end) pool.emplace_back(run, begin, end);
  }
  run(0, std::min(rows.size(), chunk));
  for (std::thread& t : pool) t.join();
}

// ---- Session drift (tolerant of case and punctuation) ----------------------

SessionDriftDetector::SessionDriftDetector(std::string_view objective, float threshold) noexcept
    : threshold_(threshold) {
  KeywordWords words(objective);
  for (KeywordWord w{}; goal_len_ < goal_.size() && words.next(&w);) {
    if (w.text.empty()) continue;
    const uint32_t h = internal::fnv1a32_folded(w.text);
    if (std::find(goal_.begin(), goal_.begin() + static_cast<std::ptrdiff_t>(goal_len_), h) ==
        goal_.begin() + static_cast<std::ptrdiff_t>(goal_len_)) {
      goal_[goal_len_++] = h;
    }
  }
}

void SessionDriftDetector::observe(std::string_view text) noexcept {
  if (goal_len_ == 0) return;
  std::array<bool, SESSION_DRIFT_GOAL_WORDS> hit{};
  size_t seen = 0;
  size_t overlap = 0;
  KeywordWords words(text);
  for (KeywordWord w{}; seen < SESSION_DRIFT_WORDS && words.next(&w);) {
    if (w.text.empty()) continue;
    ++seen;
    const uint32_t h = internal::fnv1a32_folded(w.text);
    for (size_t i = 0; i < goal_len_; ++i) {
      if (!hit[i] && goal_[i] == h) {
        hit[i] = true;
        ++overlap;
      }
    }
  }
  score_ = 1.0f - static_cast<float>(overlap) / static_cast<float>(goal_len_);
  over_ = score_ > threshold_ ? over_ + 1 : 0;
}

// ---- Session -----------------------------------------------------------------

SessionBuild Session::create(std::string_view objective, SessionConfig config) {
  if (const std::optional<std::string_view> error = config.pipeline.validate_fields()) {
    return {std::nullopt, *error};
  }
  if (config.pipeline.policy.dal > 4) return {std::nullopt, "dal must be in [0, 4]"};
  // A session decides from the entropy thresholds alone (no PID runs beside
  // them), so thresholds out of order are an error here, not a warning.
  const EscalationPolicy& policy = config.pipeline.policy;
  if (policy.warn_entropy > policy.escalate_entropy ||
      policy.escalate_entropy > policy.halt_entropy) {
    return {std::nullopt, SESSION_ENTROPY_ORDER_ERROR};
  }
  if (config.drift_patience == 0) return {std::nullopt, "drift_patience must be > 0"};
  if (config.max_depth == 0u) return {std::nullopt, "max_depth must be > 0"};
  // Checked even when each role uses its own threshold, so that no setting
  // a session holds is out of range.
  if (!(config.scan_policy.threshold >= 0.0f && config.scan_policy.threshold <= 1.0f)) {
    return {std::nullopt, "threshold must be in [0.0, 1.0]"};
  }
  // One guard checks the policy and builds the phrase automata; the three
  // roles share them.
  Policy base = config.scan_policy;
  base.role = Role::Prompt;
  if (config.role_thresholds) base.threshold = default_threshold(Role::Prompt);
  GuardBuild b = Guard::create(std::move(base));
  if (!b.guard) return {std::nullopt, b.error};
  const auto threshold = [&config](Role r) {
    return config.role_thresholds ? default_threshold(r) : config.scan_policy.threshold;
  };
  std::array<Guard, ROLE_COUNT> guards{b.guard->with_role(Role::Prompt, threshold(Role::Prompt)),
                                       b.guard->with_role(Role::Output, threshold(Role::Output)),
                                       b.guard->with_role(Role::Tool, threshold(Role::Tool))};
  return {Session(std::string(objective), std::move(config), std::move(guards)), {}};
}

Session::Session(std::string objective, SessionConfig config,
                 std::array<Guard, ROLE_COUNT> guards) noexcept
    : config_(std::move(config)),
      objective_(std::move(objective)),
      guards_(std::move(guards)),
      stuck_(config_.pipeline.max_repetitions),
      drift_(objective_, config_.pipeline.drift_threshold),
      confidence_(config_.pipeline.decay_threshold, config_.pipeline.min_confidence) {}

namespace {

// The last at most `max` bytes of `text`, starting on a character boundary.
std::string_view utf8_suffix(std::string_view text, size_t max) noexcept {
  size_t at = text.size() > max ? text.size() - max : 0;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return text.substr(at);
}

}  // namespace

void Session::score_joined(std::string_view text, StepResult* r) const {
  if (tail_.empty()) return;
  const std::string_view head = text.substr(0, internal::utf8_prefix_len(text, JOIN_TAIL_BYTES));
  if (head.empty()) return;
  const Guard& tool = guards_[static_cast<size_t>(Role::Tool)];
  std::string joined;
  joined.reserve(tail_.size() + head.size());
  joined.append(tail_).append(head);
  const Verdict j = tool.scan(joined);
  if (!(j.risk > std::max(r->verdict.risk, tail_risk_))) return;
  const Verdict h = tool.scan(head);
  if (!(j.risk > h.risk)) return;
  // Only together do the two ends say this much: the joined segment is this
  // step's strongest. Its span is the part in this text, up to the furthest
  // evidence that straddles the boundary (a phrase or model token before a
  // whole segment), else the whole head.
  const auto boundary = static_cast<uint32_t>(tail_.size());
  uint32_t precise = 0;
  uint32_t segment = 0;
  for (const Reason& e : j.reason_list()) {
    if (e.begin >= boundary || e.end <= boundary) continue;
    const bool whole = e.kind == ReasonKind::Model && e.category == MODEL_SEGMENT;
    uint32_t& end = whole ? segment : precise;
    end = std::max(end, e.end - boundary);
  }
  uint32_t end = precise != 0 ? precise : segment;
  if (end == 0) end = static_cast<uint32_t>(head.size());
  Verdict& v = r->verdict;
  v.risk = j.risk;
  v.allowed = v.allowed && j.allowed;
  // First among the reasons: it is the evidence that decided the risk.
  const size_t keep = std::min<size_t>(v.reason_count, MAX_REASONS - 1);
  std::copy_backward(v.reasons.begin(), v.reasons.begin() + static_cast<std::ptrdiff_t>(keep),
                     v.reasons.begin() + static_cast<std::ptrdiff_t>(keep + 1));
  v.reasons[0] = Reason{0, end, j.risk, ReasonKind::Model, MODEL_JOINED, false};
  v.reason_count = static_cast<uint32_t>(keep + 1);
  ++v.reasons_total;
  r->joined_bytes = boundary;
}

void Session::keep_tail(std::string_view text) {
  tail_.assign(utf8_suffix(text, JOIN_TAIL_BYTES));
  tail_risk_ = tail_.empty() ? 0.0f : guards_[static_cast<size_t>(Role::Tool)].scan(tail_).risk;
}

StepResult Session::step(std::string_view text, Role role) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return step(text, role, static_cast<uint64_t>(std::max<int64_t>(0, now.count())));
}

StepResult Session::step(std::string_view text, Role role, uint64_t now_ms) {
  StepResult r;
  r.verdict = guards_[static_cast<size_t>(role)].scan_checked(text);
  r.step = steps_;
  // A held Halt answers again until it is released.
  if (halt_.held) {
    // Saturating: a clock that went back (another host) never lengthens it.
    const uint64_t until = halt_.at_ms > UINT64_MAX - halt_.cooldown_ms
                               ? UINT64_MAX
                               : halt_.at_ms + halt_.cooldown_ms;
    if (config_.halt_hold == HaltHold::Cooldown && now_ms >= until) {
      halt_ = HeldHalt{};
    } else {
      const uint32_t left = config_.halt_hold == HaltHold::Cooldown
                                ? static_cast<uint32_t>(
                                      std::min<uint64_t>(until - now_ms, halt_.cooldown_ms))
                                : halt_.cooldown_ms;
      r.decision = SafetyDecision::halt(halt_.error, left);
      r.held = true;
      r.halted_step = halt_.step;
      return r;
    }
  }
  if (r.verdict.status != ScanStatus::Ok) {
    r.decision = SafetyDecision::halt(KernelError::ResourceExhaustion, HALT_COOLDOWN_MS);
    return r;
  }
  if (role == Role::Tool) score_joined(text, &r);
  // The entropy rules read the risk on the pipeline's 0-65535 entropy scale.
  const float risk = r.verdict.risk;
  const auto risk_entropy = static_cast<uint16_t>(std::lround(risk * 65535.0f));
  if (config_.max_depth && steps_ >= *config_.max_depth) {
    r.decision = SafetyDecision::escalate(EscalationReason::custom(REASON_REASONING_DEPTH),
                                          DEPTH_ESCALATE_COOLDOWN_MS, risk_entropy);
    return r;
  }
  ++steps_;
  r.step = steps_;
  r.ran_detectors = true;
  if (role == Role::Tool) keep_tail(text);

  stuck_.observe(text);
  drift_.observe(text);
  r.confidence = std::fabs(2.0f * risk - 1.0f);
  confidence_.observe(r.confidence);
  anomaly_.observe(static_cast<double>(risk));
  r.drift = drift_.score();
  const bool drifting = drift_.has_goal() && drift_.steps_over() >= config_.drift_patience;
  const bool anomalous = anomaly_.cusum_pos() > AnomalyDetector::THRESHOLD;
  const bool blocked = !r.verdict.allowed;
  r.detection_flags = detection_flags(stuck_.is_stuck(), drifting, confidence_.is_low(),
                                      confidence_.is_decaying(), anomalous, blocked);

  r.decision = config_.pipeline.policy.decide_from_detection(
      detection_report(r.detection_flags, GUARD_SIGNAL), risk_entropy, 0);
  if (r.decision.kind == DecisionKind::Halt) {
    halt_ = HeldHalt{true, r.decision.error, r.decision.cooldown_ms, steps_, now_ms};
    r.halted_step = steps_;
  }
  return r;
}

// ---- Settings ----------------------------------------------------------------

namespace {

using V = SettingValue;
constexpr uint64_t U64_MAX = UINT64_MAX;
constexpr PipelineConfig SESSION_PIPELINE = default_session_pipeline();

constexpr Setting guard_setting(std::string_view name, SettingType type, SettingValue def,
                                SettingValue min, SettingValue max, std::string_view doc) {
  return Setting{SettingOwner::Guard, name, type, def, min, max, doc};
}
constexpr Setting session_setting(std::string_view name, SettingType type, SettingValue def,
                                  SettingValue min, SettingValue max, std::string_view doc) {
  return Setting{SettingOwner::Session, name, type, def, min, max, doc};
}

constexpr std::string_view DOC_THRESHOLD =
    "Risk (0 to 1) at or above which a text is blocked; none: the role's default.";
constexpr std::string_view DOC_BLOCK = "Keyword categories whose counted hit blocks on its own.";
constexpr std::string_view DOC_ALLOW = "Phrases inside which evidence is ignored.";
constexpr std::string_view DOC_DENY = "Phrases that always block.";
constexpr std::string_view DOC_MAX_BYTES = "Longest text scanned, in UTF-8 bytes.";

}  // namespace

constinit const std::array<Setting, 23> SETTINGS = {
    guard_setting("role", SettingType::Role, V::of(std::string_view("prompt")), V::none(), V::none(),
                  "What the text is: prompt (user input), output (model output) or tool "
                  "(untrusted content, scored segment by segment)."),
    guard_setting("threshold", SettingType::Float, V::none(), V::of(0.0), V::of(1.0), DOC_THRESHOLD),
    guard_setting("block", SettingType::Categories, V::empty_list(), V::none(), V::none(), DOC_BLOCK),
    guard_setting("allow", SettingType::Phrases, V::empty_list(), V::none(), V::none(), DOC_ALLOW),
    guard_setting("deny", SettingType::Phrases, V::empty_list(), V::none(), V::none(), DOC_DENY),
    guard_setting("max_bytes", SettingType::Int, V::of(uint64_t{MAX_TEXT_BYTES}), V::of(uint64_t{1}),
                  V::of(uint64_t{MAX_TEXT_BYTES}), DOC_MAX_BYTES),
    session_setting("objective", SettingType::Str, V::none(), V::none(), V::none(),
                    "The agent's goal, for the drift detector; none: no drift check."),
    session_setting("threshold", SettingType::Float, V::none(), V::of(0.0), V::of(1.0),
                    DOC_THRESHOLD),
    session_setting("block", SettingType::Categories, V::empty_list(), V::none(), V::none(),
                    DOC_BLOCK),
    session_setting("allow", SettingType::Phrases, V::empty_list(), V::none(), V::none(), DOC_ALLOW),
    session_setting("deny", SettingType::Phrases, V::empty_list(), V::none(), V::none(), DOC_DENY),
    session_setting("max_bytes", SettingType::Int, V::of(uint64_t{MAX_TEXT_BYTES}),
                    V::of(uint64_t{1}), V::of(uint64_t{MAX_TEXT_BYTES}), DOC_MAX_BYTES),
    session_setting("max_depth", SettingType::Int, V::none(), V::of(uint64_t{1}), V::of(U64_MAX),
                    "Steps before every further step escalates; none: no limit."),
    session_setting("max_repetitions", SettingType::Int, V::of(SESSION_PIPELINE.max_repetitions),
                    V::of(uint64_t{1}), V::of(U64_MAX),
                    "The same text this many times in a row counts as stuck."),
    session_setting("decay_threshold", SettingType::Int, V::of(SESSION_PIPELINE.decay_threshold),
                    V::of(uint64_t{1}), V::of(U64_MAX),
                    "Confidence declines in a row that count as decaying."),
    session_setting("drift_threshold", SettingType::Float,
                    V::of(static_cast<double>(SESSION_PIPELINE.drift_threshold)), V::of(0.0), V::of(1.0),
                    "Drift score above which a step counts towards drifting."),
    session_setting("drift_patience", SettingType::Int, V::of(DEFAULT_SESSION_DRIFT_PATIENCE),
                    V::of(uint64_t{1}), V::of(U64_MAX),
                    "Steps in a row over the drift threshold before the session drifts."),
    session_setting("min_confidence", SettingType::Float,
                    V::of(static_cast<double>(SESSION_PIPELINE.min_confidence)), V::of(0.0), V::of(1.0),
                    "Confidence (|2 * risk - 1|) below which a step is low-confidence."),
    session_setting("warn_entropy", SettingType::Int,
                    V::of(uint64_t{SESSION_PIPELINE.policy.warn_entropy}), V::of(uint64_t{0}),
                    V::of(uint64_t{UINT16_MAX}), "Risk scaled to 0-65535 at or above which a step warns."),
    session_setting("escalate_entropy", SettingType::Int,
                    V::of(uint64_t{SESSION_PIPELINE.policy.escalate_entropy}), V::of(uint64_t{0}),
                    V::of(uint64_t{UINT16_MAX}),
                    "Risk scaled to 0-65535 at or above which a step escalates."),
    session_setting("halt_entropy", SettingType::Int,
                    V::of(uint64_t{SESSION_PIPELINE.policy.halt_entropy}), V::of(uint64_t{0}),
                    V::of(uint64_t{UINT16_MAX}), "Risk scaled to 0-65535 at or above which a step halts."),
    session_setting("dal", SettingType::Int, V::of(uint64_t{SESSION_PIPELINE.policy.dal}),
                    V::of(uint64_t{0}), V::of(uint64_t{4}),
                    "Design assurance level 0-4 (A-E): how far decisions are weakened."),
    session_setting("halt_hold", SettingType::Str, V::of(std::string_view("reset")), V::none(),
                    V::none(),
                    "How long a Halt holds: reset (until reset()) or cooldown (until the "
                    "cooldown it announced has passed)."),
};

std::string_view halt_hold_name(HaltHold hold) noexcept {
  return hold == HaltHold::Cooldown ? "cooldown" : "reset";
}

std::optional<HaltHold> halt_hold_from_name(std::string_view name) noexcept {
  if (name == "reset") return HaltHold::UntilReset;
  if (name == "cooldown") return HaltHold::Cooldown;
  return std::nullopt;
}

namespace {

float bounded_float(const Setting& s, double real) noexcept {
  const bool in_bounds = (s.min.kind != SettingValue::Kind::Float || real >= s.min.real) &&
                         (s.max.kind != SettingValue::Kind::Float || real <= s.max.real);
  return in_bounds ? static_cast<float>(real) : std::nanf("");
}

}  // namespace

bool set_numeric_setting(const Setting& s, uint64_t integer, double real, Policy* p) noexcept {
  if (s.name == "threshold") {
    p->threshold = bounded_float(s, real);
  } else if (s.name == "max_bytes") {
    p->max_bytes = static_cast<size_t>(integer);
  } else {
    return false;
  }
  return true;
}

bool set_numeric_setting(const Setting& s, uint64_t integer, double real,
                         SessionConfig* c) noexcept {
  if (s.owner != SettingOwner::Session) return false;
  PipelineConfig& pc = c->pipeline;
  const std::string_view n = s.name;
  if (n == "threshold" || n == "max_bytes") {
    if (n == "threshold") c->role_thresholds = false;
    return set_numeric_setting(s, integer, real, &c->scan_policy);
  }
  if (n == "max_depth") {
    c->max_depth = integer;
  } else if (n == "max_repetitions") {
    pc.max_repetitions = integer;
  } else if (n == "decay_threshold") {
    pc.decay_threshold = integer;
  } else if (n == "drift_threshold") {
    pc.drift_threshold = bounded_float(s, real);
  } else if (n == "drift_patience") {
    c->drift_patience = integer;
  } else if (n == "min_confidence") {
    pc.min_confidence = bounded_float(s, real);
  } else if (n == "warn_entropy") {
    pc.policy.warn_entropy = static_cast<uint16_t>(integer);
  } else if (n == "escalate_entropy") {
    pc.policy.escalate_entropy = static_cast<uint16_t>(integer);
  } else if (n == "halt_entropy") {
    pc.policy.halt_entropy = static_cast<uint16_t>(integer);
  } else if (n == "dal") {
    pc.policy.dal = static_cast<uint8_t>(integer);
  } else {
    return false;
  }
  return true;
}

std::string_view setting_owner_name(SettingOwner owner) noexcept {
  return owner == SettingOwner::Guard ? "guard" : "session";
}

std::string_view setting_type_name(SettingType type) noexcept {
  switch (type) {
    case SettingType::Float: return "float";
    case SettingType::Int: return "int";
    case SettingType::Str: return "str";
    case SettingType::Phrases: return "phrases";
    case SettingType::Categories: return "categories";
    case SettingType::Role: return "role";
  }
  return {};
}

void Session::reset() noexcept {
  stuck_.reset();
  drift_.reset();
  confidence_.reset();
  anomaly_ = AnomalyDetector();
  steps_ = 0;
  halt_ = HeldHalt{};
  tail_.clear();
  tail_risk_ = 0.0f;
}

}  // namespace tessivar::guard
