// The path argument of the constructor: str, bytes, bytearray, or any os.PathLike. A str
// (or the str form of a PathLike) is encoded as os.fsencode does, surrogate escapes
// included, so that a name that is not UTF-8, as os.listdir, glob and pathlib give it,
// still names its file. The bytes reach FFmpeg unchanged; the
// session refuses a NUL byte in them.
#pragma once

#include <string>

#include "python_compat.h"

#include <pybind11/pybind11.h>

namespace morvane {

struct PathArgument {
    std::string bytes;
};

}  // namespace morvane

namespace pybind11::detail {

template <>
struct type_caster<morvane::PathArgument> {
    PYBIND11_TYPE_CASTER(morvane::PathArgument, const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes]"));

    bool load(handle src, bool convert) {
        object path = reinterpret_borrow<object>(src);
        if (!PyUnicode_Check(src.ptr()) && !PyBytes_Check(src.ptr()) && !PyByteArray_Check(src.ptr())) {
            if (!hasattr(src, "__fspath__")) return false;
            path = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
            if (!path) throw error_already_set();
        }
        if (PyUnicode_Check(path.ptr())) {
            path = reinterpret_steal<object>(PyUnicode_EncodeFSDefault(path.ptr()));
            if (!path) throw error_already_set();
        }
        make_caster<std::string> text;
        if (!text.load(path, convert)) return false;
        value.bytes = cast_op<std::string&&>(std::move(text));
        return true;
    }
};

}  // namespace pybind11::detail
