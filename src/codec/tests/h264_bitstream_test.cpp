#include "codec/h264_bitstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/tests/nal_units.h"

namespace morvane::h264 {
namespace {

using Bytes = std::vector<uint8_t>;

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

}  // namespace
}  // namespace morvane::h264
