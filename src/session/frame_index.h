// The display-order frame index, built from the video stream's packet records alone,
// so that it can be computed and tested without a file.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace morvane {

// One packet of the video stream, in decode order.
struct PacketRecord {
    int64_t pts;           // AV_NOPTS_VALUE when the packet has none
    bool is_key;           // AV_PKT_FLAG_KEY
    bool discard = false;  // AV_PKT_FLAG_DISCARD: decoded but never displayed (before an edit list)
    int64_t dts = INT64_MIN;  // AV_NOPTS_VALUE when the packet has none
    int64_t pos = -1;         // byte position in the file, -1 when unknown
};

struct FrameIndex {
    std::vector<int64_t> frame_pts;          // distinct pts, ascending; position = display index
    std::vector<int64_t> seek_pts;           // per display frame: the key pts to seek to
    std::map<int64_t, int32_t> pts_to_index;
};

FrameIndex index_frames(const std::vector<PacketRecord>& packets);

// Display ranks for streams whose packets carry no pts (raw H.264, most AVI files), from
// each packet's picture order count as FFmpeg's H.264 parser reports it (INT32_MIN where
// the parser found no picture). POCs restart at an IDR picture, so a key packet whose POC
// does not exceed the largest POC of its group starts a new group; a non-IDR key frame of
// an open GOP continues its group, and its leading pictures sort before it. The ranks
// count from 0 in (group, POC) order; a packet without POC gets AV_NOPTS_VALUE.
std::vector<int64_t> rank_by_poc(const std::vector<bool>& is_key, const std::vector<int32_t>& poc);

// Largest distance, in display frames, that one request decodes forward without seeking.
constexpr int32_t kMaxForwardFrames = 350;

// Whether a request for display frame `frame_idx` may go on decoding from where the last
// request left off (`last_decoded_index`, -1 right after a seek) instead of seeking: the
// frame lies at most kMaxForwardFrames ahead, and its key frame is the last one decoded or
// a later one whose packet the decoder already has (`last_key_sent`, the pts of the last
// key packet sent since the seek).
bool can_decode_forward(int32_t last_decoded_index, int32_t frame_idx,
                        const std::vector<int64_t>& seek_pts, int64_t last_key_sent);

}  // namespace morvane
