#include "session/frame_index.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

namespace morvane {
namespace {

constexpr int32_t kNoPoc = INT32_MIN;

struct RankCase {
    const char* name;
    std::vector<bool> is_key;   // decode order
    std::vector<int32_t> poc;
    std::vector<int64_t> ranks;
};

void PrintTo(const RankCase& c, std::ostream* os) { *os << c.name; }

class RankByPoc : public testing::TestWithParam<RankCase> {};

TEST_P(RankByPoc, GivesDisplayRanks) {
    const RankCase& c = GetParam();
    EXPECT_EQ(rank_by_poc(c.is_key, c.poc), c.ranks);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RankByPoc,
    testing::Values(
        // IDR, P, B, B then a second IDR whose POC restarts at 0.
        RankCase{"ClosedGops",
                 {true, false, false, false, true, false, false},
                 {0, 6, 2, 4, 0, 4, 2},
                 {0, 3, 1, 2, 4, 6, 5}},
        // A non-IDR key frame (POC 12) continues the group: its leading pictures 8 and 10
        // come after the previous group's pictures and before it.
        RankCase{"OpenGopLeadingPictures",
                 {true, false, false, true, false, false},
                 {0, 6, 2, 12, 8, 10},
                 {0, 2, 1, 5, 3, 4}},
        // A packet the parser found no picture in is no frame and shifts nothing.
        RankCase{"PacketWithoutPicture",
                 {true, false, false},
                 {0, kNoPoc, 2},
                 {0, AV_NOPTS_VALUE, 1}},
        // A stream that starts without a key frame still forms a group.
        RankCase{"NoKeyAtStart",
                 {false, false, true, false},
                 {4, 2, 0, 2},
                 {1, 0, 2, 3}},
        RankCase{"Empty", {}, {}, {}}));

}  // namespace
}  // namespace morvane
