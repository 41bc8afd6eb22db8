// Included before pybind11 in every source of the module.
//
// The interpreter loads extensions with RTLD_NOW, so a function that only newer CPythons
// export would make an older interpreter's dlopen fail with "undefined symbol" before
// PyInit_morvane could run its version check and raise the ImportError that names both
// versions. Weak references load anywhere; they are only called once the check has passed.
#pragma once

#include <Python.h>

// Exported from 3.13 on.
#if PY_VERSION_HEX >= 0x030D0000
#pragma weak PyThreadState_GetUnchecked
#pragma weak Py_IsFinalizing
#pragma weak PyObject_VisitManagedDict
#pragma weak PyObject_ClearManagedDict
#endif
// Exported from 3.11 on; 3.10 has it as an inline function only.
#if PY_VERSION_HEX >= 0x030B0000
#pragma weak PyObject_Vectorcall
#endif
// Gone from 3.13 on, which has PyThreadState_GetUnchecked and Py_IsFinalizing instead.
#if PY_VERSION_HEX < 0x030D0000
#pragma weak _PyThreadState_UncheckedGet
#pragma weak _Py_IsFinalizing
#endif

namespace morvane {

// Whether the interpreter is exiting: Py_IsFinalizing, public from 3.13 on.
inline bool python_is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace morvane
