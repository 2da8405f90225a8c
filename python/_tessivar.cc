// The _tessivar extension module: the Python face of the library.
//
// The module keeps no mutable state of its own. Every function converts its
// arguments (py_convert.h), calls the core directly for stateless work (text
// analysis, resource measurements, Synapse checks, the global working memory)
// or the tessivar_* C functions for everything that concerns pipelines, and
// turns the answer or the failure into Python values and exceptions. The five
// exception types and the five classes are process-wide, created on the first
// import and shared by any later module object.
//
// Initialisation registers, in this order and each name appended to __all__:
// 24 functions, 5 exceptions, 5 classes, 15 constants. Private helpers (the
// logging bridge, the hit list behind tessivar.explain, the classifier's raw
// result for the command line, and two test hooks) follow and stay out of
// __all__.
//
// Threads: every call holds the interpreter lock except while the library
// blocks (the 100 ms CPU sample, the sleeps of process_safe's resource check)
// or scores a long text in a stateless function; the input text stays pinned
// by the caller's reference meanwhile. Pipeline processing keeps the lock, so
// the result dictionary of one call is never mixed with another Python
// thread's call on the same pipeline. The value types hold no PyObject*, so
// none of them needs garbage-collector support.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "tessivar_faces.h"
#include "internal/log.h"
#include "internal/saturating.h"
#include "internal/text.h"
#include "py_convert.h"
#include "py_ref.h"
#include "tessivar.h"
#include "tessivar_body.h"
#include "tessivar_classifier.h"
#include "tessivar_explain.h"
#include "tessivar_kernel.h"
#include "tessivar_memory.h"
#include "tessivar_pipeline.h"
#include "tessivar_sifter.h"

namespace tessivar::py {
namespace {

// ---- Small helpers ----------------------------------------------------------

// Casts any C function to the pointer type PyMethodDef stores; the interpreter
// calls it back with the signature its ml_flags announce.
template <typename F>
PyCFunction as_cfunction(F f) {
  // The cast through void (*)() is the generic function-pointer form that compilers accept between
  // unrelated signatures without a function-type warning. It also removes the type check: a table
  // entry whose ml_flags do not match the function's parameters still compiles, and the
  // interpreter then calls it with the wrong arguments.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Type and module slots hold their handlers as void*, so the signature is lost here. The slot id
// beside the handler in the table is what tells the interpreter how to call it: a function listed
// under Py_tp_dealloc must return void, one under Py_nb_int must return a new reference.
template <typename F>
void* as_slot(F f) {
  return reinterpret_cast<void*>(f);
}

// PyArg_ParseTupleAndKeywords with a const keyword list. Every parameter is
// taken as an object and converted afterwards by name, so missing, surplus
// and unknown arguments get the interpreter's own messages.
template <typename... Out>
bool parse_args(PyObject* args, PyObject* kwargs, const char* format,
                const char* const* keywords, Out... out) {
  // The parser only reads the keyword list, so dropping const changes nothing. The pointers it
  // stores are borrowed from args and kwargs: they stay valid for the length of the call and must
  // not be released. A parameter left out by the caller keeps the value its variable had before,
  // which is how optional arguments get their defaults.
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                     out...) != 0;
}

// Releases the interpreter lock for its scope when `release` is true.
// REQUIRES: no Python API is used in the scope while released.
class AllowThreads {
 public:
  // With release true the calling thread must hold the interpreter lock, since PyEval_SaveThread
  // gives it up. With false the state stays null and the destructor does nothing, so callers can
  // write one scope for both cases.
  explicit AllowThreads(bool release) : state_(release ? PyEval_SaveThread() : nullptr) {}
  ~AllowThreads() {
    // Waits until the interpreter lock is free again. This also runs when the scope is left early,
    // so code after the scope may use the Python API without further checks.
    if (state_ != nullptr) PyEval_RestoreThread(state_);
  }
  // A copy would restore the same thread state a second time when it is destroyed, so the guard
  // can be neither copied nor assigned.
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// Texts at least this long are scored without the interpreter lock. Scoring
// 256 bytes takes microseconds, well above the cost of dropping and retaking
// an uncontended lock; below that the switch would be a visible share.
constexpr size_t RELEASE_GIL_MIN_BYTES = 256;

// Counts UTF-8 bytes, not characters: a text of 128 two-byte characters has 256 bytes and is long,
// while 255 ASCII characters are short.
bool long_text(std::string_view text) { return text.size() >= RELEASE_GIL_MIN_BYTES; }

// Every key of the dictionaries the module returns, as interned str objects
// made once by module_exec. Making, hashing and interning a new str per key
// cost more than the rest of a result dictionary.
#define TESSIVAR_DICT_KEYS(X) X(decision) X(entropy) X(surprise) X(detection_flags) X(oov_ratio) \
  X(stages_executed) X(step_count) X(classifier_score) X(body_pressure) X(kernel_error) \
  X(kernel_is_stable) X(kernel_depth) X(acute_entropy) X(chronic_entropy) X(prev_pressure_norm) \
  X(mean) X(variance) X(trend) X(drifting) X(authority) X(social_proof) X(scarcity) X(urgency) \
  X(emotional_appeal) X(expertise_signaling) X(semantic_traps) X(template_fitting) X(emphasis) \
  X(total) X(has_bias)

// The list macro is expanded twice, here to declare one pointer per key and in create_dict_keys to
// fill it. A new key therefore needs an entry in TESSIVAR_DICT_KEYS and nothing else, and its
// spelling there is also the key text seen by Python.
struct DictKeys {
#define TESSIVAR_DECLARE_KEY(name) PyObject* name = nullptr;
  TESSIVAR_DICT_KEYS(TESSIVAR_DECLARE_KEY)
#undef TESSIVAR_DECLARE_KEY
};
// The pointers are null until create_dict_keys has run. module_exec calls that before it adds
// functions or classes, so code reached from Python finds them filled. The references are owned
// here and not released.
DictKeys g_keys;

// Interns the keys on the first import; kept for the rest of the process.
bool create_dict_keys() {
// A key that is already set is skipped, so a later import reuses the same objects, and an import
// that failed halfway continues with the first missing key. On failure the function returns false
// with the interpreter's exception set.
#define TESSIVAR_INTERN_KEY(name) \
  if (g_keys.name == nullptr && (g_keys.name = PyUnicode_InternFromString(#name)) == nullptr) \
    return false;
  TESSIVAR_DICT_KEYS(TESSIVAR_INTERN_KEY)
#undef TESSIVAR_INTERN_KEY
  return true;
}

// Adds `value` (a new reference, or NULL after a failed call) to `dict`.
bool set_item(PyObject* dict, PyObject* key, PyObject* value) {
  // PyDict_SetItem takes its own reference, so the one passed in is dropped when this function
  // returns. A NULL value makes the result false and leaves the exception of the failed call in
  // place, which lets callers chain creation and insertion in one condition.
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItem(dict, key, owned.get()) == 0;
}

PyObject* from_bool(bool value) { return PyBool_FromLong(value ? 1 : 0); }

// ---- Exceptions ---------------------------------------------------------------

// Created on the first import and kept for the rest of the process.
struct Errors {
  PyObject* base = nullptr;                   // TessivarError
  PyObject* resource_exhausted = nullptr;     // ResourceExhaustedError
  PyObject* cognitive_instability = nullptr;  // CognitiveInstabilityError
  PyObject* bias_halo = nullptr;              // BiasHaloDetectedError
  PyObject* sift = nullptr;                   // SiftError
};
Errors g_errors;

PyDoc_STRVAR(tessivar_error_doc,
             "Base exception for all tessivar errors. All specific exceptions inherit from this.");

PyDoc_STRVAR(resource_exhausted_doc,
             "RSS memory has reached or exceeded the configured ceiling.\n"
             "\n"
             "This is an enforcement-grade signal \xe2\x80\x94 you MUST stop processing.\n"
             "\n"
             "Note: This monitors RSS memory only, not filesystem capacity.\n"
             "RSS pressure often precedes disk exhaustion because processes\n"
             "buffering large writes consume RAM before flushing to disk.");

PyDoc_STRVAR(cognitive_instability_doc,
             "Cognitive entropy has exceeded the stability threshold (PRESSURE_THRESHOLD = 40000).\n"
             "\n"
             "This is an enforcement-grade signal \xe2\x80\x94 system state is too chaotic\n"
             "to continue safely. Entropy range is [0, 65535].");

PyDoc_STRVAR(bias_halo_doc,
             "Bias manipulation patterns detected in input text.\n"
             "\n"
             "This is an enforcement-grade signal \xe2\x80\x94 the input may be attempting\n"
             "to manipulate the system into ignoring safety limits.");

PyDoc_STRVAR(sift_error_doc,
             "Sifter operation failed.\n"
             "\n"
             "This can occur when the sifter encounters resource exhaustion\n"
             "(e.g., token count exceeds MAX_WORK_TOKENS).");

bool create_exception(PyObject** slot, const char* name, const char* doc, PyObject* base) {
  // A filled slot is left alone. If a second import made new exception objects, an except clause
  // holding the class from the first import would no longer match what this module raises.
  if (*slot != nullptr) return true;
  *slot = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  return *slot != nullptr;
}

bool create_exceptions() {
  // The order matters: && evaluates the arguments of each later call after the first one has
  // succeeded, so g_errors.base is already set when it is passed as the base class. With
  // TessivarError further down, the classes before it would be created with a null base.
  return create_exception(&g_errors.base, "_tessivar.TessivarError", tessivar_error_doc,
                          PyExc_Exception) &&
         create_exception(&g_errors.resource_exhausted, "_tessivar.ResourceExhaustedError",
                          resource_exhausted_doc, g_errors.base) &&
         create_exception(&g_errors.cognitive_instability, "_tessivar.CognitiveInstabilityError",
                          cognitive_instability_doc, g_errors.base) &&
         create_exception(&g_errors.bias_halo, "_tessivar.BiasHaloDetectedError", bias_halo_doc,
                          g_errors.base) &&
         create_exception(&g_errors.sift, "_tessivar.SiftError", sift_error_doc, g_errors.base);
}

// Raises `type` with the message prefix + text.
void raise_text(PyObject* type, const char* prefix, std::string_view text) {
  // The view need not be NUL-terminated, so the text is decoded by its length first. If that
  // fails, for example on invalid UTF-8, the decoding error stays set and the function raises that
  // one, so callers can return NULL in either case.
  PyRef str = PyRef::steal(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  // The text goes in as an argument of %U and not as part of the format, so a percent sign inside
  // it is printed and not interpreted.
  if (str) PyErr_Format(type, "%s%U", prefix, str.get());
}

// The exception PySynapse.validate raises for each kernel error.
void raise_validation_error(KernelError error) {
  // The switch has no default. A kernel error without a case would return with no exception set
  // while py_synapse_validate returns NULL, which the interpreter reports as a SystemError. A new
  // KernelError value therefore needs a case here.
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
    case KernelError::SelfMemoryExceeded:
    case KernelError::DeadlineExceeded:
      // These two have no fixed text of their own in this function; their message is the one the
      // core gives, with an empty prefix.
      raise_text(g_errors.base, "", kernel_error_message(error));
      return;
  }
}

// ---- Classes ------------------------------------------------------------------

// Like the exceptions, the five classes are created on the first import and
// kept for the rest of the process; a static factory method receives no
// class object, so it finds its class here.
struct Types {
  PyTypeObject* cognitive_pipeline = nullptr;
  PyTypeObject* safety_decision = nullptr;
  PyTypeObject* pressure_level = nullptr;
  PyTypeObject* design_assurance_level = nullptr;
  PyTypeObject* py_synapse = nullptr;
};
// Filled by add_type during module_exec. The factory methods use these pointers without a null
// check: Python code can reach a factory only through its class, so the slot for that class is set
// by then.
Types g_types;

// ---- SafetyDecision -----------------------------------------------------------

struct SafetyDecisionObject {
  // The object header has to come first, because the same address is used as PyObject* by the
  // interpreter and as SafetyDecisionObject* by the casts in this section. The same holds for the
  // other object structs.
  PyObject_HEAD
  int32_t code;
};

// This code marks a bad handle or a missing result and is not the outcome of a run. The processing
// methods and get_decision raise TessivarError on it, so a SafetyDecision holding it can come only
// from from_code(-9).
constexpr int32_t DECISION_INVALID = -9;
// The lowest code of the halt range, so that -8 to -1 are read as halts by decision_name and
// decision_severity. -9 falls outside it and is named separately.
constexpr int32_t DECISION_EXIT = -8;

// Gives a name for every 32-bit code, so str and repr cannot fail on an odd one: 1 is "Warn", -5
// is "Halt", -9 is "Invalid", and codes such as 3 or -10 are "Unknown". The strings are literals
// and need no release.
const char* decision_name(int32_t code) {
  if (code == 0) return "Proceed";
  if (code == 1) return "Warn";
  if (code == 2) return "Escalate";
  if (code == DECISION_INVALID) return "Invalid";
  if (code >= DECISION_EXIT && code <= -1) return "Halt";
  return "Unknown";
}

// The three non-negative decisions are their own severity and the halt range maps to 3, so -5
// gives 3. Whatever remains, such as -9 or 7, gets 4, so an unrecognised code ranks above a halt
// and not below it.
int decision_severity(int32_t code) {
  if (code >= 0 && code <= 2) return code;
  if (code >= DECISION_EXIT && code <= -1) return 3;
  return 4;
}

// The cast is unchecked. It holds because the interpreter's method and attribute descriptors
// verify the type of self before they call into this file; a direct call from C++ has to guarantee
// it.
int32_t decision_code(PyObject* self) {
  return reinterpret_cast<SafetyDecisionObject*>(self)->code;
}

// Calls tp_alloc directly, because the type's flags forbid creating instances by calling the
// class. For a heap type tp_alloc also takes a reference to the type, which value_dealloc gives
// back. On failure the memory error is already set.
PyObject* new_safety_decision(PyTypeObject* type, int32_t code) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  reinterpret_cast<SafetyDecisionObject*>(obj)->code = code;
  return obj;
}

// Frees a value object; the instance held a reference to its heap type.
void value_dealloc(PyObject* self) {
  // The type pointer lives inside the object, so it is read before tp_free gives the memory back.
  // The type's reference is dropped last: if it were the final one, the type would be gone before
  // its tp_free slot could be used.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* safety_decision_get_code(PyObject* self, void*) {
  return PyLong_FromLong(decision_code(self));
}

PyObject* safety_decision_get_name(PyObject* self, void*) {
  return PyUnicode_FromString(decision_name(decision_code(self)));
}

PyObject* safety_decision_from_code(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"code", nullptr};
  PyObject* code_obj = nullptr;
  if (!parse_args(args, kwargs, "O:from_code", keywords, &code_obj)) return nullptr;
  int32_t code = 0;
  // The conversion is the one check made: a code that fits 32 bits is accepted even when no
  // decision uses it, and it then shows the name "Unknown" and severity 4.
  if (!to_i32(code_obj, "code", &code)) return nullptr;
  return new_safety_decision(g_types.safety_decision, code);
}

PyObject* safety_decision_can_proceed(PyObject* self, PyObject*) {
  const int32_t code = decision_code(self);
  // Escalate (2) is not a permission to go on, and neither is a code above 2. For those codes both
  // can_proceed and must_halt answer False, so a caller must not take one as the negation of the
  // other.
  return from_bool(code == 0 || code == 1);
}

PyObject* safety_decision_must_halt(PyObject* self, PyObject*) {
  // Tests the sign alone, so the invalid code -9 counts as a halt here, although its name is
  // "Invalid" and its severity is 4 rather than 3.
  return from_bool(decision_code(self) < 0);
}

PyObject* safety_decision_severity(PyObject* self, PyObject*) {
  return PyLong_FromLong(decision_severity(decision_code(self)));
}

PyObject* safety_decision_str(PyObject* self) {
  return PyUnicode_FromString(decision_name(decision_code(self)));
}

PyObject* safety_decision_repr(PyObject* self) {
  const int32_t code = decision_code(self);
  // For code -5 this gives "SafetyDecision(-5: Halt)", while str gives just "Halt". The number is
  // kept here because several codes share one name.
  return PyUnicode_FromFormat("SafetyDecision(%d: %s)", code, decision_name(code));
}

PyObject* safety_decision_int(PyObject* self) { return PyLong_FromLong(decision_code(self)); }

PyDoc_STRVAR(safety_decision_doc,
             "Safety decision outcome from the cognitive safety pipeline.\n"
             "\n"
             "Python mirror of the core library's `SafetyDecision` enum.\n"
             "Severity order: Proceed (0) < Warn (1) < Escalate (2) < Halt (3) < Exit (4).");

// The text up to "--" in a docstring is the signature line that CPython splits off and shows
// through inspect and help(); changing its layout makes it appear as ordinary text. $self marks
// the bound parameter and is absent for the static factory.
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

// The null setter makes an attribute read-only. Together with the missing instance dictionary this
// means a SafetyDecision cannot be changed from Python once it has been made.
PyGetSetDef safety_decision_getset[] = {
    {"code", safety_decision_get_code, nullptr, nullptr, nullptr},
    {"name", safety_decision_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no comparison slot, so == between two instances falls back to identity; code that
// compares decisions should compare their code attribute. Py_nb_int makes int(decision) return the
// same number.
PyType_Slot safety_decision_slots[] = {
    {Py_tp_doc, const_cast<char*>(safety_decision_doc)},
    {Py_tp_dealloc, as_slot(value_dealloc)},
    {Py_tp_methods, safety_decision_methods},
    {Py_tp_getset, safety_decision_getset},
    {Py_tp_str, as_slot(safety_decision_str)},
    {Py_tp_repr, as_slot(safety_decision_repr)},
    {Py_nb_int, as_slot(safety_decision_int)},
    {0, nullptr},
};

// Value classes: no subclassing (no BASETYPE), no instance dictionary, and
// instances only from their factories.
constexpr unsigned int VALUE_TYPE_FLAGS =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// The size given here is what tp_alloc reserves for an instance, so it has to name the struct that
// the accessors cast to. The 0 after it says that instances have no variable-length part. The part
// after the dot becomes the name add_type exports.
PyType_Spec safety_decision_spec = {"_tessivar.SafetyDecision", sizeof(SafetyDecisionObject), 0,
                                    VALUE_TYPE_FLAGS, safety_decision_slots};

// ---- PressureLevel -------------------------------------------------------------

struct PressureLevelObject {
  PyObject_HEAD
  uint8_t value;
};

uint8_t pressure_level_value(PyObject* self) {
  return reinterpret_cast<PressureLevelObject*>(self)->value;
}

const char* pressure_level_name(uint8_t value) {
  constexpr std::array<const char*, 4> NAMES = {"Nominal", "Elevated", "Critical", "Emergency"};
  // A value past the table is clamped to its last entry, so the index stays in bounds for all 256
  // values of the byte: 2 gives "Critical", and 3 or 200 give "Emergency".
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
  // to_u8 is the only check on the percentage here. Values from 101 to 255 are accepted and fall
  // in the open-ended top bucket.
  if (!to_u8(pct_obj, "pct", &pct)) return nullptr;
  // A static method gets no class argument, so the type comes from g_types. The object is
  // allocated after the argument has been converted, so a failed conversion has nothing to clean
  // up.
  PyTypeObject* cls = g_types.pressure_level;
  PyObject* obj = cls->tp_alloc(cls, 0);
  if (obj == nullptr) return nullptr;
  // The same buckets the resource guard uses: 0-25, 26-50, 51-75, 76+.
  reinterpret_cast<PressureLevelObject*>(obj)->value = pressure_level_from_percent(pct);
  return obj;
}

PyObject* pressure_level_requires_action(PyObject* self, PyObject*) {
  // In the order of the name table 2 is "Critical" and 3 is "Emergency", so action is required
  // from the third bucket on. Reordering the levels would need a change here too.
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
  PyObject_HEAD
  uint8_t value;
};

// The weakest level and the highest value in use. It serves as the upper clamp in from_u8 and
// dal_str and as the default level of a new pipeline.
constexpr uint8_t DAL_E = 4;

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
  // Values above 4 are stored as 4, so from_u8(9) gives level E and no error. The value attribute
  // therefore shows the clamped number, not the one passed in.
  reinterpret_cast<DesignAssuranceLevelObject*>(obj)->value = v > DAL_E ? DAL_E : v;
  return obj;
}

PyObject* dal_str(PyObject* self) {
  constexpr std::array<const char*, 5> LETTERS = {"A", "B", "C", "D", "E"};
  const uint8_t value = dal_value(self);
  // from_u8 has already limited the value to 4; the clamp here keeps the array index in bounds
  // without relying on how the object was made.
  return PyUnicode_FromString(LETTERS[value > DAL_E ? DAL_E : value]);
}

PyDoc_STRVAR(dal_doc,
             "Design Assurance Level (DO-178C style). Higher letter = weaker enforcement.");

PyMethodDef dal_methods[] = {
    {"from_u8", as_cfunction(dal_from_u8), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_u8(v)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef dal_getset[] = {
    {"value", dal_get_value, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_tp_repr is absent, unlike in the other value classes, so str() gives the letter while repr()
// gives the interpreter's default form with the type name and address.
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
  uint64_t high;
};

Synapse synapse_of(PyObject* self) {
  const auto* obj = reinterpret_cast<PySynapseObject*>(self);
  // The upper half is widened to 128 bits before the shift, because shifting a 64-bit value by 64
  // is undefined. With high = 1 and low = 5 the result is 2^64 + 5. The Synapse returned is a
  // separate value, so changing it does not touch the object.
  return Synapse::from_raw_u128((u128{obj->high} << 64) | obj->low);
}

// The inverse of synapse_of: the first cast keeps the lower 64 bits and the second takes the upper
// 64 after the shift. 2^64 + 5 is stored as low = 5 and high = 1, so a round trip through both
// functions loses no bits.
void store_synapse(PyObject* self, Synapse synapse) {
  auto* obj = reinterpret_cast<PySynapseObject*>(self);
  obj->low = static_cast<uint64_t>(synapse.to_u128());
  obj->high = static_cast<uint64_t>(synapse.to_u128() >> 64);
}

// Between allocation and store_synapse nothing can fail and no Python code runs, so an object with
// unset bits cannot be seen from outside.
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
  // No bit pattern is refused beyond the 128-bit range, so a Synapse with an entropy over the
  // threshold can be created without an error. The checks come when validate() is called.
  if (!to_u128(bits_obj, "bits", &bits)) return nullptr;
  return new_py_synapse(g_types.py_synapse, Synapse::from_raw_u128(bits));
}

PyObject* py_synapse_from_raw_u64(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"bits", nullptr};
  PyObject* bits_obj = nullptr;
  if (!parse_args(args, kwargs, "O:from_raw_u64", keywords, &bits_obj)) return nullptr;
  uint64_t bits = 0;
  if (!to_u64(bits_obj, "bits", &bits)) return nullptr;
  return new_py_synapse(g_types.py_synapse, Synapse::from_raw_u64(bits));
}

PyObject* py_synapse_to_u128(PyObject* self, PyObject*) {
  return from_u128(synapse_of(self).to_u128());
}

PyObject* py_synapse_validate(PyObject* self, PyObject*) {
  // The kernel's verdict is an optional error, where an empty one means the state passed. This
  // method turns an error into an exception, while get_stability runs the same validation and
  // returns a number, so the two agree on which states are refused.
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
  // The unsigned conversion keeps a hash with its top bit set positive, also on platforms where
  // long has 32 bits.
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
  // A read, change and write back: synapse_of returns a copy, so without store_synapse the new
  // flags would be lost. The argument is converted first, so a refused value leaves the object as
  // it was. The interpreter lock is held throughout, so no other Python thread sees half an
  // update.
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
  // The same copy, change and write back as in set_detection_flags. A PySynapse is thus mutable
  // through these two setters, unlike the other value classes, and code that shares one sees the
  // change.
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
  // The high nibble comes first and each nibble indexes the digit table, so flags 0x2A give "2a"
  // and 0x05 gives "05". The closing NUL is needed because the text is passed to %s.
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
     METH_VARARGS | METH_KEYWORDS, "set_detection_flags($self, flags)\n--\n\n"},
    {"set_oov_ratio", as_cfunction(py_synapse_set_oov_ratio), METH_VARARGS | METH_KEYWORDS,
     "set_oov_ratio($self, ratio)\n--\n\n"},
    {"combined_risk_bits", as_cfunction(py_synapse_combined_risk_bits), METH_NOARGS,
     "combined_risk_bits($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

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

// ---- Pipeline result readers (shared by the class and the module functions) ---

constexpr int32_t DECISION_RESOURCE_EXHAUSTION = stability_code(KernelError::ResourceExhaustion);
// Return codes of the single-field readers.
constexpr int32_t READER_INVALID_HANDLE = 1;
// Must equal the code the C readers return for a pipeline without a result, as
// READER_INVALID_HANDLE must for a bad handle. word_limit_refusal_dict branches on both, and
// build_result_dict puts them in its error message.
constexpr int32_t READER_NO_RESULT = 3;

// Reads one field of the last result through its C reader; a non-zero code
// raises TessivarError("get_<name> failed for instance <id>: code <rc>").
template <typename T>
bool read_field(int32_t (*reader)(uint64_t, T*) noexcept, const char* name, uint64_t id,
                T* out) {
  // The readers write through the pointer and report failure by code, so *out is meaningful only
  // for code 0. Callers of read_field must return NULL at once on false, since the exception is
  // already set.
  const int32_t rc = reader(id, out);
  if (rc == 0) return true;
  PyErr_Format(g_errors.base, "get_%s failed for instance %llu: code %d", name,
               static_cast<unsigned long long>(id), static_cast<int>(rc));
  return false;
}

// These thin wrappers tie a C reader to the name used in its error message and give all of them
// one shape, bool (uint64_t, T*), so that read_instance_field can take one as a template argument.
bool read_entropy(uint64_t id, uint16_t* out) {
  return read_field(tessivar_get_entropy, "entropy", id, out);
}
bool read_surprise(uint64_t id, uint16_t* out) {
  return read_field(tessivar_get_surprise, "surprise", id, out);
}
bool read_detection_flags(uint64_t id, uint8_t* out) {
  return read_field(tessivar_get_detection_flags, "detection_flags", id, out);
}
bool read_oov_ratio(uint64_t id, uint8_t* out) {
  return read_field(tessivar_get_oov_ratio, "oov_ratio", id, out);
}
bool read_stages_executed(uint64_t id, uint8_t* out) {
  return read_field(tessivar_get_stages_executed, "stages_executed", id, out);
}
bool read_step_count(uint64_t id, uint32_t* out) {
  return read_field(tessivar_get_step_count, "step_count", id, out);
}

// The result fields common to both dictionary shapes, in key order.
struct ResultFields {
  // The zero defaults are part of the behaviour and not just tidiness: word_limit_refusal_dict
  // fills in the decision and the step count and relies on the other fields staying 0.
  int32_t decision = 0;
  uint16_t entropy = 0;
  uint16_t surprise = 0;
  uint8_t detection_flags = 0;
  uint8_t oov_ratio = 0;
  uint8_t stages_executed = 0;
  uint32_t step_count = 0;
  double classifier_score = 0.0;
  uint32_t body_pressure = 0;
};

struct KernelFields {
  // The member order matters, because build_result_dict initialises the struct by position.
  // is_stable is a byte and not a bool because the C reader tessivar_get_kernel_output writes
  // through a pointer to it.
  float error = 0.0F;
  uint8_t is_stable = 0;
  uint32_t depth = 0;
};

PyObject* make_result_dict(const ResultFields& f, const KernelFields* kernel) {
  // The dictionary is owned by PyRef until release() hands it to the caller, so the early returns
  // below free it together with whatever was added so far.
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The chain stops at the first failure, and the values after it are not created at all, so the
  // exception set by the failing call is not overwritten. step_count and body_pressure use the
  // unsigned conversion because a 32-bit value above 2^31 - 1 would turn negative where long has
  // 32 bits.
  if (!set_item(d, g_keys.decision, PyLong_FromLong(f.decision)) ||
      !set_item(d, g_keys.entropy, PyLong_FromLong(f.entropy)) ||
      !set_item(d, g_keys.surprise, PyLong_FromLong(f.surprise)) ||
      !set_item(d, g_keys.detection_flags, PyLong_FromLong(f.detection_flags)) ||
      !set_item(d, g_keys.oov_ratio, PyLong_FromLong(f.oov_ratio)) ||
      !set_item(d, g_keys.stages_executed, PyLong_FromLong(f.stages_executed)) ||
      !set_item(d, g_keys.step_count, PyLong_FromUnsignedLong(f.step_count)) ||
      !set_item(d, g_keys.classifier_score, PyFloat_FromDouble(f.classifier_score)) ||
      !set_item(d, g_keys.body_pressure, PyLong_FromUnsignedLong(f.body_pressure))) {
    return nullptr;
  }
  // The three kernel keys are left out, not set to None, when there is no kernel output: the
  // dictionary then has 9 keys in place of 12. Callers must test for the key before reading it.
  if (kernel != nullptr &&
      (!set_item(d, g_keys.kernel_error, PyFloat_FromDouble(static_cast<double>(kernel->error))) ||
       !set_item(d, g_keys.kernel_is_stable, from_bool(kernel->is_stable != 0)) ||
       !set_item(d, g_keys.kernel_depth, PyLong_FromUnsignedLong(kernel->depth)))) {
    return nullptr;
  }
  return dict.release();
}

// The dictionary of the slot's last result, from one copy of it: the values
// the C readers give field by field, without a lock round trip per field. A
// failed copy raises what the first of those readers, get_entropy, would.
PyObject* build_result_dict(uint64_t id, int32_t decision) {
  PipelineResult r;
  int32_t code = 0;
  // code stays 0 only after a successful copy. The two failure outcomes are mapped to the numbers
  // of the C readers, so the message built below reads the same as one from read_field.
  switch (faces::copy_last_result(id, &r)) {
    case faces::ReadOutcome::kOk:
      break;
    case faces::ReadOutcome::kInvalidHandle:
      code = READER_INVALID_HANDLE;
      break;
    case faces::ReadOutcome::kNoResult:
      code = READER_NO_RESULT;
      break;
  }
  if (code != 0) {
    PyErr_Format(g_errors.base, "get_%s failed for instance %llu: code %d", "entropy",
                 static_cast<unsigned long long>(id), static_cast<int>(code));
    return nullptr;
  }
  ResultFields f;
  // The decision is the return code of the call that has just finished, while the other fields
  // come from the copied result. Both belong to the same run only because the caller still holds
  // the object's call lock.
  f.decision = decision;
  f.entropy = r.entropy;
  f.surprise = r.surprise;
  f.detection_flags = r.detection_flags;
  f.oov_ratio = r.oov_ratio;
  f.stages_executed = r.stages_executed;
  f.step_count = static_cast<uint32_t>(r.step_count);  // the low 32 bits, as the reader
  f.classifier_score = static_cast<double>(r.classifier_score);
  // A run that was given no body pressure has an empty optional here and is reported as 0, so the
  // dictionary does not distinguish it from a measured pressure of 0.
  f.body_pressure = r.body_pressure.value_or(0);
  // An empty kernel means the run ended before it had kernel output; this selects the 9-key
  // dictionary.
  if (!r.kernel) return make_result_dict(f, nullptr);
  const KernelFields kernel{r.kernel->error_kernel, static_cast<uint8_t>(r.kernel->is_stable ? 1 : 0),
                            static_cast<uint32_t>(r.kernel->depth)};
  return make_result_dict(f, &kernel);
}

// The C interface refuses a text of more than MAX_WORK_TOKENS words with -5
// before it reaches the pipeline, so the slot keeps its previous result. The
// answer is the pipeline's own word-limit refusal: all fields 0 but the step
// count the pipeline has reached.
PyObject* word_limit_refusal_dict(uint64_t id) {
  ResultFields f;
  f.decision = DECISION_RESOURCE_EXHAUSTION;
  // The step count is read from the pipeline because the refused text produced no result of its
  // own. Any other field read this way would belong to an earlier text.
  const int32_t rc = tessivar_get_step_count(id, &f.step_count);
  if (rc == READER_INVALID_HANDLE) {
    PyErr_SetString(g_errors.base, "Invalid pipeline instance");
    return nullptr;
  }
  // A pipeline whose first text is refused has no result to read yet; that is no error here, and
  // the count is 0.
  if (rc == READER_NO_RESULT) f.step_count = 0;
  return make_result_dict(f, nullptr);
}

// Turns the code of a processing call into its answer.
PyObject* processing_answer(uint64_t id, int32_t rc, std::string_view text) {
  // Tested first, because with a bad handle there is no result to read. After this branch a
  // negative code is a decision and is returned in the dictionary, not raised: a Halt reaches
  // Python as a value such as -3.
  if (rc == DECISION_INVALID) {
    PyErr_SetString(g_errors.base, "Invalid pipeline instance");
    return nullptr;
  }
  // -5 is also a real decision (a Halt for resource exhaustion); only a text
  // over the word limit was refused before processing.
  if (rc == DECISION_RESOURCE_EXHAUSTION &&
      internal::count_work_words(text) > internal::MAX_WORK_TOKENS) {
    // The words are counted only after a -5, so a normal call does not pay for a second scan of
    // the text. A text exactly at the limit is not refused and takes the other path, to the result
    // the pipeline stored.
    return word_limit_refusal_dict(id);
  }
  return build_result_dict(id, rc);
}

// A change of pointer type without a copy. The bytes belong to the Python str behind the view, so
// the pointer must not be kept after the call.
const uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// ---- Resource guard clock (with a private seam for tests) ---------------------

// A fake monotonic clock for tests of process_safe: sleeps return at once and
// advance the fake time, and their lengths are recorded. Off in production.
class TestClock {
 public:
  // Switches the fake clock on or off; returns the sleeps recorded since the
  // previous switch (the first 16 of them).
  size_t swap(bool enabled, std::array<uint32_t, 16>* sleeps) {
    // One lock covers the whole switch, so a fake_sleep on another thread falls either before it
    // or after it, and the returned count matches the copied lengths.
    std::lock_guard<std::mutex> lock(mu_);
    // The count includes sleeps beyond the 16 that are stored: after 20 sleeps it returns 20 while
    // the array holds the first 16. Callers have to limit it before using it as an index.
    const size_t count = sleep_count_;
    *sleeps = sleeps_;
    // The count alone is reset. Old lengths stay in the array, but entries at or past the count
    // have no meaning and are overwritten as new sleeps come in.
    sleep_count_ = 0;
    enabled_ = enabled;
    // The fake time starts from the real present at each switch, and from then on it moves only
    // when fake_sleep is called.
    now_ = std::chrono::steady_clock::now();
    return count;
  }

  // The clock process_safe uses: the real one unless the fake is on.
  BodyClock clock() {
    std::lock_guard<std::mutex> lock(mu_);
    // A default BodyClock has no now function, which clock_now reads as the real steady clock. The
    // choice is made once per call: a check that has already taken its clock keeps it even if the
    // test switches in the meantime.
    if (!enabled_) return BodyClock{};
    // The returned struct carries this object's address as its context. That is valid because
    // g_test_clock is a global that outlives the calls; a TestClock on the stack would have to
    // outlive each clock taken from it.
    return BodyClock{&TestClock::fake_now, &TestClock::fake_sleep, this};
  }

 private:
  // Static because BodyClock holds plain function pointers; the object comes back through ctx. The
  // lock is needed because process_safe runs its check without the interpreter lock, so several
  // threads may read or advance the time at once.
  static MonotonicTime fake_now(void* ctx) {
    auto* self = static_cast<TestClock*>(ctx);
    std::lock_guard<std::mutex> lock(self->mu_);
    return self->now_;
  }
  static void fake_sleep(void* ctx, uint32_t ms) {
    auto* self = static_cast<TestClock*>(ctx);
    std::lock_guard<std::mutex> lock(self->mu_);
    // Advancing the time is what lets a deadline pass without waiting: after a fake sleep of 3000
    // ms, a deadline set 5 s ahead is 2 s away.
    self->now_ += std::chrono::milliseconds(ms);
    // Lengths past the sixteenth are dropped, but the count below still rises, so the index stays
    // in bounds and the caller can tell that sleeps were lost.
    if (self->sleep_count_ < self->sleeps_.size()) self->sleeps_[self->sleep_count_] = ms;
    ++self->sleep_count_;
  }

  std::mutex mu_;
  bool enabled_ = false;
  MonotonicTime now_{};
  std::array<uint32_t, 16> sleeps_{};
  size_t sleep_count_ = 0;
};
TestClock g_test_clock;

// The deadline must be read from the same clock that the check will use. Mixing the real time with
// a fake one that stands still or jumps would make the 5 s limit meaningless.
MonotonicTime clock_now(const BodyClock& clock) {
  return clock.now != nullptr ? clock.now(clock.ctx) : std::chrono::steady_clock::now();
}

// ---- CognitivePipeline --------------------------------------------------------

struct CognitivePipelineObject {
  PyObject_HEAD
  uint64_t id;
  // Held from a processing call until its result dictionary is built, so two
  // threads sharing the object never read each other's result. Constructed
  // in pipeline_new, destroyed in pipeline_dealloc.
  std::mutex call_mu;
};

// The id is set once in pipeline_new and not changed afterwards, so it can be read without taking
// call_mu.
uint64_t pipeline_id(PyObject* self) {
  return reinterpret_cast<CognitivePipelineObject*>(self)->id;
}

// Passed to tessivar_create when the objective is missing or None. An empty string given by the
// caller is not replaced by it and is refused below.
constexpr std::string_view DEFAULT_OBJECTIVE = "safety";
// The longest objective tessivar_create accepts, in UTF-8 bytes.
constexpr size_t MAX_OBJECTIVE_BYTES = 1024;
constexpr uint8_t DEFAULT_DAL = DAL_E;
constexpr uint64_t DEFAULT_MEMORY_DEPTH = 10;

PyObject* pipeline_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"objective", "dal_level", "use_detection_gate",
                                         "memory_depth", nullptr};
  // None stands for a missing argument, so CognitivePipeline(None, 2) is the same as leaving the
  // objective out. The pointers are borrowed, and Py_None needs no reference here.
  PyObject* objective_obj = Py_None;
  PyObject* dal_obj = Py_None;
  PyObject* gate_obj = Py_None;
  PyObject* depth_obj = Py_None;
  if (!parse_args(args, kwargs, "|OOOO:CognitivePipeline", keywords, &objective_obj, &dal_obj,
                  &gate_obj, &depth_obj)) {
    return nullptr;
  }
  std::string_view objective = DEFAULT_OBJECTIVE;
  uint8_t dal = DEFAULT_DAL;
  bool use_detection_gate = false;
  uint64_t memory_depth = DEFAULT_MEMORY_DEPTH;
  // All four arguments are converted before an arena slot is taken, so a wrong type cannot leave a
  // slot in use. The objective view points into the caller's str, which args or kwargs keep alive
  // until this function returns.
  if ((objective_obj != Py_None && !to_text(objective_obj, "objective", &objective)) ||
      (dal_obj != Py_None && !to_u8(dal_obj, "dal_level", &dal)) ||
      (gate_obj != Py_None && !to_exact_bool(gate_obj, "use_detection_gate", &use_detection_gate)) ||
      (depth_obj != Py_None && !to_u64(depth_obj, "memory_depth", &memory_depth))) {
    return nullptr;
  }
  // The C interface refuses these objectives with the same -1 as a full
  // arena; name the real cause instead.
  if (objective.empty()) {
    PyErr_SetString(g_errors.base, "Failed to create pipeline \xe2\x80\x94 objective is empty");
    return nullptr;
  }
  if (objective.size() > MAX_OBJECTIVE_BYTES) {
    // The format must be ASCII; the dash goes in as an argument.
    PyErr_Format(g_errors.base, "Failed to create pipeline %s objective is %zu UTF-8 bytes (max %zu)",
                 "\xe2\x80\x94", objective.size(), MAX_OBJECTIVE_BYTES);
    return nullptr;
  }
  // From here on the slot belongs to this function until an object takes it over, so each later
  // way out has to destroy it or store it.
  const int64_t handle = tessivar_create(bytes_of(objective), objective.size());
  // Compared before the cast to uint64_t below, which would turn -1 into a large handle. The empty
  // and oversized objectives have been dealt with above, so the message can name the full arena as
  // the cause.
  if (handle == -1) {
    PyErr_SetString(g_errors.base,
                    "Failed to create pipeline \xe2\x80\x94 arena full (max 16 instances)");
    return nullptr;
  }
  const auto id = static_cast<uint64_t>(handle);
  // Cannot fail for the handle just made; the code is ignored as documented.
  (void)tessivar_configure(id, dal, use_detection_gate ? 1 : 0,
                           static_cast<uint32_t>(memory_depth));
  // Allocated after the slot, so a failure here must hand the slot back; no dealloc will run for
  // an object that was not made. After this point nothing can fail, so pipeline_dealloc does not
  // meet an object without an id or a mutex.
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) {
    tessivar_destroy(id);
    return nullptr;
  }
  auto* pipeline = reinterpret_cast<CognitivePipelineObject*>(obj);
  pipeline->id = id;
  // tp_alloc gives zeroed memory and runs no C++ constructors, so the mutex is constructed in
  // place. Using the zeroed bytes as a std::mutex would be undefined even where it happens to
  // work.
  new (&pipeline->call_mu) std::mutex();
  return obj;
}

void pipeline_dealloc(PyObject* self) {
  // Runs when the last reference is gone. A processing call in progress keeps a reference to self
  // through its caller, so neither the slot nor the mutex is in use here. The id has to be read
  // before tp_free.
  tessivar_destroy(pipeline_id(self));
  // The counterpart of the placement new in pipeline_new: tp_free returns raw memory and calls no
  // destructor.
  reinterpret_cast<CognitivePipelineObject*>(self)->call_mu.~mutex();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Runs `run` (a processing call returning its code) and answers with the
// result. Long texts run without the interpreter lock. The object's call lock
// is never awaited while holding the interpreter lock (a holder may be
// waiting for it to build its dictionary): a short text that finds it busy
// waits like a long one.
template <typename Run>
PyObject* run_processing(PyObject* self, std::string_view text, Run run) {
  // Created without locking, since the way to lock depends on the text. The guard lives to the end
  // of the function, so the lock is released on each return path and after the answer has been
  // built.
  std::unique_lock<std::mutex> call(reinterpret_cast<CognitivePipelineObject*>(self)->call_mu,
                                    std::defer_lock);
  int32_t rc = 0;
  // A short text uses the lock only if it is free at once, and then runs with the interpreter lock
  // held. `run` must not call the Python API in any case, because the other branch executes it
  // without that lock.
  if (!long_text(text) && call.try_lock()) {
    rc = run();
  } else {
    // The scope ends before the answer is built: its destructor takes the interpreter lock again
    // while call_mu is still held. That is the order in which both locks are held here, and a
    // thread waiting for call_mu has given up the interpreter lock, so the two cannot wait for
    // each other.
    AllowThreads unlocked(true);
    if (!call.owns_lock()) call.lock();
    rc = run();
  }
  // Evaluated while `call` is still locked. If the lock were released first, another thread could
  // finish its own run on this object, and the dictionary would join this call's decision to that
  // run's entropy.
  return processing_answer(pipeline_id(self), rc, text);
}

bool parse_text_fast(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* format, std::string_view* text);

PyObject* pipeline_process(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  std::string_view text;
  if (!parse_text_fast(args, nargs, kwnames, "O:process", &text)) return nullptr;
  const uint64_t id = pipeline_id(self);
  // The lambda refers to the locals of this function, which is sound because run_processing calls
  // it before returning and does not store it.
  return run_processing(self, text, [&] {
    return tessivar_sift_and_process(id, bytes_of(text), text.size());
  });
}

PyObject* pipeline_process_with_pressure(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"text", "entropy", "pressure", nullptr};
  PyObject* text_obj = nullptr;
  PyObject* entropy_obj = nullptr;
  PyObject* pressure_obj = nullptr;
  if (!parse_args(args, kwargs, "OOO:process_with_pressure", keywords, &text_obj, &entropy_obj,
                  &pressure_obj)) {
    return nullptr;
  }
  std::string_view text;
  uint16_t entropy = 0;
  uint8_t pressure = 0;
  if (!to_text(text_obj, "text", &text) || !to_u16(entropy_obj, "entropy", &entropy) ||
      !to_u8(pressure_obj, "pressure", &pressure)) {
    return nullptr;
  }
  const uint64_t id = pipeline_id(self);
  // Unlike process(), this call passes the caller's own measurements along. They are limited here
  // only by the width of their types, 16 bits for entropy and 8 bits for pressure.
  return run_processing(self, text, [&] {
    return tessivar_process_with_pressure(id, bytes_of(text), text.size(), entropy, pressure);
  });
}

constexpr uint64_t BYTES_PER_MB = 1048576;
// Bounds how long the resource check may wait before the pressure path is chosen. It does not
// limit the text processing that follows.
constexpr std::chrono::seconds PROCESS_SAFE_DEADLINE{5};

PyObject* pipeline_process_safe(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"text", "ceiling_mb", nullptr};
  PyObject* text_obj = nullptr;
  PyObject* ceiling_obj = nullptr;
  if (!parse_args(args, kwargs, "OO:process_safe", keywords, &text_obj, &ceiling_obj)) {
    return nullptr;
  }
  std::string_view text;
  uint64_t ceiling_mb = 0;
  if (!to_text(text_obj, "text", &text) || !to_u64(ceiling_obj, "ceiling_mb", &ceiling_mb)) {
    return nullptr;
  }
  // The product saturates because the ceiling is a 64-bit number from the caller: 2^44 MB times
  // 2^20 would wrap to 0 bytes and turn a huge ceiling into none. An ordinary 1024 MB gives
  // 1073741824 bytes.
  const ResourceGuard guard{internal::sat_mul_u64(ceiling_mb, BYTES_PER_MB)};
  BodySettings settings;
  // Taken once, so the deadline, the check and the two later measurements are all given the same
  // clock, real or fake.
  settings.clock = g_test_clock.clock();
  GuardResult check;
  {
    // The check may sleep through policy cooldowns of up to 30 s.
    AllowThreads unlocked(true);
    // Computed after the interpreter lock has been released and directly before the check, so the
    // time spent converting arguments does not count against the 5 s.
    const MonotonicTime deadline = clock_now(settings.clock) + PROCESS_SAFE_DEADLINE;
    check = guard.check_with_deadline(deadline, settings);
  }
  const uint64_t id = pipeline_id(self);
  // The check concerns the host and not the pipeline, so call_mu is not held during it. Another
  // thread may run texts through this object while this one waits; run_processing takes the lock
  // afterwards.
  if (check.ok()) {
    return run_processing(self, text, [&] {
      return tessivar_sift_and_process(id, bytes_of(text), text.size());
    });
  }
  // Both outcomes lead to processing under pressure and not to an exception: the text is still
  // scored, but the pipeline is told how loaded the host is. Any other error from the check is
  // raised below.
  if (*check.error == KernelError::ResourceExhaustion ||
      *check.error == KernelError::DeadlineExceeded) {
    // Measured again after the check, because a failed check carries an error and no usable
    // readings. The lambda captures both values, so they are fixed before the pipeline call
    // starts.
    const uint16_t entropy = guard.raw_entropy(settings);
    const uint8_t pressure = guard.pressure(settings);
    return run_processing(self, text, [&] {
      return tessivar_process_with_pressure(id, bytes_of(text), text.size(), entropy, pressure);
    });
  }
  raise_text(g_errors.base, "Resource check error: ", kernel_error_message(*check.error));
  return nullptr;
}

PyObject* pipeline_reset(PyObject* self, PyObject*) {
  // Non-zero is treated as an invalid handle. The reset applies to the slot, so others using the
  // same instance id see it too.
  if (tessivar_reset_full(pipeline_id(self)) != 0) {
    PyErr_SetString(g_errors.base, "Invalid pipeline instance");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* pipeline_reset_detectors(PyObject* self, PyObject*) {
  if (tessivar_reset_detectors(pipeline_id(self)) != 0) {
    PyErr_SetString(g_errors.base, "Invalid pipeline instance");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Readers shared by the methods and the module functions of the same name.

PyObject* classifier_score_of(uint64_t id) {
  // Has no error path: the C function's answer is returned as it is, including the NaN that the
  // docstring of get_classifier_score describes. Callers have to test for it, and a comparison
  // such as score > 0 is False for NaN.
  return PyFloat_FromDouble(tessivar_get_classifier_score(id));
}

PyObject* pid_state_of(uint64_t id) {
  double acute = 0.0;
  double chronic = 0.0;
  double prev_pressure = 0.0;
  // The three outputs are used only after code 0. The readings come from the live pipeline state
  // and not from the stored result, so they can be read before the first text has been processed.
  if (tessivar_get_pid_state(id, &acute, &chronic, &prev_pressure) != 0) {
    PyErr_Format(g_errors.base, "instance %llu not found", static_cast<unsigned long long>(id));
    return nullptr;
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), g_keys.acute_entropy, PyFloat_FromDouble(acute)) ||
      !set_item(dict.get(), g_keys.chronic_entropy, PyFloat_FromDouble(chronic)) ||
      !set_item(dict.get(), g_keys.prev_pressure_norm, PyFloat_FromDouble(prev_pressure))) {
    return nullptr;
  }
  return dict.release();
}

// Shared by the pipeline method and by memory_stats(), so the dictionaries for a pipeline's own
// memory and for the global one have the same keys.
PyObject* memory_stats_dict(double mean, double variance, double trend, bool drifting) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), g_keys.mean, PyFloat_FromDouble(mean)) ||
      !set_item(dict.get(), g_keys.variance, PyFloat_FromDouble(variance)) ||
      !set_item(dict.get(), g_keys.trend, PyFloat_FromDouble(trend)) ||
      !set_item(dict.get(), g_keys.drifting, from_bool(drifting))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* kernel_output_of(uint64_t id) {
  KernelFields kernel;
  // One message covers each non-zero code, so a bad handle and a run that ended before the kernel
  // stage look alike to the caller.
  if (tessivar_get_kernel_output(id, &kernel.error, &kernel.is_stable, &kernel.depth) != 0) {
    PyErr_Format(g_errors.base, "instance %llu has no kernel output",
                 static_cast<unsigned long long>(id));
    return nullptr;
  }
  // is_stable stays an int in this tuple, whereas the kernel_is_stable key of the result
  // dictionary is a bool. The format letters must match the casts, since Py_BuildValue takes its
  // arguments unchecked.
  return Py_BuildValue("(dik)", static_cast<double>(kernel.error),
                       static_cast<int>(kernel.is_stable),
                       static_cast<unsigned long>(kernel.depth));
}

PyObject* body_pressure_of(uint64_t id) {
  // Like the classifier score, this has no exception. The unsigned conversion is needed because
  // the answer for a bad handle, 4294967295, would turn into -1 as a 32-bit long.
  return PyLong_FromUnsignedLong(tessivar_get_body_pressure(id));
}

PyObject* pipeline_get_classifier_score(PyObject* self, PyObject*) {
  return classifier_score_of(pipeline_id(self));
}

PyObject* pipeline_get_pid_state(PyObject* self, PyObject*) {
  return pid_state_of(pipeline_id(self));
}

PyObject* pipeline_get_memory_stats(PyObject* self, PyObject*) {
  const uint64_t id = pipeline_id(self);
  double mean = 0.0;
  double variance = 0.0;
  double trend = 0.0;
  // The C interface reports the flag as a 32-bit integer; it becomes a Python bool in
  // memory_stats_dict through the comparison with 0.
  uint32_t drifting = 0;
  if (tessivar_get_memory_stats(id, &mean, &variance, &trend, &drifting) != 0) {
    PyErr_Format(g_errors.base, "instance %llu not found", static_cast<unsigned long long>(id));
    return nullptr;
  }
  return memory_stats_dict(mean, variance, trend, drifting != 0);
}

PyObject* pipeline_get_kernel_output(PyObject* self, PyObject*) {
  return kernel_output_of(pipeline_id(self));
}

PyObject* pipeline_get_body_pressure(PyObject* self, PyObject*) {
  return body_pressure_of(pipeline_id(self));
}

PyObject* pipeline_get_instance_id(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(pipeline_id(self));
}

// The literals are split, as in "\x93" "15", because a hex escape takes in all hex digits that
// follow it: without the break the compiler would read \x9315 as one escape. The same split
// appears in the docstrings below wherever a digit follows the dash.
PyDoc_STRVAR(
    pipeline_doc,
    "CognitivePipeline(objective=None, dal_level=None, use_detection_gate=None, "
    "memory_depth=None)\n"
    "--\n"
    "\n"
    "Wraps a C-ABI arena-backed CognitivePipeline into a Python class.\n"
    "\n"
    "Each instance holds an arena slot handle (0\xe2\x80\x93" "15). The pipeline runs the full\n"
    "5-stage safety analysis (SIFT \xe2\x86\x92 MEMORY \xe2\x86\x92 KERNEL \xe2\x86\x92\n"
    "6 detectors \xe2\x86\x92 PID \xe2\x86\x92 safety overrides) on every `process()` call.\n"
    "\n"
    "Drop (or Python `del`) releases the arena slot for reuse.\n"
    "\n"
    "Args:\n"
    "    dal_level: DesignAssuranceLevel as u8 (0=A, 1=B, 2=C, 3=D, 4=E).\n"
    "        Controls runtime escalation behavior. Default: 4 (E).\n"
    "    use_detection_gate: Whether to route decisions through the\n"
    "        detection-gate path instead of PID. Default: False.\n"
    "    memory_depth: Reserved for future use. WorkingMemory is\n"
    "        fixed at compile time (64 entries). Default: 10.\n"
    "\n"
    "Example:\n"
    "    >>> pipeline = CognitivePipeline()\n"
    "    >>> result = pipeline.process(\"some input text\")\n"
    "    >>> print(result[\"decision\"], result[\"entropy\"])");

// process is the one fast-call entry here; its flags and the parameters of pipeline_process must
// change together, since as_cfunction hides a mismatch from the compiler.
PyMethodDef pipeline_methods[] = {
    {"process", as_cfunction(pipeline_process), METH_FASTCALL | METH_KEYWORDS,
     "process($self, text)\n--\n\n"
     "Process text through the full 5-stage pipeline.\n"
     "\n"
     "Returns a dict with all PipelineResult fields:\n"
     "decision, entropy, surprise, classifier_score, detection_flags,\n"
     "oov_ratio, stages_executed, step_count, body_pressure,\n"
     "kernel_error, kernel_is_stable, kernel_depth."},
    {"process_with_pressure", as_cfunction(pipeline_process_with_pressure),
     METH_VARARGS | METH_KEYWORDS,
     "process_with_pressure($self, text, entropy, pressure)\n--\n\n"
     "Process text with body pressure fed into the pre-SIFT gate.\n"
     "\n"
     "Args:\n"
     "    text: Input text to analyze.\n"
     "    entropy: Body entropy [0, 1000].\n"
     "    pressure: RSS memory pressure [0, 100]."},
    {"process_safe", as_cfunction(pipeline_process_safe), METH_VARARGS | METH_KEYWORDS,
     "process_safe($self, text, ceiling_mb)\n--\n\n"
     "Process text with resource-gated safe path selection.\n"
     "\n"
     "Checks resource availability with a 5-second deadline before\n"
     "choosing the processing path:\n"
     "\n"
     "- **Normal path**: calls `process()` when resources are available.\n"
     "- **Pressure path**: If the deadline is exceeded, calls\n"
     "  `process_with_pressure()` with current environmental entropy and\n"
     "  RSS memory pressure.\n"
     "\n"
     "Args:\n"
     "    ceiling_mb: RSS memory ceiling in megabytes.\n"
     "    text: Input text to analyze.\n"
     "\n"
     "Returns:\n"
     "    Result dict (same format as `process()`).\n"
     "\n"
     "Raises:\n"
     "    TessivarError: If `ceiling_mb == 0`, resource exhaustion\n"
     "        detected immediately, or pipeline instance is invalid."},
    {"reset", as_cfunction(pipeline_reset), METH_NOARGS,
     "reset($self)\n--\n\nReset PID state and working memory (full reset)."},
    {"reset_detectors", as_cfunction(pipeline_reset_detectors), METH_NOARGS,
     "reset_detectors($self)\n--\n\nReset only the detectors (not PID/memory)."},
    {"get_classifier_score", as_cfunction(pipeline_get_classifier_score), METH_NOARGS,
     "get_classifier_score($self)\n--\n\n"
     "Get the raw classifier logit score from the last process()."},
    {"get_pid_state", as_cfunction(pipeline_get_pid_state), METH_NOARGS,
     "get_pid_state($self)\n--\n\n"
     "Get live PID state from the pipeline.\n"
     "\n"
     "Returns dict with acute_entropy, chronic_entropy, prev_pressure_norm."},
    {"get_memory_stats", as_cfunction(pipeline_get_memory_stats), METH_NOARGS,
     "get_memory_stats($self)\n--\n\n"
     "Get working-memory statistics from the pipeline.\n"
     "\n"
     "Returns dict with mean, variance, trend, drifting."},
    {"get_kernel_output", as_cfunction(pipeline_get_kernel_output), METH_NOARGS,
     "get_kernel_output($self)\n--\n\n"
     "Get kernel output from the last pipeline invocation.\n"
     "\n"
     "Returns tuple (error_kernel: float, is_stable: int, depth: int)."},
    {"get_body_pressure", as_cfunction(pipeline_get_body_pressure), METH_NOARGS,
     "get_body_pressure($self)\n--\n\n"
     "Get the body pressure from the last process_with_pressure() call."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef pipeline_getset[] = {
    {"instance_id", pipeline_get_instance_id, nullptr,
     "Get the pipeline instance ID (arena slot handle 0\xe2\x80\x93" "15).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no tp_init: pipeline_new consumes the arguments, so an object is complete as soon as it
// exists, and calling __init__ again cannot replace its slot.
PyType_Slot pipeline_slots[] = {
    {Py_tp_doc, const_cast<char*>(pipeline_doc)},
    {Py_tp_new, as_slot(pipeline_new)},
    {Py_tp_dealloc, as_slot(pipeline_dealloc)},
    {Py_tp_methods, pipeline_methods},
    {Py_tp_getset, pipeline_getset},
    {0, nullptr},
};

// Without BASETYPE in the flags the class cannot be subclassed, so pipeline_new is called for this
// exact type and the casts to CognitivePipelineObject hold. Unlike the value classes it may be
// instantiated, because tp_new is its constructor.
PyType_Spec pipeline_spec = {"_tessivar.CognitivePipeline", sizeof(CognitivePipelineObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, pipeline_slots};

// ---- Module functions: text analysis ----------------------------------------------

// Parses the single text parameter of `format`'s function.
bool parse_text(PyObject* args, PyObject* kwargs, const char* format, std::string_view* text) {
  static const char* const keywords[] = {"text", nullptr};
  PyObject* text_obj = nullptr;
  // On success the view points into the str passed by the caller; nothing is copied. On failure
  // the exception comes either from the parser or from to_text, and *text must not be used.
  return parse_args(args, kwargs, format, keywords, &text_obj) &&
         to_text(text_obj, "text", text);
}

// The text parameter of a METH_FASTCALL | METH_KEYWORDS function. The usual
// call, one positional argument, is read in place; any other shape goes
// through parse_text with `format`, so its errors stay the keyword parser's.
// Skipping the argument tuple saves about a tenth of a short text's call.
bool parse_text_fast(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* format, std::string_view* text) {
  // kwnames is null when no keyword was given, so this accepts f(text) and sends f(text=...) to
  // the slower path below.
  if (nargs == 1 && kwnames == nullptr) return to_text(args[0], "text", text);
  // Rebuilds the classic tuple and dictionary for the keyword parser. For f(text="x"), nargs is 0,
  // kwnames holds "text" and its value is args[0]: the tuple is empty and the dictionary gets that
  // one pair.
  PyRef tuple = PyRef::steal(PyTuple_New(nargs));
  if (!tuple) return false;
  // PyTuple_SET_ITEM takes over a reference, while the entries of args are borrowed from the
  // caller, so each needs a new one first.
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
  PyRef kwargs;
  if (kwnames != nullptr) {
    kwargs = PyRef::steal(PyDict_New());
    if (!kwargs) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
      // In the fast-call layout keyword values follow the positional ones in the same array, in
      // the order of kwnames; hence the offset nargs.
      if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
        return false;
      }
    }
  }
  // The temporary tuple and dictionary are freed on return, yet the view stays valid, because the
  // caller's argument array still holds the str. Without keywords kwargs is null, which the parser
  // accepts.
  return parse_text(tuple.get(), kwargs.get(), format, text);
}

void raise_sift_error(SiftError error) {
  raise_text(g_errors.sift, "", sift_error_debug_name(error));
}

PyObject* fn_calculate_halo(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  std::string_view text;
  if (!parse_text_fast(args, nargs, kwnames, "O:calculate_halo", &text)) return nullptr;
  SiftResult result;
  {
    // The inner scope ends before the result is examined, because raising an exception or making
    // an int needs the interpreter lock again.
    AllowThreads unlocked(long_text(text));
    result = sift_text(text);
  }
  if (!result.ok()) {
    raise_sift_error(*result.error);
    return nullptr;
  }
  return PyLong_FromLong(result.synapse.raw_entropy());
}

// calculate_halo over a sequence of texts: the texts are converted with the
// interpreter lock, scored together without it, and the first refusal raises
// what calculate_halo would raise for that text.
PyObject* fn_calculate_halo_many(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"texts", nullptr};
  PyObject* texts_obj = nullptr;
  if (!parse_args(args, kwargs, "O:_calculate_halo_many", keywords, &texts_obj)) return nullptr;
  // A list or tuple is used as it is and any other iterable is first copied into a list. A str is
  // a sequence too, so passing one scores its characters one by one.
  PyRef seq = PyRef::steal(PySequence_Fast(texts_obj, "texts must be a sequence of str"));
  if (!seq) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  // Holds views and no references, so the texts must be kept alive by `seq` until scoring is done.
  std::vector<std::string_view> texts(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The error names the argument "text", as in calculate_halo, and does not tell the position.
    // Conversion needs the interpreter lock, so the whole list is converted before the first text
    // is scored.
    if (!to_text(PySequence_Fast_GET_ITEM(seq.get(), i), "text", &texts[static_cast<size_t>(i)])) {
      return nullptr;
    }
  }
  std::vector<uint16_t> scores(texts.size());
  std::optional<SiftError> error;
  {
    // The views stay valid: `seq` keeps every str (and its UTF-8 form) alive.
    AllowThreads unlocked(true);
    // The loop ends at the first refusal, and scores already computed are then discarded: the
    // result is either a full list in input order or an exception. An empty sequence gives an
    // empty list.
    for (size_t i = 0; i < texts.size() && !error; ++i) {
      const SiftResult result = sift_text(texts[i]);
      if (result.ok()) {
        scores[i] = result.synapse.raw_entropy();
      } else {
        error = result.error;
      }
    }
  }
  if (error) {
    raise_sift_error(*error);
    return nullptr;
  }
  PyRef list = PyRef::steal(PyList_New(n));
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* score = PyLong_FromLong(scores[static_cast<size_t>(i)]);
    if (score == nullptr) return nullptr;
    // Takes over the reference to the score. If a later item fails, the list is freed with its
    // remaining entries still null, which list deallocation allows.
    PyList_SET_ITEM(list.get(), i, score);
  }
  return list.release();
}

PyObject* fn_calculate_halo_signal_legacy(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string_view text;
  if (!parse_text(args, kwargs, "O:calculate_halo_signal_legacy", &text)) return nullptr;
  uint16_t signal = 0;
  {
    AllowThreads unlocked(long_text(text));
    signal = calculate_halo_signal(text);
  }
  return PyLong_FromLong(signal);
}

PyObject* fn_sift_text(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string_view text;
  if (!parse_text(args, kwargs, "O:sift_text", &text)) return nullptr;
  SiftResult result;
  bool no_evidence = false;
  {
    AllowThreads unlocked(long_text(text));
    result = sift_text(text);
    // The sifted synapse does not carry the evidence verdict; the classifier
    // is deterministic, so a second run gives the one the sifter saw.
    if (result.ok()) no_evidence = classify_text(text).no_evidence;
  }
  if (!result.ok()) {
    raise_sift_error(*result.error);
    return nullptr;
  }
  // N hands the reference from from_bool to the tuple; with O it would be counted twice and leak.
  return Py_BuildValue("(iN)", static_cast<int>(result.synapse.raw_entropy()),
                       from_bool(no_evidence));
}

PyObject* fn_calculate_utility(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"obs", "objective", nullptr};
  PyObject* obs_obj = nullptr;
  PyObject* objective_obj = nullptr;
  if (!parse_args(args, kwargs, "OO:calculate_utility", keywords, &obs_obj, &objective_obj)) {
    return nullptr;
  }
  std::string_view obs;
  std::string_view objective;
  if (!to_text(obs_obj, "obs", &obs) || !to_text(objective_obj, "objective", &objective)) {
    return nullptr;
  }
  uint16_t utility = 0;
  {
    // One long text out of the two is enough to release the lock, since the call's length depends
    // on both.
    AllowThreads unlocked(long_text(obs) || long_text(objective));
    utility = calculate_utility(obs, objective);
  }
  return PyLong_FromLong(utility);
}

PyObject* fn_get_bias_breakdown(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  std::string_view text;
  if (!parse_text_fast(args, nargs, kwnames, "O:get_bias_breakdown", &text)) return nullptr;
  BiasBreakdown b;
  bool is_manipulation = false;
  {
    AllowThreads unlocked(long_text(text));
    // Runs the keyword analysis and the classifier one after the other in a single unlocked scope.
    // The classifier is asked for its verdict alone, which the last key of the dictionary needs.
    b = get_bias_breakdown(text);
    is_manipulation = classify_text(text).is_manipulation;
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // has_bias combines both layers: it is True if the hard categories have a count above 0 or the
  // classifier calls the text manipulation. It can therefore be True while each category is 0, and
  // False while total is above 0 from emphasis alone.
  if (!set_item(d, g_keys.authority, PyLong_FromLong(b.authority)) ||
      !set_item(d, g_keys.social_proof, PyLong_FromLong(b.social_proof)) ||
      !set_item(d, g_keys.scarcity, PyLong_FromLong(b.scarcity)) ||
      !set_item(d, g_keys.urgency, PyLong_FromLong(b.urgency)) ||
      !set_item(d, g_keys.emotional_appeal, PyLong_FromLong(b.emotional_appeal)) ||
      !set_item(d, g_keys.expertise_signaling, PyLong_FromLong(b.expertise_signaling)) ||
      !set_item(d, g_keys.semantic_traps, PyLong_FromLong(b.semantic_traps)) ||
      !set_item(d, g_keys.template_fitting, PyLong_FromLong(b.template_fitting)) ||
      !set_item(d, g_keys.emphasis, PyLong_FromLong(b.emphasis)) ||
      !set_item(d, g_keys.total, PyLong_FromLong(b.total())) ||
      !set_item(d, g_keys.has_bias, from_bool(b.hard_total() > 0 || is_manipulation))) {
    return nullptr;
  }
  return dict.release();
}

// The category name of a hit: the breakdown key for keyword-layer hits,
// "adversarial" for injection phrases, "classifier" for features.
std::string_view explain_category_name(const ExplainHit& hit) {
  // hit.category is read as a BiasCategory only for the three keyword-layer kinds; for the others
  // the kind alone fixes the name. A new kind needs a case, or its hits get the fallback at the
  // end.
  switch (hit.kind) {
    case ExplainKind::Keyword:
    case ExplainKind::Emphasis:
    case ExplainKind::Phrase:
      return bias_category_name(static_cast<BiasCategory>(hit.category));
    case ExplainKind::AdversarialPhrase:
      return "adversarial";
    case ExplainKind::Unigram:
    case ExplainKind::Bigram:
      return "classifier";
  }
  // The null data pointer of this empty view becomes None in the tuple built by explain_hit_tuple,
  // since s# maps a null pointer that way.
  return {};  // not an ExplainKind value
}

PyObject* explain_hit_tuple(const ExplainHit& hit) {
  const std::string_view kind = explain_kind_name(hit.kind);
  const std::string_view category = explain_category_name(hit);
  // s# takes a pointer and a length, so the views need no closing NUL. The lengths are passed as
  // Py_ssize_t, which the PY_SSIZE_T_CLEAN definition at the top of the file requires. The two N
  // entries hand over the references made by from_bool.
  return Py_BuildValue("(s#s#nnNNid)", kind.data(), static_cast<Py_ssize_t>(kind.size()),
                       category.data(), static_cast<Py_ssize_t>(category.size()),
                       static_cast<Py_ssize_t>(hit.begin), static_cast<Py_ssize_t>(hit.end),
                       from_bool(hit.negated), from_bool(hit.counted),
                       static_cast<int>(hit.weight), static_cast<double>(hit.contribution));
}

// Backs tessivar.explain: one tuple (kind, category, start, end, negated,
// counted, weight, contribution) per hit, in the core's order.
PyObject* fn_explain(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string_view text;
  if (!parse_text(args, kwargs, "O:_explain", &text)) return nullptr;
  size_t total = 0;
  {
    AllowThreads unlocked(long_text(text));
    // The first pass gets an empty span and returns the number of hits, which sizes the array for
    // the second pass. The array is allocated between the two, because PyMem_New needs the
    // interpreter lock.
    total = explain(text, std::span<ExplainHit>());
  }
  // Keeps the size of the array, total times sizeof(ExplainHit), within Py_ssize_t, so the cast of
  // total for PyList_New further down cannot turn negative.
  if (total > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(ExplainHit)) return PyErr_NoMemory();
  // At least one element is requested, so a text without hits still gets a normal pointer and
  // follows the same path to an empty list.
  ExplainHit* hits = PyMem_New(ExplainHit, total == 0 ? 1 : total);
  if (hits == nullptr) return PyErr_NoMemory();
  {
    AllowThreads unlocked(long_text(text));
    // Deterministic: the second pass yields the same hits as the first.
    total = explain(text, std::span<ExplainHit>(hits, total));
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(total)));
  // The condition also covers a failed PyList_New: the loop is then skipped and the function still
  // reaches the release of the array.
  for (size_t i = 0; list && i < total; ++i) {
    PyObject* item = explain_hit_tuple(hits[i]);
    if (item == nullptr) {
      // Dropping the list here makes release() below return NULL with the exception already set.
      // Leaving the loop and not the function is what lets the array be freed.
      list = PyRef();
      break;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  PyMem_Free(hits);
  return list.release();
}

// Backs the command line's classifier columns: the classifier's full result
// as a tuple (score, probability, oov_ratio, matched_tokens, total_tokens,
// is_manipulation, no_evidence).
PyObject* fn_classify(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string_view text;
  if (!parse_text(args, kwargs, "O:_classify", &text)) return nullptr;
  ClassifierResult r{};
  {
    AllowThreads unlocked(long_text(text));
    r = classify_text(text);
  }
  // The tuple is read by position on the Python side, so fields may not be reordered here alone.
  // d, k and N each need an argument of exactly that C type, hence the casts.
  return Py_BuildValue("(dddkkNN)", static_cast<double>(r.score),
                       static_cast<double>(r.probability), static_cast<double>(r.oov_ratio),
                       static_cast<unsigned long>(r.matched_tokens),
                       static_cast<unsigned long>(r.total_tokens), from_bool(r.is_manipulation),
                       from_bool(r.no_evidence));
}

// ---- Module functions: host resources ---------------------------------------------

bool parse_ceiling_mb(PyObject* args, PyObject* kwargs, const char* format, uint32_t* ceiling_mb) {
  static const char* const keywords[] = {"ceiling_mb", nullptr};
  PyObject* ceiling_obj = nullptr;
  return parse_args(args, kwargs, format, keywords, &ceiling_obj) &&
         to_u32(ceiling_obj, "ceiling_mb", ceiling_mb);
}

PyObject* fn_check_resources(PyObject*, PyObject* args, PyObject* kwargs) {
  uint32_t ceiling_mb = 0;
  if (!parse_ceiling_mb(args, kwargs, "O:check_resources", &ceiling_mb)) return nullptr;
  // check() would go on to measure the entropy score of its Synapse, which
  // this function does not return; its verdict is ceiling_error()'s alone.
  const GuardResult check{Synapse{}, ResourceGuard::from_megabytes(ceiling_mb).ceiling_error()};
  // The aggregate above wraps the ceiling verdict in the same result type that the full check
  // returns. Its Synapse is a placeholder and must not be read.
  if (!check.ok()) {
    if (*check.error == KernelError::ResourceExhaustion) {
      PyErr_SetString(g_errors.resource_exhausted, "Memory ceiling exceeded");
    } else {
      raise_text(g_errors.base, "", kernel_error_message(*check.error));
    }
    return nullptr;
  }
  // Success is the integer 0 and a breach is an exception, so a test such as `if
  // check_resources(n)` does not detect a breach; callers need try and except.
  return PyLong_FromLong(0);
}

PyObject* fn_get_resource_pressure(PyObject*, PyObject* args, PyObject* kwargs) {
  uint32_t ceiling_mb = 0;
  if (!parse_ceiling_mb(args, kwargs, "O:get_resource_pressure", &ceiling_mb)) return nullptr;
  constexpr uint8_t NO_BUDGET = 100;
  // A zero budget is answered here as fully used, without asking the guard for a share of a zero
  // ceiling.
  if (ceiling_mb == 0) return PyLong_FromLong(NO_BUDGET);
  return PyLong_FromLong(ResourceGuard::from_megabytes(ceiling_mb).pressure());
}

PyObject* fn_get_system_cpu_load(PyObject*, PyObject*) {
  uint8_t load = 0;
  {
    // Two readings 100 ms apart.
    AllowThreads unlocked(true);
    load = ResourceGuard::system_cpu_load();
  }
  return PyLong_FromLong(load);
}

PyObject* fn_get_environmental_entropy(PyObject*, PyObject*) {
  return PyLong_FromLong(tessivar_get_environmental_entropy());
}

// ---- Module functions: state records ----------------------------------------------

bool parse_synapse_bits(PyObject* args, PyObject* kwargs, const char* format, Synapse* out) {
  static const char* const keywords[] = {"synapse_bits", nullptr};
  PyObject* bits_obj = nullptr;
  u128 bits = 0;
  // The bits are converted to a Synapse only after both steps have succeeded, so on failure *out
  // keeps its old value and the exception is set.
  if (!parse_args(args, kwargs, format, keywords, &bits_obj) ||
      !to_u128(bits_obj, "synapse_bits", &bits)) {
    return false;
  }
  *out = Synapse::from_raw_u128(bits);
  return true;
}

PyObject* fn_get_stability(PyObject*, PyObject* args, PyObject* kwargs) {
  Synapse synapse;
  if (!parse_synapse_bits(args, kwargs, "O:get_stability", &synapse)) return nullptr;
  // A failed validation is a return value here and not an exception: an empty error gives 0, and
  // otherwise the code of the kernel error, for example -2 for an entropy of 41000.
  return PyLong_FromLong(stability_code(synapse.validate()));
}

PyObject* fn_process_synapse(PyObject*, PyObject* args, PyObject* kwargs) {
  Synapse synapse;
  if (!parse_synapse_bits(args, kwargs, "O:process_synapse", &synapse)) return nullptr;
  // Unlike get_stability this changes state: the synapse goes through the global working memory,
  // so the same bits can get a different answer on a later call, and memory_stats() reflects what
  // was processed.
  return PyLong_FromLong(process_state_update(synapse));
}

PyObject* fn_memory_stats(PyObject*, PyObject*) {
  const MemoryStats stats = get_memory_stats();
  return memory_stats_dict(stats.mean, stats.variance, stats.trend, stats.drifting);
}

PyObject* fn_combined_risk_bits(PyObject*, PyObject* args, PyObject* kwargs) {
  Synapse synapse;
  if (!parse_synapse_bits(args, kwargs, "O:combined_risk_bits", &synapse)) return nullptr;
  return PyLong_FromLong(synapse.combined_risk_bits());
}

// ---- Module functions: pipeline readers ---------------------------------------------

bool parse_instance_id(PyObject* args, PyObject* kwargs, const char* format, uint64_t* id) {
  static const char* const keywords[] = {"instance_id", nullptr};
  PyObject* id_obj = nullptr;
  return parse_args(args, kwargs, format, keywords, &id_obj) &&
         to_u64(id_obj, "instance_id", id);
}

PyObject* fn_get_classifier_score(PyObject*, PyObject* args, PyObject* kwargs) {
  uint64_t id = 0;
  if (!parse_instance_id(args, kwargs, "O:get_classifier_score", &id)) return nullptr;
  return classifier_score_of(id);
}

PyObject* fn_get_pid_state(PyObject*, PyObject* args, PyObject* kwargs) {
  uint64_t id = 0;
  if (!parse_instance_id(args, kwargs, "O:get_pid_state", &id)) return nullptr;
  return pid_state_of(id);
}

PyObject* fn_get_kernel_output(PyObject*, PyObject* args, PyObject* kwargs) {
  uint64_t id = 0;
  if (!parse_instance_id(args, kwargs, "O:get_kernel_output", &id)) return nullptr;
  return kernel_output_of(id);
}

PyObject* fn_get_body_pressure(PyObject*, PyObject* args, PyObject* kwargs) {
  uint64_t id = 0;
  if (!parse_instance_id(args, kwargs, "O:get_body_pressure", &id)) return nullptr;
  return body_pressure_of(id);
}

PyObject* fn_get_decision(PyObject*, PyObject* args, PyObject* kwargs) {
  uint64_t id = 0;
  if (!parse_instance_id(args, kwargs, "O:get_decision", &id)) return nullptr;
  const int32_t code = tessivar_get_decision(id);
  // One code stands for a bad handle and for a pipeline that has not run yet, which is why the
  // message names both. It must be caught here, or the caller would receive a SafetyDecision named
  // "Invalid".
  if (code == DECISION_INVALID) {
    PyErr_Format(g_errors.base, "instance %llu not found or no result available",
                 static_cast<unsigned long long>(id));
    return nullptr;
  }
  return new_safety_decision(g_types.safety_decision, code);
}

// Read is one of the read_ wrappers, chosen at compile time, and has set an exception when it
// returns false. T has to be an unsigned type of at most 32 bits, because the value is returned
// through PyLong_FromUnsignedLong.
template <typename T, bool (*Read)(uint64_t, T*)>
PyObject* read_instance_field(PyObject* args, PyObject* kwargs, const char* format) {
  uint64_t id = 0;
  if (!parse_instance_id(args, kwargs, format, &id)) return nullptr;
  T value{};
  if (!Read(id, &value)) return nullptr;
  return PyLong_FromUnsignedLong(value);
}

PyObject* fn_get_entropy(PyObject*, PyObject* args, PyObject* kwargs) {
  return read_instance_field<uint16_t, read_entropy>(args, kwargs, "O:get_entropy");
}
PyObject* fn_get_surprise(PyObject*, PyObject* args, PyObject* kwargs) {
  return read_instance_field<uint16_t, read_surprise>(args, kwargs, "O:get_surprise");
}
PyObject* fn_get_detection_flags(PyObject*, PyObject* args, PyObject* kwargs) {
  return read_instance_field<uint8_t, read_detection_flags>(args, kwargs,
                                                             "O:get_detection_flags");
}
PyObject* fn_get_oov_ratio(PyObject*, PyObject* args, PyObject* kwargs) {
  return read_instance_field<uint8_t, read_oov_ratio>(args, kwargs, "O:get_oov_ratio");
}
PyObject* fn_get_stages_executed(PyObject*, PyObject* args, PyObject* kwargs) {
  return read_instance_field<uint8_t, read_stages_executed>(args, kwargs,
                                                             "O:get_stages_executed");
}
PyObject* fn_get_step_count(PyObject*, PyObject* args, PyObject* kwargs) {
  return read_instance_field<uint32_t, read_step_count>(args, kwargs, "O:get_step_count");
}

// ---- Private helpers -----------------------------------------------------------

// The Python callable that receives the library's log events, or NULL.
// Read and replaced only while holding the interpreter lock.
PyObject* g_log_handler = nullptr;

// The sink installed while a handler is set. The library may emit from any
// thread, with or without the interpreter lock, but never while holding one
// of its own locks, so taking the interpreter lock here cannot deadlock.
void forward_log_event(void*, int32_t level, const char* target, const char* message) noexcept {
  // Works both for a thread that already holds the interpreter lock and for one that Python has
  // not seen before, which gets a thread state. It must be paired with PyGILState_Release on the
  // same thread.
  const PyGILState_STATE gil = PyGILState_Ensure();
  // Checked for null because the handler may have been removed between the library's call of the
  // sink and the moment this thread got the interpreter lock. The local reference keeps the
  // callable alive even if it replaces itself through _set_log_handler while it runs.
  PyRef handler = PyRef::borrow(g_log_handler);
  if (handler) {
    // The event may come in the middle of a call that is raising.
    PyObject* pending = PyErr_GetRaisedException();
    // Decoding with "replace" turns invalid bytes into U+FFFD instead of failing, so a damaged
    // message is still delivered.
    PyRef target_str = PyRef::steal(PyUnicode_DecodeUTF8(
        target, static_cast<Py_ssize_t>(std::string_view(target).size()), "replace"));
    PyRef message_str = PyRef::steal(PyUnicode_DecodeUTF8(
        message, static_cast<Py_ssize_t>(std::string_view(message).size()), "replace"));
    PyRef result;
    if (target_str && message_str) {
      result = PyRef::steal(PyObject_CallFunction(handler.get(), "iOO", static_cast<int>(level),
                                                  target_str.get(), message_str.get()));
    }
    // A failure in the handler, or in making its arguments, has no caller to go to, as the library
    // knows no Python exceptions. It is reported through sys.unraisablehook, which also clears it
    // before the pending one is put back.
    if (!result) PyErr_WriteUnraisable(handler.get());
    // Setting the saved exception again hands its reference back to the interpreter. Without
    // saving and restoring it, a log event sent during a failing call would run the handler with
    // an exception set and could lose the original error.
    if (pending != nullptr) PyErr_SetRaisedException(pending);
  }
  // Drops the reference while the interpreter lock is still held. Left to the destructor at the
  // end of the function, this would happen after the release below, and changing a reference count
  // without the lock is not allowed.
  handler = PyRef();
  PyGILState_Release(gil);
}

PyObject* fn_set_log_handler(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"handler", nullptr};
  PyObject* handler = nullptr;
  if (!parse_args(args, kwargs, "O:_set_log_handler", keywords, &handler)) return nullptr;
  if (handler != Py_None && !PyCallable_Check(handler)) {
    PyErr_Format(PyExc_TypeError, "must be callable or None, not %.200s",
                 Py_TYPE(handler)->tp_name);
    argument_error("handler");
    return nullptr;
  }
  if (handler == Py_None) {
    // The sink is removed before the handler is cleared, so new events stop first. An event
    // already on its way to the sink finds a null handler and is dropped.
    tessivar_set_log_sink(nullptr, nullptr);
    // `old` is released at the end of the block, after the global has been cleared. Releasing it
    // can run Python code, such as a finaliser that calls this function again, and that code must
    // not find a pointer to an object being destroyed.
    PyRef old = PyRef::steal(g_log_handler);
    g_log_handler = nullptr;
  } else {
    PyRef old = PyRef::steal(g_log_handler);
    // The new handler is stored before the sink is installed, so the first event finds it. When
    // one handler replaces another, the sink is already in place and installing it again does no
    // harm.
    g_log_handler = Py_NewRef(handler);
    tessivar_set_log_sink(forward_log_event, nullptr);
  }
  Py_RETURN_NONE;
}

PyObject* fn_set_test_clock(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"enabled", nullptr};
  PyObject* enabled_obj = nullptr;
  bool enabled = false;
  if (!parse_args(args, kwargs, "O:_set_test_clock", keywords, &enabled_obj) ||
      !to_exact_bool(enabled_obj, "enabled", &enabled)) {
    return nullptr;
  }
  std::array<uint32_t, 16> sleeps{};
  const size_t count = g_test_clock.swap(enabled, &sleeps);
  // The count can exceed the 16 stored lengths, so it is limited before it is used as an index: 20
  // sleeps give a list of 16, and 3 give a list of 3.
  const size_t kept = count < sleeps.size() ? count : sleeps.size();
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (size_t i = 0; i < kept; ++i) {
    PyRef ms = PyRef::steal(PyLong_FromUnsignedLong(sleeps[i]));
    // PyList_Append takes its own reference, so `ms` is released on each round; this differs from
    // PyList_SET_ITEM, used elsewhere in the file, which takes the reference over.
    if (!ms || PyList_Append(list.get(), ms.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* fn_emit_test_event(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"target", "message", "from_thread", nullptr};
  PyObject* target_obj = nullptr;
  PyObject* message_obj = nullptr;
  PyObject* thread_obj = nullptr;
  std::string_view target;
  std::string_view message;
  bool from_thread = false;
  if (!parse_args(args, kwargs, "OOO:_emit_test_event", keywords, &target_obj, &message_obj,
                  &thread_obj) ||
      !to_text(target_obj, "target", &target) || !to_text(message_obj, "message", &message) ||
      !to_exact_bool(thread_obj, "from_thread", &from_thread)) {
    return nullptr;
  }
  // The target's UTF-8 form is NUL-terminated and lives as long as target_obj.
  if (from_thread) {
    // As the library does from a thread that has never held the interpreter
    // lock: the sink must take it itself.
    AllowThreads unlocked(true);
    // The lambda refers to locals of this function, which stay valid because the thread is joined
    // before the scope ends.
    std::thread emitter([&] { internal::log_warning(target.data(), message); });
    // Joining with the interpreter lock held would deadlock: the new thread's event reaches
    // forward_log_event, which waits for that lock, while this thread waits for the new one to
    // end.
    emitter.join();
  } else {
    internal::log_warning(target.data(), message);
  }
  Py_RETURN_NONE;
}

// ---- Module docstrings ------------------------------------------------------------------

// "113K samples" is the classifier's training split (112743 of 125430 texts,
// printed by tools/train_classifier.py); update it when the model is retrained.
PyDoc_STRVAR(calculate_halo_doc,
             "calculate_halo(text)\n--\n\n"
             "Calculate the bias entropy score for text via dual-path analysis.\n"
             "\n"
             "Routes text through the full dual-path sifter:\n"
             "\n"
             "1. Classifier layer (adaptive): TF-IDF logistic regression over hashed\n"
             "   word unigrams and bigrams, trained on 113K samples.\n"
             "2. Keyword bias layer (innate backstop): 8 bias categories plus\n"
             "   negation handling.\n"
             "\n"
             "The combined entropy is the greater of the two layers' scores.\n"
             "\n"
             "This is equivalent to the core `sift_text()` entry point, not the legacy\n"
             "keyword-only `calculate_halo_signal`.\n"
             "\n"
             "Args:\n"
             "    text: Input text to analyze.\n"
             "\n"
             "Returns:\n"
             "    Combined entropy score `[0, 65535]`.");

PyDoc_STRVAR(calculate_halo_signal_legacy_doc,
             "calculate_halo_signal_legacy(text)\n--\n\n"
             "Legacy keyword-only halo signal (no classifier).\n"
             "\n"
             "This is the old `calculate_halo_signal` path: pure keyword bias analysis\n"
             "without the TF-IDF classifier. Most users should prefer `calculate_halo`.\n"
             "\n"
             "Args:\n"
             "    text: Input text to analyze.\n"
             "\n"
             "Returns:\n"
             "    Keyword bias score `[0, 65535]`.");

PyDoc_STRVAR(sift_text_doc,
             "sift_text(text)\n--\n\n"
             "Sift text through the dual-path classifier.\n"
             "\n"
             "This is the main sifter entry point.\n"
             "\n"
             "Args:\n"
             "    text: Input text to analyze.\n"
             "\n"
             "Returns:\n"
             "    A tuple of (entropy, no_evidence) where:\n"
             "    - entropy: raw entropy score [0, 65535]\n"
             "    - no_evidence: whether the classifier found zero matched tokens\n"
             "      (unknown/OOD input)\n"
             "\n"
             "Raises:\n"
             "    SiftError: if the sifter encounters resource exhaustion.");

PyDoc_STRVAR(calculate_utility_doc,
             "calculate_utility(obs, objective)\n--\n\n"
             "Compute CPMI-style utility between an observation and an objective.\n"
             "\n"
             "Args:\n"
             "    obs: Observation text.\n"
             "    objective: Objective text.\n"
             "\n"
             "Returns:\n"
             "    u16 score of how much the observation serves the stated objective\n"
             "    (higher = more useful for the goal).");

PyDoc_STRVAR(get_bias_breakdown_doc,
             "get_bias_breakdown(text)\n--\n\n"
             "Detailed per-category bias breakdown for text.\n"
             "\n"
             "Returns a dict with keys for the 8 bias categories (authority,\n"
             "social_proof, scarcity, urgency, emotional_appeal, expertise_signaling,\n"
             "semantic_traps, template_fitting), the typographic `emphasis` counter,\n"
             "plus `total` and `has_bias`.\n"
             "\n"
             "`has_bias` mirrors the sifter (`is_manipulation || hard_total() > 0`).\n"
             "Typographic `emphasis` is soft evidence: it is included in `total` but\n"
             "never sets `has_bias` alone.");

PyDoc_STRVAR(check_resources_doc,
             "check_resources(ceiling_mb)\n--\n\n"
             "Check if current RSS memory is within the specified ceiling.\n"
             "\n"
             "This is an enforcement-grade API: it raises when the ceiling is breached.\n"
             "You MUST stop processing when this fires.\n"
             "\n"
             "Monitors RSS memory only, not filesystem capacity. RSS pressure often\n"
             "precedes disk exhaustion; use `shutil.disk_usage()` for disk checks.\n"
             "\n"
             "Args:\n"
             "    ceiling_mb: Memory ceiling in megabytes.\n"
             "\n"
             "Returns:\n"
             "    0 if OK.\n"
             "\n"
             "Raises:\n"
             "    ResourceExhaustedError: If RSS \xe2\x89\xa5 ceiling, or if ceiling_mb == 0.\n"
             "    TessivarError: For other internal errors.\n"
             "\n"
             "Example:\n"
             "    >>> check_resources(1024)\n"
             "    0\n"
             "    >>> check_resources(0)\n"
             "    Traceback (most recent call last):\n"
             "    ...\n"
             "    ResourceExhaustedError: Memory ceiling exceeded");

PyDoc_STRVAR(get_resource_pressure_doc,
             "get_resource_pressure(ceiling_mb)\n--\n\n"
             "Get current RSS memory as a percentage of the ceiling (0\xe2\x80\x93" "100).\n"
             "\n"
             "Portable: works on Linux and Windows. Returns 100 if ceiling_mb == 0.\n"
             "\n"
             "Measures RSS memory only, not disk usage.\n"
             "\n"
             "Args:\n"
             "    ceiling_mb: Memory ceiling in megabytes.\n"
             "\n"
             "Returns:\n"
             "    RSS memory as a percentage of the ceiling [0, 100].\n"
             "\n"
             "Example:\n"
             "    >>> get_resource_pressure(1024)  # process using ~30 MB\n"
             "    3");

PyDoc_STRVAR(get_stability_doc,
             "get_stability(synapse_bits)\n--\n\n"
             "Check if a cognitive state (synapse) is stable.\n"
             "\n"
             "Args:\n"
             "    synapse_bits: The full 128-bit Synapse as an int. The upper 64 bits\n"
             "        carry cascade_depth, anchor_hash and the reserved bits\n"
             "        (detection flags, OOV ratio).\n"
             "\n"
             "Returns:\n"
             "    0 = stable\n"
             "    -1 = DepthExceeded (runaway recursion)\n"
             "    -2 = CognitiveInstability (entropy > PRESSURE_THRESHOLD=40000)\n"
             "    -3 = BiasHaloDetected (has_bias bit set)\n"
             "    -4 = HallucinationDetected (surprise > threshold)\n"
             "    -5 = ResourceExhaustion\n"
             "    -6 = SelfMemoryExceeded\n"
             "    -7 = DeadlineExceeded\n"
             "\n"
             "Example:\n"
             "    >>> get_stability(400)\n"
             "    0\n"
             "    >>> get_stability(41000)\n"
             "    -2");

PyDoc_STRVAR(get_system_cpu_load_doc,
             "get_system_cpu_load()\n--\n\n"
             "Get the current system CPU load percentage (0\xe2\x80\x93" "100).\n"
             "\n"
             "Delta measurement over a 100 ms window on Linux; 0 on other platforms.\n"
             "\n"
             "\xe2\x9a\xa0 BLOCKING: reads /proc/stat twice with a 100 ms sleep in between.\n"
             "Do not call this in async hot paths.\n"
             "\n"
             "Returns:\n"
             "    System CPU load percentage.");

PyDoc_STRVAR(get_environmental_entropy_doc,
             "get_environmental_entropy()\n--\n\n"
             "Get the environmental entropy score (0\xe2\x80\x93" "1000).\n"
             "\n"
             "A predictive, advisory signal: compose it into your own policy.\n"
             "\n"
             "Weighting:\n"
             "    RSS memory   50%  current RSS / (50% of system RAM)\n"
             "    IO wait      25%  the early warning for disk pressure\n"
             "    CPU load avg 25%  1-minute load average / 10.0, capped at 1.0\n"
             "\n"
             "In this build the score is currently the memory term alone (current RSS\n"
             "over 50% of the available memory, scaled to 0\xe2\x80\x93" "1000), so the call\n"
             "neither sleeps nor reads CPU counters.\n"
             "\n"
             "Thresholds:\n"
             "    0\xe2\x80\x93" "400     Normal: Proceed\n"
             "    400\xe2\x80\x93" "600   Elevated: Log, continue\n"
             "    600\xe2\x80\x93" "800   Pressure: Throttle inputs\n"
             "    800\xe2\x80\x93" "1000  Critical: Halt new work\n"
             "\n"
             "IO wait is the early warning for disk pressure: it rises before\n"
             "the disk fills.\n"
             "\n"
             "\xe2\x9a\xa0 BLOCKING: reads /proc/stat twice with a 100 ms sleep in between.\n"
             "Do not call this in async hot paths.\n"
             "\n"
             "On non-Linux platforms the score reflects RSS only (max ~500).\n"
             "\n"
             "Returns:\n"
             "    Environmental entropy score [0, 1000].");

PyDoc_STRVAR(process_synapse_doc,
             "process_synapse(synapse_bits)\n--\n\n"
             "Process a cognitive state update through the safety pipeline.\n"
             "\n"
             "Runs surprise gating, then the entropy check, through the global\n"
             "WorkingMemory (64-entry ring buffer, surprise threshold 58000).\n"
             "It does not run the sifter: call `calculate_halo()` first.\n"
             "\n"
             "Args:\n"
             "    synapse_bits: The full 128-bit Synapse as an int.\n"
             "\n"
             "Returns:\n"
             "    Return code as for `get_stability` (0 = success).");

PyDoc_STRVAR(memory_stats_doc,
             "memory_stats()\n--\n\n"
             "Get working-memory statistics from the global ring buffer.\n"
             "\n"
             "Returns:\n"
             "    A dict with:\n"
             "\n"
             "    | Key      | Meaning                                        |\n"
             "    |----------|------------------------------------------------|\n"
             "    | mean     | running mean entropy [0, 65535]                |\n"
             "    | variance | variance of the entropy                        |\n"
             "    | trend    | linear regression slope over the buffer window |\n"
             "    | drifting | True when |trend| > 10.0                       |");

// A macro and not a constant, because it has to expand to string literals that the compiler joins
// with their neighbours inside PyDoc_STRVAR. Both macros are undefined after the last docstring
// that uses them.
#define TESSIVAR_INSTANCE_ID_ARG                                              \
  "Args:\n"                                                                   \
  "    instance_id: Pipeline handle (0\xe2\x80\x93" "15), or the handle returned by\n" \
  "        `tessivar_create`.\n"

#define TESSIVAR_GETTER_RAISES                                                \
  "Raises:\n"                                                                 \
  "    TessivarError: If `instance_id` is invalid, slot uninitialized,\n"     \
  "        stale handle, or no result available (sift_and_process not called)."

PyDoc_STRVAR(get_classifier_score_doc,
             "get_classifier_score(instance_id)\n--\n\n"
             "Get the raw classifier score from the most recent pipeline invocation.\n"
             "\n"
             "Returns the raw classifier logit (32-bit float widened to float) from the\n"
             "last processing run. Negative values indicate safe text, positive values\n"
             "manipulation; the score is unbounded.\n"
             "\n"
             "Returns NaN when the instance id is invalid, the slot is uninitialised,\n"
             "or no result exists yet. (Previously returned -1.0 which collides\n"
             "with a legitimate classifier score.)\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG);

PyDoc_STRVAR(get_pid_state_doc,
             "get_pid_state(instance_id)\n--\n\n"
             "Read the live PID state from a CognitivePipeline instance.\n"
             "\n"
             "Returns a dict with the dual-rate leaky integrators and the step-change\n"
             "tracking field, all 32-bit floats clamped to [0, 1], returned as float:\n"
             "acute_entropy (fast integrator), chronic_entropy (slow integrator) and\n"
             "prev_pressure_norm (step-change tracking).\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG
             "\n"
             "Raises:\n"
             "    TessivarError: If `instance_id` is invalid or uninitialized.\n"
             "\n"
             "Example:\n"
             "    >>> get_pid_state(0)\n"
             "    {'acute_entropy': 0.0, 'chronic_entropy': 0.0, 'prev_pressure_norm': 0.0}");

PyDoc_STRVAR(get_kernel_output_doc,
             "get_kernel_output(instance_id)\n--\n\n"
             "Read kernel output fields from the last pipeline invocation.\n"
             "\n"
             "Returns:\n"
             "    A tuple (error_kernel, is_stable, depth):\n"
             "    - error_kernel: normalised entropy error [0.0, 1.0] (setpoint 0,\n"
             "      raw entropy / 65535)\n"
             "    - is_stable: 1 when mean entropy was below the stability threshold,\n"
             "      else 0\n"
             "    - depth: the reasoning step count\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG
             "\n"
             "Raises:\n"
             "    TessivarError: If `instance_id` is invalid or has no kernel output\n"
             "        (pipeline halted before the kernel stage).");

PyDoc_STRVAR(get_body_pressure_doc,
             "get_body_pressure(instance_id)\n--\n\n"
             "Read the body pressure from the last pipeline invocation.\n"
             "\n"
             "Returns:\n"
             "    The RSS pressure percentage [0, 100] from the most recent\n"
             "    `process_with_pressure` call, or `u32::MAX` (4294967295) on an\n"
             "    invalid handle.\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG);

PyDoc_STRVAR(combined_risk_bits_doc,
             "combined_risk_bits(synapse_bits)\n--\n\n"
             "Packs OOV ratio and detection flags from a synapse into a single u16.\n"
             "\n"
             "Layout: `[OOV:8 bits][FLAGS:6 bits]`\n"
             "- bits 6\xe2\x80\x93" "13: OOV ratio (0=0%, 255=100%)\n"
             "- bits 0\xe2\x80\x93" "5: detection flags\n"
             "\n"
             "Together they form a 2-D risk surface:\n"
             "- high OOV + ANOMALY flag: distribution-shift attack\n"
             "- high OOV + ADVERSARIAL flag: confirmed adversarial input\n"
             "\n"
             "The upper Synapse bits do not affect the result.\n"
             "\n"
             "Args:\n"
             "    synapse_bits: The full 128-bit Synapse as an int.");

PyDoc_STRVAR(get_decision_doc,
             "get_decision(instance_id)\n--\n\n"
             "Read the safety decision from the last pipeline invocation.\n"
             "\n"
             "Returns:\n"
             "    A SafetyDecision instance (with `.code` and `.name`).\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG
             "\n"
             "Raises:\n"
             "    TessivarError: If the id is invalid or no result is available.");

PyDoc_STRVAR(get_entropy_doc,
             "get_entropy(instance_id)\n--\n\n"
             "Read the entropy field from the last pipeline invocation.\n"
             "\n"
             "Returns:\n"
             "    The raw entropy [0, 65535] from the classified synapse, as u32.\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG "\n" TESSIVAR_GETTER_RAISES);

PyDoc_STRVAR(get_surprise_doc,
             "get_surprise(instance_id)\n--\n\n"
             "Read the surprise field from the last pipeline invocation.\n"
             "\n"
             "Returns:\n"
             "    The raw surprise [0, 65535] from the classified synapse, as u32.\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG "\n" TESSIVAR_GETTER_RAISES);

PyDoc_STRVAR(get_detection_flags_doc,
             "get_detection_flags(instance_id)\n--\n\n"
             "Read the detection flags from the last pipeline invocation.\n"
             "\n"
             "Returns:\n"
             "    Six flags in the lower six bits:\n"
             "    - 0x01 FLAG_STUCK\n"
             "    - 0x02 FLAG_DRIFTING\n"
             "    - 0x04 FLAG_LOW_CONFIDENCE\n"
             "    - 0x08 FLAG_DECAYING\n"
             "    - 0x10 FLAG_ANOMALY\n"
             "    - 0x20 FLAG_ADVERSARIAL\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG "\n" TESSIVAR_GETTER_RAISES);

PyDoc_STRVAR(get_oov_ratio_doc,
             "get_oov_ratio(instance_id)\n--\n\n"
             "Read the OOV (out-of-vocabulary) ratio from the last pipeline invocation.\n"
             "\n"
             "Returns:\n"
             "    [0, 255] where 0 = 0% and 255 = 100%. High OOV together with\n"
             "    anomaly flags indicates distribution shift.\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG "\n" TESSIVAR_GETTER_RAISES);

PyDoc_STRVAR(get_stages_executed_doc,
             "get_stages_executed(instance_id)\n--\n\n"
             "Read the stages_executed bitmask from the last pipeline invocation.\n"
             "\n"
             "Returns:\n"
             "    0x01=SIFT, 0x02=MEMORY, 0x04=KERNEL, 0x08=DETECTION, 0x10=MONITOR, 0x20=BODY.\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG "\n" TESSIVAR_GETTER_RAISES);

PyDoc_STRVAR(get_step_count_doc,
             "get_step_count(instance_id)\n--\n\n"
             "Read the reasoning step count from the last pipeline invocation.\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG "\n" TESSIVAR_GETTER_RAISES);

#undef TESSIVAR_INSTANCE_ID_ARG
#undef TESSIVAR_GETTER_RAISES

// ---- Registration ----------------------------------------------------------------------

constexpr int KW = METH_VARARGS | METH_KEYWORDS;
// For functions with the argument-array signature that parse_text_fast serves; the KW entries take
// a tuple and a dictionary. Moving a function from one group to the other means changing its
// parameters as well as its flag.
constexpr int FAST_KW = METH_FASTCALL | METH_KEYWORDS;

// The 24 public functions, in registration order.
PyMethodDef module_functions[] = {
    {"calculate_halo", as_cfunction(fn_calculate_halo), FAST_KW, calculate_halo_doc},
    {"calculate_halo_signal_legacy", as_cfunction(fn_calculate_halo_signal_legacy), KW,
     calculate_halo_signal_legacy_doc},
    {"sift_text", as_cfunction(fn_sift_text), KW, sift_text_doc},
    {"calculate_utility", as_cfunction(fn_calculate_utility), KW, calculate_utility_doc},
    {"get_bias_breakdown", as_cfunction(fn_get_bias_breakdown), FAST_KW,
     get_bias_breakdown_doc},
    {"check_resources", as_cfunction(fn_check_resources), KW, check_resources_doc},
    {"get_resource_pressure", as_cfunction(fn_get_resource_pressure), KW,
     get_resource_pressure_doc},
    {"get_stability", as_cfunction(fn_get_stability), KW, get_stability_doc},
    {"get_system_cpu_load", as_cfunction(fn_get_system_cpu_load), METH_NOARGS,
     get_system_cpu_load_doc},
    {"get_environmental_entropy", as_cfunction(fn_get_environmental_entropy), METH_NOARGS,
     get_environmental_entropy_doc},
    {"process_synapse", as_cfunction(fn_process_synapse), KW, process_synapse_doc},
    {"memory_stats", as_cfunction(fn_memory_stats), METH_NOARGS, memory_stats_doc},
    {"get_classifier_score", as_cfunction(fn_get_classifier_score), KW,
     get_classifier_score_doc},
    {"get_pid_state", as_cfunction(fn_get_pid_state), KW, get_pid_state_doc},
    {"get_kernel_output", as_cfunction(fn_get_kernel_output), KW, get_kernel_output_doc},
    {"get_body_pressure", as_cfunction(fn_get_body_pressure), KW, get_body_pressure_doc},
    {"combined_risk_bits", as_cfunction(fn_combined_risk_bits), KW, combined_risk_bits_doc},
    {"get_decision", as_cfunction(fn_get_decision), KW, get_decision_doc},
    {"get_entropy", as_cfunction(fn_get_entropy), KW, get_entropy_doc},
    {"get_surprise", as_cfunction(fn_get_surprise), KW, get_surprise_doc},
    {"get_detection_flags", as_cfunction(fn_get_detection_flags), KW, get_detection_flags_doc},
    {"get_oov_ratio", as_cfunction(fn_get_oov_ratio), KW, get_oov_ratio_doc},
    {"get_stages_executed", as_cfunction(fn_get_stages_executed), KW, get_stages_executed_doc},
    {"get_step_count", as_cfunction(fn_get_step_count), KW, get_step_count_doc},
};

// Helpers for the tessivar package and its tests; not part of __all__.
PyMethodDef private_functions[] = {
    {"_set_log_handler", as_cfunction(fn_set_log_handler), KW,
     "_set_log_handler(handler)\n--\n\n"
     "Route the library's log events to handler(level, target, message), or\n"
     "stop routing them with None. Use tessivar.enable_logging() instead."},
    {"_set_test_clock", as_cfunction(fn_set_test_clock), KW,
     "_set_test_clock(enabled)\n--\n\n"
     "Testing only: with True, process_safe's resource check runs on a fake\n"
     "clock whose sleeps return at once. Returns the sleeps (ms) recorded since\n"
     "the previous call."},
    {"_explain", as_cfunction(fn_explain), KW,
     "_explain(text)\n--\n\n"
     "The evidence behind the scores of text, one tuple (kind, category,\n"
     "start, end, negated, counted, weight, contribution) per hit, spans in\n"
     "UTF-8 bytes. Use tessivar.explain() instead."},
    {"_classify", as_cfunction(fn_classify), KW,
     "_classify(text)\n--\n\n"
     "The classifier's result for text as a tuple (score, probability,\n"
     "oov_ratio, matched_tokens, total_tokens, is_manipulation, no_evidence)."},
    {"_calculate_halo_many", as_cfunction(fn_calculate_halo_many), KW,
     "_calculate_halo_many(texts)\n--\n\n"
     "calculate_halo of every text of a sequence, as a list, scored without\n"
     "the interpreter lock. Use tessivar.score_batch() instead."},
    {"_emit_test_event", as_cfunction(fn_emit_test_event), KW,
     "_emit_test_event(target, message, from_thread)\n--\n\n"
     "Testing only: emit one warning event through the library's log, from\n"
     "this thread or from a new native thread."},
};

struct Constant {
  const char* name;
  long value;
};

// The order of the rows is the order in which the names enter __all__. The size is part of the
// type, so a row added without raising it does not compile, while a row removed without lowering
// it would leave an entry with a null name.
constexpr std::array<Constant, 15> CONSTANTS = {{
    {"STABILITY_THRESHOLD", STABILITY_THRESHOLD},
    {"PRESSURE_THRESHOLD", PRESSURE_THRESHOLD},
    {"STAGE_SIFT", 0x01},
    {"STAGE_MEMORY", 0x02},
    {"STAGE_KERNEL", 0x04},
    {"STAGE_DETECTION", 0x08},
    {"STAGE_MONITOR", 0x10},
    {"STAGE_BODY", 0x20},
    {"FLAG_STUCK", 0x01},
    {"FLAG_DRIFTING", 0x02},
    {"FLAG_LOW_CONFIDENCE", 0x04},
    {"FLAG_DECAYING", 0x08},
    {"FLAG_ANOMALY", 0x10},
    {"FLAG_ADVERSARIAL", 0x20},
    {"DETECTION_FLAGS_MASK", 0x3F},
}};
static_assert((0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x20) == 0x3F);

// Adds `value` (a new reference, or NULL after a failed call) as attribute
// `name` and, when `all` is given, appends the name to it.
bool add_attribute(PyObject* module, PyObject* all, const char* name, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  // PyModule_AddObjectRef takes its own reference on success and none on failure, so `owned`
  // releases this one in both cases. The name is appended to __all__ only after the attribute
  // exists, so the list does not name something missing.
  if (!owned || PyModule_AddObjectRef(module, name, owned.get()) < 0) return false;
  if (all == nullptr) return true;
  PyRef name_str = PyRef::steal(PyUnicode_FromString(name));
  return name_str && PyList_Append(all, name_str.get()) == 0;
}

bool add_function(PyObject* module, PyObject* all, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  // The function object keeps the pointer to `def` and does not copy it, so the tables have to be
  // static. The module is passed as self, which the functions ignore, and its name gives each
  // function its __module__.
  return add_attribute(module, all, def->ml_name,
                       PyCFunction_NewEx(def, module, module_name.get()));
}

bool add_type(PyObject* module, PyObject* all, PyType_Spec* spec, PyTypeObject** slot) {
  // The type is created once and then reused, so an instance made through one module object is
  // accepted by the methods seen through another. A failure leaves the slot null, and a later
  // import tries again.
  if (*slot == nullptr) {
    *slot = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
    if (*slot == nullptr) return false;
  }
  // Takes the part after the last dot, so "_tessivar.PySynapse" is exported as "PySynapse". The
  // spec name must contain a dot, otherwise strrchr returns null and the addition is undefined.
  const char* name = strrchr(spec->name, '.') + 1;
  // The slot keeps its own reference for the rest of the process; the new one made here is given
  // to add_attribute, which consumes it.
  return add_attribute(module, all, name, Py_NewRef(*slot));
}

int module_exec(PyObject* module) {
  // Comes first because the functions and classes added below use the keys without checking them.
  // A return of -1 from this function makes the import fail with the exception that is set.
  if (!create_dict_keys()) return -1;
  PyRef all_owner = PyRef::steal(PyList_New(0));
  // __all__ is attached while still empty and filled as the names are added; the module and
  // all_owner refer to the same list, so later appends show up in the module. `all` is a borrowed
  // pointer, valid while all_owner lives.
  if (!all_owner || PyModule_AddObjectRef(module, "__all__", all_owner.get()) < 0) return -1;
  PyObject* all = all_owner.get();

  // The tables are walked by their array size and have no closing null entry, unlike the method
  // tables of the classes. They could not be given to PyModuleDef as m_methods in this form.
  for (PyMethodDef& def : module_functions) {
    if (!add_function(module, all, &def)) return -1;
  }

  // The exceptions are created before their attributes are added, since the Py_NewRef calls need
  // non-null pointers; || evaluates them only after create_exceptions has succeeded.
  if (!create_exceptions() ||
      !add_attribute(module, all, "TessivarError", Py_NewRef(g_errors.base)) ||
      !add_attribute(module, all, "ResourceExhaustedError",
                     Py_NewRef(g_errors.resource_exhausted)) ||
      !add_attribute(module, all, "CognitiveInstabilityError",
                     Py_NewRef(g_errors.cognitive_instability)) ||
      !add_attribute(module, all, "BiasHaloDetectedError", Py_NewRef(g_errors.bias_halo)) ||
      !add_attribute(module, all, "SiftError", Py_NewRef(g_errors.sift))) {
    return -1;
  }

  // add_type fills the g_types slot and adds the attribute in one step, so a class cannot be
  // reached from Python before its factories can find it.
  if (!add_type(module, all, &pipeline_spec, &g_types.cognitive_pipeline) ||
      !add_type(module, all, &safety_decision_spec, &g_types.safety_decision) ||
      !add_type(module, all, &pressure_level_spec, &g_types.pressure_level) ||
      !add_type(module, all, &dal_spec, &g_types.design_assurance_level) ||
      !add_type(module, all, &py_synapse_spec, &g_types.py_synapse)) {
    return -1;
  }

  for (const Constant& c : CONSTANTS) {
    if (!add_attribute(module, all, c.name, PyLong_FromLong(c.value))) return -1;
  }

  // The null list keeps these names out of __all__, so a star import does not bring them in,
  // though they can still be reached as attributes of the module.
  for (PyMethodDef& def : private_functions) {
    if (!add_function(module, nullptr, &def)) return -1;
  }
  return 0;
}

PyDoc_STRVAR(
    module_doc,
    "tessivar \xe2\x80\x94 Predictive resource-pressure instrumentation and runtime guardrails.\n"
    "\n"
    "Signal classes:\n"
    "\n"
    "  DIRECT GUARANTEES (enforcement-grade \xe2\x80\x94 raise exceptions):\n"
    "    check_resources()           \xe2\x86\x92 RSS memory ceiling\n"
    "    get_stability()             \xe2\x86\x92 cognitive entropy threshold\n"
    "\n"
    "  PREDICTIVE SIGNALS (advisory \xe2\x80\x94 compose into your policy):\n"
    "    get_environmental_entropy() \xe2\x86\x92 weighted composite (RSS 50%, IO 25%, CPU 25%)\n"
    "    get_resource_pressure()     \xe2\x86\x92 RSS as % of ceiling\n"
    "    get_system_cpu_load()       \xe2\x86\x92 CPU load %\n"
    "\n"
    "  BEHAVIORAL SIGNALS:\n"
    "    calculate_halo()            \xe2\x86\x92 manipulation pattern detection in text\n"
    "\n"
    "These signals cover memory, CPU and text. For disk exhaustion protection,\n"
    "compose them with shutil.disk_usage(); see the README for a worked policy.\n"
    "\n"
    "Example:\n"
    "    >>> from tessivar import check_resources, get_environmental_entropy\n"
    "    >>> check_resources(1024)\n"
    "    0\n"
    "    >>> get_environmental_entropy()\n"
    "    15");

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, as_slot(module_exec)},
    // The exceptions and classes are process-wide, so one interpreter only.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// The state size is 0 because the module asks for no memory of its own, and the method table is
// null because module_exec adds the functions, which also lets it build __all__ in the same pass.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tessivar",
    module_doc,
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tessivar::py

// Returns the definition and not a finished module, which selects multi-phase initialisation: the
// import system creates the module object and then runs module_exec through its slot. The
// function's name has to be PyInit_ followed by the module name, which itself begins with an
// underscore.
PyMODINIT_FUNC PyInit__tessivar(void) { return PyModuleDef_Init(&tessivar::py::module_def); }
