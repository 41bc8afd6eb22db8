// The display-order frame index, built from the video stream's packet records alone,
// so that it can be computed and tested without a file.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace morvane {

// One packet of the video stream, in decode order.
struct PacketRecord {
    int64_t pts;    // AV_NOPTS_VALUE when the packet has none
    bool is_key;    // AV_PKT_FLAG_KEY
    bool discard;   // AV_PKT_FLAG_DISCARD: decoded but never displayed (before an edit list)
};

struct FrameIndex {
    std::vector<int64_t> frame_pts;          // distinct pts, ascending; position = display index
    std::vector<int64_t> seek_pts;           // per display frame: the key pts to seek to
    std::map<int64_t, int32_t> pts_to_index;
};

FrameIndex index_frames(const std::vector<PacketRecord>& packets);

// Largest distance, in display frames, that one request decodes forward without seeking.
constexpr int32_t kMaxForwardFrames = 350;

// Whether a request for display frame `frame_idx` may go on decoding from where the last
// request left off (`last_decoded_index`, -1 right after a seek) instead of seeking.
bool can_decode_forward(int32_t last_decoded_index, int32_t frame_idx,
                        const std::vector<int64_t>& seek_pts);

}  // namespace morvane
