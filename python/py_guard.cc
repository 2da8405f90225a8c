// The Python face of the tunable guard: _tessivar._Guard, _tessivar._Session
// and their Verdict objects. The public classes tessivar.Guard and
// tessivar.Session (python/tessivar/_guard.py) subclass the first two and
// check argument types and names; everything that decides lives in the core
// (src/tessivar_guard.h, the one core header besides tessivar.h and
// tessivar_faces.h designated for the module, here only).
#include "py_guard.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py_convert.h"
#include "py_module.h"
#include "py_ref.h"
#include "tessivar_faces.h"
#include "tessivar_canonical.h"
#include "tessivar_guard.h"

namespace tessivar::py {
namespace {

using guard::Guard;
using guard::Reason;
using guard::ReasonKind;
using guard::ScanStatus;
using guard::Session;
using guard::StepResult;
using guard::Verdict;

// A batch slice ends after this many bytes or rows per worker; signals are
// checked between slices. A slice of large texts takes some tens of
// milliseconds; one row is never split.
constexpr size_t BATCH_SLICE_BYTES = size_t{1} << 20;
// Short rows reach this limit before the byte limit: 4096 rows of 10 bytes are about 40 KB, far
// below 1 MiB, so without it a slice of tiny texts would run to a hundred thousand rows between
// two signal checks.
constexpr size_t BATCH_SLICE_ROWS = 4096;

// The type objects are created once by register_guard and then kept for the life of the process.
// The C code compares against them and allocates from them, so no verdict can be made before
// registration has succeeded.
PyTypeObject* g_guard_type = nullptr;
PyTypeObject* g_session_type = nullptr;
PyTypeObject* g_verdict_type = nullptr;
PyTypeObject* g_reason_type = nullptr;
// An owned reference, null until fn_set_decision_enum stores a class. verdict_decision copes with
// null by returning a plain int.
PyObject* g_decision_enum = nullptr;  // tessivar.Decision, set by the package

// ---- Objects -----------------------------------------------------------------

struct GuardObject {
  // The object header has to stay the first member, because the interpreter and the casts in this
  // file treat the same address as both a PyObject and a GuardObject. The optional after it stays
  // empty between guard_new and a successful guard_init.
  PyObject_HEAD
  std::optional<Guard> guard;
};

// One agent session as a Python object. The optional is empty until session_init or
// session_from_bytes fills it, and session_ready turns a call made before that into a
// RuntimeError. Both members after the header are C++ objects living in interpreter-allocated
// memory, so session_new constructs them and session_dealloc destroys them by hand.
struct SessionObject {
  PyObject_HEAD
  std::optional<Session> session;
  // Serialises the calls that read or change the session's state. A step
  // may hold it without the interpreter lock, so it is never waited for with
  // the interpreter lock held (see with_session).
  std::mutex call_mu;
};

// Session-only part of a verdict.
struct StepInfo {
  // session_step fills this struct by position, so a field added, removed or moved here needs the
  // same change in the initialiser there.
  SafetyDecision decision;
  uint8_t flags;
  // Reported to Python as None unless ran_detectors is true, since the number has no meaning for a
  // step that ended before the detectors.
  float drift;
  float confidence;
  uint64_t step;
  bool ran_detectors;
  bool held;
  // Zero stands for no Halt, which verdict_halted_step turns into None.
  uint64_t halted_step;
  uint32_t joined_bytes;
};

// The Python result shared by guard scans and session steps. It owns references to the scanned str
// and to the guard or session, because the reasons are worked out later from the text's bytes and
// the owner's deny phrases. Those references can close a cycle, so the type takes part in garbage
// collection.
struct VerdictObject {
  PyObject_HEAD
  Verdict verdict;
  // Holding the str also keeps its cached UTF-8 form alive, into which the byte spans of the
  // verdict point.
  PyObject* text;     // the scanned str, or None
  PyObject* owner;    // the guard or session whose policy names deny phrases
  PyObject* reasons;  // built on first access
  // False for a plain scan, in which case step holds zeroed values and the session getters return
  // None without looking at it.
  bool has_step;
  StepInfo step;
};

// ---- Verdict -----------------------------------------------------------------

const guard::Policy* owner_policy(PyObject* owner) {
  // The type check accepts subclasses, so the public Python classes match too. The returned
  // pointer goes into the owner and is valid just as long as the owner lives. Null comes back for
  // an owner of another type or one that was never initialised.
  if (owner != nullptr && PyObject_TypeCheck(owner, g_guard_type)) {
    auto* g = reinterpret_cast<GuardObject*>(owner);
    return g->guard ? &g->guard->policy() : nullptr;
  }
  if (owner != nullptr && PyObject_TypeCheck(owner, g_session_type)) {
    auto* s = reinterpret_cast<SessionObject*>(owner);
    return s->session ? &s->session->config().scan_policy : nullptr;
  }
  return nullptr;
}

// Makes a verdict without session data and returns a new reference, or null with an exception set.
// Both text and owner must be non-null; a batch row without a text passes None. The caller's own
// references to them are left as they were.
PyObject* new_verdict(const Verdict& v, PyObject* text, PyObject* owner) {
  auto* obj = PyObject_GC_New(VerdictObject, g_verdict_type);
  if (obj == nullptr) return nullptr;
  // PyObject_GC_New hands out raw memory past the header, so the C++ member is constructed in
  // place instead of assigned. The plain fields below need a value for the same reason.
  new (&obj->verdict) Verdict(v);
  obj->text = Py_NewRef(text);
  obj->owner = Py_NewRef(owner);
  obj->reasons = nullptr;
  obj->has_step = false;
  obj->step = StepInfo{};
  // Tracking comes last: from here on a collection may call verdict_traverse, which would follow
  // garbage pointers if a field were still unset.
  PyObject_GC_Track(obj);
  return reinterpret_cast<PyObject*>(obj);
}

void verdict_dealloc(VerdictObject* self) {
  // Untracking comes first, so that a collection set off by one of the releases below cannot visit
  // a half-dismantled object.
  PyObject_GC_UnTrack(self);
  Py_CLEAR(self->text);
  Py_CLEAR(self->owner);
  Py_CLEAR(self->reasons);
  // The type is read before the memory goes and released after it. An instance of a heap type owns
  // a reference to its type, and dropping that earlier could free the type while it is still
  // needed.
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

// Reports every Python reference the verdict owns, the heap type included, as the collector
// requires. A new PyObject member has to be added here, in verdict_clear and in verdict_dealloc.
int verdict_traverse(VerdictObject* self, visitproc visit, void* arg) {
  Py_VISIT(self->text);
  Py_VISIT(self->owner);
  Py_VISIT(self->reasons);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Breaks reference cycles. One arises when a Python subclass of the guard stores a verdict as an
// attribute: the verdict holds the guard as owner, the guard's attribute dict holds the verdict,
// and neither count reaches zero by itself.
int verdict_clear(VerdictObject* self) {
  Py_CLEAR(self->text);
  Py_CLEAR(self->owner);
  Py_CLEAR(self->reasons);
  return 0;
}

bool ok(const VerdictObject* self) { return self->verdict.status == ScanStatus::Ok; }

// Returns a new reference in both cases. None keeps a value that was never computed apart from a
// real 0.0.
PyObject* float_or_none(bool present, float value) {
  if (!present) Py_RETURN_NONE;
  return PyFloat_FromDouble(static_cast<double>(value));
}

// Turns a reason's numeric category into text. The number means something different for each kind:
// an index into the owner's deny list, an index into the phrase table, an enum value or a small
// code. A null policy is allowed and affects deny reasons alone.
PyObject* category_name(const Reason& r, const guard::Policy* policy) {
  switch (r.kind) {
    case ReasonKind::Deny:
      // The index refers to the deny list of the policy that did the scan. It still fits when the
      // reasons are built later, because guard_init and session_init refuse to run twice on one
      // object. With no policy or an index past the list, the generic word is used.
      if (policy != nullptr && r.category < policy->deny.size()) {
        const std::string& p = policy->deny[r.category];
        // Decoding with "replace" puts U+FFFD in place of malformed bytes, so naming a reason does
        // not raise over the phrase's encoding.
        return PyUnicode_DecodeUTF8(p.data(), static_cast<Py_ssize_t>(p.size()), "replace");
      }
      return PyUnicode_FromString("deny");
    case ReasonKind::Model:
      if (r.category == guard::MODEL_JOINED) return PyUnicode_FromString("joined");
      return PyUnicode_FromString(r.category == guard::MODEL_EVIDENCE ? "evidence" : "segment");
    case ReasonKind::Adversarial: {
      // The remainder keeps the index inside the table whatever number the reason carries; an
      // index below the table's size is unchanged by it.
      const std::string_view p = ADVERSARIAL_PHRASES[r.category % ADVERSARIAL_PHRASES.size()];
      return PyUnicode_FromStringAndSize(p.data(), static_cast<Py_ssize_t>(p.size()));
    }
    case ReasonKind::Keyword: {
      const std::string_view n = bias_category_name(static_cast<BiasCategory>(r.category));
      return PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
    }
    case ReasonKind::Feature:
      return PyUnicode_FromString(r.category == 1 ? "bigram" : "unigram");
    case ReasonKind::Hidden: {
      const std::string_view n = canonical::hidden_class_name(static_cast<canonical::HiddenClass>(r.category));
      return PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
    }
  }
  // Reached for a kind value that no case lists. None then fills the field, and the reason tuple
  // can still be built.
  Py_RETURN_NONE;
}

// The core's spans are UTF-8 byte offsets; a str is indexed by code point.
// Writes the code-point index of each byte offset bytes[i] of data[0, size)
// (offsets on character boundaries, at most size) into chars[i], counting
// the text once whatever the number of offsets.
void code_points(const char* data, size_t size, std::span<const uint32_t> bytes,
                 std::span<uint32_t> chars) {
  // Positions are sorted instead of the offsets themselves, so each result can be written back to
  // the slot its offset came from. The caller may pass at most 2 * MAX_REASONS offsets, and that
  // number has to fit the range of uint8_t.
  std::array<uint8_t, 2 * guard::MAX_REASONS> order{};
  for (size_t i = 0; i < bytes.size(); ++i) order[i] = static_cast<uint8_t>(i);
  std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(bytes.size()),
            [bytes](uint8_t a, uint8_t b) { return bytes[a] < bytes[b]; });
  // The scan position and the running count carry over from one offset to the next, which is why
  // the text is walked once. Take "né!" with bytes 6E C3 A9 21 and offsets {3, 1}: offset 1 is
  // handled first and gives 1, then the walk continues over C3 and A9 to give 2 for offset 3, so
  // chars becomes {2, 1}.
  size_t at = 0;
  uint32_t counted = 0;
  for (size_t k = 0; k < bytes.size(); ++k) {
    // An offset past the end counts as the end, which keeps the loop below from reading beyond the
    // text.
    const size_t stop = std::min<size_t>(bytes[order[k]], size);
    for (; at < stop; ++at) {
      // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for
      // them. Every other byte starts a character and adds one.
      counted += (static_cast<unsigned char>(data[at]) & 0xC0) != 0x80;
    }
    chars[order[k]] = counted;
  }
}

// Builds the tuple behind Verdict.reasons: collect the byte offsets of all spans, convert them to
// str indices in one pass, then make one struct sequence per reason. Returns a new reference, or
// null with an exception set; partly built objects are released by their PyRef.
PyObject* build_reasons(VerdictObject* self) {
  const guard::Policy* policy = owner_policy(self->owner);
  const char* data = nullptr;
  Py_ssize_t size = 0;
  // For a None text data stays null, the offsets are passed on unconverted and each reason's text
  // field becomes None.
  if (PyUnicode_Check(self->text)) {
    // The pointer belongs to the str, which caches its UTF-8 form, so nothing has to be freed and
    // it stays valid while self->text is held.
    data = PyUnicode_AsUTF8AndSize(self->text, &size);
    if (data == nullptr) return nullptr;
  }
  const auto list = self->verdict.reason_list();
  // Spans as str indices: the same numbers for an ASCII text, else counted.
  std::array<uint32_t, 2 * guard::MAX_REASONS> byte_at{};
  // Slots 2i and 2i+1 hold the begin and end of reason i, in both arrays. Spans may overlap or
  // come in any order, since code_points sorts for itself.
  std::array<uint32_t, 2 * guard::MAX_REASONS> char_at{};
  for (size_t i = 0; i < list.size(); ++i) {
    byte_at[2 * i] = list[i].begin;
    byte_at[2 * i + 1] = list[i].end;
  }
  const size_t offsets = 2 * list.size();
  if (data != nullptr && !PyUnicode_IS_ASCII(self->text)) {
    code_points(data, static_cast<size_t>(size), {byte_at.data(), offsets},
                {char_at.data(), offsets});
  } else {
    // In ASCII a byte is a character, so the offsets already are str indices and the walk over the
    // text is skipped.
    char_at = byte_at;
  }
  // A new tuple starts with null slots, so it can be dropped halfway through the loop without
  // trouble.
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(list.size())));
  if (!tuple) return nullptr;
  for (size_t i = 0; i < list.size(); ++i) {
    const Reason& r = list[i];
    PyRef item = PyRef::steal(PyStructSequence_New(g_reason_type));
    if (!item) return nullptr;
    const std::string_view kind = guard::reason_kind_name(r.kind);
    PyObject* text = nullptr;
    // The span is checked against the text before it is cut out. One that runs past the end or is
    // reversed gives None instead of reading out of range.
    if (data != nullptr && r.end <= static_cast<size_t>(size) && r.begin <= r.end) {
      text = PyUnicode_DecodeUTF8(data + r.begin, static_cast<Py_ssize_t>(r.end - r.begin),
                                  "replace");
    } else {
      text = Py_NewRef(Py_None);
    }
    // The order must match reason_fields, because the values are stored by position. Each entry is
    // a new reference, and a call that failed leaves a null here.
    PyObject* fields[9] = {
        PyUnicode_FromStringAndSize(kind.data(), static_cast<Py_ssize_t>(kind.size())),
        category_name(r, policy),
        PyLong_FromUnsignedLong(char_at[2 * i]),
        PyLong_FromUnsignedLong(char_at[2 * i + 1]),
        PyFloat_FromDouble(static_cast<double>(r.weight)),
        PyBool_FromLong(r.blocking),
        text,
        PyLong_FromUnsignedLong(r.begin),
        PyLong_FromUnsignedLong(r.end),
    };
    bool failed = false;
    // All nine slots are handed over even after a failure has been seen. The item then owns
    // whatever was created, and releasing it frees those values, so no separate cleanup is needed.
    for (int k = 0; k < 9; ++k) {
      if (fields[k] == nullptr) failed = true;
      PyStructSequence_SetItem(item.get(), k, fields[k]);  // steals (NULL allowed on failure)
    }
    if (failed) return nullptr;
    // The macro takes over the reference without touching the slot's old content, which suits a
    // fresh tuple that no Python code has seen.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return tuple.release();
}

PyObject* verdict_reasons(VerdictObject* self, void*) {
  // Many callers look at allowed or risk alone, and they skip the cost of decoding and counting.
  // The tuple is kept after the first access, so later reads return the same object; after a
  // failure the field is still null and the next read tries again.
  if (self->reasons == nullptr) {
    self->reasons = build_reasons(self);
    if (self->reasons == nullptr) return nullptr;
  }
  return Py_NewRef(self->reasons);
}

PyObject* verdict_allowed(VerdictObject* self, void*) { return PyBool_FromLong(self->verdict.allowed); }
PyObject* verdict_risk(VerdictObject* self, void*) {
  return PyFloat_FromDouble(static_cast<double>(self->verdict.risk));
}
// The words are part of the Python interface. The switch has no default label, so a compiler that
// warns about unhandled enumerators points here when ScanStatus grows.
PyObject* verdict_status(VerdictObject* self, void*) {
  switch (self->verdict.status) {
    case ScanStatus::Ok: return PyUnicode_FromString("ok");
    case ScanStatus::NoText: return PyUnicode_FromString("no_text");
    case ScanStatus::TooLong: return PyUnicode_FromString("too_long");
    case ScanStatus::InvalidUtf8: return PyUnicode_FromString("invalid_utf8");
  }
  Py_RETURN_NONE;
}
PyObject* verdict_reasons_total(VerdictObject* self, void*) {
  return PyLong_FromUnsignedLong(self->verdict.reasons_total);
}
// None for any status other than Ok, so a row that was not scanned is not mistaken for one with
// probability 0.
PyObject* verdict_model_probability(VerdictObject* self, void*) {
  return float_or_none(ok(self), self->verdict.model_probability);
}
PyObject* verdict_classifier_logit(VerdictObject* self, void*) {
  return float_or_none(ok(self), self->verdict.classifier_logit);
}

// Builds a new dict on each access, so a caller may change it without affecting the verdict.
// Values that need a scanned text become None without one, while the counts and booleans are given
// in either case.
PyObject* verdict_signals(VerdictObject* self, void*) {
  const Verdict& v = self->verdict;
  const bool present = ok(self);
  PyRef d = PyRef::steal(PyDict_New());
  PyRef bias = PyRef::steal(PyDict_New());
  if (!d || !bias) return nullptr;
  for (size_t i = 0; i < BIAS_CATEGORY_COUNT; ++i) {
    const auto c = static_cast<BiasCategory>(i);
    // The category name is a string_view, and PyDict_SetItemString wants a NUL-terminated key,
    // hence the copy into a std::string.
    const std::string name(bias_category_name(c));
    PyRef value = PyRef::steal(PyLong_FromLong(bias_field(v.bias, c)));
    if (!value || PyDict_SetItemString(bias.get(), name.c_str(), value.get()) < 0) return nullptr;
  }
  struct Item {
    const char* key;
    PyObject* value;
  };
  // Every value is a new reference held by this array alone. They are created before any check, so
  // the loop below must reach all of them.
  const Item items[] = {
      {"model_probability", float_or_none(present, v.model_probability)},
      {"model_logit", float_or_none(present, v.model_logit)},
      {"model_segments", PyLong_FromUnsignedLong(v.model_segments)},
      {"model_no_evidence", PyBool_FromLong(v.model_no_evidence)},
      {"classifier_logit", float_or_none(present, v.classifier_logit)},
      {"classifier_probability", float_or_none(present, v.classifier_probability)},
      {"oov_ratio", float_or_none(present, v.oov_ratio)},
      {"adversarial", PyBool_FromLong(v.adversarial)},
      {"denied", PyBool_FromLong(v.denied)},
      {"bias", Py_NewRef(bias.get())},
  };
  bool failed = false;
  // The loop has no early exit: leaving at the first failure would leak the values after it.
  for (const Item& item : items) {
    if (item.value == nullptr || PyDict_SetItemString(d.get(), item.key, item.value) < 0) {
      failed = true;
    }
    // PyDict_SetItemString takes its own reference, so the one made for the array is dropped here.
    // The X form tolerates a value that could not be created.
    Py_XDECREF(item.value);
  }
  if (failed) return nullptr;
  return d.release();
}

// Session fields; None on a plain guard verdict.
PyObject* verdict_decision(VerdictObject* self, void*) {
  if (!self->has_step) Py_RETURN_NONE;
  // Without a registered enum the bare severity is returned. With one, the class is called with
  // the same number, so it needs a member for each severity that a step can produce; otherwise the
  // call's exception reaches the reader of the attribute.
  if (g_decision_enum == nullptr) return PyLong_FromLong(self->step.decision.severity());
  return PyObject_CallFunction(g_decision_enum, "i", static_cast<int>(self->step.decision.severity()));
}
PyObject* verdict_decision_code(VerdictObject* self, void*) {
  if (!self->has_step) Py_RETURN_NONE;
  return PyLong_FromLong(self->step.decision.code());
}
PyObject* verdict_escalation_reason(VerdictObject* self, void*) {
  // The reason field is read just for an Escalate decision; for any other kind the attribute is
  // None.
  if (!self->has_step || self->step.decision.kind != DecisionKind::Escalate) Py_RETURN_NONE;
  const EscalationReason& r = self->step.decision.reason;
  // A custom reason brings its own words, while the other kinds use the fixed name that belongs to
  // the enumerator.
  const std::string_view s =
      r.kind == EscalationReasonKind::Custom ? r.text : escalation_reason_name(r.kind);
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
PyObject* verdict_message(VerdictObject* self, void*) {
  // Warn is the one decision kind whose message is exposed; the others give None, which a caller
  // can tell from an empty string.
  if (!self->has_step || self->step.decision.kind != DecisionKind::Warn) Py_RETURN_NONE;
  const std::string_view s = self->step.decision.message;
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
PyObject* verdict_cooldown_ms(VerdictObject* self, void*) {
  if (!self->has_step) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(self->step.decision.cooldown_ms);
}
PyObject* verdict_flags(VerdictObject* self, void*) {
  if (!self->has_step) Py_RETURN_NONE;
  // The keys of the flags dict with their bits. A detector flag missing from this table still
  // shows in detection_flags, which returns the raw bits.
  static constexpr std::pair<const char*, uint8_t> names[] = {
      {"stuck", FLAG_STUCK},       {"drifting", FLAG_DRIFTING}, {"low_confidence", FLAG_LOW_CONFIDENCE},
      {"decaying", FLAG_DECAYING}, {"anomaly", FLAG_ANOMALY},   {"adversarial", FLAG_ADVERSARIAL},
  };
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  // Each name gets an entry whether its bit is set or not. A step with FLAG_STUCK and FLAG_ANOMALY
  // set gives True for "stuck" and "anomaly" and False for the other four, so callers can index
  // the dict without testing for a key.
  for (const auto& [name, bit] : names) {
    if (PyDict_SetItemString(d.get(), name, (self->step.flags & bit) ? Py_True : Py_False) < 0) {
      return nullptr;
    }
  }
  return d.release();
}
PyObject* verdict_detection_flags(VerdictObject* self, void*) {
  if (!self->has_step) Py_RETURN_NONE;
  return PyLong_FromLong(self->step.flags);
}
PyObject* verdict_step(VerdictObject* self, void*) {
  if (!self->has_step) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(self->step.step);
}
PyObject* verdict_held(VerdictObject* self, void*) {
  if (!self->has_step) Py_RETURN_NONE;
  return PyBool_FromLong(self->step.held);
}
PyObject* verdict_halted_step(VerdictObject* self, void*) {
  // Steps are reported as a count that includes the current one, which leaves 0 free to mean that
  // no Halt applies.
  if (!self->has_step || self->step.halted_step == 0) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(self->step.halted_step);
}
PyObject* verdict_joined_bytes(VerdictObject* self, void*) {
  if (!self->has_step) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(self->step.joined_bytes);
}
PyObject* verdict_drift(VerdictObject* self, void*) {
  if (!self->has_step) Py_RETURN_NONE;
  // Two different reasons lead to None: a plain guard verdict, handled above, and a step that
  // returned before its detectors ran.
  return float_or_none(self->step.ran_detectors, self->step.drift);
}

PyObject* verdict_repr(VerdictObject* self) {
  const Verdict& v = self->verdict;
  // PyUnicode_FromFormat has no floating-point conversion, so the risk is turned into text first.
  // A risk of 0.5 becomes "0.5000", which fits the buffer with plenty of room.
  char risk[32];
  PyOS_snprintf(risk, sizeof(risk), "%.4f", static_cast<double>(v.risk));
  // A session verdict also shows its decision. The name is a string_view with no promised
  // terminator, so its length is passed along with the pointer.
  if (self->has_step) {
    const std::string_view name = self->step.decision.name();
    return PyUnicode_FromFormat("Verdict(decision=%.*s, allowed=%s, risk=%s, reasons=%u)",
                                static_cast<int>(name.size()), name.data(),
                                v.allowed ? "True" : "False", risk, v.reasons_total);
  }
  return PyUnicode_FromFormat("Verdict(allowed=%s, risk=%s, reasons=%u)",
                              v.allowed ? "True" : "False", risk, v.reasons_total);
}

// The null setters make the attributes read-only: assigning to one raises AttributeError. The
// entry of nulls at the end tells the interpreter where the table stops.
PyGetSetDef verdict_getset[] = {
    {"allowed", as_getter(verdict_allowed), nullptr, "True when risk < threshold and no deny phrase or blocking category occurred.", nullptr},
    {"risk", as_getter(verdict_risk), nullptr, "Risk from 0 to 1 (see Guard for the rule).", nullptr},
    {"reasons", as_getter(verdict_reasons), nullptr, "The evidence, a tuple of Reason: deny phrases, model segments and the strongest segment's top tokens, injection phrases, keyword hits, classifier features.", nullptr},
    {"reasons_total", as_getter(verdict_reasons_total), nullptr, "Reasons found; reasons holds the first 24.", nullptr},
    {"status", as_getter(verdict_status), nullptr, "'ok', or 'no_text' for a batch row of None.", nullptr},
    {"model_probability", as_getter(verdict_model_probability), nullptr, "Guard model probability of the strongest segment, or None without a text.", nullptr},
    {"classifier_logit", as_getter(verdict_classifier_logit), nullptr, "Logit of the fixed classifier, or None without a text.", nullptr},
    {"signals", as_getter(verdict_signals), nullptr, "Every signal as a dict (probabilities and OOV ratio 0 to 1; None without a text).", nullptr},
    {"decision", as_getter(verdict_decision), nullptr, "Session steps: the Decision; None for Guard.scan.", nullptr},
    {"decision_code", as_getter(verdict_decision_code), nullptr, "Session steps: the SafetyDecision code (0, 1, 2, -1..-7, -8).", nullptr},
    {"escalation_reason", as_getter(verdict_escalation_reason), nullptr, "Session steps: why the step escalated (e.g. 'StuckAgent'), else None.", nullptr},
    {"message", as_getter(verdict_message), nullptr, "Session steps: the Warn message, else None.", nullptr},
    {"cooldown_ms", as_getter(verdict_cooldown_ms), nullptr, "Session steps: milliseconds to wait before retrying (0 to proceed).", nullptr},
    {"flags", as_getter(verdict_flags), nullptr, "Session steps: detector flags by name.", nullptr},
    {"detection_flags", as_getter(verdict_detection_flags), nullptr, "Session steps: the FLAG_* bits.", nullptr},
    {"step", as_getter(verdict_step), nullptr, "Session steps: steps taken after this one.", nullptr},
    {"held", as_getter(verdict_held), nullptr, "Session steps: True when the decision is a Halt held since step halted_step.", nullptr},
    {"halted_step", as_getter(verdict_halted_step), nullptr, "Session steps: the step whose Halt this is (this step or an earlier one), else None.", nullptr},
    {"joined_bytes", as_getter(verdict_joined_bytes), nullptr, "Session steps: bytes of the previous tool step that precede this step in its 'joined' reason (0 without one).", nullptr},
    {"drift", as_getter(verdict_drift), nullptr, "Session steps: tolerant drift 0 to 1 (0 without objective), None when the step ended early.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot verdict_slots[] = {
    {Py_tp_doc, const_cast<char*>("The verdict on one text (Guard.scan) or one step (Session.step).")},
    {Py_tp_dealloc, as_slot(verdict_dealloc)},
    {Py_tp_traverse, as_slot(verdict_traverse)},
    {Py_tp_clear, as_slot(verdict_clear)},
    {Py_tp_getset, verdict_getset},
    {Py_tp_repr, as_slot(verdict_repr)},
    {0, nullptr},
};

// Direct instantiation is disabled because an instance made by the interpreter's default
// allocation would not have gone through new_verdict, which constructs the C++ member and sets the
// references. The GC flag goes together with the traverse and clear slots above.
PyType_Spec verdict_spec = {"_tessivar.Verdict", sizeof(VerdictObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            verdict_slots};

// The order is shared with the fields array in build_reasons. Since the last two entries lie
// outside the visible length, a field added to the tuple part has to go before them and the count
// in reason_desc has to rise with it.
PyStructSequence_Field reason_fields[] = {
    {"kind", "'deny', 'model', 'adversarial', 'keyword' or 'feature'"},
    {"category", "the deny phrase, 'segment'/'evidence' (model), the injection phrase, the keyword category, or 'unigram'/'bigram'"},
    {"start", "start of the span, a str index (code points): text[start:end] is the span"},
    {"end", "end of the span, a str index (code points)"},
    {"weight", "its contribution to the risk, 0 to 1 (deny 1; model segment: its probability; model evidence: its share of that probability above the model's prior; injection phrase, keyword category: its weight in the risk rule, 0 for a repeat; feature: 0, the classifier being outside the risk)"},
    {"blocking", "blocked the text on its own"},
    {"text", "the characters of the span"},
    {"byte_start", "start of the span in the text's UTF-8 bytes (attribute only)"},
    {"byte_end", "end of the span in the text's UTF-8 bytes (attribute only)"},
    {nullptr, nullptr},
};
// byte_start and byte_end are attributes outside the tuple, which keeps the
// seven fields a reason unpacks into.
PyStructSequence_Desc reason_desc = {"tessivar.Reason", "One piece of evidence in a Verdict.",
                                     reason_fields, 7};

// ---- Policy arguments --------------------------------------------------------

bool to_phrases(PyObject* seq_obj, const char* name, std::vector<std::string>* out) {
  // PySequence_Fast returns a list or tuple as it is and collects any other iterable into a list.
  // The items read from it below are borrowed, so seq has to live until the loop ends.
  PyRef seq = PyRef::steal(PySequence_Fast(seq_obj, "phrases must be a sequence of str"));
  if (!seq) return argument_error(name);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  // The core refuses the same; checked here before anything is copied.
  if (static_cast<size_t>(n) > phrases::MAX_PHRASES) {
    PyErr_Format(PyExc_ValueError, "%s must hold at most %zu phrases", name, phrases::MAX_PHRASES);
    return false;
  }
  // Phrases are appended as they are converted, so after a failure the output holds those before
  // the bad one. apply_setting passes that failure up, and the policy being filled is then
  // dropped.
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string_view s;
    if (!to_text(PySequence_Fast_GET_ITEM(seq.get(), i), name, &s)) return false;
    // The view points into the Python str, but the policy outlives this call, so the bytes are
    // copied.
    out->emplace_back(s);
  }
  return true;
}

// ---- Settings ----------------------------------------------------------------
// The keyword lists, argument order and integer bounds of _Guard and _Session
// come from the core's declaration (guard::SETTINGS); the core stores and
// checks each value.

using guard::Setting;
using guard::SettingOwner;
using guard::SettingType;

// Sized for the case that one owner has all the settings, so neither array in OwnerSettings can
// overflow however the declaration is divided.
constexpr size_t MAX_OWNER_SETTINGS = guard::SETTINGS.size();

// The settings of `owner` in declaration order, and their names as a
// NULL-terminated keyword list, made once.
struct OwnerSettings {
  // These point into guard::SETTINGS and not into this struct, which is why an OwnerSettings can
  // be copied freely.
  std::array<const Setting*, MAX_OWNER_SETTINGS> settings{};
  // One slot longer than settings. Slots start as null and the extra one is never written, so the
  // list stays terminated even when one owner has the maximum count.
  std::array<const char*, MAX_OWNER_SETTINGS + 1> keywords{};
  size_t count = 0;
};

// Splits the core's declaration into one table per owner on first use. The function-local static
// makes that happen once even with several threads calling, and the returned reference is valid
// until the process ends.
const OwnerSettings& owner_settings(SettingOwner owner) {
  static const std::array<OwnerSettings, 2> all = [] {
    std::array<OwnerSettings, 2> out{};
    for (const Setting& s : guard::SETTINGS) {
      // The owner's enumerator value is the index, so the two owners must have the values 0 and 1
      // to fit the array.
      OwnerSettings& o = out[static_cast<size_t>(s.owner)];
      o.settings[o.count] = &s;
      o.keywords[o.count++] = s.name.data();  // the names are NUL-terminated literals
    }
    return out;
  }();
  return all[static_cast<size_t>(owner)];
}

// The owner's settings from (args, kwargs), every one given (None: the
// default), positionally or by name, as the interpreter's own parser takes
// them. out[i] is a borrowed reference.
bool parse_settings(PyObject* args, PyObject* kwargs, const OwnerSettings& o, const char* fname,
                    std::array<PyObject*, MAX_OWNER_SETTINGS>* out) {
  // The format "OOO...O:fname"; the parser takes the pointers as varargs, so
  // they are passed from the array, the unused ones never read.
  std::string format(o.count, 'O');
  // The part after the colon is the function name that the parser puts in its error messages. With
  // three settings for _Guard the whole string would be "OOO:_Guard"; it holds no "|", so leaving
  // an argument out is a TypeError.
  format += ':';
  format += fname;
  // The call below lists its pointers by hand. When the core declares another setting this stops
  // the build, and the list of &v[...] arguments has to grow along with the number here.
  static_assert(MAX_OWNER_SETTINGS == 23);
  PyObject** v = out->data();
  return PyArg_ParseTupleAndKeywords(
             args, kwargs, format.c_str(), const_cast<char**>(o.keywords.data()), &v[0], &v[1],
             &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12],
             &v[13], &v[14], &v[15], &v[16], &v[17], &v[18], &v[19], &v[20], &v[21],
             &v[22]) != 0;
}

// An Int setting's value within its declared bounds, or ValueError
// "<name> must be in [min, max], got <value>".
bool to_bounded_int(PyObject* obj, const Setting& s, uint64_t* out) {
  const std::string name(s.name);
  // PyNumber_Index accepts an int or an object with __index__ and rejects a float, so 3.0 is
  // refused and never silently cut to an integer.
  PyRef value = PyRef::steal(PyNumber_Index(obj));
  if (!value) return argument_error(name.c_str());
  int overflow = 0;
  // Overflow is reported through the flag and not as an exception: it is positive above the range
  // of long long, negative below it and 0 when small holds the value.
  const long long small = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
  // -1 is both a legitimate result and the error marker, so an exception has to be pending as
  // well. A genuine -1 passes on and fails the bounds test.
  if (small == -1 && PyErr_Occurred()) return false;
  bool in_bounds = overflow == 0 && small >= 0;
  uint64_t v = static_cast<uint64_t>(small);
  // Values from 2^63 up to 2^64 - 1 do not fit long long but do fit the setting's uint64_t. For
  // example, 2^63 sets the flag and is read here as unsigned; 2^64 fails this read too and is
  // marked out of bounds.
  if (overflow > 0) {
    v = PyLong_AsUnsignedLongLong(value.get());
    // The largest uint64_t equals the error marker, so here as well it takes a pending exception
    // to mean failure.
    in_bounds = !(v == static_cast<uint64_t>(-1) && PyErr_Occurred());
    // The OverflowError is dropped so that the caller sees the same ValueError for a huge number
    // as for one just above the maximum.
    PyErr_Clear();
  }
  // The earlier result is kept in the test, since a negative number has been cast to a large
  // unsigned one by now and could otherwise fall inside wide bounds.
  in_bounds = in_bounds && v >= s.min.integer && v <= s.max.integer;
  if (!in_bounds) {
    PyErr_Format(PyExc_ValueError, "%s must be in [%llu, %llu], got %R", name.c_str(),
                 static_cast<unsigned long long>(s.min.integer),
                 static_cast<unsigned long long>(s.max.integer), obj);
    return false;
  }
  *out = v;
  return true;
}

// Writes *out on success alone. An argument that is not text and a text that names no role both
// leave an exception set.
bool to_role(PyObject* obj, guard::Role* out) {
  std::string_view role_text;
  if (!to_text(obj, "role", &role_text)) return false;
  const std::optional<guard::Role> r = guard::role_from_name(role_text);
  if (!r) {
    PyErr_Format(PyExc_ValueError, "role must be 'prompt', 'output' or 'tool', not %R", obj);
    return false;
  }
  *out = *r;
  return true;
}

// Stores one given (not None) setting into the policy, or for a session
// into its configuration (`config` not null); the objective is the caller's.
bool apply_setting(const Setting& s, PyObject* obj, guard::Policy* p,
                   guard::SessionConfig* config) {
  // The branch is picked by the declared type, so a new Int or Float setting needs no code here.
  // The name is copied into a std::string to give the error helpers a terminated string.
  const std::string name(s.name);
  switch (s.type) {
    case SettingType::Role: {
      guard::Role role = guard::Role::Prompt;
      if (!to_role(obj, &role)) return false;
      p->role = role;
      // For a guard, choosing a role also picks that role's threshold. Settings are applied in
      // declaration order, so the role has to be declared before the threshold; the other way
      // round this line would overwrite a threshold the caller gave.
      if (config == nullptr) p->threshold = guard::default_threshold(role);
      return true;
    }
    case SettingType::Categories: {
      // tessivar.Guard and tessivar.Session pass the names as a bit mask.
      uint16_t mask = 0;
      if (!to_u16(obj, name.c_str(), &mask)) return false;
      p->blocking_categories = mask;
      return true;
    }
    case SettingType::Phrases:
      // Anything of type Phrases that is not named "allow" lands in the deny list, so a third
      // phrase setting would need a branch of its own.
      return to_phrases(obj, name.c_str(), s.name == "allow" ? &p->allow : &p->deny);
    case SettingType::Str:
      // Nothing is stored for text settings. session_init reads the ones it knows, objective and
      // halt_hold, before it calls this function.
      return true;
    case SettingType::Int: {
      uint64_t v = 0;
      if (!to_bounded_int(obj, s, &v)) return false;
      // The two overloads write to different objects: a session's numbers go into its
      // configuration, a guard's into its policy. The 0.0 fills the parameter for real-valued
      // settings, which an Int does not use.
      return config != nullptr ? guard::set_numeric_setting(s, v, 0.0, config)
                               : guard::set_numeric_setting(s, v, 0.0, p);
    }
    case SettingType::Float: {
      const double d = PyFloat_AsDouble(obj);
      // -1.0 is PyFloat_AsDouble's error marker and also a possible value, so a pending exception
      // decides. Range checks are left to the core.
      if (d == -1.0 && PyErr_Occurred()) return argument_error(name.c_str());
      return config != nullptr ? guard::set_numeric_setting(s, 0, d, config)
                               : guard::set_numeric_setting(s, 0, d, p);
    }
  }
  return false;
}

// ---- _Guard ------------------------------------------------------------------

PyObject* guard_new(PyTypeObject* type, PyObject*, PyObject*) {
  // tp_alloc returns zeroed memory but runs no C++ constructor, so the optional is constructed
  // explicitly before anything can test or destroy it. The arguments are ignored here because
  // guard_init parses them.
  auto* self = reinterpret_cast<GuardObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  new (&self->guard) std::optional<Guard>();
  return reinterpret_cast<PyObject*>(self);
}

// Fills a local policy setting by setting, lets the core validate the whole and stores the guard
// last. Any failure returns -1 with self->guard still empty, so a failed object reports itself as
// not initialised.
int guard_init(GuardObject* self, PyObject* args, PyObject* kwargs) {
  const OwnerSettings& settings = owner_settings(SettingOwner::Guard);
  std::array<PyObject*, MAX_OWNER_SETTINGS> values{};
  if (!parse_settings(args, kwargs, settings, "_Guard", &values)) return -1;
  if (self->guard) {
    // A scan of another thread may be using the policy without the lock.
    PyErr_SetString(PyExc_TypeError, "Guard is already initialised");
    return -1;
  }
  guard::Policy p;
  for (size_t i = 0; i < settings.count; ++i) {
    // None means that the policy's own default stays. The values are borrowed from the argument
    // tuple and dict, which the caller keeps alive during the call.
    if (values[i] != Py_None && !apply_setting(*settings.settings[i], values[i], &p, nullptr)) {
      return -1;
    }
  }
  guard::GuardBuild built = Guard::create(std::move(p));
  if (!built.guard) {
    // The core's message is copied into a std::string because PyErr_SetString needs a terminated
    // string.
    PyErr_SetString(PyExc_ValueError, std::string(built.error).c_str());
    return -1;
  }
  self->guard = std::move(built.guard);
  return 0;
}

// Runs for Python subclasses too. The base type has no GC flag, but a subclass usually gains one
// along with its attribute dict, which is why the flag is looked up on the actual type before
// untracking.
void guard_dealloc(GuardObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (type->tp_flags & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(self);
  // The destructor is called by hand, since tp_free returns the memory without running it. The
  // type's reference is released last, after its tp_free has been used.
  self->guard.~optional();
  type->tp_free(self);
  Py_DECREF(type);
}

// Needed because an object can exist without a guard: __new__ called alone, a subclass that skips
// the base __init__, or an __init__ that failed. Callers return null straight away, as the
// exception is already set.
bool guard_ready(GuardObject* self) {
  if (self->guard) return true;
  PyErr_SetString(PyExc_RuntimeError, "Guard was not initialised");
  return false;
}

// Creates the exception object without raising it. guard_scan raises it, while guard_scan_batch
// places it in the result list, so both give the same message.
PyObject* too_long_error(size_t size, size_t max_bytes) {
  return PyObject_CallFunction(PyExc_ValueError, "s",
                               (std::string("text of ") + std::to_string(size) +
                                " bytes exceeds max_bytes=" + std::to_string(max_bytes))
                                   .c_str());
}

// The scan works on a view into the argument's UTF-8 form, which the caller's reference keeps
// alive even while the interpreter lock is released. The verdict keeps its own reference to the
// str for the reasons.
PyObject* guard_scan(GuardObject* self, PyObject* arg) {
  if (!guard_ready(self)) return nullptr;
  std::string_view text;
  if (!to_text(arg, "text", &text)) return nullptr;
  Verdict v;
  {
    // The interpreter lock is released when long_text says so, and the scope ends before any
    // Python object is touched again. The policy can be read without a lock because guard_init
    // does not replace an existing guard.
    AllowThreads unlocked(long_text(text));
    v = self->guard->scan(text);
  }
  // The core refuses a text over the policy's limit; here that is an error.
  if (v.status == ScanStatus::TooLong) {
    PyRef e = PyRef::steal(too_long_error(text.size(), self->guard->policy().max_bytes));
    if (e) PyErr_SetObject(PyExc_ValueError, e.get());
    return nullptr;
  }
  return new_verdict(v, arg, reinterpret_cast<PyObject*>(self));
}

// Works in three stages: turn the rows into pointer and size pairs with the interpreter lock held,
// scan them in slices without it, then build one result per row in input order. A row of the wrong
// type or a signal handler that raises ends the whole call, while a text that is too long or not
// encodable costs its own row alone.
PyObject* guard_scan_batch(GuardObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"texts", "threads", nullptr};
  PyObject* texts_obj = nullptr;
  PyObject* threads_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:scan_batch", const_cast<char**>(keywords),
                                   &texts_obj, &threads_obj)) {
    return nullptr;
  }
  if (!guard_ready(self)) return nullptr;
  // Zero is kept for "not given" and is passed on to the core, which is why a caller's explicit 0
  // is refused below.
  uint32_t threads = 0;
  if (threads_obj != Py_None) {
    if (!to_u32(threads_obj, "threads", &threads)) return nullptr;
    if (threads == 0) {
      PyErr_SetString(PyExc_ValueError, "threads must be at least 1");
      return nullptr;
    }
  }
  // A snapshot of the rows: `seq` owns a reference to every str, and so to
  // its UTF-8 form, while the core reads them unlocked, whatever another
  // thread does to the caller's list meanwhile.
  PyRef seq = PyRef::steal(PySequence_Tuple(texts_obj));
  if (!seq) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "texts must be a sequence of str or None");
      argument_error("texts");
    }
    return nullptr;
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
  std::vector<Guard::Row> rows(static_cast<size_t>(n));
  std::vector<bool> unencodable(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(seq.get(), i);
    auto& row = rows[static_cast<size_t>(i)];
    // A null row stands for no text. It stays that way for None and for a str that cannot be
    // encoded; unencodable tells the two apart when the results are built.
    row = Guard::Row{nullptr, 0};
    if (item == Py_None) continue;
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "texts[%zd] must be str or None, not %.100s", i,
                   Py_TYPE(item)->tp_name);
      return nullptr;
    }
    Py_ssize_t size = 0;
    // The bytes are cached inside the str, and the pointer stays valid because the tuple owns the
    // str. Doing this for all rows first means that the workers touch no Python object.
    const char* data = PyUnicode_AsUTF8AndSize(item, &size);
    if (data == nullptr) {
      // A lone surrogate: a per-row error, like an over-long text.
      PyErr_Clear();
      // The flagged row still goes through the scan as an empty one, which keeps the indices of
      // rows and out equal. Its verdict is later replaced by a ValueError.
      unencodable[static_cast<size_t>(i)] = true;
      continue;
    }
    row = Guard::Row{data, static_cast<size_t>(size)};
  }
  std::vector<Verdict> out(rows.size());
  // The batch is scanned in slices, and pending signal handlers run between
  // two slices, so Ctrl-C stops a long batch after the rows in flight rather
  // than at its end.
  const unsigned workers = guard::batch_workers(threads, rows.size());
  for (size_t begin = 0; begin < rows.size();) {
    size_t end = begin;
    size_t bytes = 0;
    // The size is tested before a row is added, so a slice takes at least one row and the outer
    // loop moves on, even for a row larger than the limit. With 4 workers a slice closes once it
    // has reached 4 MiB or 16384 rows, and the last row added may carry it past the byte limit.
    while (end < rows.size() && bytes < BATCH_SLICE_BYTES * workers &&
           end - begin < BATCH_SLICE_ROWS * workers) {
      bytes += rows[end++].size;
    }
    {
      AllowThreads unlocked(true);
      // Both spans cover the same index range, so verdict k belongs to row k whichever slice it
      // was in.
      self->guard->scan_batch(std::span(rows).subspan(begin, end - begin),
                              std::span(out).subspan(begin, end - begin), threads);
    }
    // Signal handlers are Python code, so this has to come after the scope that released the
    // interpreter lock. If a handler raises, the verdicts finished so far are dropped with the
    // call.
    if (check_signals() < 0) return nullptr;
    begin = end;
  }
  PyRef list = PyRef::steal(PyList_New(n));
  if (!list) return nullptr;
  const size_t max_bytes = self->guard->policy().max_bytes;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto k = static_cast<size_t>(i);
    PyObject* item = nullptr;
    // This test comes before the status, since the core saw an empty row and its verdict says
    // nothing about the real text.
    if (unencodable[k]) {
      item = PyObject_CallFunction(PyExc_ValueError, "s", "text is not encodable as UTF-8");
    } else if (out[k].status == ScanStatus::TooLong) {
      item = too_long_error(rows[k].size, max_bytes);
    } else {
      item = new_verdict(out[k], PyTuple_GET_ITEM(seq.get(), i),
                         reinterpret_cast<PyObject*>(self));
    }
    if (item == nullptr) return nullptr;
    // Takes over the reference to item. Slots not filled yet are null, which the list's destructor
    // accepts if a later row fails.
    PyList_SET_ITEM(list.get(), i, item);
  }
  return list.release();
}

PyObject* guard_get_role(GuardObject* self, void*) {
  if (!guard_ready(self)) return nullptr;
  // The getters read the policy without a lock, because it does not change once guard_init has
  // stored the guard.
  const std::string_view r = guard::role_name(self->guard->policy().role);
  return PyUnicode_FromStringAndSize(r.data(), static_cast<Py_ssize_t>(r.size()));
}
PyObject* guard_get_threshold(GuardObject* self, void*) {
  if (!guard_ready(self)) return nullptr;
  return PyFloat_FromDouble(static_cast<double>(self->guard->policy().threshold));
}
PyObject* guard_get_max_bytes(GuardObject* self, void*) {
  if (!guard_ready(self)) return nullptr;
  return PyLong_FromSize_t(self->guard->policy().max_bytes);
}
// Makes a new tuple on each call, so Python code cannot reach the policy's own vectors through it.
// Should a phrase fail to decode, the partly filled tuple is released with its remaining slots
// null.
PyObject* phrases_tuple(const std::vector<std::string>& phrases) {
  PyRef t = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(phrases.size())));
  if (!t) return nullptr;
  for (size_t i = 0; i < phrases.size(); ++i) {
    PyObject* s = PyUnicode_DecodeUTF8(phrases[i].data(), static_cast<Py_ssize_t>(phrases[i].size()), "replace");
    if (s == nullptr) return nullptr;
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), s);
  }
  return t.release();
}
PyObject* guard_get_allow(GuardObject* self, void*) {
  if (!guard_ready(self)) return nullptr;
  return phrases_tuple(self->guard->policy().allow);
}
PyObject* guard_get_deny(GuardObject* self, void*) {
  if (!guard_ready(self)) return nullptr;
  return phrases_tuple(self->guard->policy().deny);
}
PyObject* guard_get_block_mask(GuardObject* self, void*) {
  if (!guard_ready(self)) return nullptr;
  return PyLong_FromLong(self->guard->policy().blocking_categories);
}

// The flags must agree with the C signatures: METH_O passes the single argument directly, while
// METH_VARARGS with METH_KEYWORDS passes a tuple and a dict. The text before "--" in each
// docstring is what inspect.signature reads.
PyMethodDef guard_methods[] = {
    {"scan", as_cfunction(guard_scan), METH_O,
     "scan($self, text, /)\n--\n\nThe Verdict on one text. Raises ValueError for a text longer than max_bytes."},
    {"_scan_batch", as_cfunction(guard_scan_batch), METH_VARARGS | METH_KEYWORDS,
     "_scan_batch($self, texts, threads=None)\n--\n\nVerdicts of many texts without the interpreter lock."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef guard_getset[] = {
    {"role", as_getter(guard_get_role), nullptr, "'prompt', 'output' or 'tool'.", nullptr},
    {"threshold", as_getter(guard_get_threshold), nullptr, "Risk at or above which a text is blocked.", nullptr},
    {"max_bytes", as_getter(guard_get_max_bytes), nullptr, "Longest text scanned, in UTF-8 bytes.", nullptr},
    {"allow", as_getter(guard_get_allow), nullptr, "Allow phrases.", nullptr},
    {"deny", as_getter(guard_get_deny), nullptr, "Deny phrases.", nullptr},
    {"_block_mask", as_getter(guard_get_block_mask), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot guard_slots[] = {
    {Py_tp_doc, const_cast<char*>("Native base of tessivar.Guard.")},
    {Py_tp_new, as_slot(guard_new)},
    {Py_tp_init, as_slot(guard_init)},
    {Py_tp_dealloc, as_slot(guard_dealloc)},
    {Py_tp_methods, guard_methods},
    {Py_tp_getset, guard_getset},
    {0, nullptr},
};
// BASETYPE allows the Python subclass. The GC flag is absent because the native part holds no
// references to Python objects, just the core's guard.
PyType_Spec guard_spec = {"_tessivar._Guard", sizeof(GuardObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, guard_slots};

// ---- _Session ----------------------------------------------------------------

PyObject* session_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<SessionObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  // Both members need their constructors run on the raw memory before session_dealloc may run
  // their destructors, so nothing that can fail stands between the allocation and these lines.
  new (&self->session) std::optional<Session>();
  new (&self->call_mu) std::mutex();
  return reinterpret_cast<PyObject*>(self);
}

int session_init(SessionObject* self, PyObject* args, PyObject* kwargs) {
  const OwnerSettings& settings = owner_settings(SettingOwner::Session);
  std::array<PyObject*, MAX_OWNER_SETTINGS> values{};
  if (!parse_settings(args, kwargs, settings, "_Session", &values)) return -1;
  // A second __init__ would replace the session while another thread may be in a step on it, so it
  // is refused, as for the guard.
  if (self->session) {
    PyErr_SetString(PyExc_TypeError, "Session is already initialised");
    return -1;
  }
  // A view into the caller's str, not a copy. It has to stay valid until Session::create below,
  // which it does because the arguments live for the whole call. It stays empty when no objective
  // is given.
  std::string_view objective_text;
  guard::SessionConfig c;
  for (size_t i = 0; i < settings.count; ++i) {
    const Setting& s = *settings.settings[i];
    PyObject* value = values[i];
    if (value == Py_None) continue;
    if (s.name == "objective" && !to_text(value, "objective", &objective_text)) return -1;
    // This setting is an enum in the configuration but a name in Python, so it is translated here.
    // The call to apply_setting that follows has nothing left to do for it if it is declared as a
    // Str.
    if (s.name == "halt_hold") {
      std::string_view hold;
      if (!to_text(value, "halt_hold", &hold)) return -1;
      const std::optional<guard::HaltHold> h = guard::halt_hold_from_name(hold);
      if (!h) {
        PyErr_Format(PyExc_ValueError, "halt_hold must be 'reset' or 'cooldown', not %R", value);
        return -1;
      }
      c.halt_hold = *h;
    }
    // Both pointers lead into the same configuration: the scan policy for roles, categories and
    // phrases, and the whole of it for numbers. Passing a non-null config also keeps a role from
    // changing the threshold.
    if (!apply_setting(s, value, &c.scan_policy, &c)) return -1;
  }
  guard::SessionBuild built = Session::create(objective_text, std::move(c));
  if (!built.session) {
    PyErr_SetString(PyExc_ValueError, std::string(built.error).c_str());
    return -1;
  }
  self->session = std::move(built.session);
  return 0;
}

void session_dealloc(SessionObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (type->tp_flags & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(self);
  self->session.~optional();
  // Nobody can be holding or waiting for the mutex here, since a running method call keeps a
  // reference to the session and the count would not have reached zero.
  self->call_mu.~mutex();
  type->tp_free(self);
  Py_DECREF(type);
}

bool session_ready(SessionObject* self) {
  if (self->session) return true;
  PyErr_SetString(PyExc_RuntimeError, "Session was not initialised");
  return false;
}

// Runs f() under the session's call lock, which serialises the steps of one
// session. With `release`, or when another thread holds the call lock (its
// step may be running unlocked), f runs without the interpreter lock: the
// call lock is only ever waited for unlocked, so the two cannot deadlock.
template <typename F>
auto with_session(SessionObject* self, bool release, F&& f) {
  // Deferred, so that the lock can first be tried without waiting. f may run without the
  // interpreter lock on the slow path, so it must not touch Python objects on either path.
  std::unique_lock<std::mutex> call(self->call_mu, std::defer_lock);
  // The usual short call: nobody else is in the session, so f runs at once with the interpreter
  // lock held, and the call lock is released on return.
  if (!release && call.try_lock()) return f();
  // Declared after call and therefore destroyed first: on return the interpreter lock is taken
  // back while the call lock is still held. That cannot deadlock, because a thread waiting for the
  // call lock has given up the interpreter lock. If thread A is in a long step and B asks for
  // steps, B's try_lock fails, B waits here, and A can finish.
  AllowThreads unlocked(true);
  if (!call.owns_lock()) call.lock();
  return f();
}

// Parses with the interpreter lock held, runs the core's step under the call lock, then wraps the
// result. The step changes the session's state, so argument errors are raised before it and leave
// the session as it was.
PyObject* session_step(SessionObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"text", "role", nullptr};
  PyObject* text_obj = nullptr;
  PyObject* role_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:step", const_cast<char**>(keywords),
                                   &text_obj, &role_obj)) {
    return nullptr;
  }
  if (!session_ready(self)) return nullptr;
  std::string_view text;
  if (!to_text(text_obj, "text", &text)) return nullptr;
  // A step without a role counts as the agent's output. An explicit None is not a text and is
  // refused, unlike in the constructor, where None selects the default.
  guard::Role role = guard::Role::Output;
  if (role_obj != nullptr) {
    std::string_view role_text;
    if (!to_text(role_obj, "role", &role_text)) return nullptr;
    const std::optional<guard::Role> r = guard::role_from_name(role_text);
    if (!r) {
      PyErr_Format(PyExc_ValueError, "role must be 'prompt', 'output' or 'tool', not %R", role_obj);
      return nullptr;
    }
    role = *r;
  }
  // The lambda uses the core's types alone, as with_session requires. The view it reads stays
  // valid because the call's arguments hold the str.
  const StepResult r =
      with_session(self, long_text(text), [&] { return self->session->step(text, role); });
  // If this allocation fails the step has still been taken: the session has moved on although the
  // caller receives an exception.
  PyObject* obj = new_verdict(r.verdict, text_obj, reinterpret_cast<PyObject*>(self));
  if (obj == nullptr) return nullptr;
  auto* v = reinterpret_cast<VerdictObject*>(obj);
  v->has_step = true;
  // Positional, in the field order of StepInfo.
  v->step = StepInfo{r.decision, r.detection_flags, r.drift,   r.confidence,
                     r.step,     r.ran_detectors,   r.held,    r.halted_step,
                     r.joined_bytes};
  return obj;
}

// Goes through with_session because a step of another thread may be running; the reset then waits
// for that step to end and does not cut into it.
PyObject* session_reset(SessionObject* self, PyObject*) {
  if (!session_ready(self)) return nullptr;
  with_session(self, false, [&] {
    self->session->reset();
    return 0;
  });
  Py_RETURN_NONE;
}

PyObject* session_to_bytes(SessionObject* self, PyObject*) {
  if (!session_ready(self)) return nullptr;
  const std::string state = self->session->to_bytes();
  return PyBytes_FromStringAndSize(state.data(), static_cast<Py_ssize_t>(state.size()));
}

// A class method, so cls may be a Python subclass and the result has that type. The core rebuilds
// the session first, and the Python object is created after that has succeeded.
PyObject* session_from_bytes(PyObject* cls, PyObject* data) {
  Py_buffer view;
  // Any object with a contiguous buffer will do, such as bytes, bytearray or memoryview. The
  // buffer stays exported until the release below, so a bytearray cannot be resized during the
  // read.
  if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) {
    PyErr_Format(PyExc_TypeError, "data must be bytes-like, not %.100s", Py_TYPE(data)->tp_name);
    return nullptr;
  }
  guard::SessionBuild built = Session::from_bytes(
      std::span<const uint8_t>(static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len)));
  PyBuffer_Release(&view);
  if (!built.session) {
    PyErr_SetString(PyExc_ValueError, std::string(built.error).c_str());
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  PyRef none = PyRef::steal(PyTuple_New(0));
  if (!none) return nullptr;
  // tp_new is called without __init__, which would demand the settings. A subclass therefore does
  // not get attributes that its __init__ would set, and calling __init__ on the result later is
  // refused as a second initialisation.
  PyObject* obj = type->tp_new(type, none.get(), nullptr);
  if (obj == nullptr) return nullptr;
  // A subclass may define a __new__ that returns something else entirely. Without this test the
  // cast below would write a session into an unrelated object.
  if (!PyObject_TypeCheck(obj, g_session_type)) {
    Py_DECREF(obj);
    PyErr_SetString(PyExc_TypeError, "from_bytes makes sessions only");
    return nullptr;
  }
  reinterpret_cast<SessionObject*>(obj)->session = std::move(built.session);
  return obj;
}

PyObject* session_get_steps(SessionObject* self, void*) {
  if (!session_ready(self)) return nullptr;
  // The count is read under the call lock, so it is taken before or after a concurrent step and
  // not in the middle. The conversion to a Python int happens after the helper has returned, with
  // the interpreter lock held again.
  return PyLong_FromUnsignedLongLong(
      with_session(self, false, [&] { return self->session->steps(); }));
}

PyObject* session_get_config(SessionObject* self, void*) {
  if (!session_ready(self)) return nullptr;
  const guard::SessionConfig& c = self->session->config();
  const PipelineConfig& p = c.pipeline;
  PyObject* max_depth =
      c.max_depth ? PyLong_FromUnsignedLongLong(*c.max_depth) : Py_NewRef(Py_None);
  // With per-role thresholds in use no single number would describe the session, so None is
  // reported.
  PyObject* threshold =
      c.role_thresholds ? Py_NewRef(Py_None) : PyFloat_FromDouble(static_cast<double>(c.scan_policy.threshold));
  const std::string_view objective = self->session->objective();
  // The "N" entries hand their references to the dict, so max_depth and threshold are not released
  // here; a null among them makes the call fail with the exception already set. The other letters
  // have to match the C type of their argument, because varargs are not converted, hence the
  // casts.
  return Py_BuildValue(
      "{s:s#,s:N,s:N,s:K,s:K,s:d,s:K,s:d,s:H,s:H,s:H,s:b,s:n,s:s}", "objective", objective.data(),
      static_cast<Py_ssize_t>(objective.size()), "threshold", threshold, "max_depth", max_depth,
      "max_repetitions", static_cast<unsigned long long>(p.max_repetitions), "decay_threshold",
      static_cast<unsigned long long>(p.decay_threshold), "drift_threshold",
      static_cast<double>(p.drift_threshold), "drift_patience",
      static_cast<unsigned long long>(c.drift_patience), "min_confidence",
      static_cast<double>(p.min_confidence), "warn_entropy", p.policy.warn_entropy,
      "escalate_entropy", p.policy.escalate_entropy, "halt_entropy", p.policy.halt_entropy, "dal",
      static_cast<int>(p.policy.dal), "max_bytes", static_cast<Py_ssize_t>(c.scan_policy.max_bytes),
      "halt_hold", std::string(guard::halt_hold_name(c.halt_hold)).c_str());
}

PyMethodDef session_methods[] = {
    {"step", as_cfunction(session_step), METH_VARARGS | METH_KEYWORDS,
     "step($self, text, role='output')\n--\n\nThe Verdict of one agent step, with its decision."},
    {"reset", as_cfunction(session_reset), METH_NOARGS,
     "reset($self, /)\n--\n\nEvery detector, the held Halt and the step count back to their start."},
    {"to_bytes", as_cfunction(session_to_bytes), METH_NOARGS,
     "to_bytes($self, /)\n--\n\nThe whole state as versioned, checksummed bytes (Session.from_bytes reads them)."},
    {"from_bytes", as_cfunction(session_from_bytes), METH_O | METH_CLASS,
     "from_bytes($cls, data, /)\n--\n\nThe session saved by to_bytes; ValueError says why bytes are refused."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef session_getset[] = {
    {"steps", as_getter(session_get_steps), nullptr, "Steps taken since creation or the last reset.", nullptr},
    {"config", as_getter(session_get_config), nullptr, "The effective settings, as a dict.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot session_slots[] = {
    {Py_tp_doc, const_cast<char*>("Native base of tessivar.Session.")},
    {Py_tp_new, as_slot(session_new)},
    {Py_tp_init, as_slot(session_init)},
    {Py_tp_dealloc, as_slot(session_dealloc)},
    {Py_tp_methods, session_methods},
    {Py_tp_getset, session_getset},
    {0, nullptr},
};
// As for _Guard, subclassing is allowed and the GC flag left out, since the native part refers to
// no Python objects.
PyType_Spec session_spec = {"_tessivar._Session", sizeof(SessionObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, session_slots};

// ---- Module-level ------------------------------------------------------------

PyObject* fn_set_decision_enum(PyObject*, PyObject* cls) {
  // Takes a new reference to the class and releases the one stored before, so the function may be
  // called again with another class. The argument is not checked here; an unsuitable class shows
  // when a decision is read.
  Py_XSETREF(g_decision_enum, Py_NewRef(cls));
  Py_RETURN_NONE;
}

PyObject* fn_guard_defaults(PyObject*, PyObject*) {
  // Each letter of the format stands for one key and value pair, in order, and must agree with the
  // type its value is cast to. Adding a default means changing both the format and the argument
  // list.
  return Py_BuildValue(
      "{s:d,s:d,s:d,s:d,s:d,s:d,s:n,s:i,s:n,s:n,s:d,s:K,s:K,s:K,s:d,s:i,s:i,s:d}", "threshold_prompt",
      static_cast<double>(guard::DEFAULT_THRESHOLD_PROMPT), "threshold_output",
      static_cast<double>(guard::DEFAULT_THRESHOLD_OUTPUT), "threshold_tool",
      static_cast<double>(guard::DEFAULT_THRESHOLD_TOOL), "adversarial_phrase_risk",
      static_cast<double>(guard::ADVERSARIAL_PHRASE_RISK), "adversarial_subword_risk",
      static_cast<double>(guard::ADVERSARIAL_SUBWORD_RISK), "keyword_category_risk",
      static_cast<double>(guard::KEYWORD_CATEGORY_RISK), "max_bytes",
      static_cast<Py_ssize_t>(guard::MAX_TEXT_BYTES), "max_reasons",
      static_cast<int>(guard::MAX_REASONS), "max_phrases",
      static_cast<Py_ssize_t>(phrases::MAX_PHRASES), "max_phrase_bytes",
      static_cast<Py_ssize_t>(phrases::MAX_PHRASE_BYTES), "session_drift_threshold",
      static_cast<double>(guard::DEFAULT_SESSION_DRIFT_THRESHOLD), "session_drift_patience",
      static_cast<unsigned long long>(guard::DEFAULT_SESSION_DRIFT_PATIENCE), "session_max_repetitions",
      static_cast<unsigned long long>(PipelineConfig{}.max_repetitions), "session_decay_threshold",
      static_cast<unsigned long long>(PipelineConfig{}.decay_threshold), "session_min_confidence",
      static_cast<double>(PipelineConfig{}.min_confidence), "session_escalate_entropy",
      static_cast<int>(guard::DEFAULT_SESSION_ESCALATE_ENTROPY), "session_halt_entropy",
      static_cast<int>(guard::DEFAULT_SESSION_HALT_ENTROPY), "session_max_depth", 0.0);
}

PyMethodDef guard_functions[] = {
    {"_guard_set_decision_enum", as_cfunction(fn_set_decision_enum), METH_O,
     "_guard_set_decision_enum(cls, /)\n--\n\nThe IntEnum session verdicts report decisions with."},
    {"_guard_defaults", as_cfunction(fn_guard_defaults), METH_NOARGS,
     "_guard_defaults()\n--\n\nThe guard's and session's default settings."},
    {nullptr, nullptr, 0, nullptr},
};

// A declared default or bound as a Python value: None, int, float, str or ().
PyObject* setting_value(const guard::SettingValue& v) {
  using Kind = guard::SettingValue::Kind;
  // The kind says which member of the setting holds the value. Each case returns a new reference,
  // which settings_tuple passes on.
  switch (v.kind) {
    case Kind::None: return Py_NewRef(Py_None);
    case Kind::Int: return PyLong_FromUnsignedLongLong(v.integer);
    case Kind::Float: return PyFloat_FromDouble(v.real);
    case Kind::Text: return PyUnicode_FromStringAndSize(v.text.data(), static_cast<Py_ssize_t>(v.text.size()));
    case Kind::EmptyList: return PyTuple_New(0);
  }
  return Py_NewRef(Py_None);
}

PyObject* text_of(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// _tessivar.SETTINGS: the core's declaration of every Guard and Session
// setting, a tuple of dicts {"owner", "name", "type", "default", "min",
// "max", "doc"}.
PyObject* settings_tuple() {
  PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(guard::SETTINGS.size())));
  if (!out) return nullptr;
  for (size_t i = 0; i < guard::SETTINGS.size(); ++i) {
    const Setting& s = guard::SETTINGS[i];
    // "N" moves each new reference into the dict. If one of the helpers returned null,
    // Py_BuildValue fails as well and keeps that exception, so one test afterwards covers all
    // seven values.
    PyObject* d = Py_BuildValue("{s:N,s:N,s:N,s:N,s:N,s:N,s:N}", "owner",
                                text_of(guard::setting_owner_name(s.owner)), "name", text_of(s.name),
                                "type", text_of(guard::setting_type_name(s.type)), "default",
                                setting_value(s.default_value), "min", setting_value(s.min), "max",
                                setting_value(s.max), "doc", text_of(s.doc));
    if (d == nullptr) return nullptr;
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), d);
  }
  return out.release();
}

bool add_type(PyObject* module, PyType_Spec* spec, PyTypeObject** out) {
  // A type is created once and found again through *out, so registering a second time adds the
  // same type object. Objects made earlier therefore still pass the type checks in this file.
  if (*out == nullptr) {
    *out = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
    if (*out == nullptr) return false;
  }
  // The attribute name is what follows the last dot: "_tessivar.Verdict" is added as "Verdict". A
  // spec name without a dot would give a null pointer here, so each spec needs the module prefix.
  const char* name = strrchr(spec->name, '.') + 1;
  // AddObjectRef takes its own reference, which leaves the one in the global variable intact if
  // the module goes away.
  return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(*out)) == 0;
}

}  // namespace

// Called with the module to fill; returns false with a Python exception set as soon as one step
// fails. What was added before that stays in the module, and the types already created stay in
// their globals for another attempt.
bool register_guard(PyObject* module) {
  if (g_reason_type == nullptr) {
    // A struct sequence type comes from its own factory and not from a PyType_Spec, so it cannot
    // go through add_type. The same rule of creating it once applies.
    g_reason_type = PyStructSequence_NewType(&reason_desc);
    if (g_reason_type == nullptr) return false;
  }
  if (PyModule_AddObjectRef(module, "Reason", reinterpret_cast<PyObject*>(g_reason_type)) < 0 ||
      !add_type(module, &verdict_spec, &g_verdict_type) ||
      !add_type(module, &guard_spec, &g_guard_type) ||
      !add_type(module, &session_spec, &g_session_type)) {
    return false;
  }
  // The tuple is built here and the module takes its own reference, so the local one is released
  // on return. Python code can read names, bounds and defaults from it without a second copy of
  // the declaration.
  PyRef settings = PyRef::steal(settings_tuple());
  if (!settings || PyModule_AddObjectRef(module, "SETTINGS", settings.get()) < 0) return false;
  if (PyModule_AddIntConstant(module, "RELEASE_GIL_MIN_BYTES",
                              static_cast<long>(RELEASE_GIL_MIN_BYTES)) < 0) {
    return false;
  }
  return PyModule_AddFunctions(module, guard_functions) == 0;
}

}  // namespace tessivar::py
