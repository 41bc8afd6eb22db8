#include "index/stream_analysis.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

namespace morvane {
namespace {

constexpr auto kTop = PictureStructure::kTopField;
constexpr auto kBottom = PictureStructure::kBottomField;
constexpr auto kFrame = PictureStructure::kFrame;
constexpr auto kNone = PictureStructure::kUnknown;

TEST(SecondFields, PairsAsTheDecoderDoes) {
    // (structure, the parser's "same frame_num, other parity" verdict)
    const std::vector<ParsedPicture> pictures = {
        {kTop, false},    // first field
        {kBottom, true},  // completes it
        {kTop, true},     // the parser says "pair" (non-reference fields share a frame_num),
                          // but the field before is paired already: a new first field
        {kBottom, true},  // completes it
        {kNone, false},   // a packet without a picture changes nothing
        {kBottom, false}, // other frame_num: a first field
        {kBottom, false}, // same parity: the one before stays unpaired, this one waits
        {kTop, true},     // completes it
        {kFrame, false},
        {kTop, false},    // waits...
        {kFrame, false},  // ...in vain
        {kBottom, true},  // the frame between broke the pair
    };
    EXPECT_EQ(second_fields(pictures),
              (std::vector<bool>{false, true, false, true, false, false, false, true, false, false, false, false}));
    EXPECT_TRUE(second_fields({}).empty());
}

constexpr int32_t kNoPoc = INT32_MIN;

struct RankCase {
    const char* name;
    std::vector<bool> idr;  // decode order
    std::vector<int32_t> poc;
    std::vector<bool> second;
    std::vector<int64_t> ranks;
};

void PrintTo(const RankCase& c, std::ostream* os) { *os << c.name; }

class RankByPoc : public testing::TestWithParam<RankCase> {};

TEST_P(RankByPoc, GivesDisplayRanks) {
    const RankCase& c = GetParam();
    const std::vector<bool> second = c.second.empty() ? std::vector<bool>(c.poc.size(), false) : c.second;
    EXPECT_EQ(rank_by_poc(c.idr, c.poc, second), c.ranks);
}

std::vector<int32_t> count(int32_t from, int32_t n, int32_t step) {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < n; ++i) v.push_back(from + i * step);
    return v;
}

RankCase reset_without_idr() {
    // 20 pictures with POC 0, 2, ..., 38 (P only, decode order = display order), then a POC
    // reset (memory_management_control_operation 5) and 3 more at 2, 4, 6: below every POC of
    // the last 16, so a new group.
    RankCase c{"PocResetWithoutIdr", {}, count(0, 20, 2), {}, {}};
    for (int32_t p : {2, 4, 6}) c.poc.push_back(p);
    c.idr.assign(c.poc.size(), false);
    c.idr[0] = true;
    for (int64_t r = 0; r < 23; ++r) c.ranks.push_back(r);
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RankByPoc,
    testing::Values(
        // IDR, P, B, B then a second IDR whose POC restarts at 0.
        RankCase{"ClosedGops",
                 {true, false, false, false, true, false, false},
                 {0, 6, 2, 4, 0, 4, 2},
                 {},
                 {0, 3, 1, 2, 4, 6, 5}},
        // A non-IDR key frame (POC 12) continues the group: its leading pictures 8 and 10
        // come after the previous group's pictures and before it.
        RankCase{"OpenGopLeadingPictures",
                 {true, false, false, false, false, false},
                 {0, 6, 2, 12, 8, 10},
                 {},
                 {0, 2, 1, 5, 3, 4}},
        // An IDR ends the group even when its POC is not lower than the group's (an encoder
        // that never resets its POC): all before it is put out first.
        RankCase{"IdrWithoutPocReset",
                 {true, false, false, true, false},
                 {0, 8, 4, 6, 2},
                 {},
                 {0, 2, 1, 4, 3}},
        reset_without_idr(),
        // Field pairs: one rank per pair, at its first field, with the pair's lower POC; the
        // second B pair (POC 2, 3) sorts before the P pair (4, 5) it follows in decode order.
        RankCase{"FieldPairs",
                 {true, false, false, false, false, false},
                 {0, 1, 5, 4, 3, 2},
                 {false, true, false, true, false, true},
                 {0, AV_NOPTS_VALUE, 2, AV_NOPTS_VALUE, 1, AV_NOPTS_VALUE}},
        // A packet the parser found no picture in is no frame and shifts nothing.
        RankCase{"PacketWithoutPicture",
                 {true, false, false},
                 {0, kNoPoc, 2},
                 {},
                 {0, AV_NOPTS_VALUE, 1}},
        RankCase{"Empty", {}, {}, {}, {}}));

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

PacketFacts fact(int64_t pts, bool key, int32_t poc, bool idr = false) {
    PacketFacts f;
    f.pts = f.dts = pts;
    f.pos = 100 + pts;
    f.key = key;
    f.has_slice = true;
    f.idr = idr;
    f.picture = {PictureStructure::kFrame, false, poc};
    return f;
}

TEST(Analyse, AccessPointsAreIdrRecoveryPointsAndTheFirstKey) {
    std::vector<PacketFacts> facts = {fact(0, true, 0), fact(1, false, 2), fact(2, true, 4, true),
                                      fact(3, true, 6), fact(4, true, 8), fact(5, false, 10)};
    facts[0].idr = false;           // the first key packet need not be an IDR picture
    facts[4].recovery_point = true;  // a recovery point is clean
    const StreamAnalysis a = analyse(facts);
    std::vector<bool> keys;
    for (const PacketRecord& rec : a.packets) keys.push_back(rec.is_key);
    // Key 3 is neither an IDR picture nor a recovery point.
    EXPECT_EQ(keys, (std::vector<bool>{true, false, true, false, true, false}));
    EXPECT_FALSE(a.synthetic_pts);
    EXPECT_EQ(a.packets[5].rank, 5);
}

// A capture that starts at a picture that is no access point, whose head the session
// probed: no packet is a key packet, yet decoding from the first picture is the
// sequential decode, so that picture is the stream's first access point; a later key
// packet that is no IDR picture nor recovery point is none.
TEST(Analyse, AProbedStartIsTheFirstAccessPoint) {
    std::vector<PacketFacts> facts = {fact(0, false, INT32_MIN), fact(1, false, 0), fact(2, false, 2),
                                      fact(3, true, 4), fact(4, true, 6, true)};
    facts[0].has_slice = false;
    facts[0].parameter_sets = true;
    facts[1].probed = ProbedOutput::kDropped;
    facts[2].probed = ProbedOutput::kPutOut;
    const StreamAnalysis a = analyse(facts);
    std::vector<bool> keys;
    std::vector<ProbedOutput> seen;
    for (const PacketRecord& rec : a.packets) {
        keys.push_back(rec.is_key);
        seen.push_back(rec.probed);
    }
    EXPECT_EQ(keys, (std::vector<bool>{false, true, false, false, true}));
    EXPECT_EQ(seen[1], ProbedOutput::kDropped);
    EXPECT_EQ(seen[2], ProbedOutput::kPutOut);
    // Without a probe the same stream has no access point before its IDR picture.
    for (PacketFacts& f : facts) f.probed = ProbedOutput::kNotProbed;
    keys.clear();
    for (const PacketRecord& rec : analyse(facts).packets) keys.push_back(rec.is_key);
    EXPECT_EQ(keys, (std::vector<bool>{false, false, false, true, true}));
}

TEST(Analyse, PacketsWithoutSlices) {
    std::vector<PacketFacts> facts = {fact(0, true, 0, true), fact(1, false, INT32_MIN), fact(2, false, INT32_MIN),
                                      fact(3, false, 2)};
    facts[1].has_slice = facts[2].has_slice = false;
    facts[2].parameter_sets = true;  // sent all the same: the decoder needs its sets
    const StreamAnalysis a = analyse(facts);
    EXPECT_TRUE(a.packets[1].no_picture);
    EXPECT_EQ(a.never_sent, (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(a.packets[3].rank, 1);
}

// Pictures no other picture references may be left out of a decode, unless the packet
// carries parameter sets or is an access point, or the stream has fields (a field's frame
// would be left half decoded).
TEST(Analyse, DisposablePictures) {
    std::vector<PacketFacts> facts = {fact(0, true, 0, true), fact(4, false, 8),  fact(2, false, 4),
                                      fact(1, false, 2),      fact(3, false, 6), fact(5, true, 10),
                                      fact(6, false, 12)};
    facts[3].reference = facts[4].reference = facts[6].reference = false;
    facts[5].reference = false;  // a non-reference recovery point is an access point all the same
    facts[5].recovery_point = true;
    facts[6].parameter_sets = true;
    EXPECT_EQ(analyse(facts).disposable, (std::vector<bool>{false, false, false, true, true, false, false}));

    facts[1].picture.structure = PictureStructure::kTopField;
    EXPECT_EQ(analyse(facts).disposable, std::vector<bool>(facts.size(), false));
}

TEST(Analyse, UnreadablePacketsKeepTheContainersWord) {
    // No slice found anywhere (a packet format the scan does not read): every key packet is
    // an access point, no packet is empty, and the pts order the frames.
    std::vector<PacketFacts> facts = {fact(0, true, INT32_MIN), fact(2, false, INT32_MIN), fact(1, true, INT32_MIN)};
    for (PacketFacts& f : facts) f.has_slice = false;
    const StreamAnalysis a = analyse(facts);
    EXPECT_TRUE(a.packets[2].is_key);
    EXPECT_FALSE(a.packets[1].no_picture);
    EXPECT_EQ(a.never_sent, std::vector<bool>(facts.size(), false));
    EXPECT_EQ(a.packets[1].rank, AV_NOPTS_VALUE);
}

TEST(Analyse, StreamWithoutPtsIsOrderedByRanks) {
    std::vector<PacketFacts> facts = {fact(0, true, 0, true), fact(1, false, 4), fact(2, false, 2)};
    for (PacketFacts& f : facts) f.pts = f.dts = AV_NOPTS_VALUE;
    facts[2].pos = -1;  // found by counting when decoding
    const StreamAnalysis a = analyse(facts);
    EXPECT_TRUE(a.synthetic_pts);
    EXPECT_EQ(a.packets[0].rank, 0);
    EXPECT_EQ(a.packets[1].rank, 2);
    EXPECT_EQ(a.packets[2].rank, 1);
    EXPECT_EQ(a.packets[1].pts, AV_NOPTS_VALUE);
    EXPECT_EQ(a.seek_timestamps[0], AV_NOPTS_VALUE);
}

// A refused packet is no access point, and the key packet after it is the first.
TEST(Analyse, RejectedPacketsAreNeverSentNorKeys) {
    std::vector<PacketFacts> facts = {fact(0, true, 0, true), fact(1, false, 2), fact(2, true, 4, true)};
    facts[0].rejected = true;
    const StreamAnalysis a = analyse(facts);
    EXPECT_EQ(a.never_sent, (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(a.packets[0].rejected);
    EXPECT_FALSE(a.packets[0].is_key);
    EXPECT_TRUE(a.packets[2].is_key);
    EXPECT_EQ(a.packets[1].rank, 1);  // ranks stand without the refused picture's
}

}  // namespace
}  // namespace morvane
