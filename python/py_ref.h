// PyRef: an owning reference to a Python object.
//
// Every C API call that returns a new reference hands it straight to
// PyRef::steal; a borrowed reference that must outlive the call that lent it
// goes through PyRef::borrow, which adds a reference. The destructor drops the
// reference; release() hands it back to Python (for a return value).
//
// Thread-safety: like any PyObject*, a PyRef is used only while holding the
// interpreter lock (including its destruction).
#ifndef TESSIVAR_PYTHON_PY_REF_H_
#define TESSIVAR_PYTHON_PY_REF_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tessivar::py {

class PyRef {
 public:
  PyRef() noexcept = default;
  ~PyRef() { Py_XDECREF(obj_); }

  // Takes over a new reference (which may be NULL after a failed call).
  [[nodiscard]] static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
  // Adds a reference to a borrowed object (which may be NULL).
  [[nodiscard]] static PyRef borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  // Move-only: a copy would need an incref the reader could miss.
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = other.obj_;
      other.obj_ = nullptr;
    }
    return *this;
  }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

  // Gives up ownership and returns the reference (NULL if empty).
  [[nodiscard]] PyObject* release() noexcept {
    PyObject* out = obj_;
    obj_ = nullptr;
    return out;
  }

 private:
  explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}

  PyObject* obj_ = nullptr;
};

}  // namespace tessivar::py

#endif  // TESSIVAR_PYTHON_PY_REF_H_
