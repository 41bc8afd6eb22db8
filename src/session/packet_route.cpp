/*
 * Decides for each demuxed packet whether the decoder gets it, and adjusts in place those it does.
 * A restart arms two one-shot states, a byte position to skip up to and a parameter snapshot to
 * replay, which later prepare calls use up. An early return in prepare leaves the states behind it
 * armed for the next packet.
 */
#include "packet_route.h"

#include <algorithm>
#include <cstring>
#include <utility>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

namespace morvane {

PacketRoute::PacketRoute(PacketTables tables, const std::map<int64_t, int32_t>* pts_to_index,
                         const AccessPoints* access_points)
    : tables_(std::move(tables)), pts_to_index_(pts_to_index), access_points_(access_points) {}

void PacketRoute::restart(int32_t ordinal) {
    last_key_sent_ = -1;
    skip_to_pos_ = -1;
    replay_snapshot_ = -1;
    if (ordinal < 0 || !access_points_) return;
    const AccessPoint& point = (*access_points_)[ordinal];
    skip_to_pos_ = point.pos;
    replay_snapshot_ = point.parameter_snapshot;
}

// An unlisted position or unknown pts gives false, so the picture is sent. The bound is exclusive:
// with before at 40, index 39 qualifies and 40 does not.
bool PacketRoute::disposable_below(int64_t pos, int64_t pts, int32_t before) const {
    const std::vector<int64_t>& disposable = tables_.disposable_packets;
    if (pos < 0 || !std::binary_search(disposable.begin(), disposable.end(), pos)) return false;
    const auto it = pts_to_index_->find(pts);
    return it != pts_to_index_->end() && it->second < before;
}

PacketRoute::Verdict PacketRoute::prepare(AVPacket* pkt, int32_t leave_out_before) {
    if (pkt->stream_index != tables_.video_stream) return Verdict::kSkip;
    // The first packet at or past the position, or one without a position, ends the skipping: with
    // 5000 armed, 4200 is skipped, 5000 disarms it, and a later 4800 passes.
    if (skip_to_pos_ >= 0) {
        if (pkt->pos >= 0 && pkt->pos < skip_to_pos_) return Verdict::kSkip;
        skip_to_pos_ = -1;
    }
    if (!tables_.empty_packets.empty() && tables_.empty_packets.count(pkt->pos)) return Verdict::kSkip;
    // Must precede the disposable check, which finds the display index by pts.
    if (synthetic_pts()) {
        const auto it = tables_.pts_by_pos.find(pkt->pos);
        pkt->pts = it != tables_.pts_by_pos.end() ? it->second : AV_NOPTS_VALUE;
    }
    // Leaving a picture out comes before the replayed parameter sets are attached, so that
    // they never go with a packet that is not sent.
    if (leave_out_before > 0 && disposable_below(pkt->pos, pkt->pts, leave_out_before)) return Verdict::kLeaveOut;
    if (replay_snapshot_ >= 0) {
        const std::string& blob = tables_.parameter_snapshots[static_cast<size_t>(replay_snapshot_)];
        if (uint8_t* side = av_packet_new_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, blob.size())) {
            std::memcpy(side, blob.data(), blob.size());
        }
        replay_snapshot_ = -1;
    }
    // A negative ordinal keeps the previous key.
    if (access_points_) {
        const int32_t key = access_points_->at(pkt->pos);
        if (key >= 0) last_key_sent_ = key;
    }
    return Verdict::kSend;
}

}  // namespace morvane
