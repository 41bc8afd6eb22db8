/*
 * Builds Python's Frame over a shared, read-only picture record and binds its properties,
 * comparison, text form and pickling. make_frame joins a record to facts copied from the session's
 * table, so that later reads go to the Frame and its record alone. Plane reads and pickling both
 * pass through record_planes, for the picture itself and for its filtered partner. Pickling writes
 * a tuple that unpickling reads back by position, into a new record with buffers of its own.
 * Registration ends by naming the properties, which has to follow their definitions.
 */
#include "frame_object.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/typing.h>

#include "plane_arrays.h"

namespace py = pybind11;

namespace morvane {

Frame make_frame(const H264DecoderSession& session, int32_t index, std::shared_ptr<const CachedFrame> record) {
    // The binary search relies on key_frames being in ascending order. With key frames 0, 30 and
    // 60, index 30 gives true and index 31 false.
    const bool key = std::binary_search(session.table().key_frames.begin(), session.table().key_frames.end(), index);
    // Without timestamps of its own a stream's frames are counted in display order.
    const int64_t pts = session.table().synthetic_pts ? index : record->pts;
    // The values follow the order of Frame's fields. pts had to be read before this line, since
    // record is empty once moved from.
    return {std::move(record), index, pts, key, session.table().time_base_num, session.table().time_base_den};
}

namespace {

using PlaneArray = py::typing::Union<py::array_t<uint8_t>, py::array_t<uint16_t>>;

// For example, pts 12 with time base 1/25 gives 0.48. The repr uses this too, so it agrees with
// the time property.
double frame_time(const Frame& f) {
    return pts_seconds(f.pts, f.time_base_num, f.time_base_den);
}

// The tuple has one entry for each plane the record holds, so monochrome gives a tuple of one, not
// empty chroma planes.
py::typing::Tuple<PlaneArray, py::ellipsis> record_planes(const CachedFrame& r) {
    py::tuple planes(static_cast<size_t>(r.nb_planes));
    for (int32_t p = 0; p < r.nb_planes; ++p) planes[static_cast<size_t>(p)] = visible_plane(r, p);
    return planes;
}

// Needs a Frame with a record: a default-constructed one holds a null pointer, which this would
// dereference.
py::typing::Tuple<PlaneArray, py::ellipsis> frame_planes(const Frame& f) { return record_planes(*f.record); }

py::typing::Optional<py::typing::Tuple<PlaneArray, py::ellipsis>> filtered_planes(const Frame& f) {
    // The filtered picture is a second record hanging off the first, present only for loop_filter
    // "before".
    if (!f.record->filtered) return py::none();
    return record_planes(*f.record->filtered);
}

// Planes of a pickled state (a tuple of 1 to 3 two-dimensional arrays of one- or two-byte
// samples) into `record`'s geometry and a buffer of its own.
void planes_from_state(const py::handle& state, CachedFrame& record) {
    const auto planes = state.cast<py::tuple>();
    // Checked before the loop, because rows has three slots and is indexed by plane number.
    if (planes.empty() || planes.size() > 3) throw std::invalid_argument("Invalid pickled Frame state");
    record.nb_planes = static_cast<int32_t>(planes.size());
    // Keeps the arrays alive until their samples are copied. ensure may return a converted
    // temporary, and rows holds bare pointers into it.
    std::vector<py::array> arrays;
    std::array<const uint8_t*, 3> rows{};
    for (size_t p = 0; p < planes.size(); ++p) {
        // ensure gives a null array instead of throwing when the conversion fails, hence the !a
        // test below. The c_style flag makes the rows follow one another without gaps, so a data
        // pointer and the plane's size are enough to read them.
        auto a = py::array::ensure(planes[p], py::array::c_style);
        if (!a || a.ndim() != 2 || (a.itemsize() != 1 && a.itemsize() != 2)) {
            throw std::invalid_argument("Invalid pickled Frame state");
        }
        record.bytes_per_sample = static_cast<int32_t>(a.itemsize());
        record.plane_height[p] = static_cast<int32_t>(a.shape(0));
        record.plane_width[p] = static_cast<int32_t>(a.shape(1));
        rows[p] = static_cast<const uint8_t*>(a.data());
        arrays.push_back(std::move(a));
    }
    // Comes after the loop because it needs the geometry of all the planes, and before arrays goes
    // out of scope.
    fill_own_planes(record, rows);
}

// A Frame pickles as its data: the visible planes, the QP map, the offsets and the facts
// its attributes read, so that it unpickles as an equal Frame in a process that has no
// session (a DataLoader worker's parent, a dask client).
using FrameState = py::tuple;

// The order of the items is the format: frame_from_state reads them by number, with the planes at
// 8, the QP map at 9, the offsets at 10 and the filtered planes, if present, at 11. Moving an item
// here means moving it there, and would break pickles already stored.
FrameState frame_state(const Frame& f) {
    const CachedFrame& r = *f.record;
    py::tuple state = py::make_tuple(f.index, f.pts, f.key_frame, py::make_tuple(f.time_base_num, f.time_base_den),
                                     std::string(1, r.pict_type), r.width, r.height, r.pix_fmt, frame_planes(f),
                                     qp_array(r), py::make_tuple(r.cb_offset, r.cr_offset));
    // A twelfth item only for loop_filter "before": other states stay as they were.
    if (r.filtered) state = py::tuple(state + py::make_tuple(filtered_planes(f)));
    return state;
}

Frame frame_from_state(const FrameState& state) {
    // The length tells the two forms apart: 11 items without a filtered picture, 12 with one.
    if (state.size() != 11 && state.size() != 12) throw std::invalid_argument("Invalid pickled Frame state");
    auto record = std::make_shared<CachedFrame>();
    Frame f;
    f.index = state[0].cast<int32_t>();
    f.pts = state[1].cast<int64_t>();
    f.key_frame = state[2].cast<bool>();
    const auto time_base = state[3].cast<py::tuple>();
    f.time_base_num = time_base[0].cast<int32_t>();
    f.time_base_den = time_base[1].cast<int32_t>();
    const auto pict_type = state[4].cast<std::string>();
    // The state carries the Frame's pts, not the record's. For a stream without timestamps that is
    // the display index, so the rebuilt record may differ here from the one that was pickled.
    record->pts = f.pts;
    // An empty string becomes '?', the mark for no picture type, since there is no first character
    // to take.
    record->pict_type = pict_type.empty() ? '?' : pict_type[0];
    record->width = state[5].cast<int32_t>();
    record->height = state[6].cast<int32_t>();
    record->pix_fmt = state[7].cast<std::string>();
    planes_from_state(state[8], *record);
    // Converts to row-major int8 if needed, which keeps the -1 of blocks without a QP.
    const auto qp = py::array_t<int8_t, py::array::c_style | py::array::forcecast>::ensure(state[9]);
    if (!qp || qp.ndim() != 2) throw std::invalid_argument("Invalid pickled Frame state");
    record->mb_rows = static_cast<int32_t>(qp.shape(0));
    record->mb_cols = static_cast<int32_t>(qp.shape(1));
    // Copies the values, as the array is released on return. They lie row by row: in a map of 2
    // rows and 3 columns, row 1, column 2 is entry 1 * 3 + 2 = 5 of 6.
    record->qp_map.assign(qp.data(), qp.data() + qp.size());
    const auto offsets = state[10].cast<py::tuple>();
    record->cb_offset = offsets[0].cast<int32_t>();
    record->cr_offset = offsets[1].cast<int32_t>();
    if (state.size() == 12) {
        // The same picture's facts, QP map and offsets; its own planes.
        auto filtered = std::make_shared<CachedFrame>();
        filtered->pts = record->pts;
        filtered->pict_type = record->pict_type;
        filtered->width = record->width;
        filtered->height = record->height;
        filtered->pix_fmt = record->pix_fmt;
        filtered->qp_map = record->qp_map;
        filtered->mb_rows = record->mb_rows;
        filtered->mb_cols = record->mb_cols;
        filtered->cb_offset = record->cb_offset;
        filtered->cr_offset = record->cr_offset;
        // Fills in the plane count, plane sizes and sample size, which the copies above leave out,
        // so the comparison below has to come after it.
        planes_from_state(state[11], *filtered);
        // Both pictures come from one decode, so their layouts must agree. A state with 8-bit
        // planes and 16-bit filtered planes is refused here.
        if (filtered->nb_planes != record->nb_planes || filtered->plane_width != record->plane_width ||
            filtered->plane_height != record->plane_height || filtered->bytes_per_sample != record->bytes_per_sample) {
            throw std::invalid_argument("Invalid pickled Frame state");
        }
        record->filtered = std::move(filtered);
    }
    // The record is filled through a non-const pointer and becomes read-only here, so every field
    // must be set by now.
    f.record = std::move(record);
    return f;
}

// Equal Frames show the same picture at the same place: index, pts, time base, key flag,
// picture type and every visible sample, QP and offset.
bool frames_equal(const Frame& a, const Frame& b) {
    // Cheap fields come first, and Frames sharing a record skip the comparison of samples.
    // Requiring both or neither to have a filtered picture keeps the last clause from
    // dereferencing a null one. Time bases are compared as written, so 1/25 and 2/50 differ.
    // __hash__ uses index and pts, which must therefore stay among the fields compared, or equal
    // Frames could hash differently.
    return a.index == b.index && a.pts == b.pts && a.key_frame == b.key_frame && a.time_base_num == b.time_base_num &&
           a.time_base_den == b.time_base_den && a.record->pict_type == b.record->pict_type &&
           a.record->width == b.record->width && a.record->height == b.record->height &&
           a.record->pix_fmt == b.record->pix_fmt && (a.record == b.record || same_picture(*a.record, *b.record)) &&
           !a.record->filtered == !b.record->filtered &&
           (!a.record->filtered || a.record->filtered == b.record->filtered ||
            same_picture(*a.record->filtered, *b.record->filtered));
}

// Frame 12 with pts 12 and time base 1/25 might read <morvane.Frame 12 time=0.48s P 1920x1080>.
std::string frame_repr(const Frame& f) {
    char time[32];
    std::snprintf(time, sizeof time, "%.6g", frame_time(f));
    return "<morvane.Frame " + std::to_string(f.index) + " time=" + time + "s " + f.record->pict_type +
           (f.key_frame ? " key" : "") + " " + std::to_string(f.record->width) + "x" +
           std::to_string(f.record->height) + ">";
}

}  // namespace

// Looks at the class's own attributes, not inherited ones, so a derived class with properties of
// its own needs its own call.
void name_properties(const py::handle& cls) {
    // A class's __dict__ is a read-only proxy, which py::dict copies into a real dict. The loop
    // walks that copy, not the live class.
    const py::dict members = cls.attr("__dict__");
    for (const auto item : members) {
        if (PyObject_TypeCheck(item.second.ptr(), &PyProperty_Type) && py::hasattr(item.second, "__set_name__")) {
            item.second.attr("__set_name__")(cls, item.first);
        }
    }
}

void register_frame_class(py::module_& m) {
    // No constructor is bound: Python receives Frames from C++ code or by unpickling.
    py::class_<Frame> cls(m, "Frame",
                      "One decoded picture, in display order (nodeblock, unless its session's loop_filter says otherwise): immutable, and valid after its session "
                      "is closed. A session's indexing, iteration and get_frames() make Frames; they pickle as "
                      "their data, and compare equal when index, pts, time base, key flag, picture type, "
                      "samples, QPs and offsets are.");
    cls.def_property_readonly("index", [](const Frame& f) { return f.index; }, "Display index in the session")
        .def_property_readonly(
            "pts", [](const Frame& f) { return f.pts; },
            "Presentation timestamp in the session's time_base; for a stream without timestamps (raw H.264, "
            "AVI) its display index, with time_base 1/fps")
        .def_property_readonly("time", &frame_time, "pts * time_base in seconds, as a float")
        .def_property_readonly(
            "key_frame", [](const Frame& f) { return f.key_frame; },
            "Whether a seek lands here: the frame of an access point (IDR picture, recovery point, or the "
            "stream's first key picture), as in the session's key_frames. FFmpeg's decoder flag (ffprobe's "
            "key_frame) differs for a non-IDR I picture without a recovery point")
        .def_property_readonly(
            "pict_type", [](const Frame& f) { return std::string(1, f.record->pict_type); },
            "Picture type as FFmpeg's decoder reports it: 'I', 'P' or 'B' ('S', 'i', 'p' for SP/SI slices, "
            "'?' when none)")
        .def_property_readonly("width", [](const Frame& f) { return f.record->width; }, "Visible width")
        .def_property_readonly("height", [](const Frame& f) { return f.record->height; }, "Visible height")
        .def_property_readonly(
            "qp", [](const Frame& f) { return qp_array(*f.record); },
            "QP map as a new (mb_rows, mb_cols) int8 array, -1 where the decoder gave none, as get_qpmap()")
        .def_property_readonly(
            "chroma_qp_offset",
            [](const Frame& f) {
                return py::typing::Tuple<int, int>(py::make_tuple(f.record->cb_offset, f.record->cr_offset));
            },
            "PPS chroma QP offsets (cb_offset, cr_offset)")
        .def_property_readonly(
            "planes", &frame_planes,
            "The visible planes (Y, U, V; Y alone for monochrome) as new C-contiguous arrays of shape "
            "(plane height, plane width), uint8, or uint16 above 8 bits; each read copies them")
        .def_property_readonly(
            "filtered_planes", &filtered_planes,
            "loop_filter='before' only (else None): the normally filtered picture of the same decode, whose "
            "samples before the filter planes holds, as planes gives them")
        .def("__repr__", &frame_repr)
        .def(
            "__eq__",
            [](const Frame& a, const py::object& b) {
                // The type test comes first, so comparing with None or another type gives False
                // instead of a failed cast.
                return py::isinstance<Frame>(b) && frames_equal(a, b.cast<const Frame&>());
            },
            py::arg("other"))
        .def("__hash__", [](const Frame& f) { return py::hash(py::make_tuple(f.index, f.pts)); })
        .def(py::pickle(&frame_state, &frame_from_state));
    // A property defined after this call would be left without its name.
    name_properties(cls);
}

}  // namespace morvane
