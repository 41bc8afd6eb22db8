// The four frame methods. Each releases the GIL only around get_frame(), which takes the
// session's mutex, so a thread waiting for a busy session never holds the GIL; everything
// that touches Python objects or copies out of the record runs with the GIL held.
#include "frame_methods.h"

#include "plane_arrays.h"
#include "session_call.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <pybind11/numpy.h>
#include <pybind11/typing.h>

namespace py = pybind11;

namespace morvane {
namespace {

// The index goes to get_frame() as given: unlike sequence access, nothing here counts a negative
// one from the end.
std::shared_ptr<CachedFrame> fetch(H264DecoderSession& self, int32_t frame_idx) {
    return call_without_gil(self, [&] { return self.get_frame(frame_idx); });
}

// Has to run before `plane` indexes the record's arrays. With one plane only 0 passes; pybind11
// turns std::out_of_range into IndexError.
void check_plane(const CachedFrame& frame, int32_t plane) {
    if (plane < 0 || plane >= frame.nb_planes) throw std::out_of_range("Invalid plane index");
}

py::array_t<int8_t> get_qpmap(H264DecoderSession& self, int32_t frame_idx) {
    // The temporary shared pointer lives until the full expression ends, so the record outlasts
    // the call to qp_array.
    return qp_array(*fetch(self, frame_idx));
}

py::typing::Tuple<int, int> get_chroma_qp_offset(H264DecoderSession& self, int32_t frame_idx) {
    const std::shared_ptr<CachedFrame> frame = fetch(self, frame_idx);
    return py::make_tuple(frame->cb_offset, frame->cr_offset);
}

// Returns rows at their full stored width, padding included, where get_plane gives the visible
// picture.
py::object get_plane_data(H264DecoderSession& self, int32_t frame_idx, int32_t plane) {
    const std::shared_ptr<CachedFrame> frame = fetch(self, frame_idx);
    check_plane(*frame, plane);
    const auto rows = static_cast<py::ssize_t>(frame->plane_height[plane]);
    // linesize is in bytes and the array counts samples: 2048 bytes at 2 bytes per sample make
    // 1024 columns.
    const auto cols = static_cast<py::ssize_t>(frame->linesize[plane] / frame->bytes_per_sample);
    py::array out = frame->bytes_per_sample == 2 ? py::array(py::dtype::of<uint16_t>(), {rows, cols})
                                                 : py::array(py::dtype::of<uint8_t>(), {rows, cols});
    const PlaneView& bytes = frame->planes[plane];
    // The smaller of the two sizes, so the copy neither reads past the plane nor writes past the
    // array.
    const size_t n = std::min(bytes.size(), static_cast<size_t>(out.nbytes()));
    if (n) bytes.copy_to(0, static_cast<uint8_t*>(out.mutable_data()), n);
    return std::move(out);
}

// `dst_ptr` is an address passed as an integer, with no size to check it against. The caller has
// to provide memory for every row written, spaced `dst_stride` bytes apart, and keep it alive
// during the call.
void copy_plane_to_ptr(H264DecoderSession& self, int32_t frame_idx, int32_t plane, uint64_t dst_ptr,
                       int32_t dst_stride) {
    const std::shared_ptr<CachedFrame> frame = fetch(self, frame_idx);
    check_plane(*frame, plane);
    const PlaneRows view = plane_rows(*frame, plane);
    if (dst_stride < 0) {
        throw std::invalid_argument("Invalid destination stride: " + std::to_string(dst_stride));
    }
    // Never more than the properties promise: a caller sizes the destination from them.
    const int32_t rows = std::min(view.rows, self.table().promised_rows(plane));
    // The smallest of four limits wins. With 1920 bytes in the row, a source stride of 2048, 1920
    // promised and a destination stride of 1900, each row copies 1900 bytes, so no row runs into
    // the next.
    const auto row_bytes = static_cast<int32_t>(std::min<int64_t>({view.row_bytes(), dst_stride, view.stride,
                                                                   self.table().promised_row_bytes(plane)}));
    // Comes before the pointer check, so a call with nothing to copy, such as one with stride 0,
    // returns quietly even for address 0.
    if (rows <= 0 || row_bytes <= 0) return;
    if (dst_ptr == 0) throw std::invalid_argument("Invalid destination pointer: 0");
    const uint8_t* src = view.data;
    auto* dst = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(dst_ptr));
    for (int32_t r = 0; r < rows; ++r) {
        // Offsets are computed in 64 bits, since row times stride can exceed a 32-bit integer.
        std::memcpy(dst + static_cast<int64_t>(r) * dst_stride, src + static_cast<int64_t>(r) * view.stride,
                    static_cast<size_t>(row_bytes));
    }
}

}  // namespace

void register_frame_methods(SessionClass& cls) {
    cls.def("get_qpmap", &get_qpmap, py::arg("frame_idx"), "Get QP map for frame as (mb_rows, mb_cols) int8 array")
        .def("get_plane_data", &get_plane_data, py::arg("frame_idx"), py::arg("plane"),
             "Get raw plane data (h, stride) for nodeblock frame")
        .def("get_chroma_qp_offset", &get_chroma_qp_offset, py::arg("frame_idx"),
             "Get PPS chroma QP offsets (cb_offset, cr_offset) for frame")
        .def("copy_plane_to_ptr", &copy_plane_to_ptr, py::arg("frame_idx"), py::arg("plane"), py::arg("dst_ptr"),
             py::arg("dst_stride"), "Copy plane data directly into destination pointer and stride (zero Python overhead)");
}

}  // namespace morvane
