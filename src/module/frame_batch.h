// get_batch(): the frames at a list of indices as one object of stacked arrays, filled in
// one pass from the records, with no Python object per frame.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "frame_methods.h"
#include "decode/cached_frame.h"

namespace morvane {

// What a batch's samples become: the planes' own type, or a wider one for frameworks
// without unsigned 16-bit arithmetic.
enum class SampleType { kUint8, kUint16, kInt16, kFloat32 };

// Where a batch goes: per plane an (N, rows, width) C-contiguous array of `type`, and the
// (N, mb_rows, mb_cols) int8 QP maps and (N, 2) int32 chroma offsets. Every record must have
// the geometry of the first (BatchGeometry::check).
struct BatchDestination {
    SampleType type = SampleType::kUint8;
    std::array<uint8_t*, 3> planes{};
    int8_t* qp = nullptr;  // null: the planes alone
    int32_t* chroma_qp_offset = nullptr;
};

// Copies `records[first, first + count)` into their places of `dst`: the per-frame fill,
// which any number of threads may run on disjoint ranges. No Python, no GIL needed.
void fill_batch(const std::vector<std::shared_ptr<CachedFrame>>& records, size_t first, size_t count,
                const BatchDestination& dst);

void register_frame_batch(pybind11::module_& m, SessionClass& cls);

}  // namespace morvane
