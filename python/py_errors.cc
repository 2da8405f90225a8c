// The five exception classes of the module, made on the first import and
// kept for the rest of the process, and the helper that raises one with a
// text from the library.
#include "py_module.h"
#include "py_ref.h"

namespace tessivar::py {

// Builds a small hierarchy of exception classes under one base and publishes it on the module.
// register_exceptions first has create_exceptions fill the slots of g_errors, then adds each class
// as an attribute, so raising through g_errors works only once that has succeeded. A filled slot
// owns its class and also marks it as made, which is how a repeated registration finds the same
// class objects again.
Errors g_errors;

namespace {

PyDoc_STRVAR(tessivar_error_doc,
             "Base exception for all tessivar errors. All specific exceptions inherit from this.");

// The three escaped bytes are the UTF-8 form of an em dash. A hex escape runs on over any hex
// digits that follow it, so the space after \x94 must stay.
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

// Fails with the Python exception set and the slot still null, so a later call tries that class
// again.
bool create_exception(PyObject** slot, const char* name, const char* doc, PyObject* base) {
  // An except clause matches by class identity: a second class of the same name would not be
  // caught by code that holds the first.
  if (*slot != nullptr) return true;
  *slot = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  return *slot != nullptr;
}

// The base has to come first, because the other calls read g_errors.base as their parent class.
// The && chain stops at the first failure, and classes made before it stay in their slots.
bool create_exceptions() {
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

}  // namespace

// Raises `type` with the message prefix + text.
void raise_text(PyObject* type, const char* prefix, std::string_view text) {
  // A string_view need not end in a NUL, so the text goes through a str of known length, which %U
  // then inserts. If the bytes are not valid UTF-8, the decoding error stays set in place of
  // `type`.
  PyRef str = PyRef::steal(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (str) PyErr_Format(type, "%s%U", prefix, str.get());
}

// Py_NewRef gives each attribute a reference of its own, so the slot in g_errors keeps the one it
// holds.
bool register_exceptions(PyObject* module, PyObject* all) {
  return create_exceptions() &&
         add_attribute(module, all, "TessivarError", Py_NewRef(g_errors.base)) &&
         add_attribute(module, all, "ResourceExhaustedError",
                       Py_NewRef(g_errors.resource_exhausted)) &&
         add_attribute(module, all, "CognitiveInstabilityError",
                       Py_NewRef(g_errors.cognitive_instability)) &&
         add_attribute(module, all, "BiasHaloDetectedError", Py_NewRef(g_errors.bias_halo)) &&
         add_attribute(module, all, "SiftError", Py_NewRef(g_errors.sift));
}

}  // namespace tessivar::py
