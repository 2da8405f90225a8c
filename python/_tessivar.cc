// The _tessivar extension module (being written).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_tessivar", nullptr, -1, nullptr,
                        nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tessivar(void) { return PyModule_Create(&g_module); }
