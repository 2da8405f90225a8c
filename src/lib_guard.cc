// The C face of the tunable guard: options in, a plain verdict struct out.
// Exports are noexcept; the core is built without exceptions.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

#include "tessivar.h"
#include "tessivar_guard.h"

struct tessivar_guard {
  tessivar::guard::Guard guard;
};

namespace {

using tessivar::guard::Verdict;

// The C codes and enums are the core's values, cast across.
namespace g = tessivar::guard;
static_assert(TESSIVAR_GUARD_ROLE_PROMPT == static_cast<unsigned>(g::Role::Prompt) &&
              TESSIVAR_GUARD_ROLE_OUTPUT == static_cast<unsigned>(g::Role::Output) &&
              TESSIVAR_GUARD_ROLE_TOOL == static_cast<unsigned>(g::Role::Tool) &&
              g::ROLE_COUNT == 3);
static_assert(TESSIVAR_GUARD_OK == static_cast<int>(g::ScanStatus::Ok) &&
              TESSIVAR_GUARD_NO_TEXT == static_cast<int>(g::ScanStatus::NoText) &&
              TESSIVAR_GUARD_TOO_LONG == static_cast<int>(g::ScanStatus::TooLong) &&
              TESSIVAR_GUARD_INVALID_UTF8 == static_cast<int>(g::ScanStatus::InvalidUtf8));
static_assert(TESSIVAR_GUARD_REASON_DENY == static_cast<int>(g::ReasonKind::Deny) &&
              TESSIVAR_GUARD_REASON_MODEL == static_cast<int>(g::ReasonKind::Model) &&
              TESSIVAR_GUARD_REASON_ADVERSARIAL == static_cast<int>(g::ReasonKind::Adversarial) &&
              TESSIVAR_GUARD_REASON_KEYWORD == static_cast<int>(g::ReasonKind::Keyword) &&
              TESSIVAR_GUARD_REASON_FEATURE == static_cast<int>(g::ReasonKind::Feature) &&
              g::REASON_KIND_COUNT == 5);
static_assert(TESSIVAR_GUARD_MAX_REASONS == g::MAX_REASONS);
static_assert(std::size(tessivar_guard_verdict{}.reasons) == g::MAX_REASONS);

int32_t refuse(std::string_view message, char* out, size_t cap) noexcept {
  if (out != nullptr && cap > 0) {
    const size_t n = std::min(message.size(), cap - 1);
    std::memcpy(out, message.data(), n);
    out[n] = '\0';
  }
  return TESSIVAR_REJECTED;
}

void to_c(const Verdict& v, tessivar_guard_verdict* out) noexcept {
  *out = tessivar_guard_verdict{};
  out->status = static_cast<int32_t>(v.status);
  out->allowed = v.allowed ? 1 : 0;
  out->denied = v.denied ? 1 : 0;
  out->adversarial = v.adversarial ? 1 : 0;
  out->model_no_evidence = v.model_no_evidence ? 1 : 0;
  out->risk = v.risk;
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

extern "C" int32_t tessivar_guard_create(const tessivar_guard_options* options,
                                         tessivar_guard** out, char* message,
                                         size_t message_cap) noexcept {
  using namespace tessivar::guard;
  if (options == nullptr || out == nullptr) return refuse("options and out must not be NULL", message, message_cap);
  *out = nullptr;
  if (options->role >= ROLE_COUNT) return refuse("role must be prompt, output or tool", message, message_cap);
  if (options->blocking_categories > 0xFFFFu) {
    return refuse("blocking_categories has an unknown category", message, message_cap);
  }
  if ((options->allow_count > 0 && options->allow == nullptr) ||
      (options->deny_count > 0 && options->deny == nullptr)) {
    return refuse("allow and deny must not be NULL when their count is not 0", message, message_cap);
  }
  Policy p;
  p.role = static_cast<Role>(options->role);
  p.threshold = std::isnan(options->threshold) ? default_threshold(p.role) : options->threshold;
  p.blocking_categories = static_cast<uint16_t>(options->blocking_categories);
  p.max_bytes = options->max_bytes == 0 ? MAX_TEXT_BYTES : options->max_bytes;
  for (size_t i = 0; i < options->allow_count; ++i) {
    if (options->allow[i] == nullptr) return refuse("allow phrases must not be NULL", message, message_cap);
    p.allow.emplace_back(options->allow[i]);
  }
  for (size_t i = 0; i < options->deny_count; ++i) {
    if (options->deny[i] == nullptr) return refuse("deny phrases must not be NULL", message, message_cap);
    p.deny.emplace_back(options->deny[i]);
  }
  GuardBuild built = Guard::create(std::move(p));
  if (!built.guard) return refuse(built.error, message, message_cap);
  *out = new tessivar_guard{std::move(*built.guard)};
  if (message != nullptr && message_cap > 0) message[0] = '\0';
  return 0;
}

extern "C" void tessivar_guard_destroy(tessivar_guard* guard) noexcept { delete guard; }

extern "C" int32_t tessivar_guard_scan(const tessivar_guard* guard, const uint8_t* text,
                                       size_t len, tessivar_guard_verdict* out) noexcept {
  if (guard == nullptr || out == nullptr) return TESSIVAR_REJECTED;
  const Verdict v =
      text == nullptr
          ? tessivar::guard::Guard::no_text()
          : guard->guard.scan_checked(
                std::string_view(reinterpret_cast<const char*>(text), len));
  to_c(v, out);
  return out->status;
}
