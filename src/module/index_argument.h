// The index argument of the constructor: what the index property gave, as any C-contiguous
// bytes-like object (bytes, bytearray, memoryview, array.array, a NumPy array of bytes),
// copied. Anything else is refused with a TypeError that says what was given, not the
// constructor's overloads.
#pragma once

#include <string>

#include "python_compat.h"

#include <pybind11/pybind11.h>

namespace morvane {

struct IndexArgument {
    std::string bytes;
};

}  // namespace morvane

namespace pybind11::detail {

template <>
struct type_caster<morvane::IndexArgument> {
    PYBIND11_TYPE_CASTER(morvane::IndexArgument, const_name("collections.abc.Buffer"));

    bool load(handle src, bool) {
        if (!PyObject_CheckBuffer(src.ptr())) {
            const std::string type = str(type::handle_of(src).attr("__name__")).cast<std::string>();
            throw type_error("index must be a bytes-like object, what the index property gave, not " + type);
        }
        Py_buffer view;
        if (PyObject_GetBuffer(src.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw error_already_set();
        value.bytes.assign(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
        PyBuffer_Release(&view);
        return true;
    }
};

}  // namespace pybind11::detail
