#include "session/read_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace morvane {
namespace {

// Calls (first and last frame), and the drains each pattern gives.
TEST(ReadPattern, DrainsWhereCallsJumpAfterAJump) {
    struct Case {
        std::string what;
        std::vector<std::pair<int32_t, int32_t>> calls;
        std::vector<bool> drains;
        bool first_call_drains = true;
    };
    const Case cases[] = {
        // The first call counts as after a jump, unless it starts at frame 0.
        {"frame by frame", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {0, 0, 0, 0}},
        {"frame by frame from a later one", {{20, 20}, {21, 21}, {22, 22}}, {1, 0, 0}},
        {"from frame 0, then random", {{0, 0}, {50, 50}, {20, 20}}, {0, 0, 1}},
        {"random frames", {{55, 55}, {12, 12}, {80, 80}, {3, 3}}, {1, 1, 1, 1}},
        // Forward, but further than an undrained decoder reaches: a jump.
        {"random frames forward", {{10, 10}, {40, 40}, {57, 57}, {73, 73}}, {1, 1, 1, 0}},
        {"a stride", {{10, 10}, {26, 26}, {42, 42}}, {1, 0, 0}},
        // A clip's first frame jumps after a clip that read on: it is not drained, and the
        // next frames read on from it.
        {"clips", {{40, 40}, {41, 41}, {42, 42}, {75, 75}, {76, 76}, {5, 5}}, {1, 0, 0, 0, 0, 0}},
        {"backwards", {{60, 60}, {61, 61}, {59, 59}, {58, 58}}, {1, 0, 0, 1}},
        // Each frame asked twice (its QP map, then its planes).
        {"twice each", {{5, 5}, {5, 5}, {6, 6}, {6, 6}, {70, 70}, {70, 70}, {30, 30}}, {1, 0, 0, 0, 0, 0, 1}},
        // Batches: one starting a little after the last frame of the one before reads on.
        {"batches", {{10, 25}, {26, 40}, {3, 90}, {0, 5}}, {1, 0, 0, 1}},
        // Where reading past costs no fetch, the first call counts as after reading on.
        {"random frames, local", {{55, 55}, {12, 12}, {80, 80}}, {0, 1, 1}, false},
        {"a clip, local", {{20, 20}, {21, 21}, {22, 22}, {60, 60}}, {0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadPattern pattern(c.first_call_drains);
        std::vector<bool> drains;
        for (const auto& [first, last] : c.calls) drains.push_back(pattern.drain_after(first, last));
        EXPECT_EQ(drains, c.drains);
    }
}

}  // namespace
}  // namespace morvane
