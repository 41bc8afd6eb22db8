#include "file_like_calls.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace py = pybind11;

namespace morvane {
namespace {

// The memory lent to one readinto call: a buffer exporter that counts its views and, once
// revoked, gives no more. It owns its memory, so that a view that outlives the call writes
// into nothing of the session's.
struct LentMemory {
    PyObject_HEAD
    uint8_t* data;
    Py_ssize_t size;
    Py_ssize_t exports;
    bool revoked;
};

int lent_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* lent = reinterpret_cast<LentMemory*>(self);
    if (lent->revoked) {
        view->obj = nullptr;
        PyErr_SetString(PyExc_BufferError, "the buffer lent to readinto() is gone: the call it was lent for has returned");
        return -1;
    }
    if (PyBuffer_FillInfo(view, self, lent->data, lent->size, 0, flags) != 0) return -1;
    ++lent->exports;
    return 0;
}

void lent_releasebuffer(PyObject* self, Py_buffer*) { --reinterpret_cast<LentMemory*>(self)->exports; }

void lent_dealloc(PyObject* self) {
    PyMem_Free(reinterpret_cast<LentMemory*>(self)->data);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyTypeObject* lent_memory_type() {
    // Made once, with the GIL held, and kept for the interpreter's life.
    static PyTypeObject* type = [] {
        static PyType_Slot slots[] = {
            {Py_bf_getbuffer, reinterpret_cast<void*>(&lent_getbuffer)},
            {Py_bf_releasebuffer, reinterpret_cast<void*>(&lent_releasebuffer)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&lent_dealloc)},
            {0, nullptr},
        };
        static PyType_Spec spec = {"morvane.LentBuffer", sizeof(LentMemory), 0, Py_TPFLAGS_DEFAULT, slots};
        auto* made = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
        if (!made) throw py::error_already_set();
        return made;
    }();
    return type;
}

py::object lend(size_t size) {
    PyTypeObject* type = lent_memory_type();
    py::object lent = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
    if (!lent) throw py::error_already_set();
    auto* memory = reinterpret_cast<LentMemory*>(lent.ptr());
    // Zeroed: a source that counts bytes it never wrote hands over zeros, not old heap.
    memory->data = static_cast<uint8_t*>(PyMem_Calloc(size ? size : 1, 1));
    if (!memory->data) throw std::bad_alloc();
    memory->size = static_cast<Py_ssize_t>(size);
    return lent;
}

// Releases the call's view and revokes the exporter, so that it gives no new views; false
// when a view of it outlives the call all the same.
bool take_back(const py::object& view, const py::object& lent) {
    bool released = true;
    if (PyObject* done = PyObject_CallMethod(view.ptr(), "release", nullptr)) {
        Py_DECREF(done);
    } else {
        // BufferError: something holds a buffer of the view itself (an array over it).
        PyErr_Clear();
        released = false;
    }
    auto* memory = reinterpret_cast<LentMemory*>(lent.ptr());
    memory->revoked = true;
    return released && memory->exports == 0;
}

std::string returned(const py::handle& value) {
    std::string shown = py::repr(value).cast<std::string>();
    if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
    if (value.is_none()) return shown;
    return shown + " (" + type_name(value) + ")";
}

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

std::string called(const char* method, const py::object& file) {
    return std::string(method) + "() of <file-like " + type_name(file) + ">";
}

// An int from the method, as Python's own readers take one: anything with __index__.
bool is_int(const py::handle& value) { return PyIndex_Check(value.ptr()) && !PyFloat_Check(value.ptr()); }

// The count a read returned, checked as the Python int it is against the size asked.
int64_t checked_count(const char* method, const py::object& file, const py::object& got, size_t size) {
    if (got.is_none()) return 0;
    if (!is_int(got)) raise(PyExc_TypeError, called(method, file) + " returned " + returned(got) + ", not an int");
    const py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(got.ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || count < 0 || static_cast<unsigned long long>(count) > size) {
        raise(PyExc_OSError, called(method, file) + " returned invalid length " + py::str(number).cast<std::string>() +
                                 " (should have been between 0 and " + std::to_string(size) + ")");
    }
    return static_cast<int64_t>(count);
}

}  // namespace

std::string type_name(const py::handle& object) {
    const py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(object.ptr()));
    auto module = py::str(type.attr("__module__")).cast<std::string>();
    const auto qualname = py::str(type.attr("__qualname__")).cast<std::string>();
    if (module == "builtins") return qualname;
    if (module.size() > 1 && module[0] == '_') {
        const py::dict modules = py::module_::import("sys").attr("modules");
        const py::str public_name(module.substr(1));
        if (modules.contains(public_name) &&
            py::getattr(modules[public_name], qualname.c_str(), py::none()).is(type)) {
            module = module.substr(1);
        }
    }
    return module + "." + qualname;
}

int64_t call_readinto(const py::object& file, uint8_t* buf, size_t size) {
    const py::object lent = lend(size);
    const py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(lent.ptr()));
    if (!view) throw py::error_already_set();
    py::object got;
    try {
        got = file.attr("readinto")(view);
    } catch (...) {
        (void)take_back(view, lent);
        throw;
    }
    // A view that outlives the call (a slice or a cast of the one given, as fsspec's
    // readinto makes, kept a moment longer by a sampling profiler's frame references, as
    // dask's workers run) does not fail the read: the memory is the exporter's own, which
    // the view keeps alive, so a write through it later lands there, after the copy below,
    // never in the session's buffer.
    (void)take_back(view, lent);
    const int64_t count = checked_count("readinto", file, got, size);
    std::memcpy(buf, reinterpret_cast<LentMemory*>(lent.ptr())->data, static_cast<size_t>(count));
    return count;
}

int64_t call_read(const py::object& file, uint8_t* buf, size_t size) {
    const py::object data = file.attr("read")(size);
    if (data.is_none()) return 0;
    if (PyUnicode_Check(data.ptr())) {
        raise(PyExc_TypeError, called("read", file) + " returned str, not bytes: a file-like in binary mode is needed");
    }
    if (!PyObject_CheckBuffer(data.ptr())) {
        raise(PyExc_TypeError, called("read", file) + " returned " + returned(data) + ", not bytes");
    }
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    const auto length = static_cast<size_t>(view.len);
    if (length > size) {
        PyBuffer_Release(&view);
        raise(PyExc_OSError, called("read", file) + " returned " + std::to_string(length) + " bytes, more than the " +
                                 std::to_string(size) + " asked");
    }
    std::memcpy(buf, view.buf, length);
    PyBuffer_Release(&view);
    return static_cast<int64_t>(length);
}

int64_t call_seek(const py::object& file, int64_t offset, int whence) {
    const py::object got = file.attr("seek")(offset, whence);
    if (!is_int(got)) raise(PyExc_TypeError, called("seek", file) + " returned " + returned(got) + ", not an int position");
    const py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(got.ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    const long long position = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (position == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || position < 0) {
        raise(PyExc_OSError, called("seek", file) + " returned invalid position " + py::str(number).cast<std::string>());
    }
    return static_cast<int64_t>(position);
}

void require_binary(const py::object& file) {
    if (!py::isinstance(file, py::module_::import("io").attr("TextIOBase"))) return;
    raise(PyExc_TypeError, "<file-like " + type_name(file) +
                               "> reads text: a source file-like must be in binary mode (open the file with 'rb')");
}

}  // namespace morvane
