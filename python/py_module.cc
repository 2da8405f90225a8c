// The _tessivar extension module: the Python face of the library. This file
// holds the module object and its initialisation; each group of functions or
// classes lives in its own file and registers itself (py_module.h):
//   py_functions.cc  the module functions and the private helpers behind
//                    explain, score_batch and the command line
//   py_errors.cc     the five exceptions
//   py_pipeline.cc   CognitivePipeline; py_results.cc its result dictionaries
//                    and the readers it shares with the functions
//   py_values.cc     SafetyDecision, PressureLevel, DesignAssuranceLevel,
//                    PySynapse
//   py_docs.cc       the docstrings of the module and its functions
//   py_log.cc        the bridge from the library's log to a Python callable
//   py_test_clock.cc the fake clock tests put under process_safe
//   py_convert.cc    argument conversions (py_ref.h: the reference holder)
//   py_guard.cc      _Guard, _Session and their verdicts, the core types
//                    behind tessivar.Guard and tessivar.Session
//
// Besides the log handler, the count of live pipelines and the test clock,
// the module keeps no mutable state of its own. Every function converts its
// arguments (py_convert.h), calls the core directly for stateless work (text
// analysis, resource measurements, Synapse checks, the global working memory)
// or the typed pipeline operations of the core (tessivar_faces.h) and the
// tessivar_* C functions for everything that concerns pipelines, and turns
// the answer or the failure into Python values and exceptions. The five
// exception types and the five classes are process-wide, created on the first
// import and shared by any later module object.
//
// Initialisation registers, in this order and each name appended to __all__:
// 24 functions, 5 exceptions, 5 classes, 15 constants. Private helpers (the
// logging bridge, the hit list behind tessivar.explain, the classifier's raw
// result, the one text report, the word count, the text refusal, the memory
// readings and the two text limits for the command line, and two test hooks)
// follow and stay out of __all__.
//
// Threads: every call holds the interpreter lock except while the library
// blocks (the 100 ms CPU sample, the sleeps of process_safe's resource check)
// or scores a long text in a stateless function; the input text stays pinned
// by the caller's reference meanwhile. Pipeline processing keeps the lock, so
// the result dictionary of one call is never mixed with another Python
// thread's call on the same pipeline. The value types hold no PyObject*, so
// none of them needs garbage-collector support.
//
// Core headers: the module includes only include/tessivar.h,
// src/tessivar_faces.h (the core's value types, pure text functions, typed
// outcomes, limits and readings published for the faces) and, in
// py_guard.cc, src/tessivar_guard.h (the guard's types). No internal header.

#include "py_module.h"

#include <array>
#include <csignal>
#include <cstring>
#include <string>

#include "py_docs.h"
#include "py_guard.h"
#include "py_ref.h"
#include "tessivar_faces.h"

namespace tessivar::py {

DictKeys g_keys;
Types g_types;

bool create_dict_keys() {
#define TESSIVAR_INTERN_KEY(name) \
  if (g_keys.name == nullptr && (g_keys.name = PyUnicode_InternFromString(#name)) == nullptr) \
    return false;
  TESSIVAR_DICT_KEYS(TESSIVAR_INTERN_KEY)
#undef TESSIVAR_INTERN_KEY
  static_assert(std::size(DictKeys{}.bias) == BIAS_CATEGORY_COUNT);
  for (size_t i = 0; i < BIAS_CATEGORY_COUNT; ++i) {
    if (g_keys.bias[i] != nullptr) continue;
    const std::string_view name = bias_category_name(static_cast<BiasCategory>(i));
    g_keys.bias[i] = PyUnicode_InternFromString(std::string(name).c_str());
    if (g_keys.bias[i] == nullptr) return false;
  }
  return true;
}

bool set_item(PyObject* dict, PyObject* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItem(dict, key, owned.get()) == 0;
}

bool add_attribute(PyObject* module, PyObject* all, const char* name, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  if (!owned || PyModule_AddObjectRef(module, name, owned.get()) < 0) return false;
  if (all == nullptr) return true;
  PyRef name_str = PyRef::steal(PyUnicode_FromString(name));
  return name_str && PyList_Append(all, name_str.get()) == 0;
}

int check_signals() {
  // Only the main thread of the main interpreter sees SIGINT here, as it
  // is the only one that runs signal handlers.
  if (PyOS_InterruptOccurred()) {
    PyRef signal_module = PyRef::steal(PyImport_ImportModule("signal"));
    if (!signal_module) return -1;
    PyRef handler =
        PyRef::steal(PyObject_CallMethod(signal_module.get(), "getsignal", "i", SIGINT));
    if (!handler) return -1;
    if (PyCallable_Check(handler.get())) {  // not SIG_IGN or SIG_DFL
      PyRef result =
          PyRef::steal(PyObject_CallFunction(handler.get(), "iO", SIGINT, Py_None));
      if (!result) return -1;
    }
  }
  return PyErr_CheckSignals();
}

bool add_function(PyObject* module, PyObject* all, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  return add_attribute(module, all, def->ml_name,
                       PyCFunction_NewEx(def, module, module_name.get()));
}

bool add_type(PyObject* module, PyObject* all, PyType_Spec* spec, PyTypeObject** slot) {
  if (*slot == nullptr) {
    *slot = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
    if (*slot == nullptr) return false;
  }
  const char* name = strrchr(spec->name, '.') + 1;
  return add_attribute(module, all, name, Py_NewRef(*slot));
}

namespace {

struct Constant {
  const char* name;
  long value;
};

constexpr std::array<Constant, 15> CONSTANTS = {{
    {"STABILITY_THRESHOLD", STABILITY_THRESHOLD},
    {"PRESSURE_THRESHOLD", PRESSURE_THRESHOLD},
    {"STAGE_SIFT", STAGE_SIFT},
    {"STAGE_MEMORY", STAGE_MEMORY},
    {"STAGE_KERNEL", STAGE_KERNEL},
    {"STAGE_DETECTION", STAGE_DETECTION},
    {"STAGE_MONITOR", STAGE_MONITOR},
    {"STAGE_BODY", STAGE_BODY},
    {"FLAG_STUCK", FLAG_STUCK},
    {"FLAG_DRIFTING", FLAG_DRIFTING},
    {"FLAG_LOW_CONFIDENCE", FLAG_LOW_CONFIDENCE},
    {"FLAG_DECAYING", FLAG_DECAYING},
    {"FLAG_ANOMALY", FLAG_ANOMALY},
    {"FLAG_ADVERSARIAL", FLAG_ADVERSARIAL},
    {"DETECTION_FLAGS_MASK", DETECTION_FLAGS_MASK},
}};

int module_exec(PyObject* module) {
  if (!create_dict_keys()) return -1;
  PyRef all_owner = PyRef::steal(PyList_New(0));
  if (!all_owner || PyModule_AddObjectRef(module, "__all__", all_owner.get()) < 0) return -1;
  PyObject* all = all_owner.get();

  if (!register_functions(module, all) || !register_exceptions(module, all) ||
      !register_pipeline_type(module, all) || !register_value_types(module, all)) {
    return -1;
  }

  for (const Constant& c : CONSTANTS) {
    if (!add_attribute(module, all, c.name, PyLong_FromLong(c.value))) return -1;
  }

  if (!register_private_functions(module) || !register_log_bridge(module) ||
      !register_test_clock(module) || !register_guard(module)) {
    return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, as_slot(module_exec)},
    // The exceptions and classes are process-wide, so one interpreter only.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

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

PyMODINIT_FUNC PyInit__tessivar(void) { return PyModuleDef_Init(&tessivar::py::module_def); }
