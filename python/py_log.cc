// The bridge from the library's log to a Python callable (installed by
// tessivar.enable_logging), and a hook that emits a test event.
#include <string_view>
#include <thread>

#include "py_convert.h"
#include "py_module.h"
#include "py_ref.h"
#include "tessivar.h"
#include "tessivar_faces.h"

namespace tessivar::py {
namespace {

// The Python callable that receives the library's log events, or NULL.
// Read and replaced only while holding the interpreter lock.
PyObject* g_log_handler = nullptr;

// KeyboardInterrupt or SystemExit raised by the handler, kept until the main
// thread raises it (raise_deferred_exit). Guarded by the interpreter lock.
PyObject* g_deferred_exit = nullptr;

// A pending call: runs in the main thread between two bytecodes, where the
// exception propagates as if raised there.
int raise_deferred_exit(void*) {
  PyObject* exc = g_deferred_exit;
  g_deferred_exit = nullptr;
  if (exc == nullptr) return 0;
  PyErr_SetRaisedException(exc);
  return -1;
}

// Reports the handler's failure. The event comes from inside a library call
// that cannot fail, so an ordinary exception is unraisable; but an interrupt
// or an exit request must not be lost: it is raised in the main thread at the
// next opportunity (the first of several wins).
void handler_failed(PyObject* handler) {
  if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) &&
      !PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_WriteUnraisable(handler);
    return;
  }
  PyObject* exc = PyErr_GetRaisedException();
  if (g_deferred_exit != nullptr) {
    Py_DECREF(exc);
    return;
  }
  g_deferred_exit = exc;
  if (Py_AddPendingCall(raise_deferred_exit, nullptr) != 0) {
    // The queue is full: raise it at once rather than drop it.
    g_deferred_exit = nullptr;
    PyErr_SetRaisedException(exc);
    PyErr_WriteUnraisable(handler);
  }
}

// The sink installed while a handler is set. The library may emit from any
// thread, with or without the interpreter lock, but never while holding one
// of its own locks, so taking the interpreter lock here cannot deadlock.
void forward_log_event(void*, int32_t level, const char* target, const char* message) noexcept {
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyRef handler = PyRef::borrow(g_log_handler);
  if (handler) {
    // The event may come in the middle of a call that is raising.
    PyObject* pending = PyErr_GetRaisedException();
    PyRef target_str = PyRef::steal(PyUnicode_DecodeUTF8(
        target, static_cast<Py_ssize_t>(std::string_view(target).size()), "replace"));
    PyRef message_str = PyRef::steal(PyUnicode_DecodeUTF8(
        message, static_cast<Py_ssize_t>(std::string_view(message).size()), "replace"));
    PyRef result;
    if (target_str && message_str) {
      result = PyRef::steal(PyObject_CallFunction(handler.get(), "iOO", static_cast<int>(level),
                                                  target_str.get(), message_str.get()));
    }
    if (!result) handler_failed(handler.get());
    if (pending != nullptr) PyErr_SetRaisedException(pending);
  }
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
  // The sink calls the handler in the main interpreter (PyGILState_Ensure);
  // a subinterpreter's callable would run outside its interpreter, and after
  // that interpreter is destroyed, on freed objects.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the log handler can only be set from the main interpreter");
    return nullptr;
  }
  if (handler == Py_None) {
    tessivar_set_log_sink(nullptr, nullptr);
    PyRef old = PyRef::steal(g_log_handler);
    g_log_handler = nullptr;
  } else {
    PyRef old = PyRef::steal(g_log_handler);
    g_log_handler = Py_NewRef(handler);
    tessivar_set_log_sink(forward_log_event, nullptr);
  }
  Py_RETURN_NONE;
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
    std::thread emitter([&] { faces::emit_warning(target.data(), message); });
    emitter.join();
  } else {
    faces::emit_warning(target.data(), message);
  }
  Py_RETURN_NONE;
}

PyMethodDef log_functions[] = {
    {"_set_log_handler", as_cfunction(fn_set_log_handler), KW,
     "_set_log_handler(handler)\n--\n\n"
     "Route the library's log events to handler(level, target, message), or\n"
     "stop routing them with None. Use tessivar.enable_logging() instead."},
    {"_emit_test_event", as_cfunction(fn_emit_test_event), KW,
     "_emit_test_event(target, message, from_thread)\n--\n\n"
     "Testing only: emit one warning event through the library's log, from\n"
     "this thread or from a new native thread."},
};

}  // namespace

bool register_log_bridge(PyObject* module) {
  for (PyMethodDef& def : log_functions) {
    if (!add_function(module, nullptr, &def)) return false;
  }
  return true;
}

}  // namespace tessivar::py
