// Packets of NAL units for the scan's tests.
#pragma once

#include <cstdint>
#include <vector>

namespace morvane {

// The units, each after its big-endian length of `size` bytes (mp4's, Matroska's framing).
inline std::vector<uint8_t> length_prefixed(const std::vector<std::vector<uint8_t>>& units, int size) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& u : units) {
        for (int b = size - 1; b >= 0; --b) out.push_back(static_cast<uint8_t>(u.size() >> (8 * b)));
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// The units, each after a four-byte start code (MPEG-TS's, raw streams' framing).
inline std::vector<uint8_t> annex_b(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

}  // namespace morvane
