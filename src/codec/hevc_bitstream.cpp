/*
 * Extracts from HEVC units the facts needed to follow which parameter sets and pictures the
 * decoder accepts. Packets go through scan_nal_units and extradata in an hvcC box through
 * hvcc_units; either way the units end up in scan_nal, which checks them with nal_header and fills
 * a PacketNals. SPS units take a longer path through read_sps, because the block size lies behind
 * many variable-length fields. Malformed parameter sets are dropped rather than reported, so
 * callers see only those whose ids could be read.
 */
#include "codec/hevc_bitstream.h"

#include <algorithm>

#include "codec/nal_walk.h"
#include "codec/rbsp_reader.h"

namespace morvane::hevc {
namespace {

// profile_tier_level() without its level: general_profile_space to general_inbld_flag.
constexpr size_t kProfileBits = 88;

// The RBSP bytes the SPS reader needs: the profile_tier_level of up to 7 sub-layers, then
// a dozen Exp-Golomb codes.
constexpr size_t kSpsBytes = 160;

}  // namespace

NalHeader nal_header(const uint8_t* data, size_t size) {
    NalHeader h;
    if (!data || size < 2) return h;
    h.type = (data[0] >> 1) & 0x3F;
    // The layer id straddles the two bytes: its top bit is the low bit of the first, its other
    // five are the high bits of the second. Bytes 40 01 give type 32, layer 0 and temporal id 0.
    h.layer = static_cast<uint8_t>(((data[0] & 1) << 5) | (data[1] >> 3));
    // The field is stored plus one, so a coded 0 becomes -1 and makes the header invalid.
    h.temporal_id = (data[1] & 7) - 1;
    h.valid = (data[0] & 0x80) == 0 && h.temporal_id >= 0 && h.layer != 63;
    return h;
}

// Two ranges are needed because the reserved types between them are not decoded as pictures.
bool decoded_slice(uint8_t type) { return type <= kRaslR || (type >= kBlaWLp && type <= kCra); }

// Fields must be consumed strictly in bitstream order, even those whose values are dropped, since
// each one's position depends on the lengths before it. Until `valid` is set, vps_id and
// max_sub_layers may already be filled in from an SPS that is then refused.
SpsFacts read_sps(const uint8_t* data, size_t size) {
    SpsFacts sps;
    if (size < 3) return sps;
    const std::string rbsp = unescape_rbsp(data + 2, size - 2, kSpsBytes);
    RbspReader r(rbsp);
    sps.vps_id = static_cast<int32_t>(r.bits(4));
    const uint32_t sub_layers_minus1 = r.bits(3);
    sps.max_sub_layers = static_cast<int32_t>(sub_layers_minus1) + 1;
    r.skip(1);  // sps_temporal_id_nesting_flag
    r.skip(kProfileBits + 8);
    bool profile_present[8] = {}, level_present[8] = {};
    for (uint32_t i = 0; i < sub_layers_minus1; ++i) {
        profile_present[i] = r.bit();
        level_present[i] = r.bit();
    }
    // Flag pairs and padding together take 16 bits whenever there are extra sub-layers: with
    // sub_layers_minus1 at 2, 4 flag bits and 2 * (8 - 2) = 12 padding bits.
    if (sub_layers_minus1 > 0) r.skip(2 * (8 - sub_layers_minus1));  // reserved_zero_2bits
    for (uint32_t i = 0; i < sub_layers_minus1; ++i) {
        if (profile_present[i]) r.skip(kProfileBits);
        if (level_present[i]) r.skip(8);
    }
    const uint32_t id = r.ue();
    const uint32_t chroma_format_idc = r.ue();
    if (chroma_format_idc == 3) r.skip(1);  // separate_colour_plane_flag
    r.ue();                                 // pic_width_in_luma_samples
    r.ue();                                 // pic_height_in_luma_samples
    if (r.bit()) {                          // conformance_window_flag
        for (int k = 0; k < 4; ++k) r.ue();
    }
    r.ue();  // bit_depth_luma_minus8
    r.ue();  // bit_depth_chroma_minus8
    r.ue();  // log2_max_pic_order_cnt_lsb_minus4
    const bool ordering_for_each = r.bit();
    // Without the flag a single set of three values is coded, for the highest sub-layer. With
    // sub_layers_minus1 at 2, the loop runs once when the flag is clear and three times when it is
    // set.
    for (uint32_t i = ordering_for_each ? 0 : sub_layers_minus1; i <= sub_layers_minus1; ++i) {
        r.ue();  // sps_max_dec_pic_buffering_minus1
        r.ue();  // sps_max_num_reorder_pics
        r.ue();  // sps_max_latency_increase_plus1
    }
    const uint32_t log2_min_cb_minus3 = r.ue();
    // FFmpeg's own bounds: 16 SPS ids, CTBs of 16 to 64 (hevc/ps.c).
    if (!r.inside() || id >= 16 || chroma_format_idc > 3 || log2_min_cb_minus3 > 3) return sps;
    sps.id = static_cast<int32_t>(id);
    // The coded 0 to 3 maps to 8, 16, 32 or 64 luma samples.
    sps.min_cb_size = 1 << (log2_min_cb_minus3 + 3);
    sps.valid = true;
    return sps;
}

void scan_nal(const uint8_t* data, size_t size, PacketNals& out) {
    const NalHeader h = nal_header(data, size);
    // Units of other layers belong to the views the decoder leaves out by default.
    if (!h.valid || h.layer != 0) return;
    if (decoded_slice(h.type)) {
        if (out.has_slice) return;
        out.has_slice = true;
        out.slice_type = h.type;
        out.slice_temporal_id = h.temporal_id;
        const std::string head = unescape_rbsp(data + 2, size - 2, 16);
        RbspReader reader(head);
        out.first_slice_segment = reader.bit();
        // IRAP slices carry one extra flag ahead of the PPS id; leaving it unread would shift the
        // Exp-Golomb code and give a wrong id.
        if (is_irap(h.type)) reader.skip(1);  // no_output_of_prior_pics_flag
        const uint32_t pps = reader.ue();
        if (reader.inside() && pps < 64) out.slice_pps = static_cast<int32_t>(pps);
        return;
    }
    const std::string unit(reinterpret_cast<const char*>(data), size);
    if (h.type == kEos || h.type == kEob) {
        out.end_of_sequence = true;
    } else if (h.type == kVps) {
        // The raw byte can be used without unescaping: a valid header's second byte is not zero,
        // so data[2] cannot be an emulation prevention byte. Its top four bits are the VPS id.
        if (size > 2) out.parameter_sets[(kVps << 8) | (data[2] >> 4)] = unit;
    } else if (h.type == kSps) {
        const SpsFacts sps = read_sps(data, size);
        if (!sps.valid) return;
        out.parameter_sets[(kSps << 8) | sps.id] = unit;
        out.sps[sps.id] = sps;
    } else if (h.type == kPps) {
        const std::string head = unescape_rbsp(data + 2, size - 2, 16);
        RbspReader reader(head);
        const uint32_t id = reader.ue();
        const uint32_t sps = reader.ue();
        // Both ids must be readable and in range before either map is touched, so a stored PPS has
        // an entry in pps_sps too.
        if (!reader.inside() || id >= 64 || sps >= 16) return;
        out.parameter_sets[(kPps << 8) | static_cast<int32_t>(id)] = unit;
        out.pps_sps[static_cast<int32_t>(id)] = static_cast<int32_t>(sps);
    }
}

int nal_length_size_of(const uint8_t* extradata, size_t size) {
    if (!extradata || size < 23) return 0;
    // A first byte of 0 is ambiguous between an hvcC box and Annex B. Start codes 00 00 01 and 00
    // 00 00 01 both have a zero second byte and a third of at most 1, so anything else counts as
    // hvcC.
    const bool hvcc = extradata[0] == 1 || (extradata[0] == 0 && (extradata[1] || extradata[2] > 1));
    return hvcc ? (extradata[21] & 3) + 1 : 0;
}

std::vector<std::string> hvcc_units(const uint8_t* extradata, size_t size) {
    std::vector<std::string> units;
    if (nal_length_size_of(extradata, size) == 0) return units;
    const int arrays = extradata[22];
    size_t pos = 23;
    for (int a = 0; a < arrays; ++a) {
        // Each size check comes before the bytes it covers are read, which keeps pos within size
        // and the subtractions from wrapping. A truncated box returns the units completed so far.
        if (size - pos < 3) return units;
        // The array's first byte, which holds its unit type, is passed over because each unit's
        // own header gives the type.
        const size_t count = static_cast<size_t>(extradata[pos + 1]) << 8 | extradata[pos + 2];
        pos += 3;
        for (size_t k = 0; k < count; ++k) {
            if (size - pos < 2) return units;
            const size_t length = static_cast<size_t>(extradata[pos]) << 8 | extradata[pos + 1];
            if (length > size - pos - 2) return units;
            units.emplace_back(reinterpret_cast<const char*>(extradata + pos + 2), length);
            pos += 2 + length;
        }
    }
    return units;
}

// The 18 bytes asked of a slice are its two-byte header plus the 16 bytes scan_nal unescapes, so
// raising one limit means raising the other.
PacketNals scan_nal_units(const uint8_t* data, size_t size, int nal_length_size) {
    PacketNals out;
    // The slice segment header's first bytes after the unit header: enough for its PPS id.
    walk_nal_units(
        data, size, nal_length_size, [](uint8_t header) { return decoded_slice((header >> 1) & 0x3F); }, 18,
        [&out](const uint8_t* unit, size_t length) { scan_nal(unit, length, out); },
        [&out] { return out.has_slice; });
    return out;
}

}  // namespace morvane::hevc
