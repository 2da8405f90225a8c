// Argument conversions shared by every function and method of _tessivar.
//
// Each converter takes the object passed for one parameter and that
// parameter's name. On success it writes *out and returns true; on failure it
// returns false with a Python exception set and *out untouched:
//  - TypeError for a value of the wrong type, re-raised as
//    "argument '<name>': <message>" with the original error as its __cause__;
//  - OverflowError for an integer outside the parameter's range;
//  - UnicodeEncodeError for a str that is not encodable as UTF-8 (a lone
//    surrogate).
// Integers are accepted from int and from any object with __index__ (so True
// is 1); booleans only from True and False.
//
// Thread-safety: call with the interpreter lock held.
#ifndef TESSIVAR_PYTHON_PY_CONVERT_H_
#define TESSIVAR_PYTHON_PY_CONVERT_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>

#include "tessivar_faces.h"

namespace tessivar::py {

// A str (or subclass) as UTF-8. The view points into the str's cached UTF-8
// form and stays valid while the caller keeps a reference to `obj`.
[[nodiscard]] bool to_text(PyObject* obj, const char* name, std::string_view* out);

[[nodiscard]] bool to_u8(PyObject* obj, const char* name, uint8_t* out);
[[nodiscard]] bool to_u16(PyObject* obj, const char* name, uint16_t* out);
[[nodiscard]] bool to_u32(PyObject* obj, const char* name, uint32_t* out);
[[nodiscard]] bool to_u64(PyObject* obj, const char* name, uint64_t* out);
// All 128 bits, without loss.
[[nodiscard]] bool to_u128(PyObject* obj, const char* name, u128* out);
[[nodiscard]] bool to_i32(PyObject* obj, const char* name, int32_t* out);
// Only the two bool singletons; an int is a TypeError.
[[nodiscard]] bool to_exact_bool(PyObject* obj, const char* name, bool* out);

// A new int holding all 128 bits of `value`; NULL with an exception set only
// when memory runs out.
PyObject* from_u128(u128 value);

// If the pending exception is a TypeError, replaces it with
// TypeError("argument '<name>': <message>") caused by the original. Always
// returns false, so converters can end with `return argument_error(name);`.
bool argument_error(const char* name);

// Parses the single text parameter of `format`'s function.
[[nodiscard]] bool parse_text(PyObject* args, PyObject* kwargs, const char* format,
                              std::string_view* text);

// The text parameter of a METH_FASTCALL | METH_KEYWORDS function. The usual
// call, one positional argument, is read in place; any other shape goes
// through parse_text with `format`, so its errors stay the keyword parser's.
// Skipping the argument tuple saves about a tenth of a short text's call.
[[nodiscard]] bool parse_text_fast(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                   const char* format, std::string_view* text);

}  // namespace tessivar::py

#endif  // TESSIVAR_PYTHON_PY_CONVERT_H_
