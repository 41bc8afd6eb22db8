#include "index/stream_analysis.h"

#include <gtest/gtest.h>

#include "index/tests/nal_units.h"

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

using Bytes = std::vector<uint8_t>;

Bytes annex_b(const std::vector<Bytes>& units) {
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// SEI with one message of `type` and `payload`, then the RBSP trailing bits.
Bytes sei(uint8_t type, const std::string& payload) {
    Bytes out = {0x06, type, static_cast<uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(0x80);
    return out;
}

const Bytes kSps = {0x67, 0x64, 0x00, 0x1f, 0xac};  // High, level 3.1, sps id 0 (ue "1")
const Bytes kPps = {0x68, 0x60};                     // pps id 2 (ue "011")
const Bytes kIdr = {0x65, 0x88, 0x84};
const Bytes kSlice = {0x41, 0x9a, 0x00};
const std::string kX264 = std::string(16, 'u') + "x264 - core 142 r2389 956c8d8 - H.264/MPEG-4 AVC codec";

TEST(ScanNalUnits, FindsIdrRecoveryPointBuildAndParameterSets) {
    for (int size : {0, 4, 2}) {
        const std::vector<Bytes> units = {kSps, kPps, sei(5, kX264), sei(6, std::string("\x84", 1)), kIdr};
        const Bytes packet = size == 0 ? annex_b(units) : length_prefixed(units, size);
        const PacketNals nals = scan_nal_units(packet.data(), packet.size(), size);
        EXPECT_TRUE(nals.has_slice) << size;
        EXPECT_TRUE(nals.idr) << size;
        EXPECT_TRUE(nals.recovery_point) << size;
        EXPECT_EQ(nals.x264_build, 142) << size;
        ASSERT_EQ(nals.parameter_sets.size(), 2u) << size;
        EXPECT_EQ(nals.parameter_sets.at(7 << 8 | 0), std::string(kSps.begin(), kSps.end()));
        EXPECT_EQ(nals.parameter_sets.at(8 << 8 | 2), std::string(kPps.begin(), kPps.end()));
    }
}

TEST(ScanNalUnits, NonIdrSliceAndOddInput) {
    const Bytes packet = annex_b({kSlice});
    const PacketNals plain = scan_nal_units(packet.data(), packet.size(), 0);
    EXPECT_TRUE(plain.has_slice);
    EXPECT_TRUE(plain.reference);  // nal_ref_idc 2
    EXPECT_FALSE(plain.idr);
    EXPECT_FALSE(plain.recovery_point);
    EXPECT_EQ(plain.x264_build, -1);

    // x264's "core 00001" marks build 67, as the decoder reads it.
    const Bytes zeros = annex_b({sei(5, std::string(16, 'u') + "x264 - core 00001"), kSlice});
    EXPECT_EQ(scan_nal_units(zeros.data(), zeros.size(), 0).x264_build, 67);

    // Lengths that run past the packet, a lone start code, no data: nothing read outside.
    const Bytes truncated = {0, 0, 0, 200, 0x65, 0x88};
    EXPECT_TRUE(scan_nal_units(truncated.data(), truncated.size(), 4).idr);
    const Bytes lone = {0, 0, 1};
    EXPECT_FALSE(scan_nal_units(lone.data(), lone.size(), 0).has_slice);
    EXPECT_FALSE(scan_nal_units(nullptr, 0, 4).has_slice);
    const Bytes sei_cut = annex_b({{0x06, 0xff, 0xff}});
    EXPECT_FALSE(scan_nal_units(sei_cut.data(), sei_cut.size(), 0).recovery_point);
}

// nal_ref_idc of the first slice, in both packet formats: a later slice is not read.
TEST(ScanNalUnits, ReferenceFlagOfTheFirstSlice) {
    const Bytes disposable = {0x01, 0x9e, 0x00};  // nal_ref_idc 0, non-IDR slice
    for (int size : {0, 4}) {
        for (const auto& [units, reference] : std::vector<std::pair<std::vector<Bytes>, bool>>{
                 {{disposable}, false}, {{kSlice}, true}, {{disposable, kSlice}, false}, {{kPps, kSlice}, true}}) {
            const Bytes packet = size == 0 ? annex_b(units) : length_prefixed(units, size);
            EXPECT_EQ(scan_nal_units(packet.data(), packet.size(), size).reference, reference) << size;
        }
    }
}

TEST(ScanNalUnits, NalLengthSizeFromAvcC) {
    const Bytes avcc = {1, 0x64, 0, 0x1f, 0xff, 0xe1, 0};
    EXPECT_EQ(nal_length_size_of(avcc.data(), avcc.size()), 4);
    const Bytes two = {1, 0x64, 0, 0x1f, 0xfd, 0xe1, 0};
    EXPECT_EQ(nal_length_size_of(two.data(), two.size()), 2);
    const Bytes annexb = {0, 0, 0, 1, 0x67, 0x64, 0};
    EXPECT_EQ(nal_length_size_of(annexb.data(), annexb.size()), 0);
    EXPECT_EQ(nal_length_size_of(nullptr, 0), 0);
}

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

// FFmpeg's splitter (get_nalsize in h2645_parse.h): a length field needs a byte after it,
// and the unit must end inside the packet; fewer than 4 bytes left end the packet.
TEST(SplitterRejects, LengthsThatOverrunThePacket) {
    struct Case { const char* name; Bytes data; int length_size; bool rejected; };
    const Case cases[] = {
        {"two whole units", {0, 0, 0, 2, 0x65, 1, 0, 0, 0, 1, 0x41}, 4, false},
        {"cut inside the last unit", {0, 0, 0, 2, 0x65, 1, 0, 0, 0, 3, 0x41, 2}, 4, true},
        {"a zero length", {0, 0, 0, 0, 0, 0, 0, 1, 0x65}, 4, true},
        {"a length field with nothing after it", {0, 0, 0, 1, 0x65, 0, 0, 0, 9}, 4, true},
        {"under 4 bytes left over", {0, 0, 0, 1, 0x65, 0, 0, 9}, 4, false},
        {"2-byte lengths", {0, 2, 0x65, 1, 0, 1, 0x41}, 2, false},
        {"2-byte length cut short", {0, 2, 0x65, 1, 0, 9, 0x41, 0}, 2, true},
        {"Annex B is never refused here", {0, 0, 0, 1, 0x65, 0xff}, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(splitter_rejects(c.data.data(), c.data.size(), c.length_size), c.rejected) << c.name;
    }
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

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace morvane {
namespace {

// Annex B packets: an IDR slice naming PPS 0 (first_mb 0, slice_type 7, pps_id 0), and the
// SPS 0 and PPS 0 (naming SPS 0) it needs.
const Bytes kIdrPps0 = {0, 0, 0, 1, 0x65, 0x88, 0x80, 0x10};
const Bytes kSps0 = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0x80};
const Bytes kPps0 = {0, 0, 0, 1, 0x68, 0xc0};

std::vector<bool> pictures_of(const std::vector<Bytes>& packets) {
    AVCodecParameters* par = avcodec_parameters_alloc();
    par->codec_id = AV_CODEC_ID_H264;
    par->field_order = AV_FIELD_PROGRESSIVE;
    std::vector<bool> out;
    {
        StreamScanner scanner(par);
        AVPacket* pkt = av_packet_alloc();
        for (size_t k = 0; k < packets.size(); ++k) {
            Bytes data = packets[k];
            pkt->data = data.data();
            pkt->size = static_cast<int>(data.size());
            pkt->pts = static_cast<int64_t>(k);
            scanner.add(pkt);
        }
        av_packet_free(&pkt);
        for (const PacketFacts& f : scanner.facts()) out.push_back(f.has_slice);
    }
    avcodec_parameters_free(&par);
    return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The decoder refuses a slice whose PPS it does not hold, and a PPS whose SPS it does not:
// a capture that starts before the stream repeats its parameter sets puts nothing out.
TEST(StreamScanner, SlicesBeforeTheirParameterSetsFormNoPicture) {
    EXPECT_EQ(pictures_of({kIdrPps0, joined({kSps0, kPps0, kIdrPps0}), kIdrPps0}), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(pictures_of({joined({kPps0, kIdrPps0}), joined({kSps0, kIdrPps0}), joined({kPps0, kIdrPps0})}),
              (std::vector<bool>{false, false, true}));
}

}  // namespace
}  // namespace morvane
