// What the files of the _tessivar extension share: the casts for method
// tables, the interpreter-lock guard, the interned dictionary keys, the
// exception and class objects made on the first import, and the function
// through which each group of types or functions registers itself.
#ifndef TESSIVAR_PYTHON_PY_MODULE_H_
#define TESSIVAR_PYTHON_PY_MODULE_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessivar::py {

// Casts any C function to the pointer type PyMethodDef stores; the interpreter
// calls it back with the signature its ml_flags announce.
template <typename F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

template <typename F>
void* as_slot(F f) {
  return reinterpret_cast<void*>(f);
}

// The same for a PyGetSetDef getter taking its own object type.
template <typename F>
::getter as_getter(F f) {
  return reinterpret_cast<::getter>(reinterpret_cast<void (*)()>(f));
}

// PyArg_ParseTupleAndKeywords with a const keyword list. Every parameter is
// taken as an object and converted afterwards by name, so missing, surplus
// and unknown arguments get the interpreter's own messages.
template <typename... Out>
bool parse_args(PyObject* args, PyObject* kwargs, const char* format,
                const char* const* keywords, Out... out) {
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                     out...) != 0;
}

// Releases the interpreter lock for its scope when `release` is true.
// REQUIRES: no Python API is used in the scope while released.
class AllowThreads {
 public:
  explicit AllowThreads(bool release) : state_(release ? PyEval_SaveThread() : nullptr) {}
  ~AllowThreads() {
    if (state_ != nullptr) PyEval_RestoreThread(state_);
  }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// Texts at least this long are scored or scanned without the interpreter
// lock, by every function and method of the module. Scoring 256 bytes takes
// microseconds (a guard scan more), well above the cost of dropping and
// retaking an uncontended lock; below that the switch would be a visible
// share. Published as _tessivar.RELEASE_GIL_MIN_BYTES for the service, which
// hands such texts to a worker thread.
inline constexpr size_t RELEASE_GIL_MIN_BYTES = 256;

inline bool long_text(std::string_view text) { return text.size() >= RELEASE_GIL_MIN_BYTES; }

// Every key of the dictionaries the module returns, as interned str objects
// made once by module_exec. Making, hashing and interning a new str per key
// cost more than the rest of a result dictionary.
#define TESSIVAR_DICT_KEYS(X) X(decision) X(entropy) X(surprise) X(detection_flags) X(oov_ratio) \
  X(stages_executed) X(step_count) X(classifier_score) X(body_pressure) X(kernel_error) \
  X(kernel_is_stable) X(kernel_depth) X(acute_entropy) X(chronic_entropy) X(prev_pressure_norm) \
  X(mean) X(variance) X(trend) X(drifting) X(total) X(has_bias)

struct DictKeys {
#define TESSIVAR_DECLARE_KEY(name) PyObject* name = nullptr;
  TESSIVAR_DICT_KEYS(TESSIVAR_DECLARE_KEY)
#undef TESSIVAR_DECLARE_KEY
  // The breakdown's keys, indexed by BiasCategory (bias_category_name).
  PyObject* bias[9] = {};
};
extern DictKeys g_keys;

// Interns the keys on the first import; kept for the rest of the process.
bool create_dict_keys();

// Adds `value` (a new reference, or NULL after a failed call) to `dict`.
bool set_item(PyObject* dict, PyObject* key, PyObject* value);

inline PyObject* from_bool(bool value) { return PyBool_FromLong(value ? 1 : 0); }

inline const uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// ---- Exceptions (py_errors.cc) ---------------------------------------------

// Created on the first import and kept for the rest of the process.
struct Errors {
  PyObject* base = nullptr;                   // TessivarError
  PyObject* resource_exhausted = nullptr;     // ResourceExhaustedError
  PyObject* cognitive_instability = nullptr;  // CognitiveInstabilityError
  PyObject* bias_halo = nullptr;              // BiasHaloDetectedError
  PyObject* sift = nullptr;                   // SiftError
};
extern Errors g_errors;

// Raises `type` with the message prefix + text.
void raise_text(PyObject* type, const char* prefix, std::string_view text);

// PyErr_CheckSignals, with SIGINT's handler run first and directly. Since
// 3.12 PyErr_CheckSignals may run the cyclic garbage collector before the
// handlers; Python code that collection runs (finalizers, weakref and gc
// callbacks) then runs a pending SIGINT's handler itself, its
// KeyboardInterrupt is unraisable there, and Ctrl-C is lost. Returns -1 with
// a handler's exception set, else 0. REQUIRES: the interpreter lock.
int check_signals();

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
extern Types g_types;

// ---- Registration (py_module.cc) ---------------------------------------------

inline constexpr int KW = METH_VARARGS | METH_KEYWORDS;
inline constexpr int FAST_KW = METH_FASTCALL | METH_KEYWORDS;

// Adds `value` (a new reference, or NULL after a failed call) as attribute
// `name` and, when `all` is given, appends the name to it.
bool add_attribute(PyObject* module, PyObject* all, const char* name, PyObject* value);
// Adds the function of `def`, bound to `module`.
bool add_function(PyObject* module, PyObject* all, PyMethodDef* def);
// Creates the class of `spec` on the first call (kept in *slot) and adds it.
bool add_type(PyObject* module, PyObject* all, PyType_Spec* spec, PyTypeObject** slot);

// Each group adds its names to the module and, for public names, to `all`
// (NULL for the private helpers). module_exec calls them in the order of
// __all__: functions, exceptions, classes, constants; then the private ones.
bool register_functions(PyObject* module, PyObject* all);          // py_functions.cc
bool register_exceptions(PyObject* module, PyObject* all);         // py_errors.cc
bool register_pipeline_type(PyObject* module, PyObject* all);      // py_pipeline.cc
bool register_value_types(PyObject* module, PyObject* all);        // py_values.cc
bool register_private_functions(PyObject* module);                 // py_functions.cc
bool register_log_bridge(PyObject* module);                        // py_log.cc
bool register_test_clock(PyObject* module);                        // py_test_clock.cc

}  // namespace tessivar::py

#endif  // TESSIVAR_PYTHON_PY_MODULE_H_
