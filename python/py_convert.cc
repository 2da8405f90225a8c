/*
 * Turns Python arguments into fixed-width C++ values, and 128-bit integers back into Python ints.
 * Unsigned integers share one path: PyNumber_Index yields an int, which is widened to 128 bits,
 * checked against the target width's maximum and only then narrowed, so the casts lose no bits.
 * Signed and boolean input have checks of their own. A failed conversion leaves a Python exception
 * pending, and argument_error adds the parameter name to type errors. The text parsers build on
 * to_text, whose views point into the str itself.
 */
#include "py_convert.h"

#include <array>
#include <limits>

#include "py_module.h"
#include "py_ref.h"

namespace tessivar::py {
namespace {

// Decimal digits of `value`, NUL-terminated (2^128 - 1 has 39 digits).
std::array<char, 40> decimal(u128 value) {
  std::array<char, 40> digits{};
  // Digits come out lowest first, so they are written backwards from the last slot, which stays
  // zero as the terminator. For 42, '2' goes to index 38 and '4' to 37; the do-while makes 0 print
  // as "0".
  size_t pos = digits.size() - 1;
  do {
    digits[--pos] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  std::array<char, 40> out{};
  for (size_t i = 0; pos + i < digits.size(); ++i) out[i] = digits[pos + i];
  return out;
}

bool unsigned_out_of_range(const char* name, int bits, u128 max) {
  // The temporary array behind data() lives until the end of this full expression, so PyErr_Format
  // can still read it.
  PyErr_Format(PyExc_OverflowError,
               "int out of range for unsigned %d-bit argument '%s' (0 to %s)", bits, name,
               decimal(max).data());
  return false;
}

// Converts an exact int `value` (from PyNumber_Index) to 128 bits; false with
// an OverflowError when it is negative or above `max`.
bool index_to_u128(PyObject* value, const char* name, int bits, u128 max, u128* out) {
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
  // -1 is both a legal value and the result on overflow, so only a pending exception marks a
  // failure.
  if (small == -1 && PyErr_Occurred()) return false;
  if (overflow < 0 || (overflow == 0 && small < 0)) return unsigned_out_of_range(name, bits, max);
  u128 result = 0;
  if (overflow == 0) {
    result = static_cast<u128>(small);
  } else {
    // Above 2^63 - 1: take the low 64 bits, then check that what is left
    // above them fits in another 64 bits.
    const unsigned long long low = PyLong_AsUnsignedLongLongMask(value);
    if (low == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    PyRef shift = PyRef::steal(PyLong_FromLong(64));
    if (!shift) return false;
    // For 2^64 + 5, `low` is 5 and `high` is 1. For 2^128 the shifted value is 2^64, which no
    // longer fits and raises OverflowError below.
    PyRef high_obj = PyRef::steal(PyNumber_Rshift(value, shift.get()));
    if (!high_obj) return false;
    const unsigned long long high = PyLong_AsUnsignedLongLong(high_obj.get());
    if (high == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      // Swaps the generic overflow error for one with the argument's name and range; other
      // exceptions pass unchanged.
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
      PyErr_Clear();
      return unsigned_out_of_range(name, bits, max);
    }
    result = (static_cast<u128>(high) << 64) | low;
  }
  if (result > max) return unsigned_out_of_range(name, bits, max);
  *out = result;
  return true;
}

bool to_unsigned(PyObject* obj, const char* name, int bits, u128* out) {
  // Shifting a 128-bit value by 128 is undefined, hence the separate case. For 8 bits this gives
  // 256 - 1 = 255.
  const u128 max = bits == 128 ? ~u128{0} : (u128{1} << bits) - 1;
  PyRef value = PyRef::steal(PyNumber_Index(obj));
  if (!value) return argument_error(name);
  return index_to_u128(value.get(), name, bits, max, out);
}

}  // namespace

bool argument_error(const char* name) {
  // Needs a pending exception. Anything but a TypeError, such as a ValueError raised inside
  // __index__, keeps its type and text.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyRef cause = PyRef::steal(PyErr_GetRaisedException());
  PyRef message = PyRef::steal(PyObject_Str(cause.get()));
  if (!message) return false;
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, message.get());
  // The new error is taken back out because the cause has to be attached to the exception object
  // before it is set again.
  PyObject* replacement = PyErr_GetRaisedException();
  PyException_SetCause(replacement, cause.release());  // steals the cause
  PyErr_SetRaisedException(replacement);               // steals the replacement
  return false;
}

bool to_text(PyObject* obj, const char* name, std::string_view* out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "must be str, not %.200s", Py_TYPE(obj)->tp_name);
    return argument_error(name);
  }
  Py_ssize_t size = 0;
  // Taking the size explicitly keeps embedded NUL characters in the view.
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return argument_error(name);
  *out = std::string_view(utf8, static_cast<size_t>(size));
  return true;
}

bool to_u8(PyObject* obj, const char* name, uint8_t* out) {
  u128 wide = 0;
  if (!to_unsigned(obj, name, 8, &wide)) return false;
  *out = static_cast<uint8_t>(wide);
  return true;
}

bool to_u16(PyObject* obj, const char* name, uint16_t* out) {
  u128 wide = 0;
  if (!to_unsigned(obj, name, 16, &wide)) return false;
  *out = static_cast<uint16_t>(wide);
  return true;
}

bool to_u32(PyObject* obj, const char* name, uint32_t* out) {
  u128 wide = 0;
  if (!to_unsigned(obj, name, 32, &wide)) return false;
  *out = static_cast<uint32_t>(wide);
  return true;
}

bool to_u64(PyObject* obj, const char* name, uint64_t* out) {
  u128 wide = 0;
  if (!to_unsigned(obj, name, 64, &wide)) return false;
  *out = static_cast<uint64_t>(wide);
  return true;
}

bool to_u128(PyObject* obj, const char* name, u128* out) {
  return to_unsigned(obj, name, 128, out);
}

bool to_i32(PyObject* obj, const char* name, int32_t* out) {
  PyRef value = PyRef::steal(PyNumber_Index(obj));
  if (!value) return argument_error(name);
  int overflow = 0;
  const long long wide = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
  if (wide == -1 && PyErr_Occurred()) return false;
  // `overflow` is tested first because `wide` is -1 on overflow, which would pass the range test.
  if (overflow != 0 || wide < std::numeric_limits<int32_t>::min() ||
      wide > std::numeric_limits<int32_t>::max()) {
    PyErr_Format(PyExc_OverflowError,
                 "int out of range for signed 32-bit argument '%s' (-2147483648 to 2147483647)",
                 name);
    return false;
  }
  *out = static_cast<int32_t>(wide);
  return true;
}

bool to_exact_bool(PyObject* obj, const char* name, bool* out) {
  if (!PyBool_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "must be bool, not %.200s", Py_TYPE(obj)->tp_name);
    return argument_error(name);
  }
  *out = obj == Py_True;
  return true;
}

PyObject* from_u128(u128 value) {
  const auto low = static_cast<unsigned long long>(value);
  const auto high = static_cast<unsigned long long>(value >> 64);
  if (high == 0) return PyLong_FromUnsignedLongLong(low);
  PyRef high_obj = PyRef::steal(PyLong_FromUnsignedLongLong(high));
  if (!high_obj) return nullptr;
  PyRef shift = PyRef::steal(PyLong_FromLong(64));
  if (!shift) return nullptr;
  PyRef shifted = PyRef::steal(PyNumber_Lshift(high_obj.get(), shift.get()));
  if (!shifted) return nullptr;
  PyRef low_obj = PyRef::steal(PyLong_FromUnsignedLongLong(low));
  if (!low_obj) return nullptr;
  return PyNumber_Or(shifted.get(), low_obj.get());
}

bool parse_text(PyObject* args, PyObject* kwargs, const char* format, std::string_view* text) {
  static const char* const keywords[] = {"text", nullptr};
  PyObject* text_obj = nullptr;
  return parse_args(args, kwargs, format, keywords, &text_obj) &&
         to_text(text_obj, "text", text);
}

bool parse_text_fast(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* format, std::string_view* text) {
  if (nargs == 1 && kwnames == nullptr) return to_text(args[0], "text", text);
  PyRef tuple = PyRef::steal(PyTuple_New(nargs));
  if (!tuple) return false;
  // PyTuple_SET_ITEM steals a reference while the caller's array only lends its own, so each item
  // needs a new one.
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
  PyRef kwargs;
  if (kwnames != nullptr) {
    kwargs = PyRef::steal(PyDict_New());
    if (!kwargs) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
      // Keyword values follow the positional ones in `args`: with nargs 0 and one name, its value
      // is args[0].
      if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
        return false;
      }
    }
  }
  // The tuple and dict are released on return, but the caller's array still holds the str that the
  // view points into.
  return parse_text(tuple.get(), kwargs.get(), format, text);
}

}  // namespace tessivar::py
