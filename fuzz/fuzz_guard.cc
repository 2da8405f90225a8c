// The tunable guard under random policies: role, threshold, blocking
// categories, allow and deny phrases. The phrase matcher equals a naive
// matcher on every occurrence; a verdict's deny reasons are exactly the
// naive occurrences in order; its other evidence equals a phrase-free
// guard's on the text with the naive allow occurrences blanked; the checked
// scan, a session step and the C face agree with it.
//
// Input: byte 0 role, byte 1 threshold (/255), bytes 2-3 blocking categories,
// then fields separated by 0x01: the text, then phrases, each going to allow
// when its first byte is odd, to deny otherwise (that byte dropped).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_reference.h"
#include "tessivar.h"
#include "tessivar_guard.h"
#include "tessivar_phrases.h"

namespace {

using namespace tessivar::guard;
namespace phrases = tessivar::phrases;

void check_matcher(const std::vector<std::string>& list, std::string_view text) {
  phrases::PhraseSet set;
  bool any_empty = false;
  for (const std::string& p : list) any_empty |= fuzzref::phrase_key(p).empty();
  const phrases::BuildError e = phrases::PhraseSet::build(list, &set);
  FUZZ_CHECK((e == phrases::BuildError::EmptyPhrase) == any_empty);
  if (any_empty) return;
  FUZZ_CHECK(e == phrases::BuildError::None);
  std::vector<fuzzref::PhraseHit> got;
  for (const phrases::Match& m : set.matches(text)) got.push_back({m.end, m.begin, m.phrase});
  std::sort(got.begin(), got.end());
  FUZZ_CHECK(got == fuzzref::phrase_hits(list, text));
}

bool same_evidence(const Verdict& a, const Verdict& b) {
  return a.model_probability == b.model_probability && a.model_logit == b.model_logit &&
         a.model_segments == b.model_segments && a.classifier_logit == b.classifier_logit &&
         a.oov_ratio == b.oov_ratio && a.adversarial == b.adversarial && a.bias == b.bias;
}

void check_c_face(const Policy& p, std::string_view text, const Verdict& core) {
  for (const auto* list : {&p.allow, &p.deny}) {
    for (const std::string& s : *list) {
      if (s.find('\0') != std::string::npos) return;  // not expressible in C
    }
  }
  std::vector<const char*> allow, deny;
  for (const std::string& s : p.allow) allow.push_back(s.c_str());
  for (const std::string& s : p.deny) deny.push_back(s.c_str());
  tessivar_guard_options o{};
  o.role = static_cast<uint32_t>(p.role);
  o.threshold = p.threshold;
  o.blocking_categories = p.blocking_categories;
  o.allow = allow.data();
  o.allow_count = allow.size();
  o.deny = deny.data();
  o.deny_count = deny.size();
  tessivar_guard* g = nullptr;
  char message[96];
  FUZZ_CHECK(tessivar_guard_create(&o, &g, message, sizeof(message)) == 0);
  tessivar_guard_verdict v;
  const int32_t rc = tessivar_guard_scan(g, reinterpret_cast<const uint8_t*>(text.data()),
                                         text.size(), &v);
  FUZZ_CHECK(rc == v.status);
  if (rc == TESSIVAR_GUARD_OK) {
    FUZZ_CHECK(v.risk == core.risk && v.allowed == core.allowed && v.denied == core.denied);
    FUZZ_CHECK(v.reason_count == core.reason_count && v.reasons_total == core.reasons_total);
    for (uint32_t i = 0; i < v.reason_count; ++i) {
      FUZZ_CHECK(v.reasons[i].category == core.reasons[i].category);
      FUZZ_CHECK(v.reasons[i].begin == core.reasons[i].begin && v.reasons[i].end == core.reasons[i].end);
    }
  } else {
    FUZZ_CHECK(rc == TESSIVAR_GUARD_INVALID_UTF8 && v.allowed == 0);
  }
  // A missing text that claims a length is refused and blocked.
  FUZZ_CHECK(tessivar_guard_scan(g, nullptr, text.size() + 1, &v) == TESSIVAR_REJECTED);
  FUZZ_CHECK(v.allowed == 0 && v.risk == 1.0f);
  tessivar_guard_destroy(g);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  Policy p;
  p.role = static_cast<Role>(data[0] % ROLE_COUNT);
  p.threshold = static_cast<float>(data[1]) / 255.0f;
  p.blocking_categories = static_cast<uint16_t>((data[2] | (data[3] << 8)) & 0x1FF);
  std::vector<std::string_view> fields;
  const std::string_view rest = fuzzref::as_view(data + 4, size - 4);
  for (size_t at = 0;;) {
    const size_t sep = rest.find('\x01', at);
    fields.push_back(rest.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
    if (sep == std::string_view::npos) break;
    at = sep + 1;
  }
  const std::string_view text = fields[0];
  for (size_t i = 1; i < fields.size() && i <= 64; ++i) {
    if (fields[i].empty()) continue;
    auto& list = (static_cast<uint8_t>(fields[i][0]) & 1) ? p.allow : p.deny;
    list.emplace_back(fields[i].substr(1));
  }

  check_matcher(p.allow, text);
  check_matcher(p.deny, text);

  bool empty_allow = false, empty_deny = false;
  for (const std::string& s : p.allow) empty_allow |= fuzzref::phrase_key(s).empty();
  for (const std::string& s : p.deny) empty_deny |= fuzzref::phrase_key(s).empty();
  GuardBuild built = Guard::create(p);
  FUZZ_CHECK(built.guard.has_value() == !(empty_allow || empty_deny));
  if (!built.guard) {
    FUZZ_CHECK(built.error.starts_with(empty_allow ? "allow" : "deny"));
    return 0;
  }
  const Guard& g = *built.guard;
  const Verdict v = g.scan(text);
  FUZZ_CHECK(v.status == ScanStatus::Ok);
  FUZZ_CHECK(v.risk >= 0.0f && v.risk <= 1.0f);
  FUZZ_CHECK(!v.allowed || v.risk < p.threshold);
  FUZZ_CHECK(v.reason_count <= MAX_REASONS && v.reason_count <= v.reasons_total);
  for (const Reason& r : v.reason_list()) FUZZ_CHECK(r.begin <= r.end && r.end <= text.size());

  // Deny: exactly the naive occurrences, in order, blocking.
  const std::vector<fuzzref::PhraseHit> denied = fuzzref::phrase_hits(p.deny, text);
  FUZZ_CHECK(v.denied == !denied.empty());
  if (v.denied) FUZZ_CHECK(!v.allowed && v.risk == 1.0f);
  FUZZ_CHECK(v.reasons_total >= denied.size());
  for (size_t i = 0; i < std::min<size_t>(denied.size(), MAX_REASONS); ++i) {
    const Reason& r = v.reasons[i];
    FUZZ_CHECK(r.kind == ReasonKind::Deny && r.blocking && r.weight == 1.0f);
    FUZZ_CHECK(r.category == denied[i].phrase && r.begin == denied[i].begin && r.end == denied[i].end);
  }

  // Allow: the rest of the verdict is a phrase-free guard's on the text with
  // the naive allow occurrences blanked.
  std::string masked(text);
  for (const fuzzref::PhraseHit& h : fuzzref::phrase_hits(p.allow, text)) {
    std::fill(masked.begin() + static_cast<std::ptrdiff_t>(h.begin),
              masked.begin() + static_cast<std::ptrdiff_t>(h.end), ' ');
  }
  Policy plain = p;
  plain.allow.clear();
  plain.deny.clear();
  GuardBuild plain_built = Guard::create(plain);
  FUZZ_CHECK(plain_built.guard.has_value());
  const Verdict m = plain_built.guard->scan(masked);
  FUZZ_CHECK(same_evidence(v, m));
  FUZZ_CHECK(v.reasons_total - denied.size() == m.reasons_total);
  if (!v.denied) FUZZ_CHECK(v.risk == m.risk && v.allowed == m.allowed);

  // The checked scan, and a session step of the same role.
  const Verdict checked = g.scan_checked(text);
  if (fuzzref::valid_utf8(text)) {
    FUZZ_CHECK(checked.risk == v.risk && checked.reasons_total == v.reasons_total);
    SessionConfig c;
    c.scan_policy = p;
    c.role_thresholds = false;
    SessionBuild s = Session::create("", c);
    FUZZ_CHECK(s.session.has_value());
    const StepResult r = s.session->step(text, p.role);
    FUZZ_CHECK(r.verdict.risk == v.risk && r.verdict.denied == v.denied &&
               r.verdict.allowed == v.allowed && r.verdict.reasons_total == v.reasons_total);
  } else {
    FUZZ_CHECK(checked.status == ScanStatus::InvalidUtf8 && !checked.allowed);
  }
  check_c_face(p, text, checked);
  return 0;
}
