// The head reads of H.264 packets: what the scan finds in the heads is what it finds in
// the whole packet.
#include "codec/h264.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/h264_bitstream.h"
#include "codec/tests/nal_units.h"
#include "index/packet_heads.h"

namespace morvane::h264 {
namespace {

using Bytes = std::vector<uint8_t>;

// A NAL unit: its header byte, then `size - 1` bytes of a pattern without zeros.
Bytes unit(uint8_t header, size_t size) {
    Bytes out{header};
    // The values stay within 0x40 to 0xA0, so a zero read back inside such a unit is a byte that
    // was not fetched, and a piece put back slightly off its offset does not match.
    for (size_t i = 1; i < size; ++i) out.push_back(static_cast<uint8_t>(0x40 + i % 97));
    return out;
}

// What the read callback of as_read served: `bytes` adds up each request after clamping, so a
// range fetched twice counts twice against a case's limit.
struct Read {
    Bytes packet;
    size_t bytes = 0;
    size_t calls = 0;
};

// The packet as the demuxer gets it during the scan: the heads' bytes, zeros elsewhere.
Bytes as_read(const Bytes& packet, int length_size, Read* stats = nullptr) {
    Read local;
    Read& r = stats ? *stats : local;
    r.packet = packet;
    auto pieces = read_packet_head(
        packet.size(), length_size,
        [&](size_t offset, uint8_t* dst, size_t n) {
            // A request past the end gives 0; testing the offset first keeps the unsigned
            // subtraction from wrapping to a huge count.
            const size_t got = offset < packet.size() ? std::min(n, packet.size() - offset) : 0;
            std::memcpy(dst, packet.data() + offset, got);
            r.bytes += got;
            ++r.calls;
            return got;
        },
        head_rule());
    EXPECT_TRUE(pieces.has_value());
    PacketHeads heads({{100, static_cast<int64_t>(packet.size()), pieces ? *pieces : std::vector<PacketPiece>{}}});
    // Ten bytes of margin on each side: the sample lies at file offset 100 and the fill starts at
    // 90, so it crosses both borders. 0xEE marks what the fill leaves unwritten.
    Bytes out(packet.size() + 20, 0xEE);
    // The file around the sample is read as it is (here: 0xAA).
    const int64_t got = heads.fill(90, out.data(), out.size(), [](int64_t, uint8_t* dst, size_t n) {
        std::memset(dst, 0xAA, n);
        return static_cast<int64_t>(n);
    });
    EXPECT_EQ(got, static_cast<int64_t>(out.size()));
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(out[i], 0xAA);
    for (size_t i = 10 + packet.size(); i < out.size(); ++i) EXPECT_EQ(out[i], 0xAA);
    return Bytes(out.begin() + 10, out.begin() + 10 + static_cast<std::ptrdiff_t>(packet.size()));
}

void expect_same_scan(const Bytes& real, const Bytes& read, int length_size) {
    // The splitter's verdict depends on the length fields up to the packet's end, so the heads
    // must hold those of later slices too, though the scan stops at the first.
    EXPECT_EQ(splitter_rejects(real.data(), real.size(), length_size),
              splitter_rejects(read.data(), read.size(), length_size));
    const PacketNals a = scan_nal_units(real.data(), real.size(), length_size);
    const PacketNals b = scan_nal_units(read.data(), read.size(), length_size);
    EXPECT_EQ(a.has_slice, b.has_slice);
    EXPECT_EQ(a.idr, b.idr);
    EXPECT_EQ(a.reference, b.reference);
    EXPECT_EQ(a.recovery_point, b.recovery_point);
    EXPECT_EQ(a.x264_build, b.x264_build);
    EXPECT_EQ(a.parameter_sets, b.parameter_sets);
    EXPECT_EQ(a.pps_sps, b.pps_sps);
    EXPECT_EQ(a.slice_pps, b.slice_pps);
}

TEST(PacketHeads, TheScanFindsInTheHeadsWhatItFindsInTheWholePacket) {
    const Bytes sps{0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50};
    const Bytes pps{0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
    struct Case {
        const char* name;
        std::vector<Bytes> units;
        size_t at_most;  // bytes read, where less than the packet
    };
    // The limits leave some room: the long SEI takes 5000 bytes and its slice 1000, and 6200
    // covers the length fields besides. 0x41 has nal_ref_idc 2 and 0x01 has 0, which sets the
    // first two cases apart.
    const std::vector<Case> cases = {
        {"a reference slice: its first 1000 bytes", {unit(0x41, 30000)}, 1100},
        {"a non-reference slice: 60 bytes", {unit(0x01, 30000)}, 200},
        {"an IDR slice after its parameter sets", {sps, pps, unit(0x65, 30000)}, 200},
        {"a long SEI first, read whole", {unit(0x06, 5000), unit(0x41, 30000)}, 6200},
        {"several slices: their length fields", {unit(0x41, 5000), unit(0x41, 5000), unit(0x41, 5000)}, 1400},
        {"no slice: every unit whole", {sps, pps, unit(0x06, 3000)}, 4000},
        {"a parameter set after the first slice is no part of the scan", {unit(0x01, 3000), pps}, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int length_size : {4, 2}) {
            const Bytes real = length_prefixed(c.units, length_size);
            Read stats;
            const Bytes read = as_read(real, length_size, &stats);
            expect_same_scan(real, read, length_size);
            EXPECT_LE(stats.bytes, c.at_most);
            // Every byte the heads hold is the packet's.
            for (size_t i = 0; i < real.size(); ++i) {
                // A zero is either a byte not fetched or a real one, as in the high bytes of a
                // length field, so only nonzero bytes can be compared.
                if (read[i] != 0) {
                    ASSERT_EQ(read[i], real[i]) << i;
                }
            }
        }
    }
}

TEST(PacketHeads, APacketWhoseLengthsDoNotChainIsReadWhole) {
    Bytes damaged = length_prefixed({unit(0x41, 3000)}, 4);
    // The length 3000 is 00 00 0B B8; this makes it 00 00 7F B8, or 32696, in a packet of 3004
    // bytes.
    damaged[2] = 0x7F;  // a length beyond the packet
    Read stats;
    const Bytes read = as_read(damaged, 4, &stats);
    EXPECT_EQ(read, damaged);
    EXPECT_TRUE(splitter_rejects(read.data(), read.size(), 4));
    Bytes cut = length_prefixed({unit(0x41, 3000), unit(0x41, 3000)}, 4);
    // The second unit claims 3000 bytes from offset 3008 and the packet now ends at 6006, so the
    // damage shows only when the lengths are followed past the first slice.
    cut.resize(cut.size() - 2);  // the last unit ends past the packet
    EXPECT_EQ(as_read(cut, 4), cut);
}

TEST(PacketHeads, AStreamWithStartCodesInItsSamplesHasNoHeadReads) {
    Bytes annex_b{0, 0, 0, 1};
    const Bytes slice = unit(0x41, 3000);
    annex_b.insert(annex_b.end(), slice.begin(), slice.end());
    // As a four-byte length the start code says 1, which fits; the next four bytes, 41 42 43 44,
    // would then be a length far past the packet. Unlike the damaged packets above, this one must
    // give no pieces at all.
    EXPECT_FALSE(read_packet_head(
        annex_b.size(), 4,
        [&](size_t offset, uint8_t* dst, size_t n) {
            std::memcpy(dst, annex_b.data() + offset, n);
            return n;
        },
        head_rule()));
}

}  // namespace
}  // namespace morvane::h264
