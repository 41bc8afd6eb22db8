#include "open_errors.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <typeinfo>

#include "session/decoder_session.h"

namespace py = pybind11;

namespace morvane {
namespace {

// Created once and kept for the interpreter's life, as the module that names them.
PyObject* not_found_error = nullptr;
PyObject* permission_error = nullptr;

PyObject* make_error(py::module_& m, const char* name, PyObject* os_error, const char* doc) {
    py::tuple bases = py::make_tuple(py::handle(os_error), py::handle(PyExc_RuntimeError));
    const std::string qualified = std::string("morvane.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
    if (!type) throw py::error_already_set();
    m.add_object(name, py::handle(type));  // the module takes a reference; ours stays
    return type;
}

// Sets `type` with `what` as its one argument, so that str() of it is the message itself;
// an OSError also gets errno (not strerror, with which str() would drop the message). The message carries the path as FFmpeg got it:
// bytes that are not UTF-8 come back as the surrogate escapes they came in as.
void set_error(PyObject* type, const char* what, int system_error) {
    py::object message = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "surrogateescape"));
    if (!message) throw py::error_already_set();
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    if (type != PyExc_RuntimeError) {
        error.attr("errno") = system_error;
    }
    PyErr_SetObject(type, error.ptr());
}

}  // namespace

void register_open_errors(py::module_& m) {
    not_found_error = make_error(m, "VideoNotFoundError", PyExc_FileNotFoundError,
                                 "The video file does not exist: both a RuntimeError and a FileNotFoundError.");
    permission_error = make_error(m, "VideoPermissionError", PyExc_PermissionError,
                                  "The video file may not be read: both a RuntimeError and a PermissionError.");
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const OpenError& e) {
            PyObject* type = PyExc_RuntimeError;
            if (e.system_error == ENOENT) type = not_found_error;
            if (e.system_error == EACCES || e.system_error == EPERM) type = permission_error;
            set_error(type, e.what(), e.system_error);
        } catch (const std::runtime_error& e) {
            // Only the plain kind: pybind11 translates its own and the standard subclasses.
            if (typeid(e) != typeid(std::runtime_error)) throw;
            set_error(PyExc_RuntimeError, e.what(), 0);
        }
    });
}

}  // namespace morvane
