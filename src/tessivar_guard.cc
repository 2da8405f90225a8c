#include "tessivar_guard.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "internal/text.h"
#include "internal/top_k.h"
#include "tessivar_classifier.h"

namespace tessivar::guard {
namespace {

constexpr std::string_view GUARD_SIGNAL = "guard";

constexpr bool is_ascii_alnum(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr unsigned char fold(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// The first occurrence of `needle` at or after `from`, ASCII case-insensitively,
// or npos. REQUIRES: needle is not empty.
size_t find_folded(std::string_view hay, std::string_view needle, size_t from) noexcept {
  if (needle.size() > hay.size()) return std::string_view::npos;
  const unsigned char first = fold(static_cast<unsigned char>(needle[0]));
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (fold(static_cast<unsigned char>(hay[i])) != first) continue;
    size_t k = 1;
    while (k < needle.size() && fold(static_cast<unsigned char>(hay[i + k])) ==
                                    fold(static_cast<unsigned char>(needle[k]))) {
      ++k;
    }
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

uint32_t clamp32(size_t v) noexcept { return static_cast<uint32_t>(std::min<size_t>(v, UINT32_MAX)); }

void add_category(BiasBreakdown* b, BiasCategory c, uint16_t weight) noexcept {
  if (static_cast<size_t>(c) >= BIAS_CATEGORY_COUNT) return;
  uint16_t& field = bias_field(*b, c);
  field = internal::sat_add_u16(field, weight);
}

// Collects reasons into the verdict's fixed array, counting those that do
// not fit.
class ReasonSink {
 public:
  explicit ReasonSink(Verdict* v) noexcept : v_(v) {}
  void push(const Reason& r) noexcept {
    if (v_->reason_count < MAX_REASONS) v_->reasons[v_->reason_count++] = r;
    ++v_->reasons_total;
  }

 private:
  Verdict* v_;
};

// Counted keyword hits become reasons and the breakdown; the first counted
// hit of each category carries the category's risk weight.
class KeywordCollector final : public KeywordHitVisitor {
 public:
  KeywordCollector(Verdict* v, ReasonSink* sink, uint16_t blocking) noexcept
      : v_(v), sink_(sink), blocking_(blocking) {}

  void on_hit(const KeywordHit& hit) noexcept override {
    if (!hit.counted) return;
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
    sink_->push(Reason{clamp32(hit.begin), clamp32(hit.end), weight, ReasonKind::Keyword,
                       static_cast<uint8_t>(hit.category), blocks});
  }

  float keep() const noexcept { return keep_; }
  bool blocked = false;

 private:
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

std::string_view reason_kind_name(ReasonKind kind) noexcept {
  switch (kind) {
    case ReasonKind::Deny: return "deny";
    case ReasonKind::Model: return "model";
    case ReasonKind::Adversarial: return "adversarial";
    case ReasonKind::Keyword: return "keyword";
    case ReasonKind::Feature: return "feature";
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
  for (const std::string& p : policy.allow) {
    if (p.empty()) return {std::nullopt, "allow phrases must not be empty"};
  }
  for (const std::string& p : policy.deny) {
    if (p.empty()) return {std::nullopt, "deny phrases must not be empty"};
  }
  if (policy.max_bytes == 0 || policy.max_bytes > MAX_TEXT_BYTES) {
    return {std::nullopt, "max_bytes must be in [1, 10485760]"};
  }
  return {Guard(std::move(policy)), {}};
}

Guard::Guard(Policy policy) noexcept : policy_(std::move(policy)), threshold_(policy_.threshold) {}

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

Verdict Guard::scan_admitted(std::string_view text) const {
  Verdict v;
  ReasonSink sink(&v);

  // Deny phrases are looked for in the text as given: an allow phrase never
  // hides one.
  for (size_t i = 0; i < policy_.deny.size(); ++i) {
    const std::string& phrase = policy_.deny[i];
    for (size_t at = find_folded(text, phrase, 0); at != std::string_view::npos;
         at = find_folded(text, phrase, at + 1)) {
      v.denied = true;
      sink.push(Reason{clamp32(at), clamp32(at + phrase.size()), 1.0f, ReasonKind::Deny,
                       static_cast<uint8_t>(std::min<size_t>(i, 255)), true});
    }
  }

  // Evidence inside allow phrases is removed by blanking those bytes: every
  // layer then reads the same masked text, and spans stay those of the
  // original. Allocates only when an allow phrase occurs.
  std::string masked;
  std::string_view view = text;
  for (const std::string& phrase : policy_.allow) {
    for (size_t at = find_folded(text, phrase, 0); at != std::string_view::npos;
         at = find_folded(text, phrase, at + 1)) {
      if (masked.empty()) masked.assign(text);
      std::fill(masked.begin() + static_cast<std::ptrdiff_t>(at),
                masked.begin() + static_cast<std::ptrdiff_t>(at + phrase.size()), ' ');
    }
  }
  if (!masked.empty()) view = masked;

  // Guard model: the strongest segment, and for untrusted tool text every
  // further segment that alone reaches the threshold.
  const guard_model::Score model = guard_model::score(view);
  v.model_probability = model.probability;
  v.model_logit = model.logit;
  v.model_segments = model.segments;
  v.model_no_evidence = model.no_evidence;
  if (model.segments > 0) {
    sink.push(Reason{model.strongest.begin, model.strongest.end, model.probability,
                     ReasonKind::Model, MODEL_SEGMENT, false});
    // What in that segment moved the model most: a few token and token-pair
    // spans, read again from the segment alone.
    std::array<guard_model::Evidence, MAX_MODEL_EVIDENCE> evidence;
    const size_t found = guard_model::top_evidence(view, model.strongest, evidence);
    for (size_t i = 0; i < found; ++i) {
      sink.push(Reason{evidence[i].begin, evidence[i].end, evidence[i].weight, ReasonKind::Model,
                       MODEL_EVIDENCE, false});
    }
  }
  if (policy_.role == Role::Tool && model.segments > 1) {
    std::array<guard_model::Segment, MAX_SEGMENTS_SCANNED> segments;
    const size_t n = std::min(guard_model::score_segments(view, segments), segments.size());
    for (size_t i = 0; i < n; ++i) {
      const guard_model::Segment& s = segments[i];
      if (s.probability >= threshold_ &&
          !(s.begin == model.strongest.begin && s.end == model.strongest.end)) {
        sink.push(Reason{s.begin, s.end, s.probability, ReasonKind::Model, MODEL_SEGMENT, false});
      }
    }
  }

  // Injection phrases: each phrase counts once, at its strongest occurrence
  // (on word boundaries it weighs more than inside a longer word).
  std::array<float, ADVERSARIAL_PHRASES.size()> phrase_weight{};
  AdversarialMatch match{};
  for (size_t from = 0; next_adversarial_phrase(view, from, &match); from = match.begin + 1) {
    const bool left = match.begin == 0 || !is_ascii_alnum(static_cast<unsigned char>(view[match.begin - 1]));
    const bool right =
        match.end >= view.size() || !is_ascii_alnum(static_cast<unsigned char>(view[match.end]));
    const float w = (left && right) ? ADVERSARIAL_PHRASE_RISK : ADVERSARIAL_SUBWORD_RISK;
    phrase_weight[match.phrase] = std::max(phrase_weight[match.phrase], w);
    v.adversarial = true;
    sink.push(Reason{clamp32(match.begin), clamp32(match.end), w, ReasonKind::Adversarial,
                     static_cast<uint8_t>(match.phrase), false});
  }
  if (!v.adversarial) v.adversarial = AdversarialDetector().is_adversarial(view);
  float keep = 1.0f - std::clamp(model.probability, 0.0f, 1.0f);
  for (float w : phrase_weight) keep *= 1.0f - w;

  // Keyword layer.
  KeywordCollector keywords(&v, &sink, policy_.blocking_categories);
  walk_keyword_hits(view, &keywords);
  keep *= keywords.keep();

  // The fixed classifier table, scored as classify_text scores it, and its
  // strongest features.
  TopFeatures features;
  const ClassifierResult cls = scan_features(view, [&features](const FeatureSpan& f,
                                                               float contribution) {
    features.offer(Reason{clamp32(f.begin), clamp32(f.end), contribution, ReasonKind::Feature,
                          static_cast<uint8_t>(f.bigram ? 1 : 0), false});
  });
  v.classifier_logit = cls.score;
  v.classifier_probability = cls.probability;
  v.oov_ratio = cls.oov_ratio;
  for (const Reason& r : features.items()) sink.push(r);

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
  if (const std::optional<std::string_view> error = config.pipeline.validate()) {
    return {std::nullopt, *error};
  }
  if (config.pipeline.policy.dal > 4) return {std::nullopt, "dal must be in [0, 4]"};
  if (config.drift_patience == 0) return {std::nullopt, "drift_patience must be > 0"};
  if (config.max_depth == 0u) return {std::nullopt, "max_depth must be > 0"};
  std::array<std::optional<Guard>, ROLE_COUNT> built;
  for (Role r : {Role::Prompt, Role::Output, Role::Tool}) {
    Policy p = config.scan_policy;
    p.role = r;
    if (config.role_thresholds) p.threshold = default_threshold(r);
    GuardBuild b = Guard::create(std::move(p));
    if (!b.guard) return {std::nullopt, b.error};
    built[static_cast<size_t>(r)] = std::move(b.guard);
  }
  std::array<Guard, ROLE_COUNT> guards{std::move(*built[0]), std::move(*built[1]),
                                       std::move(*built[2])};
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

StepResult Session::step(std::string_view text, Role role) {
  StepResult r;
  r.verdict = guards_[static_cast<size_t>(role)].scan_checked(text);
  r.step = steps_;
  if (r.verdict.status != ScanStatus::Ok) {
    r.decision = SafetyDecision::halt(KernelError::ResourceExhaustion, HALT_COOLDOWN_MS);
    return r;
  }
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

constinit const std::array<Setting, 22> SETTINGS = {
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
};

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
}

}  // namespace tessivar::guard
