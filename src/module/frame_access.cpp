/*
 * Presents a session to Python as a sequence of frames and gives out single planes. Integer
 * indices go through display_index, which settles sign and range, while a slice is clamped by
 * pybind11's own computation. Single frames are then decoded by fetch and lists by records_at,
 * both inside call_without_gil, and the shared records that come back are turned into Frames or
 * plane copies with the GIL held again. Index errors are therefore raised before any decoding, but
 * plane errors after it, because the number of planes is read from the decoded record.
 */
#include "frame_access.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "frame_object.h"
#include "plane_arrays.h"
#include "session_call.h"

namespace py = pybind11;

namespace morvane {

// With 10 frames, -1 becomes 9 and -10 becomes 0, while -11 becomes -1 and is refused like 10 is.
// The sum is taken in 64 bits, and what is returned lies in 0 to n - 1, so callers can use it
// without another check.
int32_t display_index(const H264DecoderSession& s, int64_t i) {
    const int64_t n = s.table().num_frames;
    const int64_t k = i < 0 ? i + n : i;
    if (k < 0 || k >= n) {
        // The message quotes the index as the caller gave it, not the shifted one.
        throw py::index_error("Frame index " + std::to_string(i) + " out of range: the session has " +
                              std::to_string(n) + " frames, indices " + std::to_string(-n) + " to " +
                              std::to_string(n - 1));
    }
    return static_cast<int32_t>(k);
}

// Each wanted frame decoded once, in ascending order: the session then decodes each key-frame
// group forward from its access point once (H264DecoderSession::get_frames), where a
// shuffled order would seek back into a group for every frame the cache no longer holds.
std::vector<std::shared_ptr<CachedFrame>> records_at(H264DecoderSession& s, const std::vector<int32_t>& wanted,
                                                     std::optional<int32_t> workers) {
    // The limit is tested on the value finally chosen, so it covers the session's own setting as
    // well as an argument, and it is tested before any decoding starts.
    const int32_t decoders = workers.value_or(s.options.workers);
    if (decoders < 1) throw py::value_error("workers must be at least 1: " + std::to_string(decoders));
    // Sorting works on a copy because `wanted` still has to give the order of the result. For
    // wanted {7, 2, 7} the copy ends as {2, 7}.
    std::vector<int32_t> order = wanted;
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    // The lookup below relies on get_frames() returning one record per entry of `order`, at the
    // same position.
    const std::vector<std::shared_ptr<CachedFrame>> records = call_without_gil(s, [&] { return s.get_frames(order, decoders); });
    std::vector<std::shared_ptr<CachedFrame>> in_order;
    in_order.reserve(wanted.size());
    for (const int32_t i : wanted) {
        // Each wanted index is certainly in `order`, so lower_bound lands on it and never at the
        // end. For {7, 2, 7} the positions are 1, 0, 1, and both places of frame 7 share one
        // record instead of holding copies.
        in_order.push_back(records[static_cast<size_t>(std::lower_bound(order.begin(), order.end(), i) - order.begin())]);
    }
    return in_order;
}

// Entry k of the records belongs to entry k of `wanted`, so a repeated index yields a Frame for
// each place, made from the same record.
std::vector<Frame> frames_at(H264DecoderSession& s, const std::vector<int32_t>& wanted, std::optional<int32_t> workers) {
    const std::vector<std::shared_ptr<CachedFrame>> records = records_at(s, wanted, workers);
    std::vector<Frame> frames;
    frames.reserve(wanted.size());
    for (size_t k = 0; k < wanted.size(); ++k) frames.push_back(make_frame(s, wanted[k], records[k]));
    return frames;
}

namespace {

using Session = std::shared_ptr<H264DecoderSession>;

// Takes a display index already resolved by display_index. The shared pointer returned keeps the
// record alive while the caller reads it, whatever the session does with its own reference.
std::shared_ptr<CachedFrame> fetch(H264DecoderSession& s, int32_t index) {
    return call_without_gil(s, [&] { return s.get_frame(index); });
}

// The index is resolved first, so one out of range raises IndexError without a decode.
Frame get_item(const Session& s, int64_t i) {
    const int32_t index = display_index(*s, i);
    return make_frame(*s, index, fetch(*s, index));
}

// A slice follows Python's rules: bounds beyond the ends are clamped instead of raising. For 10
// frames, [::-3] gives start 9, step -3 and length 4, hence frames 9, 6, 3, 0.
std::vector<Frame> get_slice(const Session& s, const py::slice& slice) {
    py::ssize_t start = 0, stop = 0, step = 0, length = 0;
    if (!slice.compute(static_cast<py::ssize_t>(s->table().num_frames), &start, &stop, &step, &length)) {
        // compute() reports failure, such as a step of zero, by leaving a Python exception set;
        // this passes that exception on.
        throw py::error_already_set();
    }
    std::vector<int32_t> wanted;
    // After compute() every start + k * step lies within the session's frames, so no display_index
    // is needed here.
    for (py::ssize_t k = 0; k < length; ++k) wanted.push_back(static_cast<int32_t>(start + k * step));
    return frames_at(*s, wanted);
}

// Every index is resolved before frames_at is called, so a bad one at the end of a long list costs
// no decoding.
std::vector<Frame> get_frames(const Session& s, const std::vector<int64_t>& indices, std::optional<int32_t> workers) {
    std::vector<int32_t> wanted;
    wanted.reserve(indices.size());
    for (const int64_t i : indices) wanted.push_back(display_index(*s, i));
    return frames_at(*s, wanted, workers);
}

// What is neither an integer nor a slice: one short TypeError where pybind11 would list
// every overload.
py::typing::NoReturn wrong_index(const Session&, const py::object& index) {
    throw py::type_error("Frame indices are integers or slices, not " +
                         py::str(py::type::handle_of(index).attr("__name__")).cast<std::string>() +
                         "; get_frames() and get_batch() take a list of indices");
}

py::typing::Iterator<Frame> iterate(const Session& s) {
    // One frame per step, read when the step asks for it; the iterator holds the session.
    const py::module_ builtins = py::module_::import("builtins");
    // map calls the session's bound __getitem__ once per step, and that bound method is what keeps
    // the session alive. The range is fixed when iteration starts, and each call makes a new
    // iterator, so two loops over one session advance independently.
    return builtins.attr("map")(py::cast(s).attr("__getitem__"), builtins.attr("range")(s->table().num_frames));
}

// The plane index is checked after the decode, against the record's own planes, and before
// visible_plane uses it.
py::typing::Union<py::array_t<uint8_t>, py::array_t<uint16_t>> get_plane(const Session& s, int64_t i, int32_t plane) {
    const std::shared_ptr<CachedFrame> record = fetch(*s, display_index(*s, i));
    require_plane(*record, plane);
    return visible_plane(*record, plane);
}

// `out` is examined only once the frame is decoded and the plane index accepted, with the GIL held
// again because it is a Python object.
void copy_plane_into(const Session& s, int64_t i, int32_t plane, const py::object& out) {
    const std::shared_ptr<CachedFrame> record = fetch(*s, display_index(*s, i));
    require_plane(*record, plane);
    copy_visible_plane(*record, plane, out);
}

}  // namespace

// The order of the three __getitem__ overloads matters: pybind11 tries them as defined, and
// wrong_index accepts any object, so it has to come last or it could take indices meant for the
// other two.
void register_frame_access(SessionClass& cls) {
    cls.def(
           "__len__", [](const H264DecoderSession& s) { return s.table().num_frames; },
           "num_frames: the frames in display order")
        .def("__getitem__", &get_item, py::arg("index"),
             "The Frame at display index `index` (negative: counted from the end).\n\n"
             "Raises IndexError outside -len to len - 1, ValueError once closed, RuntimeError when the "
             "frame cannot be decoded.")
        .def("__getitem__", &get_slice, py::arg("indices"),
             "A list of the Frames a slice selects, decoded as get_frames() decodes them.")
        .def("__getitem__", &wrong_index, py::arg("index"), "Raises TypeError: an index is an integer or a slice.")
        .def("__iter__", &iterate, "The Frames in display order, each decoded as iteration reaches it.")
        .def("get_frames", &get_frames, py::arg("indices"), py::kw_only(), py::arg("workers") = py::none(),
             "Frames at the display indices `indices` (negative: counted from the end), in the order given, "
             "repeats included.\n\n"
             "Each distinct frame is decoded once, in ascending order, so each key-frame group is decoded "
             "forward once. workers: how many decoders decode the key-frame groups at once (None: the "
             "session's workers); the frames are the same whatever it is. Raises IndexError for an index out "
             "of range (before decoding anything), ValueError for workers below 1 or once closed, RuntimeError "
             "when a frame cannot be decoded.")
        .def("get_plane", &get_plane, py::arg("frame_idx"), py::arg("plane"),
             "Plane `plane` (0 = Y, 1 = U, 2 = V) of a frame as a new C-contiguous array of the visible "
             "picture, shape (plane height, plane width), uint8, or uint16 above 8 bits.\n\n"
             "Raises IndexError for a frame or plane index out of range, ValueError once closed.")
        .def("copy_plane_into", &copy_plane_into, py::arg("frame_idx"), py::arg("plane"), py::arg("out"),
             "Write the visible plane `plane` of a frame into the top-left corner of `out`, a writable 2-D "
             "array with the buffer protocol or __array_interface__ (a NumPy array, a torch CPU tensor's "
             ".numpy()); its dtype, shape and byte strides are read from it, and nothing outside the plane's "
             "rows and columns is written.\n\n"
             "Raises TypeError when `out` is no such array or its dtype is not the plane's (uint8, uint16 "
             "above 8 bits); ValueError when it is read-only, not 2-D, smaller than the plane, or its rows "
             "are not contiguous samples; IndexError for a frame or plane index out of range.");
}

}  // namespace morvane
