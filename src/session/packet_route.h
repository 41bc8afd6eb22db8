// What becomes of each packet read while decoding towards a frame: sent to the decoder,
// skipped, or left out; with what the decoder needs set on the packets it is sent.
//
// Skipped: a packet of another stream; after a seek, one before the access point's key
// packet (the demuxer may land earlier, and what lies before would start the decode
// elsewhere); and one with nothing to decode (FFmpeg's frame-threaded decoder loses the
// pictures it holds for reordering when it is sent such packets).
// Left out: a disposable picture (stream_analysis.h) whose display index lies below the
// request's bound, which the cache would evict before the request returns.
// Sent: with the synthetic pts of a stream without any, and, first after a seek, with the
// parameter sets the sequential decode holds at that point (a later key frame need not
// repeat the ones that changed midway).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "access_points.h"

struct AVPacket;

namespace morvane {

// The scan's tables of the video stream's packets, by byte position, that the route reads.
struct PacketTables {
    int32_t video_stream = -1;
    std::set<int64_t> empty_packets;          // nothing for the decoder (no slice, no parameter set)
    std::vector<int64_t> disposable_packets;  // ascending
    // For a stream without pts: the synthetic pts of each packet, set on every packet before
    // it is decoded so that the pictures come out carrying it.
    std::map<int64_t, int64_t> pts_by_pos;
    // Distinct states of the in-band parameter sets as Annex B (AccessPoint::parameter_snapshot).
    std::vector<std::string> parameter_snapshots;
};

class PacketRoute {
public:
    enum class Verdict { kSend, kSkip, kLeaveOut };

    PacketRoute() = default;
    // `pts_to_index` and `access_points` outlive the route.
    PacketRoute(PacketTables tables, const std::map<int64_t, int32_t>* pts_to_index, const AccessPoints* access_points);

    // After a seek to access point `ordinal`, or with `ordinal` -1 after a rewind to the start.
    void restart(int32_t ordinal);
    // The packet's route, with `leave_out_before` the display index below which disposable
    // pictures are left out (-1: none is). A packet to send is prepared for the decoder.
    Verdict prepare(AVPacket* pkt, int32_t leave_out_before);

    // The ordinal of the last access point sent since the last restart, -1 before one.
    int32_t last_key_sent() const { return last_key_sent_; }
    bool synthetic_pts() const { return !tables_.pts_by_pos.empty(); }

private:
    bool disposable_below(int64_t pos, int64_t pts, int32_t before) const;

    PacketTables tables_;
    const std::map<int64_t, int32_t>* pts_to_index_ = nullptr;
    const AccessPoints* access_points_ = nullptr;
    int64_t skip_to_pos_ = -1;
    int32_t replay_snapshot_ = -1;
    int32_t last_key_sent_ = -1;
};

}  // namespace morvane
