#include "session/access_points.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvane {
namespace {

TEST(AccessPoints, FoundByTheirKeyPacketsPosition) {
    const AccessPoints points({{100, 0, -1}, {-1, 10, -1}, {900, 20, 0}}, true);
    EXPECT_EQ(points.size(), 3u);
    EXPECT_EQ(points.at(100), 0);
    EXPECT_EQ(points.at(900), 2);
    EXPECT_EQ(points.at(500), -1);
    EXPECT_EQ(points.at(-1), -1);  // an unknown position names none
    EXPECT_TRUE(points.seek_by_byte(0));
    EXPECT_FALSE(points.seek_by_byte(1));  // without a position it is sought by timestamp
    EXPECT_FALSE(AccessPoints({{100, 0, -1}}, false).seek_by_byte(0));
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
