// A codec's own rules, behind the one interface the rest of the core names. What a
// bitstream says of each packet (pictures, access points, POCs, parameter sets), what the
// decoder refuses whole, what the head reads must read, the QP export's block grid, and the
// decoder's configuration (the loop-filter switch among it) differ from codec to codec;
// the scan, the frame table, the routes, the cache and the session do not.
//
// One Codec serves a stream for its whole life: codec_for() picks it once, by the stream's
// codec id, at opening, and the stream's facts keep it (frame_table.h). Implementations
// are stateless singletons, so any thread may use one; what a scan learns as it goes is
// the PacketScan's, one per scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "index/packet_heads.h"
#include "decode/loop_filter.h"
#include "index/stream_analysis.h"

struct AVCodecContext;
struct AVCodecParameters;
struct AVDictionary;
struct AVPacket;

namespace morvane {

// What the codec's scan reads of one packet's bitstream.
struct PacketBits {
    // The decoder refuses the packet whole: nothing in it reaches the decoder, and it puts
    // no picture out for it.
    bool rejected = false;
    bool has_slice = false;       // coded picture data whose parameter sets the decoder holds
    bool idr = false;             // a picture that nothing before it in decode order reaches
    bool recovery_point = false;  // the bitstream marks a clean start here
    bool reference = true;        // other pictures may reference its picture
    // Its parameter sets as units without start codes, by (type << 8 | id): what is given
    // to the decoder again, as Annex B, after a seek.
    std::map<int32_t, std::string> parameter_sets;
    // The encoder build the stream names (a hint the decoder takes at opening), -1 if none.
    int32_t encoder_build = -1;
    ParsedPicture picture{};
};

// The scan's view of one stream's bitstream, packet by packet in decode order: it follows
// the decoder state a sequential decode would pick up (the parameter sets held, how the
// packets are framed).
class PacketScan {
public:
    virtual ~PacketScan() = default;
    virtual PacketBits scan(const AVPacket* pkt) = 0;
    // Whether a parser gave every picture's POC (PacketBits::picture).
    virtual bool parsed() const = 0;
};

class Codec {
public:
    virtual ~Codec() = default;

    // As messages name it ("H.264").
    virtual const char* name() const = 0;

    // The scan of a stream with parameters `par`, which outlive it. `parse_all`: every
    // picture's POC from the codec's parser, also where the timestamps would order the
    // stream. `log_opaque`: the opaque its FFmpeg contexts log under (ffmpeg_log).
    virtual std::unique_ptr<PacketScan> packet_scan(const AVCodecParameters* par, bool parse_all,
                                                    void* log_opaque) const = 0;

    // The size of the length field before each unit of a packet (1 to 4), or 0 when the
    // packets carry start codes (the stream then has no head reads).
    virtual int unit_length_size(const AVCodecParameters* par) const = 0;
    // What the scan reads of a length-prefixed packet (packet_heads.h).
    virtual HeadRule head_rule() const = 0;

    // The side of the square blocks the decoder exports a QP for in a stream with
    // parameters `par`: the cells of the QP map.
    virtual int32_t qp_block_size(const AVCodecParameters* par) const = 0;
    // Whether the FFmpeg loaded exports this codec's QPs at all (encoding parameters side
    // data); a session refuses to open a stream whose QP maps it could not give.
    virtual bool exports_qp() const = 0;

    // Decoder configuration before avcodec_open2: `encoder_build` is what the scan found
    // (PacketBits::encoder_build, -1: none); `options` are avcodec_open2's.
    virtual void configure_decoder(AVCodecContext* ctx, int32_t encoder_build, AVDictionary** options) const = 0;
    // The loop-filter switch for `mode` (loop_filter.h), on a context before avcodec_open2,
    // whose options are `options` (null: kSkip only): what the codec's decoder needs to skip
    // its in-loop filters, apply them, or give each picture as the deblocking filter
    // receives it.
    virtual void set_loop_filter(AVCodecContext* ctx, LoopFilterMode mode, AVDictionary** options) const = 0;
    // Whether set_loop_filter takes LoopFilterMode::kBefore (on the project's FFmpeg): a
    // session refuses the mode at opening otherwise.
    virtual bool gives_picture_before_loop_filter() const = 0;
};

// The codec of a stream with FFmpeg codec id `codec_id` (an AVCodecID). Throws
// std::runtime_error("Not an H.264 stream: NAME in: PATH") for a codec the session cannot
// decode: the QP maps are read as the codecs here lay them out.
const Codec& codec_for(int codec_id, const std::string& path);

// Every codec implemented here (H.264 and HEVC): what a codec-neutral session opens.
// Throws std::runtime_error("No codec for: NAME in: PATH") for any other.
const Codec& codec_for_any(int codec_id, const std::string& path);

}  // namespace morvane
