/*
 * Turns index tables into bytes and back, and checks that nothing is lost, that damaged bytes are
 * refused and that regular streams stay small. Tables come from a small irregular sample or from a
 * generator of B-pyramid streams, whose output the edge cases then bend towards extreme values.
 * Round trips go through one field-by-field comparison, while the damage tests expect
 * std::invalid_argument for bytes cut short or with a flipped bit. The sample and the edge cases
 * complement each other: some fields are set in only one of them.
 */
#include "index/saved_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace morvane {
namespace {

// The moduli differ from field to field, so flags and values meet in many combinations instead of
// following one pattern. The stream parameters keep their defaults here; edge_index fills them in.
SavedIndex sample() {
    SavedIndex index;
    index.source.size = 123456;
    index.source.head = 0x0123456789abcdefull;
    index.source.tail = 0xfedcba9876543210ull;
    index.video_stream = 1;
    index.scan.x264_build = 164;
    index.scan.parsed = true;
    // The explicit length keeps the leading zero bytes, at which a plain C string would end.
    index.scan.parameter_snapshots = {std::string("\0\0\0\1gsps", 8), "pps"};
    for (int k = 0; k < 50; ++k) {
        PacketFacts f;
        f.pts = k % 7 == 3 ? INT64_MIN : 512 * ((k * 5) % 11);  // missing pts among reordered ones
        f.dts = 512 * k - 1024;
        f.pos = 48 + 1000 * k;
        f.key = k % 10 == 0;
        f.idr = k == 0;
        f.has_slice = k != 7;
        f.reference = k % 3 != 1;
        f.picture.structure = static_cast<PictureStructure>(k % 4);
        f.picture.pairs_with_previous = k % 5 == 1;
        f.picture.poc = k % 9 == 0 ? INT32_MIN : 2 * k - 40;
        f.snapshot = k < 20 ? 0 : 1;
        f.rejected = k % 13 == 4;
        f.probed = static_cast<ProbedOutput>(k % 3);
        index.scan.facts.push_back(f);
    }
    return index;
}

// Ties references to the fields so that two packets compare in one expression; the packets must
// outlive the tuple. A field missing from this list would be lost in a round trip without failing
// a test, so a new member of PacketFacts belongs here too.
auto fields(const PacketFacts& a) {
    return std::tie(a.pts, a.dts, a.pos, a.key, a.discard, a.has_slice, a.idr, a.recovery_point, a.parameter_sets,
                    a.reference, a.picture.structure, a.picture.pairs_with_previous, a.picture.poc, a.snapshot,
                    a.rejected, a.probed);
}

auto parameters(const StreamParameters& p) {
    return std::tie(p.known, p.codec_id, p.codec_tag, p.format, p.bit_rate, p.bits_per_coded_sample,
                    p.bits_per_raw_sample, p.profile, p.level, p.width, p.height, p.sample_aspect_num,
                    p.sample_aspect_den, p.field_order, p.color_range, p.color_primaries, p.color_trc,
                    p.color_space, p.chroma_location, p.video_delay, p.avg_rate_num, p.avg_rate_den,
                    p.real_rate_num, p.real_rate_den, p.extradata);
}

void expect_same(const SavedIndex& back, const SavedIndex& index) {
    EXPECT_EQ(back.source.size, index.source.size);
    EXPECT_EQ(back.source.head, index.source.head);
    EXPECT_EQ(back.source.tail, index.source.tail);
    EXPECT_EQ(back.video_stream, index.video_stream);
    EXPECT_EQ(back.scan.x264_build, index.scan.x264_build);
    EXPECT_EQ(back.scan.parsed, index.scan.parsed);
    EXPECT_EQ(back.scan.parameter_snapshots, index.scan.parameter_snapshots);
    EXPECT_TRUE(parameters(back.stream) == parameters(index.stream));
    // The assertion leaves this helper when the counts differ, which keeps the loop from indexing
    // past the shorter table.
    ASSERT_EQ(back.scan.facts.size(), index.scan.facts.size());
    for (size_t k = 0; k < index.scan.facts.size(); ++k) {
        EXPECT_TRUE(fields(back.scan.facts[k]) == fields(index.scan.facts[k])) << "packet " << k;
    }
}

TEST(SavedIndex, RoundTripsEveryField) {
    const SavedIndex index = sample();
    expect_same(load_index(save_index(index)), index);
}

// A stream of `n` packets: x264's closed groups of `gop` in decode order, with B-pyramids of
// three B-frames (I P B b b ...), at 25 fps in 1/12800, positions after a header.
std::vector<PacketFacts> pyramid(int n, int gop, int64_t first_pos, const std::function<int64_t(int)>& size) {
    std::vector<PacketFacts> facts;
    const int order[] = {0, 4, 2, 1, 3};  // display places of a mini-group in decode order
    int64_t pos = first_pos;
    for (int k = 0; k < n; ++k) {
        PacketFacts f;
        const int in_gop = k % gop;
        const int group = k / gop;
        // After the key frame, packets fall into mini-groups of four. Packets 1, 2, 3, 4 of a
        // group are displayed at 4, 2, 1, 3, and packet 5 opens the next mini-group at 4 + 4 = 8.
        const int display = in_gop == 0 ? 0 : ((in_gop - 1) / 4) * 4 + order[(in_gop - 1) % 4 + 1];
        // The clamp handles a last mini-group cut short by the group's end: with a gop of 10,
        // packet 9 would land at 8 + 4 = 12 and is shown at 9 instead. The added 1024 is two
        // frames, the furthest a picture is displayed ahead of its decode place, so pts never
        // falls below dts.
        f.pts = 512 * (static_cast<int64_t>(group) * gop + std::min(display, gop - 1)) + 1024;
        f.dts = 512 * static_cast<int64_t>(k);
        f.pos = pos;
        pos += size(k);
        f.key = f.idr = in_gop == 0;
        f.has_slice = true;
        // The P picture and the middle B picture of a mini-group are references; the two outer B
        // pictures are not.
        f.reference = in_gop == 0 || (in_gop - 1) % 4 < 2;
        f.picture.structure = PictureStructure::kFrame;
        f.picture.poc = 2 * display;
        f.snapshot = -1;
        facts.push_back(f);
    }
    return facts;
}

struct EdgeCase {
    const char* name;
    std::function<std::vector<PacketFacts>()> facts;
};

// Tables whose fields take the values that coding by differences and kinds must not lose.
const EdgeCase kEdgeCases[] = {
    {"one frame", [] { return pyramid(1, 250, 48, [](int) { return 9000; }); }},
    {"B-pyramids", [] { return pyramid(1000, 50, 48, [](int k) { return 100 + (k * 7919) % 30000; }); }},
    {"open groups",
     [] {
         // Leading B-frames of a recovery point, displayed before it, non-IDR key frames.
         std::vector<PacketFacts> facts = pyramid(300, 60, 48, [](int k) { return 2000 + k % 17; });
         for (size_t k = 60; k < facts.size(); k += 60) {
             facts[k].idr = false;
             facts[k].recovery_point = true;
             // For k = 60 the key frame has pts 31744, and the packet after it moves from 33792 to
             // 30720, two frames before the key frame.
             facts[k + 1].pts = facts[k].pts - 1024;
             facts[k + 1].picture.poc = -2;
         }
         return facts;
     }},
    {"huge packets", [] { return pyramid(20, 10, 48, [](int k) { return (int64_t{1} << (20 + k)) + 7; }); }},
    {"positions beyond 4 GiB",
     [] { return pyramid(200, 50, (int64_t{5} << 32) + 3, [](int k) { return 188 * (3 + k % 40); }); }},
    {"positions far apart and unknown",
     [] {
         std::vector<PacketFacts> facts = pyramid(30, 10, 0, [](int) { return 188; });
         // The step from -1 to INT64_MAX is 2^63, one more than a signed 64-bit difference can
         // hold, and the next step falls all the way back to 0.
         facts[3].pos = -1;
         facts[4].pos = INT64_MAX;
         facts[5].pos = 0;
         facts[6].pos = INT64_MAX - 5;
         return facts;
     }},
    {"pts gaps, repeats and none",
     [] {
         std::vector<PacketFacts> facts = pyramid(120, 30, 48, [](int k) { return 500 + k; });
         for (size_t k = 10; k < 20; ++k) facts[k].pts = facts[9].pts;  // repeats
         for (size_t k = 40; k < facts.size(); ++k) facts[k].pts += int64_t{1} << 40;  // a gap
         facts[50].pts = facts[51].dts = INT64_MIN;
         facts[60].pts = INT64_MAX;
         // One above INT64_MIN, the value that stands for a missing timestamp, so the two must
         // stay distinct after loading.
         facts[61].dts = INT64_MIN + 1;
         return facts;
     }},
    {"fields and snapshots",
     [] {
         std::vector<PacketFacts> facts = pyramid(64, 16, 48, [](int k) { return 300 + 3 * k; });
         for (size_t k = 0; k < facts.size(); ++k) {
             facts[k].picture.structure = k % 2 ? PictureStructure::kBottomField : PictureStructure::kTopField;
             facts[k].picture.pairs_with_previous = k % 2;
             // Runs from 0 to 3 over the 64 packets, matching the four snapshots that edge_index
             // supplies.
             facts[k].snapshot = static_cast<int32_t>(k / 20);
             facts[k].parameter_sets = k % 20 == 0;
             facts[k].discard = k < 2;
             facts[k].probed = k < 5 ? ProbedOutput::kDropped : ProbedOutput::kPutOut;
         }
         return facts;
     }},
};

class SavedIndexEdges : public testing::TestWithParam<EdgeCase> {};

// Wraps an edge case's packets in an index with stream parameters filled in, including INT64_MAX
// as bit rate, a negative rate and extradata with a zero byte inside.
SavedIndex edge_index(const EdgeCase& edge) {
    SavedIndex index;
    index.source.size = int64_t{6} << 32;
    index.video_stream = 0;
    index.scan.facts = edge.facts();
    index.scan.parameter_snapshots = {"a", "b", "c", "d"};
    index.stream.known = true;
    index.stream.codec_id = 27;
    index.stream.codec_tag = 0x31637661;
    index.stream.format = 0;
    index.stream.bit_rate = INT64_MAX;
    index.stream.width = 1920;
    index.stream.height = 1080;
    index.stream.sample_aspect_num = 1;
    index.stream.video_delay = 2;
    index.stream.avg_rate_num = 25;
    index.stream.avg_rate_den = 1;
    index.stream.real_rate_num = -1;
    index.stream.extradata = std::string("\x01\x64\x00\x1f\xff\xe1\0\x19", 8);
    return index;
}

TEST_P(SavedIndexEdges, RoundTrip) {
    const SavedIndex index = edge_index(GetParam());
    const std::string bytes = save_index(index);
    expect_same(load_index(bytes), index);
    // Saving the loaded index must give identical bytes, which also catches a difference in a
    // field that expect_same does not compare.
    EXPECT_EQ(save_index(load_index(bytes)), bytes);
}

TEST_P(SavedIndexEdges, EveryCutAndEveryFlippedByteIsRefused) {
    const std::string bytes = save_index(edge_index(GetParam()));
    // Every cut of a small table; of a large one, every cut near either end and a sample.
    for (size_t n = 0; n < bytes.size(); n += n < 200 || n + 200 > bytes.size() ? 1 : 97) {
        EXPECT_THROW(load_index(bytes.substr(0, n)), std::invalid_argument) << "cut at " << n;
    }
    for (size_t k = 0; k < bytes.size(); k += k < 200 || k + 200 > bytes.size() ? 1 : 89) {
        std::string damaged = bytes;
        // Flips a single bit, so the length stays the same and the damage has to be noticed from
        // the content.
        damaged[k] = static_cast<char>(damaged[k] ^ 0x40);
        EXPECT_THROW(load_index(damaged), std::invalid_argument) << "byte " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, SavedIndexEdges, testing::ValuesIn(kEdgeCases),
                         [](const testing::TestParamInfo<EdgeCase>& info) {
                             std::string name;
                             // Test names may hold only letters, digits and underscores, so
                             // "B-pyramids" becomes "B_pyramids". Case names must still differ
                             // after this replacement.
                             for (const char* c = info.param.name; *c; ++c) name += std::isalnum(*c) ? *c : '_';
                             return name;
                         });

// The kinds make a regular stream's index small: a few bytes a packet, mostly its size.
TEST(SavedIndex, ARegularStreamTakesAFewBytesAPacket) {
    SavedIndex index;
    index.scan.facts = pyramid(30000, 250, 48, [](int k) { return k % 250 == 0 ? 60000 : 3000 + (k * 7919) % 4000; });
    // The whole saved size is shared out, fixed parts included: 3.1 bytes a packet allows 93000
    // bytes for the 30000 packets.
    const double per_packet = static_cast<double>(save_index(index).size()) / 30000.0;
    EXPECT_LE(per_packet, 3.1);
    // Positions a TS packet apart take one byte.
    index.scan.facts = pyramid(30000, 250, 0, [](int k) { return 188 * (1 + k % 50); });
    EXPECT_LE(static_cast<double>(save_index(index).size()) / 30000.0, 2.1);
}

TEST(SavedIndex, EveryCutAndEveryFlippedByteIsRefused) {
    const std::string bytes = save_index(sample());
    for (size_t n = 0; n < bytes.size(); ++n) EXPECT_THROW(load_index(bytes.substr(0, n)), std::invalid_argument);
    for (size_t k = 0; k < bytes.size(); ++k) {
        std::string damaged = bytes;
        damaged[k] = static_cast<char>(damaged[k] ^ 0x40);
        EXPECT_THROW(load_index(damaged), std::invalid_argument) << "byte " << k;
    }
}

TEST(SavedIndex, AnotherVersionIsRefusedByName) {
    std::string bytes = save_index(sample());
    // Byte 8 holds the version. Changing it also damages the table, so the exact message below
    // shows that the version is reported ahead of any general complaint about damage. The expected
    // text has to change whenever the format version does.
    bytes[8] = 2;
    try {
        load_index(bytes);
        FAIL() << "an index of version 2 was read";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid index: version 2, this build reads version 3");
    }
}

}  // namespace
}  // namespace morvane
