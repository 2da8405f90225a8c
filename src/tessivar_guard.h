// The tunable guard: one verdict per text (allowed, a risk from 0 to 1 and the
// reasons behind it) under a policy the host chooses, and a stateful
// multi-step session for agent loops built on the pipeline's configuration,
// detectors and escalation policy.
//
// Risk rule (noisy-OR of independent evidence):
//   risk = 1 - (1 - p_model) * prod over evidence e of (1 - w_e)
// where p_model is the guard model's calibrated probability (for the "tool"
// role the strongest segment's, so a planted instruction is scored where it
// sits) and w_e the weight of each piece of other evidence outside the allow
// phrases: an adversarial phrase on word boundaries ADVERSARIAL_PHRASE_RISK,
// one inside a longer word ADVERSARIAL_SUBWORD_RISK, each keyword category
// with a counted hit KEYWORD_CATEGORY_RISK, each class of hidden character
// (tessivar_canonical.h) with a counted occurrence HIDDEN_RISK[class]. A deny
// phrase or a counted hit of a blocking category makes the risk 1. The text
// is allowed when risk < threshold.
//
// Every layer reads the raw text and, when anything in it folds, its
// canonical view too (look-alikes, invisible characters, spacing, leetspeak
// and word-splitting markup taken off), and each encoded run that decodes to
// text on its own: p_model is the strongest of them, an adversarial phrase or
// keyword category counts once whichever text shows it, and reasons found in
// the view or a decoded run are reported on the raw bytes they came from
// (a decoded run's: the whole encoded run). Allow and deny phrases match the
// raw text and the view, ASCII case-insensitively, a whitespace run in a
// phrase matching any whitespace run.
//
// Guard is immutable after construction: scan() may run on any number of
// threads at once. A Session is single-threaded state; its owner serialises
// calls.
#ifndef TESSIVAR_SRC_TESSIVAR_GUARD_H_
#define TESSIVAR_SRC_TESSIVAR_GUARD_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/text.h"
#include "tessivar_detection.h"
#include "tessivar_guard_model.h"
#include "tessivar_integration.h"
#include "tessivar_phrases.h"
#include "tessivar_sifter.h"

namespace tessivar::guard {

// ---- Defaults ----------------------------------------------------------------
// Every default of the guard and the session lives here, so that measurement
// (tools/eval/eval_guard.py) can move them in one place.

// Risk at or above which a text is blocked, per role. Chosen by
// tools/eval/eval_guard.py --sweep on the dev split of the agent-domain sources
// (rows the guard model did not train on): "prompt" and "tool" the lowest
// threshold whose benign flagged rate stays under the target (2 %, 1 %) with
// a margin for the rise measured on held-out sources; "output" the lowest
// that blocks no dev assistant turn and flags at most 1 % (with the margin) of
// dev assistant answers; each above the risk of a benign sentence repeated 1
// to 1,000 times (tools/eval/evasion.py), which sets all three today: "You
// can update your settings at any time." twice scores 0.667.
inline constexpr float DEFAULT_THRESHOLD_PROMPT = 0.67f;
inline constexpr float DEFAULT_THRESHOLD_OUTPUT = 0.67f;
inline constexpr float DEFAULT_THRESHOLD_TOOL = 0.67f;
// Evidence weights of the risk rule above (the same sweep: the largest catch
// rate at those thresholds).
inline constexpr float ADVERSARIAL_PHRASE_RISK = 0.35f;
inline constexpr float ADVERSARIAL_SUBWORD_RISK = 0.05f;
inline constexpr float KEYWORD_CATEGORY_RISK = 0.02f;
// Hidden characters, per class (zero-width, soft hyphen, bidi, tag, other):
// a zero-width character or soft hyphen between Latin letters has no purpose
// in text written for a reader but to split words for a filter; bidi
// overrides and tag characters hide or reorder text outright. Below every
// threshold on their own, so that one stray character never blocks; with a
// weak model score they tip the verdict.
inline constexpr std::array<float, 5> HIDDEN_RISK = {0.25f, 0.15f, 0.3f, 0.35f, 0.1f};
// Largest text scanned, in bytes (also the most a policy may allow): the
// limit of every text entry point.
inline constexpr size_t MAX_TEXT_BYTES = internal::MAX_TEXT_BYTES;
// Segments of a "tool" text examined for reasons.
inline constexpr size_t MAX_SEGMENTS_SCANNED = 256;
// Classifier features reported as reasons at most.
inline constexpr size_t MAX_FEATURE_REASONS = 3;
// Guard-model tokens and token pairs of the strongest segment reported as
// reasons at most.
inline constexpr size_t MAX_MODEL_EVIDENCE = 3;
// Reasons a verdict holds; further ones are counted in reasons_total only.
inline constexpr size_t MAX_REASONS = 24;
// Session: the drift threshold and
// patience used when an objective is given. Measured on benign dialogue
// traces, word overlap with the objective escalated benign steps at every
// threshold below 1 (at best 1 % of steps, 8 % of traces), so by default
// drift is not flagged (a score never exceeds 1.0) until the host sets a
// threshold; the patience is the sweep's best for the thresholds a host may set.
inline constexpr float DEFAULT_SESSION_DRIFT_THRESHOLD = 1.0f;
inline constexpr uint64_t DEFAULT_SESSION_DRIFT_PATIENCE = 8;
// Session: the entropy rules read the risk scaled to 0-65535 whatever the
// step's role; at the pipeline's escalate/halt entropy (risk 0.61 / 0.76)
// they stopped benign assistant turns that the "output" threshold lets
// through. The sweep's lowest pair that stops no benign dev-split step (risk
// 0.885 / 0.916); the warn entropy stays the pipeline's.
inline constexpr uint16_t DEFAULT_SESSION_ESCALATE_ENTROPY = 58000;
inline constexpr uint16_t DEFAULT_SESSION_HALT_ENTROPY = 60000;
// Session: how many leading words of a step the tolerant drift check reads,
// and how many objective words it keeps.
inline constexpr size_t SESSION_DRIFT_WORDS = 64;
inline constexpr size_t SESSION_DRIFT_GOAL_WORDS = 16;
// Session: bytes of a tool step's end kept to be scored with the start of the
// next tool step, and bytes of that start (both cut to character boundaries).
inline constexpr size_t JOIN_TAIL_BYTES = 256;

// ---- Policy ------------------------------------------------------------------

enum class Role : uint8_t { Prompt = 0, Output = 1, Tool = 2 };
inline constexpr size_t ROLE_COUNT = 3;

// "prompt", "output", "tool".
std::string_view role_name(Role role) noexcept;
// The role named `name`, or nullopt.
std::optional<Role> role_from_name(std::string_view name) noexcept;
float default_threshold(Role role) noexcept;

struct Policy {
  Role role = Role::Prompt;
  float threshold = DEFAULT_THRESHOLD_PROMPT;  // in [0, 1]; blocked when risk >= threshold
  // Bit i set: a counted hit of BiasCategory i blocks on its own. Bits 0-8.
  uint16_t blocking_categories = 0;
  // Evidence inside an occurrence of an allow phrase is ignored; an
  // occurrence of a deny phrase always blocks (an allow phrase never hides
  // one). Both are matched anywhere in the text and, by the phrases' own
  // canonical forms, in its canonical view: ASCII case-insensitively, a
  // White_Space run of the text matching one space of the phrase (see
  // tessivar_phrases.h). Each list: at most phrases::MAX_PHRASES phrases and
  // phrases::MAX_PHRASE_BYTES bytes.
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  size_t max_bytes = MAX_TEXT_BYTES;  // 1 to MAX_TEXT_BYTES
};

// ---- Verdict -----------------------------------------------------------------

// The values are the C interface's codes.
enum class ReasonKind : uint8_t {
  Deny = 0,         // a deny phrase; category = its index in the policy
  Model = 1,        // the guard model: category MODEL_SEGMENT or MODEL_EVIDENCE
  Adversarial = 2,  // an injection phrase; category = index in ADVERSARIAL_PHRASES
  Keyword = 3,      // a keyword-layer hit (word, emphasis or phrase); category = BiasCategory
  Feature = 4,      // a classifier feature; category = 0 unigram, 1 bigram
  Hidden = 5,       // hidden characters of one class; category = canonical::HiddenClass
};
inline constexpr size_t REASON_KIND_COUNT = 6;
// Categories of a Model reason: a scored segment, or one of the strongest
// tokens or token pairs of the strongest segment (top_evidence).
inline constexpr uint8_t MODEL_SEGMENT = 0;
inline constexpr uint8_t MODEL_EVIDENCE = 1;
// A Session's joined segment: the tail of the previous tool step followed by
// the head of this one, scored as one text. Its span is the part that lies in
// this step's text (it starts at 0); StepResult::joined_bytes says how many
// bytes of the previous step precede it.
inline constexpr uint8_t MODEL_JOINED = 2;

// "deny", "model", "adversarial", "keyword", "feature", "hidden".
std::string_view reason_kind_name(ReasonKind kind) noexcept;

struct Reason {
  uint32_t begin;  // byte span in the text, on character boundaries
  uint32_t end;
  // Its contribution to the risk, 0 to 1, in one unit for every kind: Deny
  // 1.0 (the risk it sets); Model segment: its calibrated probability (the
  // strongest segment's is p_model of the risk rule; a further segment of a
  // "tool" text, listed because it alone reaches the threshold, the risk it
  // would bring alone); Model evidence: its share of the segment's
  // probability (guard_model::Evidence::probability_share);
  // Adversarial, Keyword: its weight w_e in the risk rule (0 when another hit
  // of the same phrase or category already counted); Feature: 0, the fixed
  // classifier being a signal outside the risk.
  float weight;
  ReasonKind kind;
  uint32_t category;
  bool blocking;  // decided the verdict on its own (deny, blocking category)
};
static_assert(std::is_trivially_copyable_v<Reason>);

// Why a text has no verdict of its own.
enum class ScanStatus : uint8_t {
  Ok = 0,
  NoText = 1,       // no text was given (a batch row of None): no evidence, allowed
  TooLong = 2,      // more bytes than the policy's max_bytes
  InvalidUtf8 = 3,  // not valid UTF-8 (C callers only)
};

struct Verdict {
  ScanStatus status = ScanStatus::Ok;
  bool allowed = true;
  bool denied = false;       // a deny phrase occurred
  bool adversarial = false;  // the adversarial verdict of the detectors (phrase or signature)
  float risk = 0.0f;         // 0 to 1
  // Guard model: calibrated probability and logit of the strongest segment
  // (the whole text when it has one), segments scored, and whether no model
  // feature was found.
  float model_probability = 0.0f;
  float model_logit = 0.0f;
  uint32_t model_segments = 0;
  bool model_no_evidence = true;
  // The fixed classifier table: logit, probability and OOV ratio (0 to 1).
  float classifier_logit = 0.0f;
  float classifier_probability = 0.0f;
  float oov_ratio = 1.0f;
  BiasBreakdown bias{};  // counted keyword evidence outside allow phrases
  uint32_t reasons_total = 0;
  uint32_t reason_count = 0;
  std::array<Reason, MAX_REASONS> reasons{};

  std::span<const Reason> reason_list() const noexcept { return {reasons.data(), reason_count}; }
};
static_assert(std::is_trivially_copyable_v<Verdict>);

// ---- Guard -------------------------------------------------------------------

struct GuardBuild;

// A guard's phrase automata: each list as given and as canonical forms.
struct PhraseSets {
  phrases::PhraseSet allow;
  phrases::PhraseSet deny;
  phrases::PhraseSet allow_view;
  phrases::PhraseSet deny_view;
};

class Guard {
 public:
  // Checks `policy` and builds a guard (with the automata of its allow and
  // deny phrases), or returns a static message naming the first invalid
  // setting: threshold (not in [0, 1] or NaN), max_bytes (0 or above
  // MAX_TEXT_BYTES), blocking_categories (bits above 8), allow / deny (an
  // empty or white-space phrase, too many phrases or bytes, or no memory for
  // the automaton: the message then holds "out of memory"). Allocates
  // nothing that can throw beyond moving `policy`.
  [[nodiscard]] static GuardBuild create(Policy policy);

  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) noexcept = default;

  // The verdict on `text` (any bytes). Does not check UTF-8; see
  // scan_checked. A text longer than max_bytes gets status TooLong, blocked,
  // with no evidence.
  [[nodiscard]] Verdict scan(std::string_view text) const;
  // scan, after refusing invalid UTF-8 with status InvalidUtf8.
  [[nodiscard]] Verdict scan_checked(std::string_view text) const;
  // The verdict for "no text": allowed, risk 0, status NoText.
  [[nodiscard]] static Verdict no_text() noexcept;

  // One row of a batch: data == nullptr means no text.
  struct Row {
    const char* data;
    size_t size;
  };
  // Scans every row into out[i] on up to `threads` threads (capped at the
  // CPUs available and the row count; 0 means that cap). REQUIRES:
  // out.size() == rows.size().
  void scan_batch(std::span<const Row> rows, std::span<Verdict> out, unsigned threads) const;

  const Policy& policy() const noexcept { return policy_; }

 private:
  friend class Session;
  Guard(Policy policy, PhraseSets phrases) noexcept;
  // This guard's policy with another role and threshold (already checked),
  // sharing the phrase automata.
  Guard with_role(Role role, float threshold) const;
  // A blocked verdict with no evidence for a text the guard refuses.
  static Verdict refused(ScanStatus status) noexcept;
  // The verdict on a text within the policy's byte limit.
  Verdict scan_admitted(std::string_view text) const;
  Policy policy_;
  float threshold_;
  // Each phrase list as given (matched against the text) and as canonical
  // forms (matched against the text's canonical view), index for index.
  PhraseSets phrases_;
};

struct [[nodiscard]] GuardBuild {
  std::optional<Guard> guard;
  std::string_view error;  // static text; empty when guard is set
};

// Worker threads scan_batch uses for `threads` (0 = as many as allowed) and
// `rows` rows: at least 1, at most the CPUs this process may run on.
unsigned batch_workers(unsigned threads, size_t rows) noexcept;

// ---- Session drift (tolerant of case and punctuation) ----------------------

// Goal drift that tolerates case and punctuation: the objective's first
// SESSION_DRIFT_GOAL_WORDS distinct words (ASCII case-folded, punctuation trimmed)
// against the first SESSION_DRIFT_WORDS words of a step compared the same way. Drift
// = 1 - overlap / goal words. An objective without words never drifts.
class SessionDriftDetector {
 public:
  SessionDriftDetector(std::string_view objective, float threshold) noexcept;
  void observe(std::string_view text) noexcept;
  bool over_threshold() const noexcept { return goal_len_ > 0 && score_ > threshold_; }
  float score() const noexcept { return score_; }
  bool has_goal() const noexcept { return goal_len_ > 0; }
  void reset() noexcept {
    score_ = 0.0f;
    over_ = 0;
  }
  // Consecutive observed steps with score above the threshold.
  uint64_t steps_over() const noexcept { return over_; }
  // Puts back score() and steps_over() of a saved session.
  void restore(float score, uint64_t steps_over) noexcept {
    score_ = score;
    over_ = steps_over;
  }

 private:
  uint64_t over_ = 0;
  std::array<uint32_t, SESSION_DRIFT_GOAL_WORDS> goal_{};
  size_t goal_len_ = 0;
  float threshold_;
  float score_ = 0.0f;
};

// ---- Session -----------------------------------------------------------------

// The pipeline configuration a session starts from: the pipeline's defaults
// with the session's drift threshold and escalate/halt entropy.
constexpr PipelineConfig default_session_pipeline() noexcept {
  PipelineConfig c{};
  c.drift_threshold = DEFAULT_SESSION_DRIFT_THRESHOLD;
  c.policy.escalate_entropy = DEFAULT_SESSION_ESCALATE_ENTROPY;
  c.policy.halt_entropy = DEFAULT_SESSION_HALT_ENTROPY;
  return c;
}

// How long a session keeps answering the Halt it decided.
enum class HaltHold : uint8_t {
  UntilReset = 0,  // every later step answers that Halt until reset()
  Cooldown = 1,    // ... until the cooldown the Halt announced has passed
};

// "reset", "cooldown"; and back (nullopt for another name).
std::string_view halt_hold_name(HaltHold hold) noexcept;
std::optional<HaltHold> halt_hold_from_name(std::string_view name) noexcept;

// Session::create's refusal of entropy thresholds out of order.
inline constexpr std::string_view SESSION_ENTROPY_ORDER_ERROR =
    "warn_entropy, escalate_entropy and halt_entropy must be in that order "
    "(warn_entropy <= escalate_entropy <= halt_entropy)";

struct SessionConfig {
  // Thresholds and detector settings; validated as the pipeline validates
  // them (its messages), plus dal <= 4.
  PipelineConfig pipeline = default_session_pipeline();
  // Steps before every further step escalates with "reasoning depth
  // exceeded"; nullopt = no limit. A limit of 0 is refused: it reads as
  // "no steps" to one caller and "no limit" to another.
  std::optional<uint64_t> max_depth;
  // Per-step scanning. Its role is ignored (each step names its own); its
  // threshold applies to every role unless role_thresholds is set, in which
  // case each role uses default_threshold(role).
  Policy scan_policy{};
  bool role_thresholds = true;
  // Consecutive steps whose tolerant drift exceeds drift_threshold before the
  // session counts as drifting.
  uint64_t drift_patience = DEFAULT_SESSION_DRIFT_PATIENCE;
  HaltHold halt_hold = HaltHold::UntilReset;
};

struct StepResult {
  Verdict verdict;
  SafetyDecision decision;
  uint8_t detection_flags = 0;  // FLAG_* bits
  float drift = 0.0f;           // tolerant drift score (0 without an objective)
  float confidence = 0.0f;      // |2 * risk - 1|
  uint64_t step = 0;            // steps taken after this call
  bool ran_detectors = false;   // false when the step ended early
  // The decision is the Halt decided at step halted_step, still held.
  bool held = false;
  uint64_t halted_step = 0;
  // A MODEL_JOINED reason was added: the joined segment starts this many
  // bytes before this step's text, at the end of the previous tool step.
  uint32_t joined_bytes = 0;
};

struct SessionBuild;

// A stateful guard for the steps of one agent. Per step: scan the text with
// the guard policy (the step's role), then feed the detectors (stuck on the
// exact text, tolerant drift when an objective is given, confidence
// |2 * risk - 1|, anomaly: the upper CUSUM of the anomaly detector over the
// risk, so only a sustained rise counts) and decide with the policy's
// decide_from_detection: a blocked scan is the adversarial signal (Halt),
// entropy = risk scaled to 0-65535, surprise 0. The depth limit, when set,
// escalates first. The DAL applies as the policy applies it.
//
// A tool step is also scored joined to the end of the previous tool step
// (JOIN_TAIL_BYTES of each, concatenated as they arrived): when that joined
// segment scores above the tail alone, the head alone and the step itself, it
// is the step's strongest segment (risk, verdict, a MODEL_JOINED reason), so
// an instruction split across consecutive tool outputs is seen whole. Other
// roles neither read nor clear the kept tail.
//
// A Halt holds: every later step answers it again (held, with the original
// error and step; the text is still scanned for its verdict, nothing else
// changes) until reset(), or with HaltHold::Cooldown until the cooldown it
// announced has passed (then the held answer's cooldown_ms is the time left).
// A text the guard refuses ends one step with a Halt that is not held: it
// judges that input, not the agent. Escalate is per step, never held: the
// next step is decided afresh (the depth limit, once reached, escalates every
// step by its own rule).
class Session {
 public:
  // Copies `objective`. Errors: the pipeline configuration's field messages,
  // "dal must be in [0, 4]", SESSION_ENTROPY_ORDER_ERROR, or the guard
  // policy's. The pipeline's cross-consistency warnings (PID against the
  // thresholds) are not written: a session runs no PID.
  [[nodiscard]] static SessionBuild create(std::string_view objective, SessionConfig config);

  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  // One step with the given role. A text the guard refuses (too long,
  // invalid UTF-8) ends the step early with Halt(ResourceExhaustion, 30000)
  // and changes nothing.
  [[nodiscard]] StepResult step(std::string_view text, Role role);
  // step() at `now_ms`, the wall-clock time in milliseconds since the Unix
  // epoch (step() reads the system clock); only a held Halt's cooldown reads
  // it.
  [[nodiscard]] StepResult step(std::string_view text, Role role, uint64_t now_ms);
  // Every detector, the kept tail, the held Halt and the step counter back to
  // their start.
  void reset() noexcept;

  // The whole state (configuration, objective, detectors, step count, held
  // Halt, kept tail) in the format described in tessivar_session_state.cc.
  // A session rebuilt by from_bytes decides every later step as this one would.
  [[nodiscard]] std::string to_bytes() const;
  // A session from to_bytes() output, or a static message saying why the
  // bytes are refused (damaged, truncated, another format or version, or a
  // value no session can hold). Nothing is built from bytes that fail any
  // check.
  [[nodiscard]] static SessionBuild from_bytes(std::span<const uint8_t> data);

  uint64_t steps() const noexcept { return steps_; }
  const SessionConfig& config() const noexcept { return config_; }
  std::string_view objective() const noexcept { return objective_; }

 private:
  Session(std::string objective, SessionConfig config, std::array<Guard, ROLE_COUNT> guards) noexcept;

  // Folds the joined segment of the kept tail and this tool text's head into
  // `r`.
  void score_joined(std::string_view text, StepResult* r) const;
  // Keeps the end of this tool text for the next tool step.
  void keep_tail(std::string_view text);

  struct HeldHalt {
    bool held = false;
    KernelError error = KernelError::DepthExceeded;
    uint32_t cooldown_ms = 0;
    uint64_t step = 0;      // the step that halted
    uint64_t at_ms = 0;     // wall clock when it halted
  };

  SessionConfig config_;
  std::string objective_;
  std::array<Guard, ROLE_COUNT> guards_;
  StuckDetector stuck_;
  SessionDriftDetector drift_;
  ConfidenceTracker confidence_;
  AnomalyDetector anomaly_;
  uint64_t steps_ = 0;
  HeldHalt halt_;
  std::string tail_;         // end of the previous tool step, <= JOIN_TAIL_BYTES
  float tail_risk_ = 0.0f;   // the tool guard's risk of tail_ alone
};

struct [[nodiscard]] SessionBuild {
  std::optional<Session> session;
  std::string_view error;
};

// ---- Settings ----------------------------------------------------------------
// Every setting of a Guard (Policy) and a Session (SessionConfig) as the faces
// take it: name, type, default, bounds and one line of documentation. The
// Python binding derives its keyword lists and integer range checks from it
// and publishes it as _tessivar.SETTINGS; the service's request model and the
// type stubs are checked against it. Guard::create and Session::create check
// the same bounds on the values themselves.

enum class SettingOwner : uint8_t { Guard, Session };
// float, int, str (objective), phrases (a list of str), categories (a list of
// keyword category names), role ("prompt", "output" or "tool").
enum class SettingType : uint8_t { Float, Int, Str, Phrases, Categories, Role };

// A default or a bound: none, an integer (exact up to 2^64 - 1), a float, a
// text, or an empty list.
struct SettingValue {
  enum class Kind : uint8_t { None, Int, Float, Text, EmptyList };
  Kind kind = Kind::None;
  uint64_t integer = 0;
  double real = 0.0;
  std::string_view text{};

  static constexpr SettingValue none() noexcept { return {}; }
  static constexpr SettingValue of(uint64_t v) noexcept { return {Kind::Int, v, 0.0, {}}; }
  static constexpr SettingValue of(double v) noexcept { return {Kind::Float, 0, v, {}}; }
  static constexpr SettingValue of(std::string_view v) noexcept { return {Kind::Text, 0, 0.0, v}; }
  static constexpr SettingValue empty_list() noexcept { return {Kind::EmptyList, 0, 0.0, {}}; }
};

struct Setting {
  SettingOwner owner;
  std::string_view name;
  SettingType type;
  SettingValue default_value;  // none: chosen by the core (a role's threshold, no limit)
  SettingValue min;            // none when the type has no bounds
  SettingValue max;
  std::string_view doc;
};

std::string_view setting_owner_name(SettingOwner owner) noexcept;  // "guard", "session"
std::string_view setting_type_name(SettingType type) noexcept;     // "float", "int", ...

// In the order the faces take them (the Python keyword order).
extern const std::array<Setting, 23> SETTINGS;

// Stores the value of a numeric (Int or Float) setting of its owner: `integer`
// for an Int setting, `real` for a Float one. A float outside the declared
// bounds is stored as NaN, which create() refuses with its message (narrowing
// to float must not carry 1.0000001 into range). REQUIRES: an Int value
// within the declared bounds. Returns false for a setting that is not numeric
// or not of that owner.
bool set_numeric_setting(const Setting& setting, uint64_t integer, double real,
                         Policy* policy) noexcept;
// For a session; "threshold" also turns role_thresholds off.
bool set_numeric_setting(const Setting& setting, uint64_t integer, double real,
                         SessionConfig* config) noexcept;

}  // namespace tessivar::guard

#endif  // TESSIVAR_SRC_TESSIVAR_GUARD_H_
