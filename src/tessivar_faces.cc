// The plain values and functions of tessivar_faces.h that do not touch the
// arena (the handle operations are in tessivar_arena.cc).

#include "tessivar_faces.h"

#include "internal/log.h"
#include "internal/text.h"
#include "tessivar.h"

namespace tessivar::faces {

// Thin adapters that give both faces plain types in place of internal ones: a refused text becomes
// a process outcome, and a decision code becomes a kind and from that a name. Nothing here keeps
// state or takes a handle, so calls need no order.
size_t count_work_words(std::string_view text) noexcept { return internal::count_work_words(text); }

std::optional<ProcessOutcome> text_refusal(const uint8_t* text, size_t len) noexcept {
  // CHECK_ALL also turns away empty and over-long-by-words text, which the guard's narrower check
  // flags let through.
  switch (internal::admit_text(text, len, internal::CHECK_ALL)) {
    case internal::TextRefusal::kNone: return std::nullopt;
    case internal::TextRefusal::kEmpty: return ProcessOutcome::kEmptyText;
    case internal::TextRefusal::kTooLong: return ProcessOutcome::kTextTooLong;
    case internal::TextRefusal::kInvalidUtf8: return ProcessOutcome::kInvalidUtf8;
    case internal::TextRefusal::kOverWordLimit: return ProcessOutcome::kWordLimit;
  }
  return std::nullopt;
}

std::optional<DecisionKind> decision_kind_of_code(int32_t code) noexcept {
  if (code == 0) return DecisionKind::Proceed;
  if (code == 1) return DecisionKind::Warn;
  if (code == 2) return DecisionKind::Escalate;
  // The lower bound keeps -9 out of Halt; 3 and above also fall through to nothing.
  if (code >= EXIT_DECISION_CODE && code <= -1) return DecisionKind::Halt;
  return std::nullopt;
}

std::string_view decision_code_name(int32_t code) noexcept {
  // Names come from SafetyDecision, so only codes without a kind reach the fallback below: -9
  // gives "Invalid", 3 gives "Unknown".
  if (const std::optional<DecisionKind> kind = decision_kind_of_code(code)) {
    SafetyDecision decision;
    decision.kind = *kind;
    return decision.name();
  }
  return code == TESSIVAR_REJECTED ? "Invalid" : "Unknown";
}

MemoryReadings memory_readings() noexcept {
  // Braced initialisation reads left to right, one source after another, so the three figures are
  // not a single snapshot.
  return MemoryReadings{ResourceGuard::read_rss_from_proc(), ResourceGuard::cgroup_memory_max(),
                        ResourceGuard::cgroup_memory_current()};
}

void emit_warning(const char* target, std::string_view message) noexcept {
  internal::log_warning(target, message);
}

}  // namespace tessivar::faces
