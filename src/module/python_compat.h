// Included before pybind11 in every source of the module.
//
// The interpreter loads extensions with RTLD_NOW, so a function that only newer CPythons
// export would make an older interpreter's dlopen fail with "undefined symbol" before
// PyInit_morvane could run its version check and raise the ImportError that names both
// versions. Weak references load anywhere; they are only called once the check has passed.
// The first three came with 3.13; 3.10 has PyObject_Vectorcall as an inline function only.
#pragma once

#include <Python.h>

#pragma weak PyThreadState_GetUnchecked
#pragma weak PyObject_VisitManagedDict
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_Vectorcall
