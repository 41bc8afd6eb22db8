// morvane.build_info(): the versions the module was built with and runs against.
#pragma once

#include "python_compat.h"

#include <pybind11/pybind11.h>

namespace morvane {

void register_build_info(pybind11::module_& m);

}  // namespace morvane
