// The walk over a packet's NAL units up to its first slice, as H.264 and HEVC frame them
// alike: length-prefixed (avcC, hvcC) or Annex B start codes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace morvane {

// Gives `visit(unit, size)` each unit of the packet, header first, until `done()`: the
// scan has read its first slice. `nal_length_size` 1 to 4 for length-prefixed packets, 0
// for Annex B, where a unit whose first byte `is_slice` is given only its first
// `slice_bytes`: its end is not looked for, so the walk reads the packet's headers only,
// not its slice data. Never reads outside [data, data + size).
template <class IsSlice, class Visit, class Done>
void walk_nal_units(const uint8_t* data, size_t size, int nal_length_size, IsSlice is_slice, size_t slice_bytes,
                    Visit visit, Done done) {
    if (!data) return;
    if (nal_length_size > 0) {
        size_t pos = 0;
        while (!done() && pos + static_cast<size_t>(nal_length_size) <= size) {
            size_t length = 0;
            for (int b = 0; b < nal_length_size; ++b) length = (length << 8) | data[pos + b];
            pos += static_cast<size_t>(nal_length_size);
            if (length > size - pos) length = size - pos;
            visit(data + pos, length);
            pos += length;
        }
        return;
    }
    // Annex B: a unit runs from its start code to the next one.
    auto next_start = [&](size_t from) {
        for (size_t i = from; i + 2 < size; ++i) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
        }
        return size;
    };
    size_t start = next_start(0);
    while (!done() && start < size) {
        const size_t begin = start + 3;
        if (begin >= size) break;
        if (is_slice(data[begin])) {
            visit(data + begin, std::min(size - begin, slice_bytes));
            if (done()) break;
        }
        size_t end = next_start(begin);
        start = end;
        // The zero byte of a four-byte start code belongs to the next one.
        while (end > begin && data[end - 1] == 0) --end;
        visit(data + begin, end - begin);
    }
}

}  // namespace morvane
