// The value classes: SafetyDecision, PressureLevel, DesignAssuranceLevel and
// PySynapse. Immutable (but for PySynapse's two setters), no subclassing, and
// instances only from their factories.
#ifndef TESSIVAR_PYTHON_PY_VALUES_H_
#define TESSIVAR_PYTHON_PY_VALUES_H_

#include <cstdint>

#include "py_module.h"
#include "tessivar_faces.h"

namespace tessivar::py {

// The weakest design assurance level; greater bytes are read as this one.
inline constexpr uint8_t DAL_E = static_cast<uint8_t>(DesignAssuranceLevel::E);

// A new SafetyDecision of `type` holding `code`.
PyObject* new_safety_decision(PyTypeObject* type, int32_t code);

}  // namespace tessivar::py

#endif  // TESSIVAR_PYTHON_PY_VALUES_H_
