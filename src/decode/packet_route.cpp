/*
 * Decides for each demuxed packet whether the decoder gets it, looking its byte position up in a
 * table sorted once per stream. restart() sets one-shot state for a seek or rewind, and prepare()
 * uses it up as packets arrive: first the skipping, then the parameter sets. Packets must be
 * passed in the order they are read, since last_ carries from one to the next.
 */
#include "decode/packet_route.h"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/packet.h>
}

namespace morvane {

RouteMap::RouteMap(PacketTables tables_) : tables(std::move(tables_)) {
    by_pos.reserve(tables.pos.size());
    for (size_t k = 0; k < tables.pos.size(); ++k) {
        // Packets without a position stay out of by_pos; ordinal_at() reaches them by counting on
        // from last_.
        if (tables.pos[k] >= 0) by_pos.emplace_back(tables.pos[k], static_cast<int32_t>(k));
    }
    // Most containers store a stream's packets in decode order: nothing to sort then.
    if (!std::is_sorted(by_pos.begin(), by_pos.end())) std::sort(by_pos.begin(), by_pos.end());
}

PacketRoute::PacketRoute(PacketTables tables, const AccessPoints* access_points)
    : PacketRoute(std::make_shared<const RouteMap>(std::move(tables)), access_points) {}

PacketRoute::PacketRoute(std::shared_ptr<const RouteMap> map, const AccessPoints* access_points)
    : map_(std::move(map)), access_points_(access_points) {}

void PacketRoute::restart(int32_t ordinal, bool from_start) {
    last_key_sent_ = -1;
    skip_to_pos_ = -1;
    skip_before_ = -1;
    replay_snapshot_ = -1;
    ordinal_ = -1;
    last_ = -1;
    if (ordinal < 0 || !access_points_) return;
    const AccessPoint& point = (*access_points_)[ordinal];
    replay_snapshot_ = point.parameter_snapshot;
    if (from_start) {
        // Here the packets are skipped by ordinal, not by position, and last_ stays -1 so that
        // counting begins at packet 0.
        skip_before_ = point.packet;
        return;
    }
    skip_to_pos_ = point.pos;
    last_ = point.packet - 1;  // a first packet without a position is the key packet
}

int32_t PacketRoute::ordinal_at(int64_t pos) const {
    const auto& by_pos = map_->by_pos;
    if (pos < 0) return last_ + 1 < static_cast<int32_t>(map_->tables.pos.size()) ? last_ + 1 : -1;
    // INT32_MIN sorts before any ordinal, so the search lands on the first entry at this position.
    // With (500, 7) and (500, 8) in the table and last_ at 7, the loop passes over 7 and returns
    // 8.
    auto it = std::lower_bound(by_pos.begin(), by_pos.end(), std::make_pair(pos, INT32_MIN));
    if (it == by_pos.end() || it->first != pos) return -1;
    for (auto later = it; later != by_pos.end() && later->first == pos; ++later) {
        if (later->second > last_) return later->second;
    }
    return it->second;
}

PacketRoute::Verdict PacketRoute::prepare(AVPacket* pkt, int32_t leave_out_before) {
    const PacketTables& tables = map_->tables;
    if (pkt->stream_index != tables.video_stream) return Verdict::kSkip;
    if (skip_to_pos_ >= 0) {
        if (pkt->pos >= 0 && pkt->pos < skip_to_pos_) return Verdict::kSkip;
        skip_to_pos_ = -1;
    }
    ordinal_ = ordinal_at(pkt->pos);
    // A packet not found leaves last_ alone, so a later one without a position still counts on
    // from the last known ordinal.
    if (ordinal_ >= 0) last_ = ordinal_;
    if (skip_before_ >= 0) {
        // An unknown packet's -1 is below the bound too, so it is skipped until the key packet is
        // reached.
        if (ordinal_ < skip_before_) return Verdict::kSkip;
        skip_before_ = -1;
    }
    if (ordinal_ < 0) return Verdict::kSend;  // not the scan's: the decoder has it, no frame does
    const size_t k = static_cast<size_t>(ordinal_);
    if (tables.never_sent[k]) return Verdict::kSkip;
    // Leaving a picture out comes before the replayed parameter sets are attached, so that
    // they never go with a packet that is not sent.
    if (leave_out_before > 0 && tables.disposable[k] && tables.frame_of_packet[k] >= 0 &&
        tables.frame_of_packet[k] < leave_out_before) {
        return Verdict::kLeaveOut;
    }
    if (replay_snapshot_ >= 0) {
        const std::string& blob = tables.parameter_snapshots[static_cast<size_t>(replay_snapshot_)];
        if (uint8_t* side = av_packet_new_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, blob.size())) {
            std::memcpy(side, blob.data(), blob.size());
        }
        replay_snapshot_ = -1;
    }
    if (access_points_) {
        const int32_t key = access_points_->of_packet(ordinal_);
        if (key >= 0) last_key_sent_ = key;
    }
    return Verdict::kSend;
}

}  // namespace morvane
