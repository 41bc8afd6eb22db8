// The HEVC bitstream as the scan reads it: a packet's NAL units up to its first slice
// segment (the two-byte unit header, the slice's picture type and PPS id, VPS, SPS and PPS
// units and the ids that chain them, end of sequence units), the framing an hvcC box
// declares, and the rules by which FFmpeg's HEVC decoder skips units and pictures. Pure
// functions over bytes, tested without a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace morvane::hevc {

enum NalType : uint8_t {
    kTrailN = 0, kTrailR = 1, kTsaN = 2, kTsaR = 3, kStsaN = 4, kStsaR = 5,
    kRadlN = 6, kRadlR = 7, kRaslN = 8, kRaslR = 9,
    kBlaWLp = 16, kBlaWRadl = 17, kBlaNLp = 18, kIdrWRadl = 19, kIdrNLp = 20, kCra = 21,
    kVps = 32, kSps = 33, kPps = 34, kAud = 35, kEos = 36, kEob = 37,
    kSeiPrefix = 39, kSeiSuffix = 40,
};

// The two-byte NAL unit header. `valid` is false where FFmpeg's splitter drops the unit
// ("Failed to parse header of NALU"): fewer than two bytes, forbidden_zero_bit set, or
// nuh_temporal_id_plus1 of 0; a unit of nuh_layer_id 63 is dropped too.
struct NalHeader {
    bool valid = false;
    uint8_t type = 0;
    uint8_t layer = 0;
    int temporal_id = 0;
};
NalHeader nal_header(const uint8_t* data, size_t size);

// The slice segment types FFmpeg's decoder decodes (hevcdec.c, decode_nal_unit); the
// reserved VCL types it skips ("Skipping NAL unit").
bool decoded_slice(uint8_t type);
constexpr bool is_irap(uint8_t type) { return type >= kBlaWLp && type <= 23; }
constexpr bool is_idr(uint8_t type) { return type == kIdrWRadl || type == kIdrNLp; }
constexpr bool is_bla(uint8_t type) { return type >= kBlaWLp && type <= kBlaNLp; }
constexpr bool is_rasl(uint8_t type) { return type == kRaslN || type == kRaslR; }
// A sub-layer non-reference picture: no picture of its own temporal sub-layer references it.
constexpr bool sub_layer_non_reference(uint8_t type) { return type <= 14 && type % 2 == 0; }

// What the scan reads of an SPS unit (header included).
struct SpsFacts {
    bool valid = false;
    int32_t id = -1;
    int32_t vps_id = -1;
    int32_t max_sub_layers = 0;     // sps_max_sub_layers_minus1 + 1
    int32_t min_cb_size = 0;        // MinCbSizeY, the side of the decoder's QP table's cells
};
SpsFacts read_sps(const uint8_t* data, size_t size);

// The NAL units of one packet up to its first decoded slice segment: parameter sets come
// before the slices of an access unit.
struct PacketNals {
    bool has_slice = false;           // a decoded slice segment of the base layer
    uint8_t slice_type = 0;           // the first one's NAL unit type
    int slice_temporal_id = 0;
    bool first_slice_segment = false; // its first_slice_segment_in_pic_flag
    int32_t slice_pps = -1;           // the PPS id it names, -1 if unread
    // An end of sequence or end of bitstream unit before the first slice: the decoder then
    // takes the packet's CRA as the start of a new coded video sequence.
    bool end_of_sequence = false;
    // VPS, SPS and PPS units (header included, emulation prevention kept) by
    // (type << 8 | id).
    std::map<int32_t, std::string> parameter_sets;
    std::map<int32_t, int32_t> pps_sps;  // the SPS id each PPS of the packet names
    std::map<int32_t, SpsFacts> sps;     // each SPS of the packet
};

// `nal_length_size` 1 to 4 for length-prefixed packets (mp4, Matroska: hvcC), 0 for
// Annex B start codes (MPEG-TS, raw HEVC). Never reads outside [data, data + size).
PacketNals scan_nal_units(const uint8_t* data, size_t size, int nal_length_size);

// One NAL unit (header first) added to `out`, as scan_nal_units reads it.
void scan_nal(const uint8_t* data, size_t size, PacketNals& out);

// The NAL length size an hvcC extradata declares, or 0 when FFmpeg's decoder does not take
// the extradata for an hvcC box (the packets then carry start codes): 23 bytes at least,
// configurationVersion 1, or 0 with a nonzero next byte or a byte after it above 1
// (hevc/parse.c, ff_hevc_decode_extradata).
int nal_length_size_of(const uint8_t* extradata, size_t size);

// The units of an hvcC box's arrays (header first), in order; as far as they go when an
// array runs past the end, where the decoder stops reading the extradata too.
std::vector<std::string> hvcc_units(const uint8_t* extradata, size_t size);

}  // namespace morvane::hevc
