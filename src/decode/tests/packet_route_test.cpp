#include "decode/packet_route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "ffmpeg/ffmpeg_owned.h"

namespace morvane {
namespace {

using Verdict = PacketRoute::Verdict;

// Nine packets at byte positions 100, 200, ..., 900 with one frame each, in display order
// 0..8; access points at packets 0 and 4, the second with parameter sets to replay.
struct Fixture {
    AccessPoints points{{{100, 0, -1, 0}, {500, 4, 0, 4}}, false, true};
    PacketTables tables() const {
        PacketTables t;
        t.video_stream = 1;
        for (int32_t k = 0; k < 9; ++k) t.pos.push_back(100 * (k + 1));
        t.never_sent.assign(9, false);
        t.disposable.assign(9, false);
        for (int32_t k = 0; k < 9; ++k) t.frame_of_packet.push_back(k);
        t.parameter_snapshots = {std::string("\0\0\0\1\x67", 5)};
        return t;
    }
    PacketRoute route(PacketTables t) const { return PacketRoute(std::move(t), &points); }
};

struct Packet {
    OwnedPacket pkt = new_packet();
    Packet(int stream, int64_t pos) {
        pkt->stream_index = stream;
        pkt->pos = pos;
    }
    bool replayed() const {
        size_t size = 0;
        return av_packet_get_side_data(pkt.get(), AV_PKT_DATA_NEW_EXTRADATA, &size) != nullptr && size == 5;
    }
};

TEST(PacketRoute, SkipsOtherStreamsAndWhatASeekLandsBefore) {
    const Fixture f;
    PacketRoute route = f.route(f.tables());
    route.restart(1);  // a seek to the access point at 500
    EXPECT_EQ(route.prepare(Packet(0, 450).pkt.get(), -1), Verdict::kSkip);  // audio
    EXPECT_EQ(route.prepare(Packet(1, 400).pkt.get(), -1), Verdict::kSkip);  // landed early
    Packet key(1, 500);
    EXPECT_EQ(route.prepare(key.pkt.get(), -1), Verdict::kSend);
    EXPECT_TRUE(key.replayed());  // the parameter sets go with the first packet sent
    EXPECT_EQ(route.ordinal(), 4);
    EXPECT_EQ(route.last_key_sent(), 1);
    Packet next(1, 600);
    EXPECT_EQ(route.prepare(next.pkt.get(), -1), Verdict::kSend);
    EXPECT_FALSE(next.replayed());  // once
    EXPECT_EQ(route.ordinal(), 5);
}

TEST(PacketRoute, NamesPacketsByPositionOrByCounting) {
    const Fixture f;
    PacketTables tables = f.tables();
    tables.pos[6] = -1;              // a packet without a position
    tables.pos[8] = tables.pos[7];   // two packets at one position (a laced block)
    PacketRoute route = f.route(std::move(tables));
    route.restart(1);
    for (int64_t pos : {500, 600}) route.prepare(Packet(1, pos).pkt.get(), -1);
    route.prepare(Packet(1, -1).pkt.get(), -1);
    EXPECT_EQ(route.ordinal(), 6);  // the one after the one before
    route.prepare(Packet(1, 800).pkt.get(), -1);
    EXPECT_EQ(route.ordinal(), 7);
    route.prepare(Packet(1, 800).pkt.get(), -1);
    EXPECT_EQ(route.ordinal(), 8);  // the first at that position after the packet before
    EXPECT_EQ(route.prepare(Packet(1, 12345).pkt.get(), -1), Verdict::kSend);
    EXPECT_EQ(route.ordinal(), -1);  // none of the scan's: sent, and no frame is its
    // After a rewind, a first packet without a position is the stream's first.
    route.restart(-1);
    route.prepare(Packet(1, -1).pkt.get(), -1);
    EXPECT_EQ(route.ordinal(), 0);
}

TEST(PacketRoute, LeavesOutDisposablePicturesBelowTheBoundOnly) {
    const Fixture f;
    PacketTables tables = f.tables();
    tables.disposable[1] = tables.disposable[2] = tables.disposable[6] = true;
    tables.never_sent[7] = true;
    PacketRoute route = f.route(std::move(tables));
    route.restart(1);
    // Left out before the replayed sets are attached: the first packet sent still gets them.
    Packet first(1, 500);
    EXPECT_EQ(route.prepare(first.pkt.get(), 7), Verdict::kSend);
    EXPECT_TRUE(first.replayed());
    route.prepare(Packet(1, 600).pkt.get(), 7);
    EXPECT_EQ(route.prepare(Packet(1, 700).pkt.get(), 7), Verdict::kLeaveOut);  // frame 6 < 7
    EXPECT_EQ(route.prepare(Packet(1, 700).pkt.get(), 6), Verdict::kSend);      // not below 6
    EXPECT_EQ(route.prepare(Packet(1, 700).pkt.get(), -1), Verdict::kSend);     // a retry sends all
    EXPECT_EQ(route.prepare(Packet(1, 800).pkt.get(), -1), Verdict::kSkip);     // never sent

    PacketTables leave_first_tables = f.tables();
    leave_first_tables.disposable[4] = true;
    PacketRoute leave_first = f.route(std::move(leave_first_tables));
    leave_first.restart(1);
    Packet left(1, 500);
    EXPECT_EQ(leave_first.prepare(left.pkt.get(), 8), Verdict::kLeaveOut);
    EXPECT_FALSE(left.replayed());
    Packet sent(1, 600);
    EXPECT_EQ(leave_first.prepare(sent.pkt.get(), 8), Verdict::kSend);
    EXPECT_TRUE(sent.replayed());
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

TEST(PacketRoute, FromTheStartSkipsUpToTheKeyPacket) {
    const Fixture f;
    PacketTables tables = f.tables();
    tables.pos[2] = -1;
    PacketRoute route = f.route(std::move(tables));
    route.restart(1, true);
    EXPECT_EQ(route.prepare(Packet(1, 100).pkt.get(), -1), Verdict::kSkip);
    EXPECT_EQ(route.prepare(Packet(1, 200).pkt.get(), -1), Verdict::kSkip);
    EXPECT_EQ(route.prepare(Packet(1, -1).pkt.get(), -1), Verdict::kSkip);  // counted: packet 2
    EXPECT_EQ(route.ordinal(), 2);
    EXPECT_EQ(route.prepare(Packet(1, 12345).pkt.get(), -1), Verdict::kSkip);  // none of the scan's
    EXPECT_EQ(route.prepare(Packet(1, 400).pkt.get(), -1), Verdict::kSkip);
    Packet key(1, 500);
    EXPECT_EQ(route.prepare(key.pkt.get(), -1), Verdict::kSend);
    EXPECT_TRUE(key.replayed());
    EXPECT_EQ(route.last_key_sent(), 1);
}

}  // namespace
}  // namespace morvane
