// The source argument of the constructor, and the session's source as a pickle carries it.
//
// One function, make_source, turns what Python passed into the session's Source:
//   - str, bytes, bytearray and os.PathLike name a file, as open() takes them (path_argument.h);
//     a str containing "://" is a URL, opened with fsspec.open(url, "rb", **storage_options);
//   - any other object with the buffer protocol (memoryview, NumPy array, mmap) is read in
//     place and kept alive by the session;
//   - an object with read and seek is a binary file-like, read at the session's own offset:
//     Python's open files and an uncompressed tar's members with pread on a descriptor of
//     the session's own, any other by a seek before every read (not in a forked child,
//     unless it is a BytesIO).
// Python is called only with the GIL taken, from whichever thread the session reads on.
#pragma once

#include <string>

#include "python_compat.h"

#include <pybind11/pybind11.h>

#include "source/source_reader.h"

namespace morvane {

enum class SourceKind { kPath, kUrl, kBuffer, kFile };

struct SourceArgument {
    SourceKind kind = SourceKind::kPath;
    pybind11::object object;  // the str URL, the buffer exporter or the file-like
    std::string path;         // for a path: its bytes
    bool path_from_bytes = false;  // given as bytes or bytearray, which video data may be taken for
};

// Throws ImportError without fsspec for a URL, ValueError for storage_options on another
// kind of source, and what Python raises (BufferError for a non-contiguous buffer).
Source make_source(const SourceArgument& argument, const pybind11::object& storage_options);

// The repr of a session's source: the path or URL quoted, "<bytes 12.3 MB>" as it is.
std::string source_repr(const Source& source);

// What a pickle carries of a source: (kind, payload) with the URL and its options, the
// buffer's bytes, the path's bytes, or the file-like itself when it pickles itself. Raises
// TypeError("cannot pickle a session over <type>: ...") for one that does not.
pybind11::tuple source_state(const Source& source);
SourceArgument source_from_state(const pybind11::handle& kind, const pybind11::handle& payload,
                                 pybind11::object& storage_options);

}  // namespace morvane

namespace pybind11::detail {

template <>
struct type_caster<morvane::SourceArgument> {
    PYBIND11_TYPE_CASTER(morvane::SourceArgument,
                         const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes] | collections.abc.Buffer | "
                                    "typing.BinaryIO"));
    bool load(handle src, bool convert);
};

}  // namespace pybind11::detail
