/*
 * Checks the arithmetic that decides which bytes to fetch: merging wanted ranges, deriving the
 * merge limits from a connection's speed, leaving out what is already held, and finding the bytes
 * a run of packets covers. These are calculations on half-open ranges, from begin up to but not
 * including end, so the tests need no source to read from. Where no usable span exists, the result
 * is an empty range and not an error.
 */
#include "source/read_plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvane {
namespace {

TEST(Coalesce, FillsHolesUpToTheLimitsAndSplitsLongRanges) {
    // The first limit is the widest hole worth filling, the second the longest range to fetch at
    // once.
    const CoalesceLimits limits{100, 1000};
    struct Case {
        const char* what;
        std::vector<ByteRange> wanted;
        int64_t size;
        std::vector<ByteRange> fetched;
    };
    // The hole from 10 to 110 is 100 bytes and is filled; from 10 to 111 it is 101 and stays.
    // Joining {0, 950} and {960, 1010} would fill only 10 bytes but make a range of 1010, over the
    // limit of 1000. A size of -1 clips nothing.
    const Case cases[] = {
        {"nothing", {}, -1, {}},
        {"empty ranges go", {{5, 5}, {9, 3}}, -1, {}},
        {"overlapping and touching ranges are one", {{0, 10}, {5, 20}, {20, 30}}, -1, {{0, 30}}},
        {"unsorted", {{500, 600}, {0, 10}}, -1, {{0, 10}, {500, 600}}},
        {"a hole at the limit is filled", {{0, 10}, {110, 120}}, -1, {{0, 120}}},
        {"a hole past the limit is skipped", {{0, 10}, {111, 120}}, -1, {{0, 10}, {111, 120}}},
        {"no range grows past the range limit by a hole", {{0, 950}, {960, 1010}}, -1, {{0, 950}, {960, 1010}}},
        {"a long range is split", {{0, 2500}}, -1, {{0, 1000}, {1000, 2000}, {2000, 2500}}},
        {"clipped to the size", {{-5, 10}, {200, 300}, {400, 500}}, 250, {{0, 10}, {200, 250}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(coalesce(c.wanted, limits, c.size), c.fetched) << c.what;
    }
}

TEST(Coalesce, LimitsFollowLatencyAndBandwidth) {
    // 20 ms at 100 MB/s: a hole under 2 MB costs less than a request.
    const CoalesceLimits far = limits_for(0.020, 100e6);
    // 0.020 s times 100,000,000 bytes per second is 2,000,000 bytes; the range limit below is nine
    // times that.
    EXPECT_EQ(far.hole, 2000000);
    EXPECT_EQ(far.range, 18000000);
    // No latency: no hole is worth fetching; ranges are still bounded.
    const CoalesceLimits near = limits_for(0, 1e9);
    EXPECT_EQ(near.hole, 0);
    // Nine times a hole of 0 would leave no range at all, so the limit has a floor of 1 MiB. The
    // next line meets the ceiling of 64 MiB, and a negative latency counts as none.
    EXPECT_EQ(near.range, 1024 * 1024);
    EXPECT_EQ(limits_for(1.0, 1e12).range, 64 * 1024 * 1024);
    EXPECT_EQ(limits_for(-1.0, 1e6).hole, 0);
}

TEST(NotHeld, LeavesWhatIsHeldOut) {
    const std::vector<ByteRange> held{{10, 20}, {30, 40}};
    EXPECT_EQ(not_held({{0, 50}}, held), (std::vector<ByteRange>{{0, 10}, {20, 30}, {40, 50}}));
    // {12, 18} lies wholly inside a held range and vanishes; {32, 45} keeps only the part after
    // 40.
    EXPECT_EQ(not_held({{12, 18}, {32, 45}}, held), (std::vector<ByteRange>{{40, 45}}));
    EXPECT_EQ(not_held({{0, 5}}, {}), (std::vector<ByteRange>{{0, 5}}));
    EXPECT_TRUE(not_held({{10, 20}}, held).empty());
}

TEST(PacketSpan, RunsFromTheFirstPacketToWhereTheOneAfterTheLastStarts) {
    // Positions in packet order, which need not rise: packet 2 lies before packet 1.
    const std::vector<int64_t> pos{100, 300, 200, 600, 900};
    auto at = [&pos](int32_t k) { return pos[static_cast<size_t>(k)]; };
    const auto count = static_cast<int32_t>(pos.size());
    // Both packet numbers are inclusive. Packets 0 to 2 start at 100 at the lowest, and packet 3
    // starts at 600. In the next call the lowest of packets 1 to 3 is 200, and the end is 900 plus
    // the margin of 50.
    EXPECT_EQ(packet_span(at, count, 0, 2, 1000, 0), (ByteRange{100, 600}));
    EXPECT_EQ(packet_span(at, count, 1, 3, 1000, 50), (ByteRange{200, 950}));
    // The last packet runs to the source's end, margin or not.
    EXPECT_EQ(packet_span(at, count, 3, 4, 1000, 64), (ByteRange{600, 1000}));
    // The packet after the last lies before one of them: its end is unknown.
    const std::vector<int64_t> back{100, 500, 400};
    auto at_back = [&back](int32_t k) { return back[static_cast<size_t>(k)]; };
    EXPECT_EQ(packet_span(at_back, 3, 0, 1, 1000, 0).size(), 0);
    const std::vector<int64_t> unknown{100, -1, 300};
    auto at_unknown = [&unknown](int32_t k) { return unknown[static_cast<size_t>(k)]; };
    // Packet 1 has no known position, so no span can be said to cover it.
    EXPECT_EQ(packet_span(at_unknown, 3, 0, 1, 1000, 0).size(), 0);
    // A first packet after the last, and below it a last packet equal to the count, give an empty
    // range.
    EXPECT_EQ(packet_span(at, count, 2, 1, 1000, 0).size(), 0);
    EXPECT_EQ(packet_span(at, count, 0, 5, 1000, 0).size(), 0);
}

}  // namespace
}  // namespace morvane
