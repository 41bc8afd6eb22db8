// What the packet scan learns from the H.264 bitstream itself, beyond the container's
// timestamps and key flags: which packets are IDR pictures or carry a recovery point (the
// clean places to start decoding), which packet is the second field of a field pair (no
// picture of its own), the display ranks of a stream without timestamps, and the decoder
// state a sequential decode picks up on its way (the x264 build, the parameter sets in
// force). The functions here are pure, over bytes or per-packet records, so that they can
// be tested without a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace morvane {

// The NAL units of one packet up to its first slice, which is all the scan needs: parameter
// sets and SEI messages come before the slices of an access unit.
struct PacketNals {
    bool has_slice = false;
    bool idr = false;             // an IDR slice (NAL type 5)
    bool recovery_point = false;  // a recovery point SEI message
    int32_t x264_build = -1;      // from x264's user-data SEI ("x264 - core N"), -1 if none
    // SPS and PPS NAL units (header byte included, emulation prevention kept) by
    // (type << 8 | id); the id is read from the unit's first bytes.
    std::map<int32_t, std::string> parameter_sets;
};

// `nal_length_size` 1 to 4 for length-prefixed packets (mp4, Matroska: avcC), 0 for
// Annex B start codes (MPEG-TS, raw H.264). Never reads outside [data, data + size).
PacketNals scan_nal_units(const uint8_t* data, size_t size, int nal_length_size);

// The NAL length size an avcC extradata declares, or 0 when the extradata is no avcC box
// (the packets then carry start codes).
int nal_length_size_of(const uint8_t* extradata, size_t size);

// Picture structure of one packet as FFmpeg's H.264 parser reports it.
enum class PictureStructure : uint8_t { kUnknown, kTopField, kBottomField, kFrame };

struct ParsedPicture {
    PictureStructure structure = PictureStructure::kUnknown;
    // The parser's verdict that this field has the frame_num of the field before it and the
    // opposite parity. It does not know whether that field was already paired.
    bool pairs_with_previous = false;
    int32_t poc = INT32_MIN;  // picture order count of this picture (of this field); INT32_MIN: none
};

// Whether each packet is the second field of a complementary field pair, as FFmpeg's
// decoder pairs them: a field of the opposite parity and the same frame_num that follows a
// field still waiting for its partner. The decoder puts out one frame per pair, carrying
// the first field's timestamp.
std::vector<bool> second_fields(const std::vector<ParsedPicture>& pictures);

// Display ranks for a stream whose packets carry no pts (raw H.264, most AVI files), in the
// order FFmpeg's decoder puts the pictures out: groups in decode order, each sorted by POC.
// A group starts at an IDR picture, and where a POC lies below each of the last 16 POCs
// (a POC reset, as after memory_management_control_operation 5: the decoder's own rule).
// A second field adds its POC to its frame (the frame's POC is the lower one) and gets no
// rank; so does a packet without a picture. Ranks count from 0; AV_NOPTS_VALUE elsewhere.
std::vector<int64_t> rank_by_poc(const std::vector<bool>& idr, const std::vector<int32_t>& poc,
                                 const std::vector<bool>& second_field);

}  // namespace morvane
