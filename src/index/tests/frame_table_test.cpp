#include "index/frame_table.h"

#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

namespace morvane {
namespace {

// One access point every `group` packets, I P B B P B B ... in decode order: each P is
// shown after the two B pictures that follow it, so pts and decode order differ.
ScanResult groups_of(int packets, int group, bool with_pts = true) {
    ScanResult scan;
    for (int k = 0; k < packets; ++k) {
        PacketFacts f;
        const int in_group = k % group;
        const int shown = in_group == 0 ? 0 : (in_group % 3 == 1 ? in_group + 2 : in_group - 1);
        f.pts = with_pts ? static_cast<int64_t>((k - in_group + shown) * 10) : AV_NOPTS_VALUE;
        f.dts = with_pts ? static_cast<int64_t>(k * 10 - 20) : AV_NOPTS_VALUE;
        f.pos = 1000 + 100 * k;
        f.key = in_group == 0;
        f.idr = in_group == 0;
        f.has_slice = true;
        f.reference = in_group % 3 != 2 && in_group % 3 != 0;
        f.picture = {PictureStructure::kFrame, false, 2 * shown};
        scan.facts.push_back(f);
    }
    scan.x264_build = 164;
    return scan;
}

TEST(FrameTable, HoldsTheDisplayOrderSeekTargetsAndRouteOfTheScan) {
    StreamFacts facts;
    facts.width = 64;
    facts.fps_num = 25;
    const DemuxerTraits demuxer{0, true, true, true};
    const std::shared_ptr<const FrameTable> table = build_frame_table(facts, groups_of(14, 7), demuxer, "saved");
    EXPECT_EQ(table->width, 64);  // the stream's facts, as given
    EXPECT_EQ(table->index, "saved");
    EXPECT_EQ(table->x264_build, 164);
    EXPECT_EQ(table->num_frames, 14);
    ASSERT_EQ(table->frame_pts.size(), 14u);
    for (int32_t i = 0; i < 14; ++i) EXPECT_EQ(table->frame_pts[static_cast<size_t>(i)], 10 * i) << i;  // display order
    EXPECT_EQ(table->key_frames, (std::vector<int32_t>{0, 7}));
    EXPECT_EQ(table->seek_key, (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(table->seek_pts[9], 70);
    ASSERT_EQ(table->access_points.size(), 2u);
    // A demuxer that seeks by presentation time is asked for the key packet's pts.
    EXPECT_EQ(table->access_points[1].timestamp, 70);
    EXPECT_EQ(table->access_points[1].pos, 1700);
    EXPECT_EQ(table->route_map->tables.frame_of_packet.size(), 14u);
    EXPECT_EQ(table->route_map->by_pos.front(), (std::pair<int64_t, int32_t>{1000, 0}));
    EXPECT_EQ(table->last_packet_through.size(), 14u);
    EXPECT_FALSE(table->synthetic_pts);
    EXPECT_FALSE(table->fresh_decoder_at_start);
    // Any other demuxer is asked for the lower of pts and dts.
    const auto by_dts = build_frame_table(facts, groups_of(14, 7), DemuxerTraits{0, false, true, true}, "");
    EXPECT_EQ(by_dts->access_points[1].timestamp, 50);
}

// A stream without timestamps counts its frames in display order, in units of 1/fps.
TEST(FrameTable, AStreamWithoutPtsCountsFramesInUnitsOfTheFrameRate) {
    StreamFacts facts;
    facts.fps_num = 30000;
    facts.fps_den = 1001;
    const auto table = build_frame_table(facts, groups_of(7, 7, false), DemuxerTraits{}, "");
    EXPECT_TRUE(table->synthetic_pts);
    EXPECT_EQ(table->time_base_num, 1001);
    EXPECT_EQ(table->time_base_den, 30000);
    EXPECT_EQ(table->display_pts(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(FrameTable, PromisesPlaneSizesOfItsPixelFormat) {
    StreamFacts facts;
    facts.width = 33;
    facts.height = 17;
    facts.bytes_per_sample = 2;
    EXPECT_EQ(facts.promised_rows(0), 17);
    EXPECT_EQ(facts.promised_rows(1), 9);  // chroma rows round up
    EXPECT_EQ(facts.promised_row_bytes(0), 66);
    EXPECT_EQ(facts.promised_row_bytes(2), 34);
}

}  // namespace
}  // namespace morvane
