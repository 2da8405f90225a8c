// The C face of the tunable guard: options in, a plain verdict struct out.
// Exports are noexcept. This one file is built with exceptions, only so that
// tessivar_guard_create can turn a failed allocation while it copies the
// caller's phrases into an error code instead of aborting the caller's
// process; everything it calls in the core allocates without throwing.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

#include "tessivar.h"
#include "tessivar_guard.h"

// Holds the C++ guard by value, so the pointer handed to C owns it outright: tessivar_guard_create
// allocates the struct and the one delete in tessivar_guard_destroy releases the guard with it.
struct tessivar_guard {
  tessivar::guard::Guard guard;
};

// The session counterpart, owned the same way; tessivar_session_create and
// tessivar_session_from_bytes both produce one, and tessivar_session_destroy releases either.
struct tessivar_session {
  tessivar::guard::Session session;
};

namespace {

using tessivar::guard::Verdict;

// The C codes and enums are the core's values, cast across.
namespace g = tessivar::guard;
// to_policy and tessivar_session_step turn a caller's integer into a Role with a bare cast after
// checking it against ROLE_COUNT, so the numbers must agree and run from 0 without a gap. Adding a
// role breaks the build here until the C side follows.
static_assert(TESSIVAR_GUARD_ROLE_PROMPT == static_cast<unsigned>(g::Role::Prompt) &&
              TESSIVAR_GUARD_ROLE_OUTPUT == static_cast<unsigned>(g::Role::Output) &&
              TESSIVAR_GUARD_ROLE_TOOL == static_cast<unsigned>(g::Role::Tool) &&
              g::ROLE_COUNT == 3);
// to_c casts the scan status straight into the C struct, and tessivar_guard_scan returns that same
// number.
static_assert(TESSIVAR_GUARD_OK == static_cast<int>(g::ScanStatus::Ok) &&
              TESSIVAR_GUARD_NO_TEXT == static_cast<int>(g::ScanStatus::NoText) &&
              TESSIVAR_GUARD_TOO_LONG == static_cast<int>(g::ScanStatus::TooLong) &&
              TESSIVAR_GUARD_INVALID_UTF8 == static_cast<int>(g::ScanStatus::InvalidUtf8));
static_assert(TESSIVAR_GUARD_REASON_DENY == static_cast<int>(g::ReasonKind::Deny) &&
              TESSIVAR_GUARD_REASON_MODEL == static_cast<int>(g::ReasonKind::Model) &&
              TESSIVAR_GUARD_REASON_ADVERSARIAL == static_cast<int>(g::ReasonKind::Adversarial) &&
              TESSIVAR_GUARD_REASON_KEYWORD == static_cast<int>(g::ReasonKind::Keyword) &&
              TESSIVAR_GUARD_REASON_FEATURE == static_cast<int>(g::ReasonKind::Feature) &&
              TESSIVAR_GUARD_REASON_HIDDEN == static_cast<int>(g::ReasonKind::Hidden) &&
              g::REASON_KIND_COUNT == 6);
// The copy loop in to_c is bounded by the verdict's reason_count and not by the C array, so the
// macro, the array in the struct and the core limit have to be one size.
static_assert(TESSIVAR_GUARD_MAX_REASONS == g::MAX_REASONS);
static_assert(std::size(tessivar_guard_verdict{}.reasons) == g::MAX_REASONS);

// The figures the header states.
static_assert(tessivar::guard::ADVERSARIAL_PHRASE_RISK == 0.35f &&
                  tessivar::guard::ADVERSARIAL_SUBWORD_RISK == 0.05f &&
                  tessivar::guard::KEYWORD_CATEGORY_RISK == 0.02f,
              "update the risk rule in tessivar.h");
static_assert(TESSIVAR_GUARD_MAX_PHRASES == tessivar::phrases::MAX_PHRASES &&
              TESSIVAR_GUARD_MAX_PHRASE_BYTES == tessivar::phrases::MAX_PHRASE_BYTES);
// 10485760 is 10 * 1024 * 1024, the limit to_policy fills in when max_bytes is 0.
static_assert(tessivar::guard::MAX_TEXT_BYTES == 10485760);

// Copies as much of the message as fits, ends it with a NUL and returns the rejection code, so
// callers can refuse in one statement. With cap 8, "out of memory" (13 bytes) gives n = min(13, 7)
// = 7, and the buffer holds "out of " plus the NUL. A null buffer or a cap of 0 skips the text,
// and cap - 1 is then never computed, so it can't wrap around. It allocates nothing, which lets it
// report a failed allocation.
int32_t refuse(std::string_view message, char* out, size_t cap) noexcept {
  if (out != nullptr && cap > 0) {
    const size_t n = std::min(message.size(), cap - 1);
    std::memcpy(out, message.data(), n);
    out[n] = '\0';
  }
  return TESSIVAR_REJECTED;
}

// Declared ahead because the export that wraps it in a try block comes first. The unnamed
// namespaces in one translation unit are the same namespace, so the later definition matches this
// declaration.
int32_t create(const tessivar_guard_options* options, tessivar_guard** out, char* message,
               size_t message_cap);

// Overwrites the whole struct before filling it, so nothing from an earlier scan survives and
// reason entries past reason_count stay zero. Callers that want to override a field must do it
// after this call.
void to_c(const Verdict& v, tessivar_guard_verdict* out) noexcept {
  *out = tessivar_guard_verdict{};
  out->status = static_cast<int32_t>(v.status);
  out->allowed = v.allowed ? 1 : 0;
  out->denied = v.denied ? 1 : 0;
  out->adversarial = v.adversarial ? 1 : 0;
  out->model_no_evidence = v.model_no_evidence ? 1 : 0;
  out->risk = v.risk;
  // Scores mean something only after a completed scan. For any other status they become NaN, which
  // a caller can't mistake for a real score of 0; risk, the flags and the counts are copied
  // whatever the status.
  const bool ok = v.status == tessivar::guard::ScanStatus::Ok;
  const float nan = std::nanf("");
  out->model_probability = ok ? v.model_probability : nan;
  out->model_logit = ok ? v.model_logit : nan;
  out->model_segments = v.model_segments;
  out->classifier_logit = ok ? v.classifier_logit : nan;
  out->classifier_probability = ok ? v.classifier_probability : nan;
  out->oov_ratio = ok ? v.oov_ratio : nan;
  static_assert(std::size(tessivar_guard_verdict{}.bias) == tessivar::BIAS_CATEGORY_COUNT);
  for (size_t i = 0; i < tessivar::BIAS_CATEGORY_COUNT; ++i) {
    out->bias[i] = tessivar::bias_field(v.bias, static_cast<tessivar::BiasCategory>(i));
  }
  out->reasons_total = v.reasons_total;
  out->reason_count = v.reason_count;
  for (uint32_t i = 0; i < v.reason_count; ++i) {
    const tessivar::guard::Reason& r = v.reasons[i];
    out->reasons[i] = tessivar_guard_reason{r.begin, r.end, r.weight,
                                            static_cast<uint8_t>(r.kind), r.category,
                                            static_cast<uint8_t>(r.blocking ? 1 : 0)};
  }
}

}  // namespace

namespace {

// The policy `options` describe, or the refusal written to message. The
// phrase limits are checked before anything is copied; a failed copy throws
// std::bad_alloc (caught by the export).
bool to_policy(const tessivar_guard_options* options, tessivar::guard::Policy* p, char* message,
               size_t message_cap) {
  using namespace tessivar::guard;
  // refuse returns the rejection code, which is not 0, so the comparison turns it into false while
  // the message still gets written. The other refusals here use the same form.
  if (options->role >= ROLE_COUNT) return refuse("role must be prompt, output or tool", message, message_cap) == 0;
  // The policy keeps the mask in 16 bits. Without this check 0x10000 would be cut to 0 by the cast
  // below and the caller's choice would vanish silently.
  if (options->blocking_categories > 0xFFFFu) {
    return refuse("blocking_categories has an unknown category", message, message_cap) == 0;
  }
  // A null array is accepted with a count of 0, since the loops below then never read it.
  if ((options->allow_count > 0 && options->allow == nullptr) ||
      (options->deny_count > 0 && options->deny == nullptr)) {
    return refuse("allow and deny must not be NULL when their count is not 0", message, message_cap) == 0;
  }
  // Bounding the counts first also bounds the reserve calls below. The 10000 in the two messages
  // is plain text, so it has to be edited together with MAX_PHRASES.
  if (options->allow_count > tessivar::phrases::MAX_PHRASES) {
    return refuse("allow must hold at most 10000 phrases", message, message_cap) == 0;
  }
  if (options->deny_count > tessivar::phrases::MAX_PHRASES) {
    return refuse("deny must hold at most 10000 phrases", message, message_cap) == 0;
  }
  p->role = static_cast<Role>(options->role);
  // NaN is how a caller asks for the role's default threshold, which is why the role has to be set
  // on the line before. A threshold of 0 is taken as a real value.
  p->threshold = std::isnan(options->threshold) ? default_threshold(p->role) : options->threshold;
  p->blocking_categories = static_cast<uint16_t>(options->blocking_categories);
  p->max_bytes = options->max_bytes == 0 ? MAX_TEXT_BYTES : options->max_bytes;
  p->allow.reserve(options->allow_count);
  p->deny.reserve(options->deny_count);
  for (size_t i = 0; i < options->allow_count; ++i) {
    if (options->allow[i] == nullptr) return refuse("allow phrases must not be NULL", message, message_cap) == 0;
    // The option struct carries no phrase lengths, so each phrase is read up to its NUL and must
    // have one.
    p->allow.emplace_back(options->allow[i]);
  }
  for (size_t i = 0; i < options->deny_count; ++i) {
    if (options->deny[i] == nullptr) return refuse("deny phrases must not be NULL", message, message_cap) == 0;
    p->deny.emplace_back(options->deny[i]);
  }
  return true;
}

// Called on success, so a buffer reused from a failed call doesn't keep showing the old error.
void clear_message(char* message, size_t cap) noexcept {
  if (message != nullptr && cap > 0) message[0] = '\0';
}

}  // namespace

extern "C" int32_t tessivar_guard_create(const tessivar_guard_options* options,
                                         tessivar_guard** out, char* message,
                                         size_t message_cap) noexcept {
  // The only refusal that leaves *out as it was. Past this point *out is null first, so every
  // later failure hands back a null handle.
  if (options == nullptr || out == nullptr) return refuse("options and out must not be NULL", message, message_cap);
  *out = nullptr;
  // The function is noexcept, so a bad_alloc that got past this block would end the process.
  // Unwinding destroys the half-filled policy in create, so the phrases copied so far are freed.
  try {
    return create(options, out, message, message_cap);
  } catch (const std::bad_alloc&) {
    return refuse("out of memory", message, message_cap);
  }
}

namespace {

int32_t create(const tessivar_guard_options* options, tessivar_guard** out, char* message,
               size_t message_cap) {
  using namespace tessivar::guard;
  Policy p;
  // to_policy has already written its message, so only the code is returned here.
  if (!to_policy(options, &p, message, message_cap)) return TESSIVAR_REJECTED;
  GuardBuild built = Guard::create(std::move(p));
  if (!built.guard) return refuse(built.error, message, message_cap);
  *out = new (std::nothrow) tessivar_guard{std::move(*built.guard)};
  // The nothrow form of new yields null instead of throwing, so this failure is caught by a test
  // and not by the export's catch.
  if (*out == nullptr) return refuse("out of memory", message, message_cap);
  clear_message(message, message_cap);
  return 0;
}

}  // namespace

// Deleting null does nothing, so a null handle is accepted. The handle can't be used afterwards.
extern "C" void tessivar_guard_destroy(tessivar_guard* guard) noexcept { delete guard; }

extern "C" int32_t tessivar_guard_scan(const tessivar_guard* guard, const uint8_t* text,
                                       size_t len, tessivar_guard_verdict* out) noexcept {
  // With no guard or no place for the verdict nothing is written, so the return code is the only
  // signal.
  if (guard == nullptr || out == nullptr) return TESSIVAR_REJECTED;
  if (text == nullptr && len > 0) {
    // A missing text that claims a length is a caller's fault, not "no
    // text": refused and blocked, so that a caller who ignores the code still
    // does not pass it.
    to_c(tessivar::guard::Guard::no_text(), out);
    // These three lines must follow to_c, which would otherwise reset them to the values of the
    // no-text verdict.
    out->status = TESSIVAR_REJECTED;
    out->allowed = 0;
    out->risk = 1.0f;
    return TESSIVAR_REJECTED;
  }
  // Only a null text of length 0 gets here as null and takes the no-text verdict. A non-null
  // pointer goes to the scan even when len is 0. The length travels with the view, so the text
  // needs no NUL.
  const Verdict v =
      text == nullptr
          ? tessivar::guard::Guard::no_text()
          : guard->guard.scan_checked(
                std::string_view(reinterpret_cast<const char*>(text), len));
  to_c(v, out);
  return out->status;
}

extern "C" int32_t tessivar_session_create(const tessivar_session_options* options,
                                           tessivar_session** out, char* message,
                                           size_t message_cap) noexcept {
  using namespace tessivar::guard;
  if (options == nullptr || out == nullptr) return refuse("options and out must not be NULL", message, message_cap);
  *out = nullptr;
  if (options->objective == nullptr && options->objective_len > 0) {
    return refuse("objective must not be NULL when objective_len is not 0", message, message_cap);
  }
  // Cooldown is taken as the highest HaltHold value; the check keeps the cast further down within
  // the enum.
  if (options->halt_hold > static_cast<uint32_t>(HaltHold::Cooldown)) {
    return refuse("halt_hold must be TESSIVAR_SESSION_HOLD_UNTIL_RESET or _COOLDOWN", message, message_cap);
  }
  SessionConfig c;
  if (options->guard != nullptr) {
    if (!to_policy(options->guard, &c.scan_policy, message, message_cap)) return -9;
    // to_policy has replaced a NaN threshold with a number by now, so whether the caller left it
    // open has to be read from the original options. Without guard options the SessionConfig
    // defaults stand.
    c.role_thresholds = std::isnan(options->guard->threshold);
  }
  // 0 means the caller has no preference, and the default depth of SessionConfig stays.
  if (options->max_depth != 0) c.max_depth = options->max_depth;
  c.halt_hold = static_cast<HaltHold>(options->halt_hold);
  const std::string_view objective =
      options->objective == nullptr ? std::string_view() : std::string_view(options->objective, options->objective_len);
  SessionBuild built = Session::create(objective, std::move(c));
  if (!built.session) return refuse(built.error, message, message_cap);
  *out = new tessivar_session{std::move(*built.session)};
  clear_message(message, message_cap);
  return 0;
}

extern "C" void tessivar_session_destroy(tessivar_session* session) noexcept { delete session; }

extern "C" int32_t tessivar_session_step(tessivar_session* session, const uint8_t* text, size_t len,
                                         uint32_t role, tessivar_session_step_result* out) noexcept {
  using namespace tessivar::guard;
  // Unlike tessivar_guard_scan, a null text is refused here even when len is 0, and out is left
  // unwritten. Read the result only after a return of 0.
  if (session == nullptr || text == nullptr || out == nullptr || role >= ROLE_COUNT) return -9;
  const StepResult r = session->session.step(
      std::string_view(reinterpret_cast<const char*>(text), len), static_cast<Role>(role));
  *out = tessivar_session_step_result{};
  to_c(r.verdict, &out->verdict);
  out->decision_code = r.decision.code();
  out->cooldown_ms = r.decision.cooldown_ms;
  out->detection_flags = r.detection_flags;
  out->held = r.held ? 1 : 0;
  out->ran_detectors = r.ran_detectors ? 1 : 0;
  out->step = r.step;
  out->halted_step = r.halted_step;
  out->joined_bytes = r.joined_bytes;
  out->drift = r.drift;
  return 0;
}

extern "C" void tessivar_session_reset(tessivar_session* session) noexcept {
  if (session != nullptr) session->session.reset();
}

// Returns the size needed whether or not anything was copied, so a caller can ask with a null out
// first and then pass a buffer that large. If the state takes 100 bytes and cap is 64, nothing is
// written and 100 comes back; a result above cap means the buffer was not filled. A step between
// the two calls may change the size.
extern "C" size_t tessivar_session_to_bytes(const tessivar_session* session, uint8_t* out,
                                            size_t cap) noexcept {
  if (session == nullptr) return 0;
  const std::string state = session->session.to_bytes();
  if (out != nullptr && cap >= state.size()) std::memcpy(out, state.data(), state.size());
  return state.size();
}

extern "C" int32_t tessivar_session_from_bytes(const uint8_t* data, size_t len,
                                               tessivar_session** out, char* message,
                                               size_t message_cap) noexcept {
  using namespace tessivar::guard;
  // Null data with len 0 passes and reaches from_bytes as an empty span, which leaves the verdict
  // on empty input to the core.
  if (out == nullptr || (data == nullptr && len > 0)) {
    return refuse("data and out must not be NULL", message, message_cap);
  }
  *out = nullptr;
  SessionBuild built = Session::from_bytes(std::span<const uint8_t>(data, len));
  if (!built.session) return refuse(built.error, message, message_cap);
  *out = new tessivar_session{std::move(*built.session)};
  clear_message(message, message_cap);
  return 0;
}
