// The HEVC bitstream reader over units built here and over x265's own parameter sets.
#include "codec/hevc_bitstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/tests/hevc_units.h"
#include "codec/tests/nal_units.h"

namespace morvane::hevc {
namespace {

// The 16 bits are forbidden_zero_bit, six of type, six of layer and three of temporal id plus 1.
// So 10 03 gives type 8 and temporal id 2, and 03 f9 gives type 1 and layer 32 + 31 = 63, the
// layer's top bit coming from the first byte.
TEST(HevcNalHeader, ReadsTypeLayerAndTemporalIdAsFfmpegsSplitter) {
    struct Case { Bytes bytes; bool valid; int type, layer, tid; };
    const Case cases[] = {
        {{0x40, 0x01}, true, kVps, 0, 0},
        {{0x26, 0x01}, true, kIdrWRadl, 0, 0},
        {{0x2a, 0x01}, true, kCra, 0, 0},
        {{0x10, 0x03}, true, kRaslN, 0, 2},
        {{0x02, 0x09}, true, kTrailR, 1, 0},   // nuh_layer_id 1
        {{0xa6, 0x01}, false, kIdrWRadl, 0, 0},  // forbidden_zero_bit
        {{0x26, 0x00}, false, kIdrWRadl, 0, -1},  // nuh_temporal_id_plus1 0
        {{0x03, 0xf9}, false, kTrailR, 63, 0},  // nuh_layer_id 63
        {{0x26}, false, 0, 0, 0},               // one byte
    };
    for (const Case& c : cases) {
        const NalHeader h = nal_header(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(h.valid, c.valid) << int(c.bytes[0]);
        // A refused header of two bytes still has its fields filled in, as the table expects; for
        // a single byte only `valid` is checked.
        if (c.bytes.size() < 2) continue;
        EXPECT_EQ(h.type, c.type);
        EXPECT_EQ(h.layer, c.layer);
        EXPECT_EQ(h.temporal_id, c.tid);
    }
}

TEST(HevcNalHeader, ClassifiesTheTypesTheDecoderDecodes) {
    for (int t = 0; t < 64; ++t) {
        const auto type = static_cast<uint8_t>(t);
        // Types 22 and 23 lie in the IRAP range but are reserved, so is_irap takes them and
        // decoded_slice does not; likewise 10, 12 and 14 count as sub-layer non-reference without
        // being decoded.
        EXPECT_EQ(decoded_slice(type), t <= 9 || (t >= 16 && t <= 21)) << t;
        EXPECT_EQ(is_irap(type), t >= 16 && t <= 23) << t;
        EXPECT_EQ(sub_layer_non_reference(type), t <= 14 && t % 2 == 0) << t;
    }
}

TEST(HevcSps, ReadsIdsSubLayersAndMinimumCodingBlock) {
    const SpsFacts sps = read_sps(kSpsUnit.data(), kSpsUnit.size());
    ASSERT_TRUE(sps.valid);
    EXPECT_EQ(sps.id, 0);
    EXPECT_EQ(sps.vps_id, 0);
    EXPECT_EQ(sps.max_sub_layers, 1);
    EXPECT_EQ(sps.min_cb_size, 8);
    // Cut inside its fields, it is not read.
    EXPECT_FALSE(read_sps(kSpsUnit.data(), 20).valid);
}

TEST(HevcScanNalUnits, ReadsParameterSetsAndTheFirstSliceSegment) {
    for (const int length_size : {0, 4, 2}) {
        // 0x46 is type 35, an access unit delimiter, which must not be stored: hence three
        // parameter sets below. The second slice is not a first segment and names PPS 1, so
        // reading on past the first slice would change both results.
        const std::vector<Bytes> units = {{0x46, 0x01, 0x10}, kVpsUnit, kSpsUnit, kPpsUnit, slice(kCra, true, 0), slice(kCra, false, 1)};
        const Bytes packet = length_size ? length_prefixed(units, length_size) : annex_b(units);
        const PacketNals nals = scan_nal_units(packet.data(), packet.size(), length_size);
        EXPECT_TRUE(nals.has_slice) << length_size;
        EXPECT_EQ(nals.slice_type, kCra);
        EXPECT_TRUE(nals.first_slice_segment);
        EXPECT_EQ(nals.slice_pps, 0);
        ASSERT_EQ(nals.parameter_sets.size(), 3u);
        // The ids here are 0, so the key is the shifted type alone: 32 << 8, or 8192, for the VPS.
        EXPECT_EQ(nals.parameter_sets.at(kVps << 8), std::string(kVpsUnit.begin(), kVpsUnit.end()));
        EXPECT_EQ(nals.parameter_sets.at(kSps << 8), std::string(kSpsUnit.begin(), kSpsUnit.end()));
        EXPECT_EQ(nals.parameter_sets.at(kPps << 8), std::string(kPpsUnit.begin(), kPpsUnit.end()));
        EXPECT_EQ(nals.pps_sps.at(0), 0);
        EXPECT_FALSE(nals.end_of_sequence);
    }
}

TEST(HevcScanNalUnits, ReadsSliceFlagsAndEndOfSequence) {
    struct Case { std::vector<Bytes> units; bool first; int32_t pps; bool eos; };
    // IDR and CRA slices carry no_output_of_prior_pics_flag between the first-segment flag and the
    // PPS id and trailing pictures do not, so both kinds are needed to check where the id is read.
    const Case cases[] = {
        {{slice(kTrailR, true, 2)}, true, 2, false},
        {{slice(kTrailR, false, 1)}, false, 1, false},
        {{slice(kIdrNLp, true, 1)}, true, 1, false},
        {{{0x48, 0x01}, slice(kCra, true, 0)}, true, 0, true},  // EOS first
        // A unit of layer 1 is the other view's: the base layer's slice is the one read.
        {{{0x02, 0x09, 0x80}, slice(kTrailN, true, 1)}, true, 1, false},
    };
    for (const Case& c : cases) {
        const Bytes packet = annex_b(c.units);
        const PacketNals nals = scan_nal_units(packet.data(), packet.size(), 0);
        ASSERT_TRUE(nals.has_slice);
        EXPECT_EQ(nals.first_slice_segment, c.first);
        EXPECT_EQ(nals.slice_pps, c.pps);
        EXPECT_EQ(nals.end_of_sequence, c.eos);
    }
}

TEST(HevcExtradata, TakesAnHvccBoxAsFfmpegsDecoderDoes) {
    Bytes hvcc(23, 0);
    hvcc[0] = 1;
    hvcc[21] = 0xfc | 3;  // lengthSizeMinusOne 3
    struct Case { Bytes head; size_t size; int expected; };
    const Case cases[] = {
        {{1}, 23, 4},
        {{0, 1}, 23, 4},        // version 0, an earlier writer's
        {{0, 0, 2}, 23, 4},
        {{0, 0, 1}, 23, 0},     // a start code
        {{0, 0, 0, 1}, 23, 0},  // a four-byte start code
        {{1}, 22, 0},           // shorter than an hvcC box with no arrays
    };
    for (const Case& c : cases) {
        Bytes extra = hvcc;
        // This clears the version byte of 1 too, so `head` alone decides the first four bytes: {0,
        // 0, 2} is taken because its third byte is above 1, {0, 0, 1} is not.
        std::fill(extra.begin(), extra.begin() + 4, 0);
        std::copy(c.head.begin(), c.head.end(), extra.begin());
        // The 22-byte case passes the same 23-byte buffer with a smaller size, so only the size
        // can refuse it.
        EXPECT_EQ(nal_length_size_of(extra.data(), c.size), c.expected) << int(c.head.size());
    }
}

TEST(HevcExtradata, ListsTheUnitsOfAnHvccBoxsArrays) {
    Bytes box(22, 0);
    box[0] = 1;
    box[21] = 3;
    box.push_back(3);  // numOfArrays
    for (const Bytes* unit : {&kVpsUnit, &kSpsUnit, &kPpsUnit}) {
        // One array: the unit type (0x40 >> 1 is 32 for the VPS), a two-byte count of 1, then a
        // two-byte length whose high byte is fixed at 0, so a unit must stay under 256 bytes.
        box.insert(box.end(), {static_cast<uint8_t>((*unit)[0] >> 1), 0, 1, 0, static_cast<uint8_t>(unit->size())});
        box.insert(box.end(), unit->begin(), unit->end());
    }
    const std::vector<std::string> units = hvcc_units(box.data(), box.size());
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[1], std::string(kSpsUnit.begin(), kSpsUnit.end()));
    // Cut inside the PPS, the units before it remain.
    EXPECT_EQ(hvcc_units(box.data(), box.size() - 1).size(), 2u);
}

}  // namespace
}  // namespace morvane::hevc
