#include "source_argument.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "file_like_calls.h"
#include "path_argument.h"
#include "url_reads.h"
#include "source/byte_ranges.h"
#include "session/process_fork.h"

namespace py = pybind11;

namespace morvane {

// The Python side of a source, for pickling; freed with the GIL taken, since the session
// may go on a thread that has released it.
struct SourceOrigin {
    SourceKind kind;
    py::object object;           // URL str, buffer exporter or file-like; none for a path
    py::object storage_options;  // for a URL: a dict or None
};

namespace {

// A daemon thread that opens a session while the interpreter exits is ended by pthread_exit
// as it takes the GIL back, and what it unwinds cannot take the GIL again: it is left.
template <class T>
std::shared_ptr<T> held_with_gil(T* value) {
    return std::shared_ptr<T>(value, [](T* p) {
        if (morvane::python_is_finalizing()) return;
        py::gil_scoped_acquire gil;
        delete p;
    });
}

// A file the session opened itself (a URL's), closed as soon as its opening is let go (the
// session closes, or opens its demuxer again): fsspec's files sit in reference cycles, and
// would keep their cached block until the cyclic collector ran. What closing
// raises cannot reach a caller from there: it goes to sys.unraisablehook.
std::shared_ptr<py::object> closed_when_let_go(py::object file) {
    return std::shared_ptr<py::object>(new py::object(std::move(file)), [](py::object* p) {
        if (morvane::python_is_finalizing()) return;
        py::gil_scoped_acquire gil;
        try {
            p->attr("close")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("closing the file of a URL");
        }
        delete p;
    });
}

// Whether `file` is one of Python's own files over a file descriptor, exactly (a subclass
// may read otherwise): its bytes are the descriptor's.
bool reads_its_descriptor(const py::object& file) {
    const py::module_ io = py::module_::import("io");
    const py::handle type = py::type::handle_of(file);
    if (py::getattr(file, "closed", py::bool_(true)).cast<bool>()) return false;  // its own error, as before
    if (type.is(io.attr("FileIO"))) return true;
    if (!type.is(io.attr("BufferedReader")) && !type.is(io.attr("BufferedRandom"))) return false;
    return py::type::handle_of(file.attr("raw")).is(io.attr("FileIO"));
}

bool is_exactly(const py::handle& object, const py::handle& type) { return py::type::handle_of(object).is(type); }

// An io.BytesIO, exactly, read at offsets with its position put back: its own C methods,
// none of which lets the GIL go, so no other thread runs between them and no other reader of
// the object sees its position move.
SourceReader memory_file_reader(const std::shared_ptr<py::object>& file) {
    SourceReader reader;
    const py::object position = (*file).attr("tell")();
    reader.size = (*file).attr("seek")(0, 2).cast<int64_t>();
    (*file).attr("seek")(position);
    reader.read_at = [file](int64_t offset, uint8_t* buf, size_t size) -> int64_t {
        py::gil_scoped_acquire gil;
        const py::object& f = *file;
        const py::object position = f.attr("tell")();
        f.attr("seek")(offset);
        const py::object data = f.attr("read")(size);
        f.attr("seek")(position);
        const auto n = std::min(static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())), size);
        std::memcpy(buf, PyBytes_AS_STRING(data.ptr()), n);
        return static_cast<int64_t>(n);
    };
    return reader;
}

// A member of an uncompressed tar as TarFile.extractfile gives it, tarfile's own types
// exactly (a subclass may read otherwise): its bytes are ranges of the tar's file (holes
// between them for a sparse member), read at their offsets in the tar's file, through a
// descriptor of the session's own or the tar's BytesIO. Its own reads seek the tar's file
// object, which every other member of the TarFile shares, and a forked child shares the
// file's offset. None for anything else: a compressed tar's member reads a decompressor.
SourceReader tar_member_reader(const py::object& file) {
    const py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("tarfile")) return SourceReader{};
    const py::object tarfile = modules["tarfile"];
    const py::module_ io = py::module_::import("io");
    try {
        if (!is_exactly(file, py::getattr(tarfile, "ExFileObject", py::none())) &&
            !is_exactly(file, io.attr("BufferedReader"))) {
            return SourceReader{};
        }
        if (file.attr("closed").cast<bool>()) return SourceReader{};  // its own error, as before
        const py::object member = file.attr("raw");
        if (!is_exactly(member, py::getattr(tarfile, "_FileInFile", py::none())) || member.attr("closed").cast<bool>()) {
            return SourceReader{};
        }
        const py::object tar_file = member.attr("fileobj");
        SourceReader whole;
        if (reads_its_descriptor(tar_file)) {
            whole = descriptor_reader(tar_file.attr("fileno")().cast<int>());
        } else if (is_exactly(tar_file, io.attr("BytesIO"))) {
            whole = memory_file_reader(held_with_gil(new py::object(tar_file)));
        }
        if (!whole.read_at) return SourceReader{};
        // (data, start, stop, offset in the tar) per range; a hole has no data and no offset.
        std::vector<PartRange> ranges;
        for (const py::handle entry : member.attr("map")) {
            const auto range = py::reinterpret_borrow<py::tuple>(entry);
            if (range.size() != 4) return SourceReader{};
            const bool data = range[0].cast<bool>();
            ranges.push_back({range[1].cast<int64_t>(), range[2].cast<int64_t>(), data ? range[3].cast<int64_t>() : -1});
        }
        return part_reader(std::move(whole), std::move(ranges), member.attr("size").cast<int64_t>());
    } catch (const py::error_already_set&) {
        return SourceReader{};  // not laid out as this tarfile does: read as any file-like
    } catch (const py::cast_error&) {
        return SourceReader{};
    }
}

// The planned reader of a caller's own fsspec file (fsspec.open(url).open(), fs.open(path)):
// one whose `fs` is an asynchronous filesystem with cat_ranges reads the session's ranges
// through that filesystem, as a URL does, and never through the file's block cache, whose
// policy the caller chose. Any other file-like, or one that tells no size, gets a reader
// without read_at, and reads as a file-like.
SourceReader fsspec_file_reader(const std::shared_ptr<py::object>& file) {
    const py::object fs = py::getattr(*file, "fs", py::none());
    const py::object path = py::getattr(*file, "path", py::none());
    const py::object mode = py::getattr(*file, "mode", py::none());
    if (fs.is_none() || !PyUnicode_Check(path.ptr()) || !PyUnicode_Check(mode.ptr()) ||
        mode.cast<std::string>() != "rb") {
        return SourceReader{};
    }
    if (!py::bool_(py::getattr(fs, "async_impl", py::bool_(false))) || !py::hasattr(fs, "cat_ranges")) {
        return SourceReader{};
    }
    // Errors name the object as its filesystem does (s3://bucket/key, an http URL as given).
    std::string name = path.cast<std::string>();
    if (py::hasattr(fs, "unstrip_protocol")) {
        const py::object full = fs.attr("unstrip_protocol")(path);
        if (PyUnicode_Check(full.ptr())) name = full.cast<std::string>();
    }
    py::dict no_options;
    return url_reader(file, held_with_gil(new py::object(fs)), held_with_gil(new py::object(path)), name,
                      take_read_settings(no_options));
}

// A file-like's reader. A forked child shares an open file's offset with its parent, so a
// seek and a read in one process may read where the other just moved it, and so may two
// threads through file objects over one file (the members of one TarFile): Python's own
// files over a regular file and the members of an uncompressed tar are read with pread on
// a duplicate of their descriptor. Any other file-like seeks to the offset before every
// read, and in a forked child (`made_in` is the fork generation the object comes from) only
// a BytesIO, the child's own memory, is read: what else a file-like reads through is not
// known, and may be a file whose offset the parent moves.
SourceReader file_reader(const std::shared_ptr<py::object>& file, uint64_t made_in) {
    py::gil_scoped_acquire gil;
    if (reads_its_descriptor(*file)) {
        SourceReader by_descriptor = descriptor_reader((*file).attr("fileno")().cast<int>());
        if (by_descriptor.read_at) return by_descriptor;
    }
    SourceReader member = tar_member_reader(*file);
    if (member.read_at) return member;
    if (made_in != process_fork::generation() && !is_exactly(*file, py::module_::import("io").attr("BytesIO"))) {
        throw std::runtime_error("Cannot read <file-like " + type_name(*file) +
                                 "> in a forked child: it came from the parent, and its reads may move a file "
                                 "offset that the parent shares; open the session in the child, or pass a path, "
                                 "a buffer or a member of an uncompressed tar");
    }
    SourceReader ranged = fsspec_file_reader(file);
    if (ranged.read_at) return ranged;
    SourceReader reader;
    reader.size = call_seek(*file, 0, SEEK_END);
    const bool readinto = py::hasattr(*file, "readinto");
    reader.read_at = [file, readinto](int64_t offset, uint8_t* buf, size_t size) -> int64_t {
        py::gil_scoped_acquire gil;
        const py::object& f = *file;
        (void)call_seek(f, offset, SEEK_SET);
        return readinto ? call_readinto(f, buf, size) : call_read(f, buf, size);
    };
    return reader;
}

// fsspec's HTTP filesystem raises FileNotFoundError(url) for any failed request, a refused
// connection or a failed name lookup too, with the client's OSError as its cause: that one
// is a ConnectionError (ConnectionRefusedError where the errno says so) naming the URL,
// with the cause's errno, raised from it. A 404 stays what fsspec raises.
py::object open_url_file(const py::object& open, const std::string& url) {
    try {
        return open();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        const py::object cause = e.value().attr("__cause__");
        if (!py::isinstance(cause, py::handle(PyExc_OSError)) || py::isinstance(cause, py::handle(PyExc_FileNotFoundError))) {
            throw;
        }
        const py::object number = cause.attr("errno");
        py::object type = py::reinterpret_borrow<py::object>(PyExc_ConnectionError);
        if (!number.is_none()) {
            // OSError(errno, text) is the subclass the errno names.
            const py::handle named = py::type::handle_of(py::handle(PyExc_OSError)(number, ""));
            if (PyObject_IsSubclass(named.ptr(), PyExc_ConnectionError) == 1) type = py::reinterpret_borrow<py::object>(named);
        }
        const py::object error = type(py::str("Cannot open URL " + url + ": " + py::str(cause).cast<std::string>()));
        error.attr("errno") = number;
        PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
        PyErr_SetObject(type.ptr(), error.ptr());
        throw py::error_already_set();
    }
}

py::module_ import_fsspec(const std::string& url) {
    try {
        return py::module_::import("fsspec");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        throw py::import_error("Opening a URL needs the fsspec package (pip install fsspec): " + url);
    }
}

std::string bytes_name(int64_t size) { return "<bytes " + size_text(size) + ">"; }

// bytes and bytearray name files, as in open(), but may be video data meant as a buffer:
// data that cannot be a file name is refused with the way to pass it.
void refuse_data_as_path(const std::string& path) {
    constexpr size_t kPathMax = 4096;
    const bool nul = path.find('\0') != std::string::npos;
    if (!nul && path.size() < kPathMax) return;
    const std::string hint =
        "; bytes and bytearray name a file, as in open(): pass memoryview(data) for video bytes in memory";
    if (path.size() >= kPathMax) {
        throw std::invalid_argument(std::string(nul ? "Embedded null byte in path: " : "Path too long: ") +
                                    bytes_name(static_cast<int64_t>(path.size())) + hint);
    }
    try {
        (void)path_source(path);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(e.what() + hint);
    }
}

}  // namespace

Source make_source(const SourceArgument& argument, const py::object& storage_options) {
    if (argument.kind != SourceKind::kUrl && !storage_options.is_none()) {
        throw std::invalid_argument("storage_options apply to URL sources only");
    }
    if (argument.kind == SourceKind::kPath) {
        if (argument.path_from_bytes) refuse_data_as_path(argument.path);
        return path_source(argument.path);
    }
    Source source;
    auto origin = held_with_gil(new SourceOrigin{argument.kind, argument.object, storage_options});
    switch (argument.kind) {
        case SourceKind::kPath: break;
        case SourceKind::kBuffer: {
            auto view = std::make_unique<Py_buffer>();
            if (PyObject_GetBuffer(argument.object.ptr(), view.get(), PyBUF_C_CONTIGUOUS) != 0) {
                throw py::error_already_set();
            }
            std::shared_ptr<Py_buffer> held(view.release(), [](Py_buffer* v) {
                if (morvane::python_is_finalizing()) return;  // as held_with_gil
                py::gil_scoped_acquire gil;
                PyBuffer_Release(v);
                delete v;
            });
            const auto* data = static_cast<const uint8_t*>(held->buf);
            const auto size = static_cast<size_t>(held->len);
            source = buffer_source(data, size, bytes_name(static_cast<int64_t>(size)), held);
            break;
        }
        case SourceKind::kFile: {
            require_binary(argument.object);
            auto file = held_with_gil(new py::object(argument.object));
            source.name = "<file-like " + type_name(argument.object) + ">";
            source.open = [file, made_in = process_fork::generation()]() { return file_reader(file, made_in); };
            break;
        }
        case SourceKind::kUrl: {
            const auto url = argument.object.cast<std::string>();
            py::module_ fsspec = import_fsspec(url);
            auto opener = held_with_gil(new py::object(fsspec.attr("open")));
            // A copy: the session's own options are taken out of it, never out of the caller's.
            auto options = held_with_gil(new py::dict(py::reinterpret_steal<py::dict>(
                PyDict_Copy((storage_options.is_none() ? py::dict() : py::dict(storage_options)).ptr()))));
            source.name = url;
            // The extension alone: FFmpeg may go by it, and a name of a file it could open is
            // never handed over.
            const size_t slash = url.rfind('/');
            const size_t dot = url.rfind('.');
            if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
                source.probe_name = "url" + url.substr(dot, url.find_first_of("?#", dot) - dot);
            }
            const PlannedReads settings = take_read_settings(*options);
            // Each opening opens the URL anew: a forked child gets a file of its own, and
            // fsspec's event loop is one per process. So does each extra decoder of a
            // batch, from the same filesystem, each file read under the GIL by one thread.
            source.concurrent_openings = true;
            source.open = [url, opener, options, settings]() {
                std::shared_ptr<py::object> file;
                py::gil_scoped_acquire gil;
                py::object opened = (*opener)(url, "rb", **(*options));
                // A compressed URL reads through a decompressor, which has no byte ranges.
                if (!py::getattr(opened, "compression", py::none()).is_none()) {
                    file = closed_when_let_go(open_url_file(opened.attr("open"), url));
                    return file_reader(file, process_fork::generation());
                }
                const py::object fs = opened.attr("fs");
                const py::object path = opened.attr("path");
                // The session plans its reads: fsspec's file caches nothing of its own (a
                // filesystem whose files take no cache_type reads the ranges as they come).
                file = closed_when_let_go(open_url_file(py::cpp_function([fs, path]() -> py::object {
                                                            try {
                                                                return fs.attr("open")(path, "rb",
                                                                                       py::arg("cache_type") = "none");
                                                            } catch (py::error_already_set& e) {
                                                                if (!e.matches(PyExc_TypeError)) throw;
                                                                return fs.attr("open")(path, "rb");
                                                            }
                                                        }),
                                                        url));
                SourceReader reader = url_reader(file, held_with_gil(new py::object(fs)),
                                                 held_with_gil(new py::object(path)), url, settings);
                if (!reader.read_at) return file_reader(file, process_fork::generation());
                return reader;
            };
            break;
        }
    }
    source.origin = std::move(origin);
    return source;
}

std::string source_repr(const Source& source) {
    if (source.is_path) {
        const py::object name = py::module_::import("os").attr("fsdecode")(py::bytes(source.name));
        return py::repr(name).cast<std::string>();
    }
    if (source.origin && source.origin->kind == SourceKind::kUrl) return py::repr(source.origin->object).cast<std::string>();
    return source.name;
}

py::tuple source_state(const Source& source) {
    const SourceOrigin* origin = source.origin.get();
    if (source.is_path || !origin) return py::make_tuple("path", py::bytes(source.name));
    switch (origin->kind) {
        case SourceKind::kUrl: return py::make_tuple("url", py::make_tuple(origin->object, origin->storage_options));
        case SourceKind::kBuffer:
            return py::make_tuple("buffer", py::reinterpret_steal<py::object>(
                                                PyBytes_FromObject(py::memoryview(origin->object).ptr())));
        case SourceKind::kFile: {
            try {
                // BytesIO and fsspec's files pickle themselves; open files and most others refuse.
                (void)origin->object.attr("__reduce_ex__")(2);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_TypeError)) throw;
                throw py::type_error("cannot pickle a session over " + type_name(origin->object) +
                                     ": open it from a path, a URL or a buffer");
            }
            return py::make_tuple("file", origin->object);
        }
        case SourceKind::kPath: break;
    }
    return py::make_tuple("path", py::bytes(source.name));
}

SourceArgument source_from_state(const py::handle& kind_object, const py::handle& payload, py::object& storage_options) {
    const auto kind = kind_object.cast<std::string>();
    SourceArgument argument;
    storage_options = py::none();
    if (kind == "path") {
        argument.path = payload.cast<std::string>();
    } else if (kind == "url") {
        const auto pair = payload.cast<py::tuple>();
        argument.kind = SourceKind::kUrl;
        argument.object = pair[0];
        storage_options = pair[1];
    } else if (kind == "buffer") {
        argument.kind = SourceKind::kBuffer;
        argument.object = py::reinterpret_borrow<py::object>(payload);
    } else if (kind == "file") {
        argument.kind = SourceKind::kFile;
        argument.object = py::reinterpret_borrow<py::object>(payload);
    } else {
        throw std::invalid_argument("Invalid pickled session state");
    }
    return argument;
}

}  // namespace morvane

namespace pybind11::detail {

bool type_caster<morvane::SourceArgument>::load(handle src, bool convert) {
    using morvane::SourceKind;
    PyObject* obj = src.ptr();
    if (PyUnicode_Check(obj)) {
        // Searched as text: a name with surrogate escapes (os.listdir's for a name that is
        // not UTF-8) has no UTF-8 form, and is still a path.
        const int url = PySequence_Contains(obj, str("://").ptr());
        if (url < 0) throw error_already_set();
        if (url) {
            value.kind = SourceKind::kUrl;
            value.object = reinterpret_borrow<object>(src);
            return true;
        }
    }
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || hasattr(src, "__fspath__")) {
        make_caster<morvane::PathArgument> path;
        if (!path.load(src, convert)) return false;
        value.kind = SourceKind::kPath;
        value.path = cast_op<morvane::PathArgument&&>(std::move(path)).bytes;
        value.path_from_bytes = PyBytes_Check(obj) || PyByteArray_Check(obj);
        return true;
    }
    if (PyObject_CheckBuffer(obj)) {
        value.kind = SourceKind::kBuffer;
        value.object = reinterpret_borrow<object>(src);
        return true;
    }
    if (hasattr(src, "read") && hasattr(src, "seek")) {
        value.kind = SourceKind::kFile;
        value.object = reinterpret_borrow<object>(src);
        return true;
    }
    return false;
}

}  // namespace pybind11::detail
