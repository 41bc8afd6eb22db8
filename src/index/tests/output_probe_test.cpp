#include "index/output_probe.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace morvane {
namespace {

constexpr ProbedOutput kNot = ProbedOutput::kNotProbed;
constexpr ProbedOutput kOut = ProbedOutput::kPutOut;
constexpr ProbedOutput kDrop = ProbedOutput::kDropped;

// One step of a probe decode: a packet sent (`sent` >= 0), then the pictures that came out.
struct Step {
    int32_t sent;
    std::vector<int32_t> out;
};

struct ProbeCase {
    std::string name;
    std::vector<Step> steps;
    bool done;
    std::vector<ProbedOutput> verdict;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class Probe : public testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, DecidesTheHeadOnly) {
    const ProbeCase& c = GetParam();
    OutputProbe probe;
    for (const Step& step : c.steps) {
        EXPECT_FALSE(probe.done()) << "went on after it was done";
        if (step.sent >= 0) probe.sent(step.sent);
        for (const int32_t k : step.out) probe.put_out(k);
    }
    EXPECT_EQ(probe.done(), c.done);
    EXPECT_EQ(probe.verdict(c.verdict.size()), c.verdict);
}

std::vector<Step> sent_after(std::vector<Step> head, int32_t from, int32_t count) {
    for (int32_t k = from; k < from + count; ++k) head.push_back({k, {k}});
    return head;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Probe,
    testing::Values(
        // No reordering: the I picture came out with its own packet, and so does each
        // picture after it.
        ProbeCase{"EveryPictureComesOut", {{0, {0}}}, true, {kOut, kNot, kNot}},
        // The I picture was dropped, the P picture after it came out: the I picture's fate
        // is sealed once the reordering window has passed.
        ProbeCase{"FirstDroppedDecidedAfterTheWindow", sent_after({{0, {}}, {1, {1}}}, 2, OutputProbe::kWindow),
                  true, {kDrop, kOut, kOut}},
        ProbeCase{"WindowNotYetPassed", sent_after({{0, {}}, {1, {1}}}, 2, OutputProbe::kWindow - 1), false,
                  {kDrop, kOut, kOut, kOut}},
        // One picture of delay: the P picture decoded before the I picture came out is
        // dropped, the B picture decoded after it comes out.
        ProbeCase{"DelayDropsWhatCameBeforeTheFirstOut",
                  sent_after({{0, {}}, {1, {0}}, {2, {2}}}, 3, OutputProbe::kWindow - 1), true,
                  {kOut, kDrop, kOut, kOut}},
        // Everything of the head came out: decided at once.
        ProbeCase{"HeadAllOut", {{0, {}}, {1, {0}}, {2, {1}}}, true, {kOut, kOut, kNot}},
        // The end of the stream (the decoder drained) decides, whatever came out: here
        // nothing did, so every picture of the head was dropped.
        ProbeCase{"NothingCameOut", {{0, {}}, {1, {}}, {2, {}}}, false, {kDrop, kDrop, kDrop}}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

TEST(StartsWithoutAccessPoint, TheFirstPictureDecides) {
    // Packets without a picture before the first do not count.
    EXPECT_TRUE(starts_without_access_point({false, true, true}, {false, false, true}, {false, false, false}));
    EXPECT_FALSE(starts_without_access_point({false, true}, {false, true}, {false, false}));
    EXPECT_FALSE(starts_without_access_point({true, true}, {false, false}, {true, false}));
    EXPECT_FALSE(starts_without_access_point({false, false}, {false, false}, {false, false}));
}

}  // namespace
}  // namespace morvane
