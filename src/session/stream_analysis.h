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
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frame_index.h"

struct AVCodecParameters;
struct AVPacket;

namespace morvane {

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

// What the scan learns of one video packet, in decode order.
struct PacketFacts {
    int64_t pts = INT64_MIN;  // AV_NOPTS_VALUE when the packet has none
    int64_t dts = INT64_MIN;
    int64_t pos = -1;         // byte position, -1 when unknown
    bool key = false;         // AV_PKT_FLAG_KEY
    bool discard = false;  // AV_PKT_FLAG_DISCARD
    bool has_slice = false;
    bool idr = false;
    bool recovery_point = false;
    bool parameter_sets = false;  // carries an SPS or PPS
    bool reference = true;        // other pictures may reference its picture (nal_ref_idc)
    ParsedPicture picture{};
    int32_t snapshot = -1;  // the in-band parameter sets in force before it (StreamScanner)
};

// The scan's conclusions, from which the session builds its frame index and seeks.
struct StreamAnalysis {
    // Packet records for index_frames: `is_key` marks the access points (key packets that
    // are IDR pictures or recovery points, and the stream's first key packet); second
    // fields, packets without a slice and display ranks are marked; a stream without pts
    // gets its display ranks as pts (`synthetic_pts`).
    std::vector<PacketRecord> packets;
    std::vector<int64_t> seek_timestamps;  // per packet: the lower of its pts and dts
    std::vector<int32_t> snapshots;        // per packet: PacketFacts::snapshot
    bool synthetic_pts = false;
    // Byte positions of packets with nothing for the decoder (no slice, no parameter set).
    // FFmpeg's frame-threaded decoder loses the pictures it holds for reordering when it is
    // sent such packets, so they are never sent.
    std::set<int64_t> empty_packets;
    // Byte positions, ascending, of pictures that no other picture references (nal_ref_idc
    // 0) and that carry no parameter set and are no access point, in a stream of frames
    // only: a decode towards a later frame may leave them out. Their samples reach no other
    // picture, and FFmpeg's POC and frame_num bookkeeping follows the reference pictures.
    std::vector<int64_t> disposable_packets;
};

// The decisions over the facts of every packet. Where no packet was found to hold a slice
// the packets could not be read (a format this scan does not know), and the container's key
// flags and timestamps are all there is.
StreamAnalysis analyse(const std::vector<PacketFacts>& facts);

// The scan over the video stream's packets: NAL units, FFmpeg's H.264 parser, and the
// decoder state a sequential decode would pick up on its way.
class StreamScanner {
public:
    explicit StreamScanner(const AVCodecParameters* par);
    ~StreamScanner();
    StreamScanner(const StreamScanner&) = delete;
    StreamScanner& operator=(const StreamScanner&) = delete;

    void add(const AVPacket* pkt);
    const std::vector<PacketFacts>& facts() const { return facts_; }
    // The x264 build the stream names in its SEI, -1 if none.
    int32_t x264_build() const { return x264_build_; }
    // Distinct states of the in-band parameter sets, as Annex B, that PacketFacts::snapshot
    // numbers: what to give the decoder again after a seek.
    std::vector<std::string> take_parameter_snapshots() { return std::move(snapshots_); }

private:
    class Parser;
    const AVCodecParameters* par_;
    std::unique_ptr<Parser> parser_;  // made at the first packet, where it is needed
    int nal_length_size_ = 0;
    std::vector<PacketFacts> facts_;
    int32_t x264_build_ = -1;
    std::map<int32_t, std::string> in_force_;  // in-band parameter sets by (type << 8 | id)
    bool changed_ = false;                     // since the last snapshot
    std::vector<std::string> snapshots_;
};

}  // namespace morvane
