// The H.264 bitstream as the scan reads it: a packet's NAL units up to its first slice
// (IDR and recovery point SEI, the first slice's nal_ref_idc and PPS id, SPS and PPS units,
// x264's user-data SEI), the framing an avcC box declares, and the rule by which FFmpeg's
// H.264 decoder refuses a packet whole. Pure functions over bytes, tested without a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace morvane::h264 {

enum NalType : uint8_t { kSlice = 1, kIdrSlice = 5, kSei = 6, kSps = 7, kPps = 8 };

// The NAL units of one packet up to its first slice, which is all the scan needs: parameter
// sets and SEI messages come before the slices of an access unit.
struct PacketNals {
    bool has_slice = false;
    bool idr = false;             // an IDR slice (NAL type 5)
    bool reference = false;       // the first slice's nal_ref_idc is not 0
    bool recovery_point = false;  // a recovery point SEI message
    int32_t x264_build = -1;      // from x264's user-data SEI ("x264 - core N"), -1 if none
    // SPS and PPS NAL units (header byte included, emulation prevention kept) by
    // (type << 8 | id); the id is read from the unit's first bytes.
    std::map<int32_t, std::string> parameter_sets;
    std::map<int32_t, int32_t> pps_sps;  // the SPS id each PPS of the packet names
    int32_t slice_pps = -1;              // the PPS id the first slice names, -1 if unread
};

// `nal_length_size` 1 to 4 for length-prefixed packets (mp4, Matroska: avcC), 0 for
// Annex B start codes (MPEG-TS, raw H.264). Never reads outside [data, data + size).
PacketNals scan_nal_units(const uint8_t* data, size_t size, int nal_length_size);

// One NAL unit (header byte first) added to `out`, as scan_nal_units reads it.
void scan_nal(const uint8_t* data, size_t size, PacketNals& out);

// Whether FFmpeg's H.264 decoder refuses a length-prefixed packet whole ("Error splitting
// the input into NAL units"): while 4 bytes or more are left, each unit's length field
// must be followed by at least one byte and the unit must end inside the packet. A packet
// cut short (the file ends inside its last unit) or with a damaged length is refused, and
// the decoder puts no picture out for it.
bool splitter_rejects(const uint8_t* data, size_t size, int nal_length_size);

// The NAL length size an avcC extradata declares, or 0 when the extradata is no avcC box
// (the packets then carry start codes).
int nal_length_size_of(const uint8_t* extradata, size_t size);

}  // namespace morvane::h264
