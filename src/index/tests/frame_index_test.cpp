#include "index/frame_index.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <ostream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

namespace morvane {
namespace {

constexpr int64_t kNoPts = AV_NOPTS_VALUE;

PacketRecord key(int64_t pts) { return {pts, true, false}; }
PacketRecord pic(int64_t pts) { return {pts, false, false}; }
PacketRecord discarded(PacketRecord rec) { rec.discard = true; return rec; }
PacketRecord probed(PacketRecord rec, ProbedOutput seen) { rec.probed = seen; return rec; }

struct IndexCase {
    std::string name;
    std::vector<PacketRecord> packets;  // decode order
    std::vector<int64_t> frame_pts;
    std::vector<int64_t> seek_pts;
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class IndexFrames : public testing::TestWithParam<IndexCase> {};

TEST_P(IndexFrames, DisplayOrderAndSeekTargets) {
    const IndexCase& c = GetParam();
    const FrameIndex index = index_frames(c.packets);
    EXPECT_EQ(index.frame_pts, c.frame_pts);
    EXPECT_EQ(index.seek_pts, c.seek_pts);
    // Each frame is its packet's, found again by the packet's ordinal.
    ASSERT_EQ(index.frame_packet.size(), c.frame_pts.size());
    ASSERT_EQ(index.frame_of_packet.size(), c.packets.size());
    int32_t frames = 0;
    for (size_t k = 0; k < c.packets.size(); ++k) {
        const int32_t i = index.frame_of_packet[k];
        if (i < 0) continue;
        ++frames;
        EXPECT_EQ(index.frame_packet[static_cast<size_t>(i)], static_cast<int32_t>(k));
        EXPECT_EQ(index.frame_pts[static_cast<size_t>(i)], c.packets[k].pts);
    }
    EXPECT_EQ(frames, static_cast<int32_t>(c.frame_pts.size()));
}

PacketRecord idr(PacketRecord rec) { rec.idr = true; return rec; }
PacketRecord ranked(PacketRecord rec, int64_t rank) { rec.rank = rank; return rec; }
PacketRecord second_field(PacketRecord rec) { rec.second_field = true; return rec; }
PacketRecord empty(PacketRecord rec) { rec.no_picture = true; return rec; }

INSTANTIATE_TEST_SUITE_P(
    Packets, IndexFrames,
    testing::Values(
        IndexCase{"BFramesAcrossTwoGroups",
                  {key(0), pic(3), pic(1), pic(2), pic(6), pic(4), pic(5),
                   key(9), pic(12), pic(10), pic(11)},
                  {0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12},
                  {0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9}},
        // Before the first access point the decoder puts nothing out.
        IndexCase{"PicturesBeforeTheFirstKey",
                  {pic(kNoPts), pic(1), pic(2), key(3), pic(4)},
                  {3, 4},
                  {3, 3}},
        // ...nor the leading pictures of the first access point (7 is displayed before key
        // 8 and references what came before it).
        IndexCase{"FirstPacketNotKey",
                  {pic(5), pic(6), key(8), pic(7), pic(9)},
                  {8, 9},
                  {8, 8}},
        IndexCase{"KeyPacketWithoutPts",
                  {key(0), pic(1), key(kNoPts), pic(3), pic(2)},
                  {0, 1, 2, 3},
                  {0, 0, kNoPts, kNoPts}},
        // A frame is a picture, not a timestamp: packets sharing a pts are frames each, in
        // decode order (the order the decoder is left to where the scan has no POCs).
        IndexCase{"RepeatedPtsAreFramesEach",
                  {key(0), pic(2), pic(1), pic(1), pic(2)},
                  {0, 1, 1, 2, 2},
                  {0, 0, 0, 0, 0}},
        // Two clips joined, each starting at an IDR picture with its clock at 0: groups in
        // decode order, pts order within each.
        IndexCase{"ClocksRestartingAtAnIdr",
                  {idr(key(0)), pic(2), pic(1), idr(key(0)), pic(2), pic(1), pic(3)},
                  {0, 1, 2, 0, 1, 2, 3},
                  {0, 0, 0, 0, 0, 0, 0}},
        // The leading pictures of an IDR picture (B pictures after it in decode order, shown
        // before it, as camcorders code them) reference nothing before it: frames, decoded
        // from it, also at the start of the stream.
        IndexCase{"LeadingPicturesOfAnIdr",
                  {idr(key(2)), pic(0), pic(1), pic(5), pic(3), pic(4), idr(key(8)), pic(6), pic(7)},
                  {0, 1, 2, 3, 4, 5, 6, 7, 8},
                  {2, 2, 2, 2, 2, 2, 8, 8, 8}},
        IndexCase{"NegativeTimestampsSortFirst",
                  {key(-1024), pic(0), pic(-512), pic(512), key(1024), pic(-1536)},
                  {-1536, -1024, -512, 0, 512, 1024},
                  {-1024, -1024, -1024, -1024, -1024, 1024}},
        IndexCase{"NoPtsAtAll",
                  {key(kNoPts), pic(kNoPts), pic(kNoPts)},
                  {},
                  {}},
        // Packets before an edit list's start are decoded, never displayed, but the key
        // packet among them is still where decoding of the shown pictures has to start.
        IndexCase{"DiscardedPacketsMoveTheKeyPts",
                  {discarded(key(0)), discarded(pic(1)), pic(2), pic(3), key(4), pic(5)},
                  {2, 3, 4, 5},
                  {0, 0, 4, 4}},
        // Open GOPs: each group's leading pictures (3, 2 after key 4; 7, 6 after key 8)
        // seek to the key frame before their own.
        IndexCase{"OpenGopLeadingPictures",
                  {key(0), pic(1), key(4), pic(3), pic(2), pic(5),
                   key(8), pic(7), pic(6), pic(9)},
                  {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                  {0, 0, 0, 0, 4, 4, 4, 4, 8, 8}},
        // A capture that starts without an access point: what the decode of its head saw.
        // The I picture at 4 was dropped, and the P picture 6 decoded before it came out;
        // the leading picture 3 came out, against the rule for an open GOP's first key.
        IndexCase{"ProbedHeadOfACapture",
                  {probed(key(4), ProbedOutput::kDropped), probed(pic(6), ProbedOutput::kDropped),
                   probed(pic(3), ProbedOutput::kPutOut), probed(pic(5), ProbedOutput::kPutOut), pic(8), pic(7)},
                  {3, 5, 7, 8},
                  {4, 4, 4, 4}},
        // Cut at an open-GOP key frame: the leading pictures 3 and 2 reference pictures
        // that are not in the file, so they are no frames.
        IndexCase{"LeadingPicturesOfTheFirstPacket",
                  {key(4), pic(3), pic(2), pic(5), key(8), pic(7), pic(6)},
                  {4, 5, 6, 7, 8},
                  {4, 4, 4, 4, 8}},
        // An IDR picture is put out after everything decoded before it: a cut file whose
        // re-encoded IDR pictures carry pts 1056, 528, 1584 keeps their decode order.
        IndexCase{"IdrPicturesInDecodeOrder",
                  {idr(key(1056)), idr(key(528)), idr(key(1584)), pic(2112)},
                  {1056, 528, 1584, 2112},
                  {1056, 528, 1584, 1584}},
        // POC ranks order the frames where the pts disagree (a mux that wrote pts = dts).
        IndexCase{"RanksOrderInsteadOfPts",
                  {ranked(key(0), 0), ranked(pic(1), 3), ranked(pic(2), 1), ranked(pic(3), 2)},
                  {0, 2, 3, 1},
                  {0, 0, 0, 0}},
        // A second field and a packet without a slice form no frame.
        IndexCase{"SecondFieldsAndEmptyPackets",
                  {key(0), second_field(pic(1)), empty(pic(2)), pic(3), second_field(pic(4))},
                  {0, 3},
                  {0, 0}}),
    [](const testing::TestParamInfo<IndexCase>& info) { return info.param.name; });

TEST(IndexFrames, AccessPointOrdinals) {
    const FrameIndex index = index_frames({key(0), pic(2), pic(1), key(4), pic(3), pic(5)});
    EXPECT_EQ(index.key_packets, (std::vector<size_t>{0, 3}));
    // 3 is a leading picture of the second access point and starts at the first.
    EXPECT_EQ(index.seek_key, (std::vector<int32_t>{0, 0, 0, 0, 1, 1}));
    // The key frames are the access points' own frames, not the leading picture 3 shown
    // before the second one.
    EXPECT_EQ(index.key_frames, (std::vector<int32_t>{0, 4}));
}

TEST(IndexFrames, RejectedPacketsFormNoFrame) {
    PacketRecord cut = pic(3);
    cut.rejected = true;  // a truncated last packet, or a damaged NAL unit length
    const FrameIndex index = index_frames({key(0), pic(2), pic(1), cut});
    EXPECT_EQ(index.frame_pts, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(index.frame_of_packet, (std::vector<int32_t>{0, 2, 1, -1}));
}

// Only POCs order what the timestamps leave tied within a group, or do not give.
TEST(IndexFrames, OrderNeedsPocsWhereTimestampsTieOrLack) {
    EXPECT_FALSE(index_frames({key(0), pic(2), pic(1)}).order_needs_pocs);
    EXPECT_TRUE(index_frames({key(0), pic(0), pic(0)}).order_needs_pocs);
    EXPECT_TRUE(index_frames({key(0), pic(kNoPts), pic(1)}).order_needs_pocs);
    // The same pts in two groups is no tie; ranks never tie.
    EXPECT_FALSE(index_frames({idr(key(0)), pic(1), idr(key(0)), pic(1)}).order_needs_pocs);
    EXPECT_FALSE(index_frames({ranked(key(0), 0), ranked(pic(0), 2), ranked(pic(0), 1)}).order_needs_pocs);
    const FrameIndex ranked_index = index_frames({ranked(key(0), 0), ranked(pic(0), 2), ranked(pic(0), 1)});
    EXPECT_EQ(ranked_index.frame_packet, (std::vector<int32_t>{0, 2, 1}));
}

// A stream reordered far beyond a B-pyramid's few pictures (a damaged or hostile file) is
// still put in display order, each frame with its own packet, with ties broken by decode order.
TEST(IndexFrames, DisplayOrderOfAStreamReorderedThroughout) {
    std::vector<PacketRecord> packets{key(-1)};
    for (int64_t k = 0; k < 300; ++k) packets.push_back(pic(k % 2 == 0 ? 299 - k : 299 - k + 1));
    const FrameIndex index = index_frames(packets);
    ASSERT_EQ(index.frame_pts.size(), packets.size());
    EXPECT_TRUE(std::is_sorted(index.frame_pts.begin(), index.frame_pts.end()));
    for (size_t i = 0; i < index.frame_packet.size(); ++i) {
        const auto packet = static_cast<size_t>(index.frame_packet[i]);
        EXPECT_EQ(packets[packet].pts, index.frame_pts[i]);
        EXPECT_EQ(index.frame_of_packet[packet], static_cast<int32_t>(i));
        // Equal timestamps come out in decode order.
        if (i > 0 && index.frame_pts[i] == index.frame_pts[i - 1]) {
            EXPECT_GT(index.frame_packet[i], index.frame_packet[i - 1]);
        }
    }
}

TEST(IndexFrames, KeyFramesSkipAccessPointsThatFormNoFrame) {
    // A key packet discarded by an edit list is decoded but never shown; a field pair's key
    // second field belongs to the first field's frame.
    PacketRecord field = second_field(key(1));
    const FrameIndex index = index_frames({discarded(key(0)), pic(2), field, key(6), pic(5), pic(7)});
    EXPECT_EQ(index.key_packets, (std::vector<size_t>{0, 2, 3}));
    EXPECT_EQ(index.frame_pts, (std::vector<int64_t>{2, 5, 6, 7}));
    EXPECT_EQ(index.key_frames, (std::vector<int32_t>{2}));
}

TEST(CanDecodeForward, SeeksUnlessAheadWithItsAccessPointDecodedOrSent) {
    // Frames 0..399 hang off access point 0, frames 400..409 off access point 1, except 409,
    // which starts at access point 0 like a leading picture.
    std::vector<int32_t> seek_key(410, 0);
    for (size_t i = 400; i < 409; ++i) seek_key[i] = 1;

    struct Case { int32_t last, target, last_key_sent; bool forward; };
    const Case cases[] = {
        {-1, 5, 0, false},      // nothing decoded since the last seek
        {5, 5, 0, false},       // the wanted frame is the last one decoded
        {6, 5, 0, false},       // behind
        {4, 5, 0, true},
        {399, 400, 1, true},    // the next access point is in the decoder already
        {390, 405, 1, true},
        {399, 400, 0, false},   // the next access point is not sent yet: a seek is faster
        {400, 401, 1, true},
        {400, 409, 1, false},   // ahead, but its access point lies behind
        {0, 399, 0, true},      // however far ahead in the group: a seek would decode more
        {0, 405, 1, true},      // as far, into an access point already sent
        {0, 405, 0, false},     // as far, into one not sent yet
    };
    for (const Case& c : cases) {
        EXPECT_EQ(can_decode_forward(c.last, c.target, seek_key, c.last_key_sent), c.forward)
            << "last_decoded_index " << c.last << ", frame " << c.target;
    }
}

TEST(KeyFrameGroups, RangesOfPositionsSharingAnAccessPoint) {
    // Access points at display frames 0, 10 and 20 (ordinals 0..2).
    std::vector<int32_t> seek_key(30);
    for (size_t i = 0; i < seek_key.size(); ++i) seek_key[i] = static_cast<int32_t>(i / 10);
    using Groups = std::vector<std::pair<size_t, size_t>>;
    struct Case { std::vector<int32_t> ascending; std::vector<bool> skip; Groups groups; };
    const Case cases[] = {
        {{1, 5, 12, 25, 29}, {}, {{0, 2}, {2, 3}, {3, 5}}},
        // A skipped position starts no group, and one between two of a group lies inside it.
        {{1, 5, 9, 12}, {false, true, false, false}, {{0, 3}, {3, 4}}},
        {{1, 12, 13}, {true, true, false}, {{2, 3}}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(key_frame_groups(c.ascending, seek_key, c.skip), c.groups);
}

TEST(GroupsByWork, MostFramesFromTheAccessPointFirstTiesInAscendingOrder) {
    // Access points at display frames 0, 10, 20 and 30 (ordinals 0..3), the last group of 5.
    std::vector<int32_t> seek_key(35);
    for (size_t i = 0; i < seek_key.size(); ++i) seek_key[i] = static_cast<int32_t>(i / 10);
    struct Case { std::vector<int32_t> ascending; std::vector<std::pair<size_t, size_t>> groups; std::vector<size_t> order; };
    const Case cases[] = {
        // Work 2 (frame 2), 9 (11 and 19: to the last wanted one), 5 (25), 4 (34).
        {{2, 11, 19, 25, 34}, {{0, 1}, {1, 3}, {3, 4}, {4, 5}}, {1, 2, 3, 0}},
        // Equal work (frames 3, 13, 23): ascending order stays.
        {{3, 13, 23}, {{0, 1}, {1, 2}, {2, 3}}, {0, 1, 2}},
        // A position in no group (a cached frame, 15) counts for nothing; the file's first
        // frame is no work beyond itself.
        {{0, 15, 21}, {{0, 1}, {2, 3}}, {1, 0}},
        {{9, 15, 21}, {{0, 1}, {2, 3}}, {0, 1}},
        {{8, 15, 29}, {{0, 1}, {2, 3}}, {1, 0}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(groups_by_work(group_work(c.ascending, c.groups, seek_key)), c.order);
}

TEST(LastPacketThrough, TheHighestOrdinalOfTheFramesUpToEach) {
    struct Case { std::vector<int32_t> frame_packet; std::vector<int32_t> last; };
    const Case cases[] = {
        // I0 P4 B2 b1 b3 P8 B6 b5 b7 in decode order: frame 1 needs packets 0 to 3, and frames
        // 1 to 3 are all in once packet 4 is.
        {{0, 3, 2, 4, 1, 7, 6, 8, 5}, {0, 3, 3, 4, 4, 7, 7, 8, 8}},
        // An open GOP's leading pictures (frames 2 and 3) follow its key frame (4), in packets
        // 3 and 4; a frame pair's second fields (packets 1 and 6) are no frames.
        {{0, 2, 4, 5, 3, 7}, {0, 2, 4, 5, 5, 7}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(last_packet_through(c.frame_packet), c.last);
}

TEST(CacheRoom, WhatTheGroupsAboveLeaveAndAtLeastOne) {
    struct Case { std::vector<int32_t> work; int32_t cache_frames; std::vector<int32_t> room; };
    const Case cases[] = {
        // Groups decoding 3, 10, 6 and 5 frames, from the top: 64, 59, 53, 43 left.
        {{2, 9, 5, 4}, 64, {43, 53, 59, 64}},
        // A cache of 12: the top group's 5 frames leave 7, the next takes 6 and leaves 1.
        {{2, 9, 5, 4}, 12, {1, 1, 7, 12}},
        {{0}, 1, {1}},
        {{}, 64, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(cache_room(c.work, c.cache_frames), c.room);
}

TEST(FramesShownAt, TheLatestFrameNotAfterEachTimeTheLastOfEqualOnes) {
    struct Case { std::vector<double> times; std::vector<double> seconds; std::vector<int32_t> shown; };
    const Case cases[] = {
        // Ascending, with a start offset: before the first frame, on each, between them.
        {{1.5, 1.54, 1.58}, {0.0, 1.49, 1.5, 1.53, 1.54, 1.6, 99.0}, {-1, -1, 0, 0, 1, 2, 2}},
        // A repeated time: the later frame in display order is the one shown.
        {{0.0, 0.04, 0.04, 0.08}, {0.04, 0.05, 0.039}, {2, 2, 0}},
        // Display order that is not time order: found by time, whatever the order.
        {{0.0, 0.08, 0.04, 0.12}, {0.05, 0.09, 0.04, 0.0}, {2, 1, 2, 0}},
        {{}, {0.0}, {-1}},
        {{2.0}, {1.0, 2.0, 3.0}, {-1, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frames_shown_at(c.times, c.seconds), c.shown) << "first time " << (c.times.empty() ? -1 : c.times[0]);
    }
}

TEST(FramesShownAt, ATimeWithinTheToleranceBeforeAFramesIsThatFrames) {
    // 1.4667333... s, as ffprobe prints it, and 3 µs (beyond 1 µs) and 6 µs early.
    const std::vector<double> times = {132006 / 90000.0, 135009 / 90000.0, 138012 / 90000.0};
    EXPECT_EQ(frames_shown_at(times, {1.466733, 1.500097, 1.533461}), (std::vector<int32_t>{-1, 0, 1}));
    EXPECT_EQ(frames_shown_at(times, {1.466733, 1.500097, 1.533461}, 1e-6), (std::vector<int32_t>{0, 0, 1}));
    EXPECT_EQ(frames_shown_at(times, {1.466733, 1.500097, 1.533461}, 0.5 / 90000), (std::vector<int32_t>{0, 1, 1}));
}

TEST(TimeTolerance, HalfATickWhereTicksAreFinerThanFramesElseOneMicrosecond) {
    struct Case { std::vector<double> times; double tick; double frame_interval; double tolerance; };
    const Case cases[] = {
        {{1.4, 1.4 + 3003 / 90000.0}, 1 / 90000.0, 1001 / 30000.0, 0.5 / 90000},  // MPEG-TS's 90 kHz
        {{0.0, 0.04, 0.08}, 0.001, 0.04, 0.0005},                               // Matroska's milliseconds
        {{0.0, 0.04, 0.08}, 0.04, 0.04, 1e-6},     // a tick per frame: half would be half a frame
        {{0.0, 0.02, 0.06}, 0.02, 0.04, 1e-6},     // the shortest interval counts
        {{0.0, 1.0 / 1e7}, 1e-9, 0.04, 1e-6},      // never below 1 µs
        {{0.5}, 0.04, 0.04, 1e-6},                 // one frame: its interval is 1/fps
        {{0.5}, 0.001, 0.04, 0.0005},
        {{0.5, 0.5}, 0.04, 0.04, 1e-6},            // equal times: no interval of their own
        {{}, 0.001, 0.0, 0.0005},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(time_tolerance(c.times, c.tick, c.frame_interval), c.tolerance) << "tick " << c.tick;
    }
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

TEST(DisplayGroups, StartAtIdrPicturesAndPocResets) {
    constexpr int32_t kNoPoc = INT32_MIN;
    // An IDR and 19 P pictures at POC 0, 2, ..., 38; a POC reset without an IDR (2, below
    // each of the last 16 POCs); a packet without a POC and a second field (0) leave the
    // window alone; another IDR.
    std::vector<int32_t> poc;
    for (int32_t p = 0; p < 40; p += 2) poc.push_back(p);
    for (int32_t p : {2, kNoPoc, 0, 0, 2}) poc.push_back(p);
    std::vector<bool> idr(poc.size(), false), second(poc.size(), false);
    idr[0] = idr[23] = true;
    second[22] = true;
    std::vector<int64_t> groups(20, 1);
    for (int64_t g : {2, 2, 2, 3, 3}) groups.push_back(g);
    EXPECT_EQ(display_groups(idr, poc, second), groups);
    // Without POCs only the IDR pictures start groups.
    EXPECT_EQ(display_groups({false, true, false}, {kNoPoc, kNoPoc, kNoPoc}, {false, false, false}),
              (std::vector<int64_t>{0, 1, 1}));
}

}  // namespace
}  // namespace morvane
