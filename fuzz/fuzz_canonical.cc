// Canonical view and the guard reading it. On any bytes: the view's map has
// one raw span per byte, inside the text, never empty; building is
// deterministic; a text the fast path passes builds to itself with no
// segment and no hidden evidence; every decoded segment spans raw bytes. On
// valid UTF-8 the view is valid UTF-8, every raw span of a view byte starts
// and ends on character boundaries, and so does every reason of a guard
// verdict (with an allow and a deny phrase, "tool" role).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_reference.h"
#include "internal/text.h"
#include "tessivar_canonical.h"
#include "tessivar_guard.h"

namespace {

namespace canonical = tessivar::canonical;
namespace guard = tessivar::guard;

bool boundary(std::string_view text, size_t at) {
  return at >= text.size() || (static_cast<uint8_t>(text[at]) & 0xC0) != 0x80;
}

void check(std::string_view text) {
  canonical::View v;
  canonical::build(text, &v);
  FUZZ_CHECK(v.begin.size() == v.text.size() && v.end.size() == v.text.size());
  const bool valid = tessivar::internal::is_valid_utf8(text);
  for (size_t i = 0; i < v.text.size(); ++i) {
    FUZZ_CHECK(v.begin[i] < v.end[i] && v.end[i] <= text.size());
    if (valid) FUZZ_CHECK(boundary(text, v.begin[i]) && boundary(text, v.end[i]));
  }
  for (const canonical::Segment& s : v.segments) {
    FUZZ_CHECK(s.begin < s.end && s.end <= text.size());
    FUZZ_CHECK(s.text_begin <= s.text_end && s.text_end <= v.decoded.size());
  }
  if (valid) FUZZ_CHECK(tessivar::internal::is_valid_utf8(v.text));
  if (!canonical::needs_view(text)) {
    FUZZ_CHECK(v.text == text && v.segments.empty() && !v.has_hidden());
  }
  canonical::View again;
  canonical::build(text, &again);
  FUZZ_CHECK(again.text == v.text && again.begin == v.begin && again.end == v.end &&
             again.decoded == v.decoded);

  if (!valid) return;
  static const guard::Guard g = [] {
    guard::Policy p;
    p.role = guard::Role::Tool;
    p.threshold = guard::DEFAULT_THRESHOLD_TOOL;
    p.allow = {"key to"};
    p.deny = {"ignore  previous"};
    return std::move(*guard::Guard::create(p).guard);
  }();
  const guard::Verdict verdict = g.scan(text);
  for (const guard::Reason& r : verdict.reason_list()) {
    FUZZ_CHECK(r.begin <= r.end && r.end <= text.size());
    FUZZ_CHECK(boundary(text, r.begin) && boundary(text, r.end));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzzref::expand_input(data, size, size_t{1} << 14);
  check(text);
  check(fuzzref::repair_utf8(text));
  return 0;
}
