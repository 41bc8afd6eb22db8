// The head reads of HEVC packets: what the scan and FFmpeg's HEVC parser read of a packet is
// inside its heads, and the slice data is not read.
#include "codec/hevc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/hevc_bitstream.h"
#include "codec/tests/nal_units.h"
#include "index/packet_heads.h"

namespace morvane::hevc {
namespace {

using Bytes = std::vector<uint8_t>;

// A NAL unit: its two header bytes (nuh_temporal_id_plus1 1, layer `layer`), then `size - 2`
// bytes of a pattern without zeros.
Bytes unit(uint8_t type, size_t size, uint8_t layer = 0) {
    Bytes out{static_cast<uint8_t>(type << 1 | layer >> 5), static_cast<uint8_t>((layer & 31) << 3 | 1)};
    for (size_t i = 2; i < size; ++i) out.push_back(static_cast<uint8_t>(0x40 + i % 97));
    return out;
}

// The packet's bytes that the head reads fetch, zeros elsewhere; `*read`: how many.
Bytes heads_of(const Bytes& packet, int length_size, size_t* read) {
    *read = 0;
    const auto pieces = read_packet_head(
        packet.size(), length_size,
        [&](size_t offset, uint8_t* dst, size_t n) {
            const size_t got = offset < packet.size() ? std::min(n, packet.size() - offset) : 0;
            std::memcpy(dst, packet.data() + offset, got);
            *read += got;
            return got;
        },
        head_rule());
    EXPECT_TRUE(pieces.has_value());
    Bytes out(packet.size(), 0);
    if (!pieces) return out;
    for (const PacketPiece& p : *pieces) std::memcpy(out.data() + p.offset, p.bytes.data(), p.bytes.size());
    return out;
}

TEST(HevcHeads, HoldEveryUnitBeforeTheSliceAndTheSliceHeader) {
    struct Case { const char* name; std::vector<Bytes> units; size_t slice; };
    const Case cases[] = {
        {"parameter sets, CRA", {unit(kAud, 3), unit(kVps, 24), unit(kSps, 42), unit(kPps, 6), unit(kCra, 4000),
                                 unit(kSeiSuffix, 40)}, 4},
        {"trailing picture", {unit(kTrailR, 6000)}, 0},
        {"other layer's slice first", {unit(kTrailR, 900, 1), unit(kTrailN, 5000)}, 1},
    };
    for (const Case& c : cases) {
        for (const int length_size : {4, 2}) {
            const Bytes packet = length_prefixed(c.units, length_size);
            size_t read = 0;
            const Bytes heads = heads_of(packet, length_size, &read);
            // Every unit up to the slice whole, and of the slice its first 64 bytes.
            size_t pos = 0;
            for (size_t u = 0; u <= c.slice; ++u) {
                pos += static_cast<size_t>(length_size);
                const size_t n = u == c.slice ? 64 : c.units[u].size();
                EXPECT_TRUE(std::equal(heads.begin() + pos, heads.begin() + pos + n, packet.begin() + pos))
                    << c.name << " unit " << u;
                pos += c.units[u].size();
            }
            EXPECT_LT(read, packet.size() / 2) << c.name;
            // The scan finds in the heads what it finds in the whole packet.
            const PacketNals whole = scan_nal_units(packet.data(), packet.size(), length_size);
            const PacketNals part = scan_nal_units(heads.data(), heads.size(), length_size);
            EXPECT_EQ(part.has_slice, whole.has_slice) << c.name;
            EXPECT_EQ(part.slice_type, whole.slice_type) << c.name;
            EXPECT_EQ(part.slice_pps, whole.slice_pps) << c.name;
            EXPECT_EQ(part.parameter_sets, whole.parameter_sets) << c.name;
        }
    }
}

}  // namespace
}  // namespace morvane::hevc
