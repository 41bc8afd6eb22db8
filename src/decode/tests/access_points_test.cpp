#include "decode/access_points.h"

#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

namespace morvane {
namespace {

TEST(AccessPoints, FoundByTheirKeyPackets) {
    const AccessPoints points({{100, 0, -1, 0}, {-1, 10, -1, 7}, {900, 20, 0, 12}}, true, true);
    EXPECT_EQ(points.size(), 3u);
    EXPECT_EQ(points.of_packet(0), 0);
    EXPECT_EQ(points.of_packet(7), 1);
    EXPECT_EQ(points.of_packet(12), 2);
    EXPECT_EQ(points.of_packet(5), -1);
    EXPECT_EQ(points.of_packet(-1), -1);
}

TEST(AccessPoints, HowTheDemuxerIsSentToEach) {
    using Seek = AccessPoints::Seek;
    constexpr int64_t kNone = AV_NOPTS_VALUE;
    struct Case {
        const char* name;
        std::vector<int64_t> timestamps;  // of access points at positions 100, 200, ...
        bool byte_seek, indexed;
        std::vector<Seek> seeks;
    };
    const Case cases[] = {
        {"indexed, timestamps ascending", {0, 10, 20}, true, true, {Seek::kByTimestamp, Seek::kByTimestamp, Seek::kByTimestamp}},
        {"no index (MPEG-TS)", {0, 10, 20}, true, false, {Seek::kByByte, Seek::kByByte, Seek::kByByte}},
        {"no index, no timestamps (raw H.264)", {kNone, kNone}, true, false, {Seek::kByByte, Seek::kByByte}},
        {"no byte seeking", {0, 10}, false, false, {Seek::kByTimestamp, Seek::kByTimestamp}},
        // Every pts 0, or clocks restarting: a timestamp names no access point.
        {"indexed, timestamps repeated", {0, 0, 0}, true, true, {Seek::kFromStart, Seek::kFromStart, Seek::kFromStart}},
        {"indexed, clock going back", {0, 10, 5}, true, true, {Seek::kFromStart, Seek::kFromStart, Seek::kFromStart}},
        {"indexed, one missing", {0, kNone}, true, true, {Seek::kFromStart, Seek::kFromStart}},
        {"no index, clock going back", {0, 10, 5}, true, false, {Seek::kByByte, Seek::kByByte, Seek::kByByte}},
    };
    for (const Case& c : cases) {
        std::vector<AccessPoint> list;
        for (size_t k = 0; k < c.timestamps.size(); ++k) {
            list.push_back({100 * static_cast<int64_t>(k + 1), c.timestamps[k], -1, static_cast<int32_t>(k)});
        }
        const AccessPoints points(std::move(list), c.byte_seek, c.indexed);
        for (size_t k = 0; k < c.seeks.size(); ++k) {
            EXPECT_EQ(points.seek(static_cast<int32_t>(k)), c.seeks[k]) << c.name << ", access point " << k;
        }
    }
    // Without a position a point is not sought by byte.
    EXPECT_EQ(AccessPoints({{-1, 0, -1, 0}, {200, 10, -1, 1}}, true, false).seek(0), Seek::kByTimestamp);
}

TEST(SafetyNet, StartsEarlierThenAtTheFirstAndKeepsToIt) {
    SafetyNet net;
    EXPECT_EQ(net.start_point(5), 5);
    // A run that went on from an earlier request (it started at 3) starts again at 5 itself,
    // which does not count as a fallback.
    EXPECT_EQ(net.retry_from(5, 5, 3), 5);
    EXPECT_EQ(net.fallbacks(), 0);
    EXPECT_EQ(net.start_point(5), 5);
    // From 5 itself: one access point earlier, then the first; then the frame is lost.
    EXPECT_EQ(net.retry_from(5, 5, 5), 4);
    EXPECT_EQ(net.start_point(5), 4);
    EXPECT_EQ(net.retry_from(5, 4, 4), 0);
    EXPECT_EQ(net.start_point(5), 0);
    EXPECT_EQ(net.retry_from(5, 0, 0), -1);
    EXPECT_EQ(net.fallbacks(), 2);
    // Other access points keep their own start, and 4 was never found wanting itself.
    EXPECT_EQ(net.start_point(4), 4);
    EXPECT_EQ(net.start_point(6), 6);
}

TEST(SafetyNet, FallbacksChain) {
    SafetyNet net;
    EXPECT_EQ(net.retry_from(3, 3, 3), 2);  // 3 starts at 2
    EXPECT_EQ(net.retry_from(2, 2, 2), 1);  // and 2 at 1: 3 follows
    EXPECT_EQ(net.start_point(3), 1);
    EXPECT_EQ(net.retry_from(1, 1, 1), 0);  // one access point before 1 is the first
    EXPECT_EQ(net.start_point(3), 0);
}

}  // namespace
}  // namespace morvane
