// What the packet scan learns from the bitstream itself, beyond the container's
// timestamps and key flags: which packets are IDR pictures or carry a recovery point (the
// clean places to start decoding), which packet is the second field of a field pair (no
// picture of its own), the display ranks of a stream without timestamps, and the decoder
// state a sequential decode picks up on its way (the encoder build, the parameter sets in
// force). What each packet's bytes say is the codec's to read (codec.h); the functions
// here are pure, over per-packet records, so that they can be tested without a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "index/frame_index.h"
#include "index/output_probe.h"

struct AVCodecParameters;
struct AVPacket;

namespace morvane {

class Codec;
class PacketScan;

// Picture structure of one packet as the codec's parser reports it.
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
    bool parameter_sets = false;  // carries a parameter set
    bool reference = true;        // other pictures may reference its picture
    ParsedPicture picture{};
    int32_t snapshot = -1;  // the in-band parameter sets in force before it (StreamScanner)
    bool rejected = false;  // the decoder refuses it whole (PacketBits::rejected, codec.h)
    // Whether the one-thread decode of the stream's head at opening saw the packet's picture
    // come out (output_probe.h); kNotProbed where the stream starts at an access point.
    ProbedOutput probed = ProbedOutput::kNotProbed;
};

// Everything the scan over the packets learns: the session's index is derived from it by
// analyse() and index_frames(), and a saved index (saved_index.h) holds exactly this.
struct ScanResult {
    std::vector<PacketFacts> facts;
    int32_t x264_build = -1;  // the encoder build the stream names (PacketBits::encoder_build), -1: none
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
    // Per packet: whether it is never sent to the decoder. A packet the decoder refuses
    // whole (PacketFacts::rejected) is nothing to it; and FFmpeg's frame-threaded decoder
    // loses the pictures it holds for reordering when it is sent a packet with nothing to
    // decode (no slice, no parameter set).
    std::vector<bool> never_sent;
    // Per packet: a picture that no other picture references (PacketFacts::reference) and
    // that carries no parameter set and is no access point, in a stream of frames only: a decode
    // towards a later frame may leave it out. Its samples reach no other picture, and
    // FFmpeg's POC and frame_num bookkeeping follows the reference pictures.
    std::vector<bool> disposable;
};

// The decisions over the facts of every packet. Where no packet was found to hold a slice
// the packets could not be read (a format this scan does not know), and the container's key
// flags and timestamps are all there is.
StreamAnalysis analyse(const std::vector<PacketFacts>& facts);

// The scan over the video stream's packets: what the codec reads of each (codec.h), and the
// parameter sets a sequential decode would hold on its way.
class StreamScanner {
public:
    // `codec` outlives the scanner, `par` too. `parse_all`: run the codec's parser over
    // every packet, for every picture's POC, also where the timestamps would order a
    // progressive stream. `log_opaque`: the opaque of the parser's codec context, which
    // files its log lines under a session (ffmpeg_log).
    StreamScanner(const Codec& codec, const AVCodecParameters* par, bool parse_all = false, void* log_opaque = nullptr);
    ~StreamScanner();
    StreamScanner(const StreamScanner&) = delete;
    StreamScanner& operator=(const StreamScanner&) = delete;

    void add(const AVPacket* pkt);
    const std::vector<PacketFacts>& facts() const { return facts_; }
    // The encoder build the stream names, -1 if none.
    int32_t x264_build() const { return x264_build_; }
    // Distinct states of the in-band parameter sets, as Annex B, that PacketFacts::snapshot
    // numbers: what to give the decoder again after a seek.
    std::vector<std::string> take_parameter_snapshots() { return std::move(snapshots_); }
    // Whether a packet carried encryption info (CENC): its slices are ciphertext.
    bool encrypted() const { return encrypted_; }
    bool parsed() const;
    ScanResult take_result() { return {std::move(facts_), x264_build_, std::move(snapshots_), parsed()}; }

private:
    std::unique_ptr<PacketScan> bits_;
    bool encrypted_ = false;
    std::vector<PacketFacts> facts_;
    int32_t x264_build_ = -1;
    std::map<int32_t, std::string> in_force_;  // in-band parameter sets by (type << 8 | id)
    bool changed_ = false;                     // since the last snapshot
    std::vector<std::string> snapshots_;
};

}  // namespace morvane
