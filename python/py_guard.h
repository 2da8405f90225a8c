// Registration of the tunable guard's Python types (_Guard, _Session,
// Verdict, Reason) and their helper functions in the _tessivar module. None
// of them is listed in the module's __all__; the package tessivar publishes
// them through tessivar.Guard and tessivar.Session.
#ifndef TESSIVAR_PYTHON_PY_GUARD_H_
#define TESSIVAR_PYTHON_PY_GUARD_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tessivar::py {

// Adds the guard's types and functions to `module`. Returns false with a
// Python exception set on failure. Call with the interpreter lock held.
[[nodiscard]] bool register_guard(PyObject* module);

}  // namespace tessivar::py

#endif  // TESSIVAR_PYTHON_PY_GUARD_H_
