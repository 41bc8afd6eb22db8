// The calls a session makes into a Python file-like, each result checked before it is used:
// nothing a Python object returns is trusted. A count is checked as the Python int it is,
// against the size asked, before it is narrowed; a result of the wrong type is a TypeError
// naming the method and what it returned, a count out of range an OSError, as Python's own
// buffered reader says of a raw stream's readinto.
//
// readinto writes into memory lent for the call only, never into the caller's buffer: the
// memoryview it gets is released when it returns, and its exporter refuses new views from
// then on, so a view kept and written through later raises. A view that outlives the call
// all the same (a slice of it, an array over it) still points into memory of its own that
// lives as long as the view, and the read that kept it fails with BufferError.
//
// Every function needs the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "python_compat.h"

#include <pybind11/pybind11.h>

namespace morvane {

// The name of `object`'s type for messages: "io.BytesIO" rather than "_io.BytesIO", the public
// module where it re-exports the type.
std::string type_name(const pybind11::handle& object);

// readinto(view) of `size` bytes into `buf`: the count written; None counts as 0.
int64_t call_readinto(const pybind11::object& file, uint8_t* buf, size_t size);

// read(size) into `buf`: the count of the bytes-like object returned; None counts as 0.
int64_t call_read(const pybind11::object& file, uint8_t* buf, size_t size);

// seek(offset, whence): the position it returns, an int from 0 up.
int64_t call_seek(const pybind11::object& file, int64_t offset, int whence);

// Refuses a file-like that would read text (io.TextIOBase, open(path) without "b"), with a
// TypeError that says a binary one is needed.
void require_binary(const pybind11::object& file);

}  // namespace morvane
