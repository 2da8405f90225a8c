// The value classes. Each mirrors a core value and answers from it.
#include "py_values.h"

#include <array>
#include <optional>
#include <string_view>

#include "py_convert.h"
#include "py_ref.h"
#include "tessivar_faces.h"

namespace tessivar::py {
namespace {

// The exception PySynapse.validate raises for each kernel error.
void raise_validation_error(KernelError error) {
  // There is no default case: an enumerator without a case here would leave with no exception set,
  // and validate would then return NULL without an error, which Python reports as a SystemError. A
  // new kernel error needs its own case.
  switch (error) {
    case KernelError::DepthExceeded:
      PyErr_SetString(g_errors.base, "depth exceeded");
      return;
    case KernelError::CognitiveInstability:
      PyErr_SetString(g_errors.cognitive_instability, "entropy exceeds pressure threshold");
      return;
    case KernelError::BiasHaloDetected:
      PyErr_SetString(g_errors.bias_halo, "bias detected");
      return;
    case KernelError::HallucinationDetected:
      PyErr_SetString(g_errors.base, "hallucination (surprise)");
      return;
    case KernelError::ResourceExhaustion:
      PyErr_SetString(g_errors.resource_exhausted, "resource exhaustion");
      return;
    // These two share the base exception and take their wording from the core's own message, where
    // the cases above use fixed text and, for some errors, a more specific exception class.
    case KernelError::SelfMemoryExceeded:
    case KernelError::DeadlineExceeded:
      raise_text(g_errors.base, "", kernel_error_message(error));
      return;
  }
}

// ---- SafetyDecision -----------------------------------------------------------

struct SafetyDecisionObject {
  // The header has to come first: the casts between PyObject* and this struct rely on both
  // starting at the same address.
  PyObject_HEAD
  int32_t code;
};

// The kind and name behind a decision code, as every face reads a code.
std::optional<DecisionKind> decision_kind(int32_t code) {
  // An empty optional means the code has no kind; decision_severity turns that case into the top
  // severity.
  return faces::decision_kind_of_code(code);
}

PyObject* decision_name_str(int32_t code) {
  // A string_view need not end in a NUL, so the length is passed along with the pointer instead of
  // using PyUnicode_FromString.
  const std::string_view name = faces::decision_code_name(code);
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

// 0 Proceed < 1 Warn < 2 Escalate < 3 Halt, and 4 for any other code.
int decision_severity(int32_t code) {
  const std::optional<DecisionKind> kind = decision_kind(code);
  // The enumerator's numeric value is the severity itself, so reordering DecisionKind would change
  // what Python sees. A code without a kind is ranked as Exit, which gives 4 and places it above
  // Halt (3).
  return kind ? static_cast<int>(*kind) : static_cast<int>(DecisionKind::Exit);
}

// The cast is unchecked, so self must already be a SafetyDecision. Python ensures that for methods
// and slots; safety_decision_richcompare checks its other operand before calling this.
int32_t decision_code(PyObject* self) {
  return reinterpret_cast<SafetyDecisionObject*>(self)->code;
}

// Frees a value object; the instance held a reference to its heap type.
void value_dealloc(PyObject* self) {
  // The order matters: the type is read while self still exists, tp_free is called through it, and
  // only then is the reference dropped, since that could be the last one keeping the type alive.
  // The value structs hold plain integers, so there are no member references to release, and one
  // function can serve all four classes.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* safety_decision_get_code(PyObject* self, void*) {
  return PyLong_FromLong(decision_code(self));
}

PyObject* safety_decision_get_name(PyObject* self, void*) {
  return decision_name_str(decision_code(self));
}

// A static method gets no class argument, so the type comes from g_types. A code without a known
// kind is not refused here: it still makes an object, whose severity is then 4.
PyObject* safety_decision_from_code(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"code", nullptr};
  PyObject* code_obj = nullptr;
  if (!parse_args(args, kwargs, "O:from_code", keywords, &code_obj)) return nullptr;
  int32_t code = 0;
  if (!to_i32(code_obj, "code", &code)) return nullptr;
  return new_safety_decision(g_types.safety_decision, code);
}

PyObject* safety_decision_can_proceed(PyObject* self, PyObject*) {
  // This tests the raw code and not the severity. Together with must_halt it leaves a middle
  // group: a code of 2 or more is neither cleared to proceed nor a hard halt, so a caller can't
  // treat one answer as the opposite of the other.
  const int32_t code = decision_code(self);
  return from_bool(code == 0 || code == 1);
}

PyObject* safety_decision_must_halt(PyObject* self, PyObject*) {
  // Only the sign counts, so -1 and -7 both halt, while a positive code without a known kind does
  // not, even though its severity is 4.
  return from_bool(decision_code(self) < 0);
}

PyObject* safety_decision_severity(PyObject* self, PyObject*) {
  return PyLong_FromLong(decision_severity(decision_code(self)));
}

PyObject* safety_decision_str(PyObject* self) { return decision_name_str(decision_code(self)); }

PyObject* safety_decision_repr(PyObject* self) {
  const int32_t code = decision_code(self);
  // %U borrows the string object, so the PyRef keeps it alive through the formatting call and
  // drops it on return.
  PyRef name = PyRef::steal(decision_name_str(code));
  if (!name) return nullptr;
  return PyUnicode_FromFormat("SafetyDecision(%d: %U)", code, name.get());
}

PyObject* safety_decision_int(PyObject* self) { return PyLong_FromLong(decision_code(self)); }

// Two decisions are equal when their codes are; other objects are left to
// their own comparison.
PyObject* safety_decision_richcompare(PyObject* self, PyObject* other, int op) {
  // NotImplemented lets Python try the other operand and then fall back: == becomes an identity
  // test and < raises TypeError. A decision therefore doesn't equal a plain int with the same
  // code; compare its code attribute or int(decision) instead.
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, g_types.safety_decision)) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  const bool equal = decision_code(self) == decision_code(other);
  return from_bool(op == Py_EQ ? equal : !equal);
}

// Hashes as the code does, so equal decisions hash alike.
Py_hash_t safety_decision_hash(PyObject* self) {
  // Codes -1 and -2 both hash to -2. That is a permitted collision, because the comparison above
  // still tells them apart.
  const Py_hash_t code = decision_code(self);
  return code == -1 ? -2 : code;  // -1 is reserved for errors, as for int
}

PyDoc_STRVAR(safety_decision_doc,
             "Safety decision outcome from the cognitive safety pipeline.\n"
             "\n"
             "Python mirror of the core library's `SafetyDecision` enum.\n"
             "Severity order: Proceed (0) < Warn (1) < Escalate (2) < Halt (3) < Exit (4).");

// The type keeps pointers into this table, so it needs static storage, and the all-null last entry
// marks its end. The "--" line in a docstring separates the signature that Python's inspection
// tools read from the text shown as help.
PyMethodDef safety_decision_methods[] = {
    {"from_code", as_cfunction(safety_decision_from_code), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_code(code)\n--\n\n"
     "Construct from a raw decision code (as returned by pipeline functions)."},
    {"can_proceed", as_cfunction(safety_decision_can_proceed), METH_NOARGS,
     "can_proceed($self)\n--\n\nReturns true if processing can continue (Proceed or Warn)."},
    {"must_halt", as_cfunction(safety_decision_must_halt), METH_NOARGS,
     "must_halt($self)\n--\n\nReturns true if this is a hard halt (negative code)."},
    {"severity", as_cfunction(safety_decision_severity), METH_NOARGS,
     "severity($self)\n--\n\nSeverity 0-4."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only: assigning to them raises AttributeError, so a
// decision keeps the code it was created with and its hash stays stable.
PyGetSetDef safety_decision_getset[] = {
    {"code", safety_decision_get_code, nullptr, nullptr, nullptr},
    {"name", safety_decision_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Comparison and hash belong together: a type that defines the first without the second becomes
// unhashable. There is no truth-value slot, so a decision is true in an if statement even when its
// code is 0; callers should use can_proceed. int() works through nb_int, but without nb_index the
// object can't serve as a sequence index.
PyType_Slot safety_decision_slots[] = {
    {Py_tp_doc, const_cast<char*>(safety_decision_doc)},
    {Py_tp_dealloc, as_slot(value_dealloc)},
    {Py_tp_methods, safety_decision_methods},
    {Py_tp_getset, safety_decision_getset},
    {Py_tp_str, as_slot(safety_decision_str)},
    {Py_tp_repr, as_slot(safety_decision_repr)},
    {Py_nb_int, as_slot(safety_decision_int)},
    {Py_tp_richcompare, as_slot(safety_decision_richcompare)},
    {Py_tp_hash, as_slot(safety_decision_hash)},
    {0, nullptr},
};

// Value classes: no subclassing (no BASETYPE), no instance dictionary, and
// instances only from their factories.
constexpr unsigned int VALUE_TYPE_FLAGS =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// The part of the name before the dot becomes the class's __module__. The basic size has to be
// that of the full struct, since tp_alloc reserves that many bytes; the 0 after it means instances
// have no variable-length part.
PyType_Spec safety_decision_spec = {"_tessivar.SafetyDecision", sizeof(SafetyDecisionObject), 0,
                                    VALUE_TYPE_FLAGS, safety_decision_slots};

// ---- PressureLevel -------------------------------------------------------------

struct PressureLevelObject {
  // The level is written once, in from_percentage, and has no setter, so it does not change
  // afterwards.
  PyObject_HEAD
  uint8_t value;
};

uint8_t pressure_level_value(PyObject* self) {
  return reinterpret_cast<PressureLevelObject*>(self)->value;
}

const char* pressure_level_name(uint8_t value) {
  constexpr std::array<const char*, 4> NAMES = {"Nominal", "Elevated", "Critical", "Emergency"};
  // A value past the table takes the last name instead of reading out of bounds: 2 gives
  // "Critical" and 7 would give "Emergency". The returned pointer stays valid because it refers to
  // a string literal, not to the local array.
  return NAMES[value < NAMES.size() ? value : NAMES.size() - 1];
}

PyObject* pressure_level_get_value(PyObject* self, void*) {
  return PyLong_FromLong(pressure_level_value(self));
}

PyObject* pressure_level_get_name(PyObject* self, void*) {
  return PyUnicode_FromString(pressure_level_name(pressure_level_value(self)));
}

PyObject* pressure_level_from_percentage(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"pct", nullptr};
  PyObject* pct_obj = nullptr;
  if (!parse_args(args, kwargs, "O:from_percentage", keywords, &pct_obj)) return nullptr;
  uint8_t pct = 0;
  if (!to_u8(pct_obj, "pct", &pct)) return nullptr;
  PyTypeObject* cls = g_types.pressure_level;
  // The type disallows instantiation from Python, so the factory allocates directly through
  // tp_alloc. This needs g_types to be filled already, which register_value_types does.
  PyObject* obj = cls->tp_alloc(cls, 0);
  if (obj == nullptr) return nullptr;
  // The same buckets the resource guard uses: 0-25, 26-50, 51-75, 76+.
  reinterpret_cast<PressureLevelObject*>(obj)->value = pressure_level_from_percent(pct);
  return obj;
}

PyObject* pressure_level_requires_action(PyObject* self, PyObject*) {
  // With the names above, 2 and up means "Critical" and "Emergency"; "Nominal" and "Elevated" need
  // no action.
  return from_bool(pressure_level_value(self) >= 2);
}

PyObject* pressure_level_repr(PyObject* self) {
  const uint8_t value = pressure_level_value(self);
  return PyUnicode_FromFormat("PressureLevel(%u: %s)", static_cast<unsigned>(value),
                              pressure_level_name(value));
}

PyDoc_STRVAR(pressure_level_doc, "Resource pressure level (maps 0-100% to semantic buckets).");

PyMethodDef pressure_level_methods[] = {
    {"from_percentage", as_cfunction(pressure_level_from_percentage),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_percentage(pct)\n--\n\n"},
    {"requires_action", as_cfunction(pressure_level_requires_action), METH_NOARGS,
     "requires_action($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef pressure_level_getset[] = {
    {"value", pressure_level_get_value, nullptr, nullptr, nullptr},
    {"name", pressure_level_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No comparison or hash slot is set, so two levels with the same value are still unequal and hash
// by identity. Python code should compare their value attributes.
PyType_Slot pressure_level_slots[] = {
    {Py_tp_doc, const_cast<char*>(pressure_level_doc)},
    {Py_tp_dealloc, as_slot(value_dealloc)},
    {Py_tp_methods, pressure_level_methods},
    {Py_tp_getset, pressure_level_getset},
    {Py_tp_str, as_slot(pressure_level_repr)},
    {Py_tp_repr, as_slot(pressure_level_repr)},
    {0, nullptr},
};

PyType_Spec pressure_level_spec = {"_tessivar.PressureLevel", sizeof(PressureLevelObject), 0,
                                   VALUE_TYPE_FLAGS, pressure_level_slots};

// ---- DesignAssuranceLevel ----------------------------------------------------

struct DesignAssuranceLevelObject {
  // A stored value stays within A to E, because from_u8, the one place that writes it, limits it
  // first.
  PyObject_HEAD
  uint8_t value;
};

uint8_t dal_value(PyObject* self) {
  return reinterpret_cast<DesignAssuranceLevelObject*>(self)->value;
}

PyObject* dal_get_value(PyObject* self, void*) { return PyLong_FromLong(dal_value(self)); }

PyObject* dal_from_u8(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"v", nullptr};
  PyObject* v_obj = nullptr;
  if (!parse_args(args, kwargs, "O:from_u8", keywords, &v_obj)) return nullptr;
  uint8_t v = 0;
  if (!to_u8(v_obj, "v", &v)) return nullptr;
  PyTypeObject* cls = g_types.design_assurance_level;
  PyObject* obj = cls->tp_alloc(cls, 0);
  if (obj == nullptr) return nullptr;
  // A large byte is limited, not refused: 3 is stored as 3 (D), and 9 is stored as 4 (E). A
  // mistaken large number thus selects the weakest level without an exception; only a failed
  // conversion to a byte raises.
  reinterpret_cast<DesignAssuranceLevelObject*>(obj)->value = v > DAL_E ? DAL_E : v;
  return obj;
}

PyObject* dal_str(PyObject* self) {
  constexpr std::array<const char*, 5> LETTERS = {"A", "B", "C", "D", "E"};
  const uint8_t value = dal_value(self);
  // The index is limited again, so the table read stays in bounds without depending on how the
  // object was filled. Adding a level means extending LETTERS and moving DAL_E together.
  return PyUnicode_FromString(LETTERS[value > DAL_E ? DAL_E : value]);
}

PyDoc_STRVAR(dal_doc,
             "Design Assurance Level (DO-178C style). Higher letter = weaker enforcement.");

PyMethodDef dal_methods[] = {
    {"from_u8", as_cfunction(dal_from_u8), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_u8(v)\n--\n\n"
     "The level of byte v (0=A, 1=B, 2=C, 3=D, 4=E); any value above 4 gives E,\n"
     "the weakest enforcement."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef dal_getset[] = {
    {"value", dal_get_value, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only str() is customised, giving the bare letter; repr() keeps Python's default form with the
// type name and address. Equality is by identity here as well.
PyType_Slot dal_slots[] = {
    {Py_tp_doc, const_cast<char*>(dal_doc)},
    {Py_tp_dealloc, as_slot(value_dealloc)},
    {Py_tp_methods, dal_methods},
    {Py_tp_getset, dal_getset},
    {Py_tp_str, as_slot(dal_str)},
    {0, nullptr},
};

PyType_Spec dal_spec = {"_tessivar.DesignAssuranceLevel", sizeof(DesignAssuranceLevelObject), 0,
                        VALUE_TYPE_FLAGS, dal_slots};

// ---- PySynapse -----------------------------------------------------------------

// The 128 bits are kept as two halves so the object needs no 16-byte
// alignment from the allocator.
struct PySynapseObject {
  PyObject_HEAD
  uint64_t low;
  // Bits 64 to 127 of the raw value; low holds bits 0 to 63. synapse_of and store_synapse are the
  // two places that know this split and must stay exact inverses.
  uint64_t high;
};

Synapse synapse_of(PyObject* self) {
  const auto* obj = reinterpret_cast<PySynapseObject*>(self);
  // The high half is widened to 128 bits before the shift, because shifting a 64-bit value by 64
  // is undefined. With high = 1 and low = 5 the result is 2^64 + 5. The Synapse returned is a
  // separate value, so changing it leaves the Python object as it was.
  return Synapse::from_raw_u128((u128{obj->high} << 64) | obj->low);
}

void store_synapse(PyObject* self, Synapse synapse) {
  auto* obj = reinterpret_cast<PySynapseObject*>(self);
  // The cast keeps the low 64 bits and drops the rest, which the next line stores after shifting
  // them down.
  obj->low = static_cast<uint64_t>(synapse.to_u128());
  obj->high = static_cast<uint64_t>(synapse.to_u128() >> 64);
}

// Both factories end here. It returns a new reference, or NULL with the allocation error set.
PyObject* new_py_synapse(PyTypeObject* type, Synapse synapse) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  store_synapse(obj, synapse);
  return obj;
}

PyObject* py_synapse_from_raw_u128(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"bits", nullptr};
  PyObject* bits_obj = nullptr;
  if (!parse_args(args, kwargs, "O:from_raw_u128", keywords, &bits_obj)) return nullptr;
  u128 bits = 0;
  if (!to_u128(bits_obj, "bits", &bits)) return nullptr;
  return new_py_synapse(g_types.py_synapse, Synapse::from_raw_u128(bits));
}

PyObject* py_synapse_from_raw_u64(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"bits", nullptr};
  PyObject* bits_obj = nullptr;
  if (!parse_args(args, kwargs, "O:from_raw_u64", keywords, &bits_obj)) return nullptr;
  uint64_t bits = 0;
  if (!to_u64(bits_obj, "bits", &bits)) return nullptr;
  // The core's own 64-bit constructor decides how these bits are placed in the 128-bit value;
  // nothing is shifted here. to_u128 shows the outcome.
  return new_py_synapse(g_types.py_synapse, Synapse::from_raw_u64(bits));
}

PyObject* py_synapse_to_u128(PyObject* self, PyObject*) {
  return from_u128(synapse_of(self).to_u128());
}

PyObject* py_synapse_validate(PyObject* self, PyObject*) {
  // The core reports at most one error, so a synapse with several problems raises a single
  // exception. Success is None, not True: Python callers must rely on the exception and not test
  // the return value.
  const std::optional<KernelError> error = synapse_of(self).validate();
  if (error) {
    raise_validation_error(*error);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* py_synapse_raw_entropy(PyObject* self, PyObject*) {
  return PyLong_FromLong(synapse_of(self).raw_entropy());
}

PyObject* py_synapse_raw_surprise(PyObject* self, PyObject*) {
  return PyLong_FromLong(synapse_of(self).raw_surprise());
}

PyObject* py_synapse_has_bias(PyObject* self, PyObject*) {
  return from_bool(synapse_of(self).has_bias());
}

PyObject* py_synapse_cascade_depth(PyObject* self, PyObject*) {
  return PyLong_FromLong(synapse_of(self).cascade_depth());
}

PyObject* py_synapse_anchor_hash(PyObject* self, PyObject*) {
  // The unsigned constructor matters where long has 32 bits: a hash with its top bit set would
  // come out negative through PyLong_FromLong.
  return PyLong_FromUnsignedLong(synapse_of(self).anchor_hash());
}

PyObject* py_synapse_detection_flags(PyObject* self, PyObject*) {
  return PyLong_FromLong(synapse_of(self).detection_flags());
}

PyObject* py_synapse_oov_ratio(PyObject* self, PyObject*) {
  return PyLong_FromLong(synapse_of(self).oov_ratio());
}

PyObject* py_synapse_set_detection_flags(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"flags", nullptr};
  PyObject* flags_obj = nullptr;
  if (!parse_args(args, kwargs, "O:set_detection_flags", keywords, &flags_obj)) return nullptr;
  uint8_t flags = 0;
  if (!to_u8(flags_obj, "flags", &flags)) return nullptr;
  // The setter changes a copy and must store it back, or the change would be lost. No Python code
  // runs between the read and the store, so under the interpreter lock another thread can't slip
  // its own update in between. A failed argument conversion returns earlier and leaves the object
  // unchanged.
  Synapse synapse = synapse_of(self);
  synapse.set_detection_flags(flags);
  store_synapse(self, synapse);
  Py_RETURN_NONE;
}

PyObject* py_synapse_set_oov_ratio(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"ratio", nullptr};
  PyObject* ratio_obj = nullptr;
  if (!parse_args(args, kwargs, "O:set_oov_ratio", keywords, &ratio_obj)) return nullptr;
  uint8_t ratio = 0;
  if (!to_u8(ratio_obj, "ratio", &ratio)) return nullptr;
  // The same copy, change and store as in set_detection_flags; the whole 128-bit value is written
  // back, not just the ratio.
  Synapse synapse = synapse_of(self);
  synapse.set_oov_ratio(ratio);
  store_synapse(self, synapse);
  Py_RETURN_NONE;
}

PyObject* py_synapse_combined_risk_bits(PyObject* self, PyObject*) {
  return PyLong_FromLong(synapse_of(self).combined_risk_bits());
}

PyObject* py_synapse_repr(PyObject* self) {
  const Synapse synapse = synapse_of(self);
  // PyUnicode_FromFormat has no zero-padded hex, so the two digits are built
  // here.
  constexpr std::string_view HEX = "0123456789abcdef";
  const uint8_t flags = synapse.detection_flags();
  // For flags of 0x2b the high four bits give '2' and the low four give 'b'. Both indexes are at
  // most 15, so they stay inside HEX, and the closing NUL is needed because %s reads up to it.
  const char flag_digits[3] = {HEX[flags >> 4], HEX[flags & 0xF], '\0'};
  return PyUnicode_FromFormat("Synapse(entropy=%u, surprise=%u, bias=%s, flags=0x%s, oov=%u)",
                              static_cast<unsigned>(synapse.raw_entropy()),
                              static_cast<unsigned>(synapse.raw_surprise()),
                              synapse.has_bias() ? "true" : "false", flag_digits,
                              static_cast<unsigned>(synapse.oov_ratio()));
}

PyDoc_STRVAR(py_synapse_doc,
             "The 128-bit Synapse (Binary Cognitive Protocol).\n"
             "\n"
             "Full mirror of the core `Synapse` bitfield: entropy, surprise, bias bit,\n"
             "cascade depth, anchor hash, detection flags and OOV ratio.\n"
             "Use `from_raw_u128`, `validate()`, accessors for entropy/surprise/flags, etc.");

// The two factories are static, and the two set_ methods change the object in place, which makes
// this the one mutable class of the four. Code that shares a synapse sees changes made through
// another reference.
PyMethodDef py_synapse_methods[] = {
    {"from_raw_u128", as_cfunction(py_synapse_from_raw_u128),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_raw_u128(bits)\n--\n\n"},
    {"from_raw_u64", as_cfunction(py_synapse_from_raw_u64),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_raw_u64(bits)\n--\n\n"},
    {"to_u128", as_cfunction(py_synapse_to_u128), METH_NOARGS, "to_u128($self)\n--\n\n"},
    {"validate", as_cfunction(py_synapse_validate), METH_NOARGS, "validate($self)\n--\n\n"},
    {"raw_entropy", as_cfunction(py_synapse_raw_entropy), METH_NOARGS,
     "raw_entropy($self)\n--\n\n"},
    {"raw_surprise", as_cfunction(py_synapse_raw_surprise), METH_NOARGS,
     "raw_surprise($self)\n--\n\n"},
    {"has_bias", as_cfunction(py_synapse_has_bias), METH_NOARGS, "has_bias($self)\n--\n\n"},
    {"cascade_depth", as_cfunction(py_synapse_cascade_depth), METH_NOARGS,
     "cascade_depth($self)\n--\n\n"},
    {"anchor_hash", as_cfunction(py_synapse_anchor_hash), METH_NOARGS,
     "anchor_hash($self)\n--\n\n"},
    {"detection_flags", as_cfunction(py_synapse_detection_flags), METH_NOARGS,
     "detection_flags($self)\n--\n\n"},
    {"oov_ratio", as_cfunction(py_synapse_oov_ratio), METH_NOARGS, "oov_ratio($self)\n--\n\n"},
    {"set_detection_flags", as_cfunction(py_synapse_set_detection_flags),
     METH_VARARGS | METH_KEYWORDS,
     "set_detection_flags($self, flags)\n--\n\n"
     "Store the six detection flags (bits 0-5 of flags); bits 6-7 are dropped."},
    {"set_oov_ratio", as_cfunction(py_synapse_set_oov_ratio), METH_VARARGS | METH_KEYWORDS,
     "set_oov_ratio($self, ratio)\n--\n\n"},
    {"combined_risk_bits", as_cfunction(py_synapse_combined_risk_bits), METH_NOARGS,
     "combined_risk_bits($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Equality and hash stay identity-based, so a synapse used as a dictionary key can still be found
// after a setter changes its bits. To compare contents, compare to_u128() results.
PyType_Slot py_synapse_slots[] = {
    {Py_tp_doc, const_cast<char*>(py_synapse_doc)},
    {Py_tp_dealloc, as_slot(value_dealloc)},
    {Py_tp_methods, py_synapse_methods},
    {Py_tp_str, as_slot(py_synapse_repr)},
    {Py_tp_repr, as_slot(py_synapse_repr)},
    {0, nullptr},
};

PyType_Spec py_synapse_spec = {"_tessivar.PySynapse", sizeof(PySynapseObject), 0,
                               VALUE_TYPE_FLAGS, py_synapse_slots};

}  // namespace

// The caller passes the type, which must have the SafetyDecisionObject layout because the cast is
// unchecked. The result is a new reference, or NULL with the allocation error set. The code is
// stored as given, known or not.
PyObject* new_safety_decision(PyTypeObject* type, int32_t code) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  reinterpret_cast<SafetyDecisionObject*>(obj)->code = code;
  return obj;
}

bool register_value_types(PyObject* module, PyObject* all) {
  // The chain stops at the first failure, leaving later types unregistered, so a false result has
  // to end the module's setup. The factories read these g_types entries, so registration must come
  // before their first use.
  return add_type(module, all, &safety_decision_spec, &g_types.safety_decision) &&
         add_type(module, all, &pressure_level_spec, &g_types.pressure_level) &&
         add_type(module, all, &dal_spec, &g_types.design_assurance_level) &&
         add_type(module, all, &py_synapse_spec, &g_types.py_synapse);
}

}  // namespace tessivar::py
