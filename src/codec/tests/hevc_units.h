// HEVC units for the scan's tests: x265's parameter sets and slice segment headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/hevc_bitstream.h"

namespace morvane::hevc {

using Bytes = std::vector<uint8_t>;

// x265's VPS, SPS and PPS for 320 x 240 4:2:0 8-bit (Main profile, one sub-layer, CTB 64,
// MinCb 8), as it writes them.
inline const Bytes kVpsUnit = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00,
                               0x03, 0x00, 0x00, 0x03, 0x00, 0x3c, 0x95, 0x94, 0x09};
inline const Bytes kSpsUnit = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00,
                               0x00, 0x03, 0x00, 0x3c, 0xa0, 0x0a, 0x08, 0x0f, 0x16, 0x59, 0x59, 0x64, 0x93, 0x2b,
                               0xc0, 0x5a, 0x02, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x32, 0x10};
inline const Bytes kPpsUnit = {0x44, 0x01, 0xc1, 0x71, 0xa1, 0x12};

// A slice segment header's first bytes after the NAL header: first_slice_segment_in_pic_flag,
// for an IRAP type no_output_of_prior_pics_flag, then slice_pic_parameter_set_id.
inline Bytes slice(uint8_t type, bool first, uint32_t pps, uint8_t tid_plus1 = 1) {
    Bytes u = {static_cast<uint8_t>(type << 1), tid_plus1};
    // Up to pps 2: ue(0) = 1, ue(1) = 010, ue(2) = 011.
    std::string bits = first ? "1" : "0";
    if (is_irap(type)) bits += "0";
    bits += pps == 0 ? "1" : pps == 1 ? "010" : "011";
    bits += "1";
    while (bits.size() % 8) bits += "0";
    for (size_t i = 0; i < bits.size(); i += 8) u.push_back(static_cast<uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2)));
    u.push_back(0x80);
    return u;
}

}  // namespace morvane::hevc
