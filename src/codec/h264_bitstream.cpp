/*
 * Gathers what one H.264 packet tells up to its first slice. scan_nal_units passes the framing to
 * walk_nal_units, which feeds units to scan_nal, and that adds what it finds to one shared
 * PacketNals. nal_length_size_of supplies the length width that scan_nal_units and
 * splitter_rejects take; with 0, meaning start codes, splitter_rejects has no length fields to
 * check and returns false.
 */
#include "codec/h264_bitstream.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "codec/nal_walk.h"
#include "codec/rbsp_reader.h"

namespace morvane::h264 {
namespace {

enum SeiType : uint32_t { kUserDataUnregistered = 5, kRecoveryPoint = 6 };

int32_t x264_build_of(const std::string& payload) {
    // A 16-byte UUID, then x264's option string. The rule is FFmpeg's decoder's own, so that
    // the build recorded here is the one the decoder would have picked up.
    if (payload.size() <= 16) return -1;
    const std::string text = payload.substr(16, 64);
    int build = -1;
    if (std::sscanf(text.c_str(), "x264 - core %d", &build) != 1) return -1;
    // Four leading zeros are a special case: "x264 - core 00001" parses as 1 and gives 67, while
    // "x264 - core 1" stays 1.
    if (build == 1 && text.compare(0, 16, "x264 - core 0000") == 0) return 67;
    return build > 0 ? build : -1;
}

void scan_sei(const uint8_t* data, size_t size, PacketNals& out) {
    const std::string rbsp = unescape_rbsp(data + 1, size - 1, 4096);
    size_t i = 0;
    // A message needs at least its type, its size and the RBSP trailing bits after it.
    while (i + 2 < rbsp.size()) {
        // Type and size are each coded as a run of 0xFF bytes worth 255 apiece plus one final
        // byte, so FF 2A means 255 + 42 = 297.
        uint32_t type = 0, length = 0;
        while (i < rbsp.size() && static_cast<uint8_t>(rbsp[i]) == 0xFF) type += 255, ++i;
        if (i >= rbsp.size()) return;
        type += static_cast<uint8_t>(rbsp[i++]);
        while (i < rbsp.size() && static_cast<uint8_t>(rbsp[i]) == 0xFF) length += 255, ++i;
        if (i >= rbsp.size()) return;
        length += static_cast<uint8_t>(rbsp[i++]);
        // A size reaching past the bytes held is clamped for the read only; the full length then
        // carries i past the end and stops the loop.
        const size_t available = std::min<size_t>(length, rbsp.size() - i);
        if (type == kRecoveryPoint) out.recovery_point = true;
        if (type == kUserDataUnregistered) {
            const int32_t build = x264_build_of(rbsp.substr(i, available));
            if (build > 0) out.x264_build = build;
        }
        i += length;
    }
}

}  // namespace

void scan_nal(const uint8_t* data, size_t size, PacketNals& out) {
    if (size < 1) return;
    const uint8_t type = data[0] & 0x1F;
    if (type == kSlice || type == kIdrSlice) {
        // The reference flag and PPS id are taken from the first slice alone, while idr
        // accumulates over later slices passed in with the same `out`.
        if (!out.has_slice) {
            out.reference = (data[0] & 0x60) != 0;
            const std::string head = unescape_rbsp(data + 1, size - 1, 16);
            RbspReader reader(head);
            reader.ue();  // first_mb_in_slice
            reader.ue();  // slice_type
            const uint32_t pps = reader.ue();
            if (head.size() >= 2 && pps < 256) out.slice_pps = static_cast<int32_t>(pps);
        }
        out.has_slice = true;
        out.idr = out.idr || type == kIdrSlice;
    } else if (type == kSei) {
        scan_sei(data, size, out);
    } else if (type == kSps || type == kPps) {
        const std::string head = unescape_rbsp(data + 1, size - 1, 16);
        RbspReader reader(head);
        if (type == kSps) reader.bits(24);  // profile_idc, constraint flags, level_idc
        const uint32_t id = reader.ue();
        if (id < 256) {
            // A repeated id replaces the earlier unit. SPS 0 gets the key 7 * 256 + 0 = 1792.
            out.parameter_sets[(type << 8) | static_cast<int32_t>(id)] = std::string(reinterpret_cast<const char*>(data), size);
            if (type == kPps) out.pps_sps[static_cast<int32_t>(id)] = static_cast<int32_t>(reader.ue());
        }
    }
}

int nal_length_size_of(const uint8_t* extradata, size_t size) {
    // Start codes begin with a zero byte, so Annex B extradata fails the version test and yields
    // 0.
    if (!extradata || size < 7 || extradata[0] != 1) return 0;
    return (extradata[4] & 0x03) + 1;
}

bool splitter_rejects(const uint8_t* data, size_t size, int nal_length_size) {
    if (!data || nal_length_size <= 0) return false;
    const size_t width = static_cast<size_t>(nal_length_size);
    size_t pos = 0;
    // pos never passes size, so the subtraction cannot wrap. In 10 bytes with 4-byte lengths, a
    // length of 6 ends exactly at the end and is accepted, while 7 exceeds the 6 bytes left. One
    // to three trailing bytes are ignored.
    while (size - pos >= 4) {
        const size_t left = size - pos;
        if (left <= width) return true;
        size_t length = 0;
        for (size_t b = 0; b < width; ++b) length = (length << 8) | data[pos + b];
        if (length == 0 || length > left - width) return true;
        pos += width + length;
    }
    return false;
}

PacketNals scan_nal_units(const uint8_t* data, size_t size, int nal_length_size) {
    PacketNals out;
    walk_nal_units(
        data, size, nal_length_size,
        [](uint8_t header) {
            const uint8_t type = header & 0x1F;
            return type == kSlice || type == kIdrSlice;
        },
        16, [&out](const uint8_t* unit, size_t length) { scan_nal(unit, length, out); },
        [&out] { return out.has_slice; });
    return out;
}

}  // namespace morvane::h264
