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

#include "index/frame_index.h"
#include "index/output_probe.h"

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
    std::map<int32_t, int32_t> pps_sps;  // the SPS id each PPS of the packet names
    int32_t slice_pps = -1;              // the PPS id the first slice names, -1 if unread
};

// `nal_length_size` 1 to 4 for length-prefixed packets (mp4, Matroska: avcC), 0 for
// Annex B start codes (MPEG-TS, raw H.264). Never reads outside [data, data + size).
PacketNals scan_nal_units(const uint8_t* data, size_t size, int nal_length_size);

// Whether FFmpeg's H.264 decoder refuses a length-prefixed packet whole ("Error splitting
// the input into NAL units"): while 4 bytes or more are left, each unit's length field
// must be followed by at least one byte and the unit must end inside the packet. A packet
// cut short (the file ends inside its last unit) or with a damaged length is refused, and
// the decoder puts no picture out for it.
bool splitter_rejects(const uint8_t* data, size_t size, int nal_length_size);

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
    bool rejected = false;  // splitter_rejects
    // Whether the one-thread decode of the stream's head at opening saw the packet's picture
    // come out (output_probe.h); kNotProbed where the stream starts at an access point.
    ProbedOutput probed = ProbedOutput::kNotProbed;
};

// Everything the scan over the packets learns: the session's index is derived from it by
// analyse() and index_frames(), and a saved index (saved_index.h) holds exactly this.
struct ScanResult {
    std::vector<PacketFacts> facts;
    int32_t x264_build = -1;  // the x264 build the stream names in its SEI, -1 if none
    // Distinct states of the in-band parameter sets, as Annex B, that PacketFacts::snapshot
    // numbers: what to give the decoder again after a seek.
    std::vector<std::string> parameter_snapshots;
    // Whether FFmpeg's parser gave every picture's POC (PacketFacts::picture).
    bool parsed = false;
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
    // Per packet: whether it is never sent to the decoder. A packet the splitter refuses
    // (splitter_rejects) is nothing to it; and FFmpeg's frame-threaded decoder loses the
    // pictures it holds for reordering when it is sent a packet with nothing to decode (no
    // slice, no parameter set).
    std::vector<bool> never_sent;
    // Per packet: a picture that no other picture references (nal_ref_idc 0) and that
    // carries no parameter set and is no access point, in a stream of frames only: a decode
    // towards a later frame may leave it out. Its samples reach no other picture, and
    // FFmpeg's POC and frame_num bookkeeping follows the reference pictures.
    std::vector<bool> disposable;
};

// The decisions over the facts of every packet. Where no packet was found to hold a slice
// the packets could not be read (a format this scan does not know), and the container's key
// flags and timestamps are all there is.
StreamAnalysis analyse(const std::vector<PacketFacts>& facts);

// The scan over the video stream's packets: NAL units, FFmpeg's H.264 parser, and the
// decoder state a sequential decode would pick up on its way.
class StreamScanner {
public:
    // `parse_all`: run FFmpeg's parser over every packet, for every picture's POC, also
    // where the timestamps would order a progressive stream. `log_opaque`: the opaque of the
    // parser's codec context, which files its log lines under a session (ffmpeg_log).
    explicit StreamScanner(const AVCodecParameters* par, bool parse_all = false, void* log_opaque = nullptr);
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
    // Whether a packet carried encryption info (CENC): its slices are ciphertext.
    bool encrypted() const { return encrypted_; }
    bool parsed() const { return parser_ != nullptr; }
    ScanResult take_result() { return {std::move(facts_), x264_build_, std::move(snapshots_), parsed()}; }

private:
    class Parser;
    const AVCodecParameters* par_;
    std::unique_ptr<Parser> parser_;  // made at the first packet, where it is needed
    bool parse_all_ = false;
    void* log_opaque_ = nullptr;
    int nal_length_size_ = 0;
    // The decoder reads a packet that starts with a 4-byte start code as Annex B, and
    // length-prefixed packets again once one starts with a plausible length (h264dec.c).
    bool length_prefixed_ = false;
    bool encrypted_ = false;
    // The parameter sets the decoder holds: a slice that names a PPS it does not hold (a
    // capture that starts before the stream repeats its sets) is refused, and puts out no
    // picture; so is a PPS that names an SPS it does not hold.
    std::set<int32_t> sps_held_, pps_held_;
    void hold(const PacketNals& nals);
    std::vector<PacketFacts> facts_;
    int32_t x264_build_ = -1;
    std::map<int32_t, std::string> in_force_;  // in-band parameter sets by (type << 8 | id)
    bool changed_ = false;                     // since the last snapshot
    std::vector<std::string> snapshots_;
};

}  // namespace morvane
