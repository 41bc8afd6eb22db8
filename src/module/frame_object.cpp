#include "frame_object.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include <pybind11/typing.h>

#include "plane_arrays.h"

namespace py = pybind11;

namespace morvane {

Frame make_frame(const H264DecoderSession& session, int32_t index, std::shared_ptr<const CachedFrame> record) {
    const bool key = std::binary_search(session.key_frames.begin(), session.key_frames.end(), index);
    // Without timestamps of its own a stream's frames are counted in display order.
    const int64_t pts = session.synthetic_pts ? index : record->pts;
    return {std::move(record), index, pts, key, session.time_base_num, session.time_base_den};
}

namespace {

using PlaneArray = py::typing::Union<py::array_t<uint8_t>, py::array_t<uint16_t>>;

double frame_time(const Frame& f) {
    return static_cast<double>(f.pts) * f.time_base_num / f.time_base_den;
}

py::typing::Tuple<PlaneArray, py::ellipsis> frame_planes(const Frame& f) {
    py::tuple planes(static_cast<size_t>(f.record->nb_planes));
    for (int32_t p = 0; p < f.record->nb_planes; ++p) planes[static_cast<size_t>(p)] = visible_plane(*f.record, p);
    return planes;
}

std::string frame_repr(const Frame& f) {
    char time[32];
    std::snprintf(time, sizeof time, "%.6g", frame_time(f));
    return "<morvane.Frame " + std::to_string(f.index) + " time=" + time + "s " + f.record->pict_type +
           (f.key_frame ? " key" : "") + " " + std::to_string(f.record->width) + "x" +
           std::to_string(f.record->height) + ">";
}

}  // namespace

void register_frame_class(py::module_& m) {
    py::class_<Frame>(m, "Frame",
                      "One decoded picture, nodeblock, in display order: immutable, and valid after its session "
                      "is closed. A session's indexing, iteration and get_frames() make Frames.")
        .def_property_readonly("index", [](const Frame& f) { return f.index; }, "Display index in the session")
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
        .def("__repr__", &frame_repr);
}

}  // namespace morvane
