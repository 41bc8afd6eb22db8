#include "session/packet_route.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

#include "session/ffmpeg_owned.h"

namespace morvane {
namespace {

using Verdict = PacketRoute::Verdict;

// A stream of packets at byte positions 100, 200, ..., 900 with pts 0, 1, ..., 8 and one
// display frame each; access points at 100 and 500, the second with parameter sets to replay.
struct Fixture {
    std::map<int64_t, int32_t> pts_to_index;
    AccessPoints points{{{100, 0, -1}, {500, 4, 0}}, false};
    Fixture() {
        for (int32_t i = 0; i < 9; ++i) pts_to_index[i] = i;
    }
    PacketRoute route(PacketTables tables) {
        tables.video_stream = 1;
        tables.parameter_snapshots = {std::string("\0\0\0\1\x67", 5)};
        return PacketRoute(std::move(tables), &pts_to_index, &points);
    }
};

struct Packet {
    OwnedPacket pkt = new_packet();
    Packet(int stream, int64_t pos, int64_t pts) {
        pkt->stream_index = stream;
        pkt->pos = pos;
        pkt->pts = pts;
    }
    bool replayed() const {
        size_t size = 0;
        return av_packet_get_side_data(pkt.get(), AV_PKT_DATA_NEW_EXTRADATA, &size) != nullptr && size == 5;
    }
};

TEST(PacketRoute, SkipsOtherStreamsAndWhatASeekLandsBefore) {
    Fixture f;
    PacketRoute route = f.route({});
    route.restart(1);  // a seek to the access point at 500
    EXPECT_EQ(route.prepare(Packet(0, 450, 3).pkt.get(), -1), Verdict::kSkip);  // audio
    EXPECT_EQ(route.prepare(Packet(1, 400, 3).pkt.get(), -1), Verdict::kSkip);  // landed early
    Packet key(1, 500, 4);
    EXPECT_EQ(route.prepare(key.pkt.get(), -1), Verdict::kSend);
    EXPECT_TRUE(key.replayed());  // the parameter sets go with the first packet sent
    EXPECT_EQ(route.last_key_sent(), 1);
    Packet next(1, 600, 5);
    EXPECT_EQ(route.prepare(next.pkt.get(), -1), Verdict::kSend);
    EXPECT_FALSE(next.replayed());  // once
    // A packet without a position after the landing is sent.
    EXPECT_EQ(route.prepare(Packet(1, -1, 6).pkt.get(), -1), Verdict::kSend);
}

TEST(PacketRoute, LeavesOutDisposablePicturesBelowTheBoundOnly) {
    Fixture f;
    PacketTables tables;
    tables.disposable_packets = {200, 300, 700};
    tables.empty_packets = {800};
    PacketRoute route = f.route(std::move(tables));
    route.restart(1);
    // Left out before the replayed sets are attached: the first packet sent still gets them.
    Packet first(1, 500, 4);
    EXPECT_EQ(route.prepare(first.pkt.get(), 7), Verdict::kSend);
    EXPECT_TRUE(first.replayed());
    EXPECT_EQ(route.prepare(Packet(1, 700, 6).pkt.get(), 7), Verdict::kLeaveOut);  // frame 6 < 7
    EXPECT_EQ(route.prepare(Packet(1, 700, 6).pkt.get(), 6), Verdict::kSend);      // not below 6
    EXPECT_EQ(route.prepare(Packet(1, 700, 6).pkt.get(), -1), Verdict::kSend);     // a retry sends all
    EXPECT_EQ(route.prepare(Packet(1, 600, 5).pkt.get(), 7), Verdict::kSend);      // not disposable
    EXPECT_EQ(route.prepare(Packet(1, 800, 7).pkt.get(), -1), Verdict::kSkip);     // nothing to decode

    PacketRoute leave_first = f.route({{}, {}, {500}, {}, {}});
    leave_first.restart(1);
    Packet left(1, 500, 4);
    EXPECT_EQ(leave_first.prepare(left.pkt.get(), 8), Verdict::kLeaveOut);
    EXPECT_FALSE(left.replayed());
    Packet sent(1, 600, 5);
    EXPECT_EQ(leave_first.prepare(sent.pkt.get(), 8), Verdict::kSend);
    EXPECT_TRUE(sent.replayed());
}

TEST(PacketRoute, SetsTheSyntheticPtsOfAStreamWithoutAny) {
    Fixture f;
    PacketTables tables;
    tables.pts_by_pos = {{100, 2}, {200, 0}};
    PacketRoute route = f.route(std::move(tables));
    EXPECT_TRUE(route.synthetic_pts());
    Packet a(1, 200, AV_NOPTS_VALUE), b(1, 300, 17);
    EXPECT_EQ(route.prepare(a.pkt.get(), -1), Verdict::kSend);
    EXPECT_EQ(a.pkt->pts, 0);
    EXPECT_EQ(route.prepare(b.pkt.get(), -1), Verdict::kSend);
    EXPECT_EQ(b.pkt->pts, AV_NOPTS_VALUE);  // a packet the scan gave no rank identifies nothing
    EXPECT_FALSE(f.route({}).synthetic_pts());
}

}  // namespace
}  // namespace morvane
