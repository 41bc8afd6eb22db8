// The exceptions of a file that cannot be opened: the documented RuntimeError that is also
// the OSError a pipeline catches (FileNotFoundError, PermissionError), and messages that
// give back a path that is not UTF-8 as os.fsdecode gives it.
#pragma once

#include "python_compat.h"

#include <pybind11/pybind11.h>

namespace morvane {

// Adds morvane.VideoNotFoundError and morvane.VideoPermissionError, and translates
// OpenError and std::runtime_error into them and RuntimeError.
void register_open_errors(pybind11::module_& m);

}  // namespace morvane
