// Reading a record's planes and QP map into Python: the one place that knows how a
// CachedFrame stores its pictures, and the checked copy into a caller's array.
#pragma once

#include <cstdint>

#include "python_compat.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "decode/cached_frame.h"

namespace morvane {

// The visible samples of plane p of a record: `rows` rows of `width` samples, each row
// `stride` bytes after the one before (what lies past a row's samples is not to be read).
// `plane` must be below the record's nb_planes.
struct PlaneRows {
    const uint8_t* data;
    int64_t stride;
    int32_t rows;
    int32_t width;
    int32_t bytes_per_sample;
    int64_t row_bytes() const { return static_cast<int64_t>(width) * bytes_per_sample; }
};
PlaneRows plane_rows(const CachedFrame& frame, int32_t plane);

// Throws std::out_of_range naming the plane and the valid ones.
void require_plane(const CachedFrame& frame, int32_t plane);

// The visible plane as a new C-contiguous (rows, width) uint8 or uint16 array.
pybind11::array visible_plane(const CachedFrame& frame, int32_t plane);

// The (mb_rows, mb_cols) int8 QP map, copied.
pybind11::array_t<int8_t> qp_array(const CachedFrame& frame);

// Writes the visible plane into the top-left corner of `out`, a writable 2-D array of the
// plane's sample type, read through the buffer protocol or __array_interface__. Throws
// pybind11::type_error for what is no array or has another sample type,
// pybind11::value_error for a read-only one, one smaller than the plane or a layout whose
// rows are not contiguous samples.
void copy_visible_plane(const CachedFrame& frame, int32_t plane, const pybind11::handle& out);

}  // namespace morvane
