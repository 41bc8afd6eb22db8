// Included before pybind11 in every source of the module.
//
// The interpreter loads extensions with RTLD_NOW, so a function that only CPython 3.13
// exports would make an older interpreter's dlopen fail with "undefined symbol" before
// PyInit_morvane could run its version check and raise the ImportError that names both
// versions. Weak references load anywhere; they are only called once the check has passed.
#pragma once

#include <Python.h>

#pragma weak PyThreadState_GetUnchecked
#pragma weak Py_IsFinalizing
#pragma weak PyObject_VisitManagedDict
#pragma weak PyObject_ClearManagedDict
