/*
 * Copies decoded planes and QP maps out of a CachedFrame, into new NumPy arrays or an array the
 * caller supplies. Both plane copies take their geometry from plane_rows, which trusts its index,
 * so require_plane has to come first. A caller's array is first reduced to a Destination, read
 * through the buffer protocol or __array_interface__. copy_visible_plane then checks that
 * description alone and writes only once every check has passed, so a refused array keeps its
 * contents.
 */
#include "plane_arrays.h"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace morvane {

// A negative `plane` would turn into a huge index in the cast, hence the need for a checked one.
PlaneRows plane_rows(const CachedFrame& frame, int32_t plane) {
    const auto p = static_cast<size_t>(plane);
    // The visible samples of every row lie in the decoder's buffer, whatever the window.
    return {frame.planes[p].data, frame.linesize[p], frame.plane_height[p], frame.plane_width[p],
            frame.bytes_per_sample};
}

void require_plane(const CachedFrame& frame, int32_t plane) {
    if (plane < 0 || plane >= frame.nb_planes) {
        throw std::out_of_range("Plane index " + std::to_string(plane) + " out of range: the frame has planes 0 to " +
                                std::to_string(frame.nb_planes - 1));
    }
}

py::array visible_plane(const CachedFrame& frame, int32_t plane) {
    const PlaneRows view = plane_rows(frame, plane);
    // The width counts samples, not bytes; the dtype chosen next supplies the sample size.
    const std::vector<py::ssize_t> shape{view.rows, view.width};
    py::array out = view.bytes_per_sample == 2 ? py::array(py::dtype::of<uint16_t>(), shape)
                                               : py::array(py::dtype::of<uint8_t>(), shape);
    auto* dst = static_cast<uint8_t*>(out.mutable_data());
    const auto row_bytes = static_cast<size_t>(view.row_bytes());
    for (int32_t r = 0; r < view.rows; ++r) {
        // The two sides advance differently: the source by its stride, the new array by row_bytes
        // alone. With 1920 two-byte samples and a source stride of 4096, row 2 is read at byte
        // 8192 and written at byte 7680.
        std::memcpy(dst + r * row_bytes, view.data + r * view.stride, row_bytes);
    }
    return out;
}

py::array_t<int8_t> qp_array(const CachedFrame& frame) {
    py::array_t<int8_t> out({static_cast<py::ssize_t>(frame.mb_rows), static_cast<py::ssize_t>(frame.mb_cols)});
    // The length comes from the map and not from the shape, so qp_map must hold no more than
    // mb_rows * mb_cols entries.
    if (!frame.qp_map.empty()) std::memcpy(out.mutable_data(), frame.qp_map.data(), frame.qp_map.size());
    return out;
}

namespace {

// What copy_visible_plane needs to know of a destination, whichever way it was read.
struct Destination {
    uint8_t* data = nullptr;
    // Stays '?' unless a reader recognises the type, and the dtype check then refuses the array.
    char kind = '?';  // 'u', 'i', 'f', 'b' as NumPy's typestr, or '?' for anything else
    int64_t itemsize = 0;
    std::string type_text;  // the format or typestr, for messages
    bool big_endian = false;
    bool read_only = false;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;  // in bytes
};

// Works from the last dimension back: shape (1080, 1920) with 2-byte items gives strides (3840,
// 2). An empty shape gives no strides.
void c_contiguous_strides(Destination& d) {
    d.strides.assign(d.shape.size(), d.itemsize);
    for (size_t k = d.shape.size(); k-- > 1;) d.strides[k - 1] = d.strides[k] * d.shape[k];
}

// A struct-module format of one native or little-endian integer or float.
void read_format(Destination& d, const char* format) {
    // In the buffer protocol a null format means unsigned bytes.
    d.type_text = format ? format : "B";
    std::string f = d.type_text;
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<')) f.erase(0, 1);
    else if (!f.empty() && (f[0] == '>' || f[0] == '!')) { d.big_endian = true; f.erase(0, 1); }
    // Formats of several characters, such as a repeat count or a record, keep kind '?'. The letter
    // gives only the kind; the size comes from the view's itemsize, since that of 'L' depends on
    // the platform.
    if (f.size() != 1) return;
    if (std::strchr("BHILQN", f[0])) d.kind = 'u';
    else if (std::strchr("bhilqn", f[0])) d.kind = 'i';
    else if (std::strchr("efd", f[0])) d.kind = 'f';
    else if (f[0] == '?') d.kind = 'b';
}

// The buffer is released on every way out: the copy runs while it is held.
struct HeldBuffer {
    Py_buffer view{};
    // Set only after PyObject_GetBuffer succeeds, so that a failed request releases nothing.
    bool held = false;
    ~HeldBuffer() { if (held) PyBuffer_Release(&view); }
};

void read_buffer(Destination& d, HeldBuffer& buffer, const py::handle& out) {
    // A read-only view is asked for so that a read-only array gets this far and is refused with
    // copy_visible_plane's own message.
    if (PyObject_GetBuffer(out.ptr(), &buffer.view, PyBUF_RECORDS_RO) != 0) throw py::error_already_set();
    buffer.held = true;
    const Py_buffer& v = buffer.view;
    d.data = static_cast<uint8_t*>(v.buf);
    d.itemsize = v.itemsize;
    d.read_only = v.readonly != 0;
    read_format(d, v.format);
    d.shape.assign(v.shape, v.shape + v.ndim);
    if (v.strides) d.strides.assign(v.strides, v.strides + v.ndim);
    else c_contiguous_strides(d);
}

// Nothing is held here, unlike in read_buffer: the address is good only while the caller keeps
// `out` and its memory alive.
void read_array_interface(Destination& d, const py::handle& out) {
    const py::object interface = out.attr("__array_interface__");
    if (!py::isinstance<py::dict>(interface)) throw py::type_error("__array_interface__ is not a dict");
    const auto dict = interface.cast<py::dict>();
    // A raw copy would fill the data and leave the mask as it was.
    if (dict.contains("mask") && !dict["mask"].is_none()) {
        throw py::value_error("Cannot write into a masked array");
    }
    const py::object data = dict.contains("data") ? dict["data"] : py::object(py::none());
    if (!py::isinstance<py::tuple>(data) || py::len(data) != 2) {
        throw py::value_error("Cannot write into an array whose __array_interface__ data is not (address, read_only)");
    }
    d.data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(data[py::int_(0)].cast<uint64_t>()));
    d.read_only = data[py::int_(1)].cast<bool>();
    d.type_text = dict["typestr"].cast<std::string>();
    const std::string& t = d.type_text;
    // A typestr is byte order, kind, then size in bytes: "<u2" gives 'u' and 2. A shorter one
    // leaves kind '?'.
    if (t.size() >= 3) {
        d.big_endian = t[0] == '>';
        d.kind = std::strchr("uifb", t[1]) ? t[1] : '?';
        d.itemsize = std::stoll(t.substr(2));
    }
    for (const py::handle n : dict["shape"].cast<py::tuple>()) d.shape.push_back(n.cast<int64_t>());
    const py::object strides = dict.contains("strides") ? dict["strides"] : py::object(py::none());
    if (strides.is_none()) c_contiguous_strides(d);
    else for (const py::handle s : strides.cast<py::tuple>()) d.strides.push_back(s.cast<int64_t>());
    // The later checks test only the length of shape before they index strides, so both must have
    // the same length.
    if (d.strides.size() != d.shape.size()) throw py::value_error("__array_interface__ strides do not match its shape");
}

// Sizes are shown in bits, so ">u2" reads "big-endian uint16"; an unrecognised type is quoted as
// it was given.
std::string dtype_name(const Destination& d) {
    static const char* const names[] = {"uint", "int", "float"};
    const char* base = d.kind == 'u' ? names[0] : d.kind == 'i' ? names[1] : d.kind == 'f' ? names[2] : nullptr;
    if (d.kind == 'b') return "bool";
    if (!base) return "'" + d.type_text + "'";
    return (d.big_endian ? "big-endian " : "") + std::string(base) + std::to_string(d.itemsize * 8);
}

// Written as Python prints a tuple, with the trailing comma for one element: "(5,)". Strides are
// printed with it too.
std::string shape_text(const std::vector<int64_t>& shape) {
    std::string text = "(";
    for (size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + (shape.size() == 1 ? ",)" : ")");
}

}  // namespace

void copy_visible_plane(const CachedFrame& frame, int32_t plane, const py::handle& out) {
    const PlaneRows view = plane_rows(frame, plane);
    Destination d;
    HeldBuffer buffer;
    // The buffer protocol wins when both are offered; if its request fails, the error goes to the
    // caller and __array_interface__ is not tried.
    if (PyObject_CheckBuffer(out.ptr())) {
        read_buffer(d, buffer, out);
    } else if (py::hasattr(out, "__array_interface__")) {
        read_array_interface(d, out);
    } else {
        throw py::type_error("Cannot write into " + py::str(py::type::handle_of(out).attr("__name__")).cast<std::string>() +
                             ": it exposes neither the buffer protocol nor __array_interface__");
    }
    const std::string wanted = view.bytes_per_sample == 2 ? "uint16" : "uint8";
    // Size alone is not enough: int16 has the width of uint16 but another kind, and is refused.
    if (d.kind != 'u' || d.big_endian || d.itemsize != view.bytes_per_sample) {
        throw py::type_error("Destination dtype " + dtype_name(d) + " does not hold plane " + std::to_string(plane) +
                             "'s samples: " + wanted + " needed");
    }
    if (d.read_only) throw py::value_error("Destination is read-only");
    // Has to precede the tests below, which index two dimensions.
    if (d.shape.size() != 2) {
        throw py::value_error("Destination has shape " + shape_text(d.shape) + ": a 2-D array of at least (" +
                              std::to_string(view.rows) + ", " + std::to_string(view.width) + ") needed");
    }
    // A larger array passes: a 1080-row plane written into 1088 rows leaves the last 8 untouched.
    if (d.shape[0] < view.rows || d.shape[1] < view.width) {
        throw py::value_error("Destination shape " + shape_text(d.shape) + " is smaller than plane " +
                              std::to_string(plane) + "'s (" + std::to_string(view.rows) + ", " +
                              std::to_string(view.width) + ")");
    }
    // Each row is written with one memcpy: its samples must lie next to each other, and
    // rows must not overlap.
    if (d.strides[1] != d.itemsize || (view.rows > 1 && d.strides[0] < view.row_bytes())) {
        // With several rows, this refuses a Fortran-ordered array for its column stride and a
        // vertically flipped one for its negative row stride. With a single row the row stride is
        // never used, so any value passes.
        throw py::value_error("Cannot write into a destination with strides " + shape_text(d.strides) +
                              " bytes: each row's samples must be contiguous (column stride " +
                              std::to_string(d.itemsize) + ") and rows at least " +
                              std::to_string(view.row_bytes()) + " bytes apart");
    }
    // Comes before the null test because an empty plane needs no memory to write to.
    if (view.rows == 0 || view.width == 0) return;
    if (!d.data) throw py::value_error("Destination has a null data pointer");
    const auto row_bytes = static_cast<size_t>(view.row_bytes());
    for (int32_t r = 0; r < view.rows; ++r) {
        // Stepping by the destination's own stride lets a view into a wider array work; bytes past
        // row_bytes in each row keep their values.
        std::memcpy(d.data + r * d.strides[0], view.data + r * view.stride, row_bytes);
    }
}

}  // namespace morvane
