// What becomes of each packet read while decoding towards a frame: sent to the decoder,
// skipped, or left out; and which packet of the scan it is.
//
// Each packet read is named by its ordinal, its place in decode order in the scan: found
// by its byte position (of several packets at one position, the first after the packet
// before), or, without one, as the packet after the one before. The session hands the
// ordinal to the decoder with the packet, and matches each picture to its frame by it.
// Skipped: a packet of another stream; after a seek, one before the access point's key
// packet (the demuxer may land earlier, and what lies before would start the decode
// elsewhere); and one never sent (StreamAnalysis::never_sent).
// Left out: a disposable picture (StreamAnalysis::disposable) whose display index lies
// below the request's bound, which the cache would evict before the request returns.
// Sent: first after a seek, with the parameter sets the sequential decode holds at that
// point (a later key frame need not repeat the ones that changed midway).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decode/access_points.h"

struct AVPacket;

namespace morvane {

// The scan's tables of the video stream's packets that the route reads, per packet ordinal.
struct PacketTables {
    int32_t video_stream = -1;
    std::vector<int64_t> pos;               // byte position, -1 when unknown
    std::vector<bool> never_sent;
    std::vector<bool> disposable;
    std::vector<int32_t> frame_of_packet;   // display index of its frame, -1 for none
    // Distinct states of the in-band parameter sets as Annex B (AccessPoint::parameter_snapshot).
    std::vector<std::string> parameter_snapshots;
};

// The tables with the packets found by byte position: made once per stream and read, never
// changed, by the route of every decoder over it.
struct RouteMap {
    explicit RouteMap(PacketTables tables);
    PacketTables tables;
    std::vector<std::pair<int64_t, int32_t>> by_pos;  // (position, ordinal), ascending
};

class PacketRoute {
public:
    enum class Verdict { kSend, kSkip, kLeaveOut };

    PacketRoute() = default;
    // `access_points` outlives the route.
    PacketRoute(PacketTables tables, const AccessPoints* access_points);
    // A route over a map that other routes read too; `access_points` outlives the route.
    PacketRoute(std::shared_ptr<const RouteMap> map, const AccessPoints* access_points);

    // After a seek to access point `ordinal`, or with `ordinal` -1 after a rewind to the
    // start; `from_start`: the demuxer reads from the stream's first packet on.
    void restart(int32_t ordinal, bool from_start = false);
    // The packet's route, with `leave_out_before` the display index below which disposable
    // pictures are left out (-1: none is). A packet to send is prepared for the decoder.
    Verdict prepare(AVPacket* pkt, int32_t leave_out_before);

    // The ordinal of the last video packet prepared, -1 when it is not one of the scan's.
    int32_t ordinal() const { return ordinal_; }
    // The display index of the frame of packet `ordinal`, -1 for none (or no such packet).
    int32_t frame_of(int64_t ordinal) const {
        const std::vector<int32_t>& frames = map_->tables.frame_of_packet;
        return ordinal >= 0 && static_cast<size_t>(ordinal) < frames.size() ? frames[static_cast<size_t>(ordinal)]
                                                                            : -1;
    }
    // The ordinal of the last access point sent since the last restart, -1 before one.
    int32_t last_key_sent() const { return last_key_sent_; }

private:
    int32_t ordinal_at(int64_t pos) const;

    std::shared_ptr<const RouteMap> map_ = std::make_shared<const RouteMap>(PacketTables{});
    const AccessPoints* access_points_ = nullptr;
    int64_t skip_to_pos_ = -1;
    int32_t skip_before_ = -1;  // from the start: the packets before this ordinal are skipped
    int32_t replay_snapshot_ = -1;
    int32_t last_key_sent_ = -1;
    int32_t ordinal_ = -1;
    int32_t last_ = -1;  // the last ordinal found, from which one without a position counts on
};

}  // namespace morvane
