#include "codec/h264.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <set>
#include <utility>

#include "codec/h264_bitstream.h"
#include "ffmpeg/ffmpeg_owned.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

namespace morvane {
namespace {

using h264::PacketNals;

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// FFmpeg's H.264 parser over whole packets, for each picture's structure (frame or field,
// and whether a field completes the one before) and picture order count.
class Parser {
public:
    Parser(const AVCodecParameters* par, void* log_opaque)
        : parser(av_parser_init(par->codec_id)), ctx(avcodec_alloc_context3(nullptr)) {
        if (!ctx) throw std::bad_alloc();
        ctx->opaque = log_opaque;  // the parser logs through this context
        if (parser) {
            parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
            // Failing, it leaves the parser without extradata: in-band parameter sets still serve.
            avcodec_parameters_to_context(ctx.get(), par);
        }
    }

    ParsedPicture parse(const AVPacket* pkt) {
        ParsedPicture picture;
        if (!parser) return picture;
        // The parser leaves these alone when it finds no slice.
        parser->output_picture_number = INT32_MIN;
        parser->picture_structure = AV_PICTURE_STRUCTURE_UNKNOWN;
        uint8_t* out = nullptr;
        int out_size = 0;
        // With PARSER_FLAG_COMPLETE_FRAMES the packet is one whole unit: what it consumed
        // and put out says nothing the fields below do not.
        av_parser_parse2(parser.get(), ctx.get(), &out, &out_size, pkt->data, pkt->size, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                         pkt->pos);
        picture.poc = parser->output_picture_number;
        switch (parser->picture_structure) {
            case AV_PICTURE_STRUCTURE_TOP_FIELD: picture.structure = PictureStructure::kTopField; break;
            case AV_PICTURE_STRUCTURE_BOTTOM_FIELD: picture.structure = PictureStructure::kBottomField; break;
            case AV_PICTURE_STRUCTURE_FRAME: picture.structure = PictureStructure::kFrame; break;
            default: break;
        }
        // For a field the parser sets a field order only when the field before it had the
        // same frame_num and the other parity.
        picture.pairs_with_previous = parser->field_order == AV_FIELD_TT || parser->field_order == AV_FIELD_BB;
        return picture;
    }

private:
    OwnedParser parser;
    OwnedCodecContext ctx;
};

// The H.264 decoder's view of the packets: how they are framed, the parameter sets it
// holds, and FFmpeg's parser where the display order needs it.
class H264Scan final : public PacketScan {
public:
    H264Scan(const AVCodecParameters* par, bool parse_all, void* log_opaque)
        : par_(par),
          parse_all_(parse_all),
          log_opaque_(log_opaque),
          nal_length_size_(
              h264::nal_length_size_of(par->extradata, static_cast<size_t>(std::max(par->extradata_size, 0)))),
          length_prefixed_(nal_length_size_ > 0) {
        // The decoder's parameter sets from the extradata: an avcC box's lists, or Annex B.
        const uint8_t* extra = par->extradata;
        const size_t size = static_cast<size_t>(std::max(par->extradata_size, 0));
        if (!extra) return;
        if (nal_length_size_ == 0) {
            hold(h264::scan_nal_units(extra, size, 0));
            return;
        }
        size_t pos = 5;
        for (int list = 0; list < 2 && pos < size; ++list) {
            const int count = list == 0 ? extra[pos++] & 0x1F : extra[pos++];
            for (int k = 0; k < count && pos + 2 <= size; ++k) {
                const size_t length = static_cast<size_t>(extra[pos]) << 8 | extra[pos + 1];
                pos += 2;
                if (length > size - pos) return;
                PacketNals nals;
                h264::scan_nal(extra + pos, length, nals);
                hold(nals);
                pos += length;
            }
        }
    }

    PacketBits scan(const AVPacket* pkt) override {
        const uint8_t* data = pkt->data;
        const size_t size = static_cast<size_t>(std::max(pkt->size, 0));
        if (nal_length_size_ == 4 && data) {
            if (size > 8 && be32(data) == 1 && be32(data + 5) > size) {
                length_prefixed_ = false;
            } else if (size > 3 && be32(data) > 1 && be32(data) <= size) {
                length_prefixed_ = true;
            }
        }
        const int length_size = length_prefixed_ ? nal_length_size_ : 0;
        PacketBits bits;
        bits.rejected = h264::splitter_rejects(data, size, length_size);
        // A refused packet is nothing to the decoder: neither its parameter sets nor its SEI.
        PacketNals nals = bits.rejected ? PacketNals{} : h264::scan_nal_units(data, size, length_size);
        hold(nals);
        bits.has_slice = nals.has_slice && (nals.slice_pps < 0 || pps_held_.count(nals.slice_pps));
        bits.idr = nals.idr;
        bits.recovery_point = nals.recovery_point;
        bits.parameter_sets = std::move(nals.parameter_sets);
        bits.reference = !nals.has_slice || nals.reference;
        bits.encoder_build = nals.x264_build;
        // FFmpeg's parser runs where the container cannot tell the display order (no pts) or a
        // packet may hold a single field. A progressive stream with timestamps is ordered by them
        // within its IDR groups, at the cost of the NAL units' headers alone: the parser would
        // add a third to the opening of a long low-resolution file.
        if (first_ && (parse_all_ || pkt->pts == AV_NOPTS_VALUE || par_->field_order != AV_FIELD_PROGRESSIVE)) {
            parser_ = std::make_unique<Parser>(par_, log_opaque_);
        }
        first_ = false;
        if (parser_) bits.picture = parser_->parse(pkt);
        return bits;
    }

    bool parsed() const override { return parser_ != nullptr; }

private:
    // The parameter sets the decoder holds: a slice that names a PPS it does not hold (a
    // capture that starts before the stream repeats its sets) is refused, and puts out no
    // picture; so is a PPS that names an SPS it does not hold.
    void hold(const PacketNals& nals) {
        for (const auto& [key, unit] : nals.parameter_sets) {
            if ((key >> 8) == h264::kSps) sps_held_.insert(key & 0xFF);
        }
        // A PPS naming an SPS not held is refused, and the one held before under its id stays.
        for (const auto& [pps, sps] : nals.pps_sps) {
            if (sps_held_.count(sps)) pps_held_.insert(pps);
        }
    }

    const AVCodecParameters* par_;
    std::unique_ptr<Parser> parser_;  // made at the first packet, where it is needed
    bool parse_all_ = false;
    void* log_opaque_ = nullptr;
    bool first_ = true;
    int nal_length_size_ = 0;
    // The decoder reads a packet that starts with a 4-byte start code as Annex B, and
    // length-prefixed packets again once one starts with a plausible length (h264dec.c).
    bool length_prefixed_ = false;
    std::set<int32_t> sps_held_, pps_held_;
};

// What FFmpeg's H.264 parser decodes of a packet's first slice: up to the MMCOs of a
// reference slice; an IDR or non-reference slice has none.
constexpr size_t kSliceHeaderBytes = 1000;
constexpr size_t kShortSliceHeaderBytes = 60;

bool takes_start_codes(const uint8_t* first, size_t size, int length_size) {
    return length_size == 4 && be32(first) == 1 && be32(first + 5) > size;
}

size_t unit_bytes(const uint8_t* header, size_t length, bool* slice) {
    const uint8_t type = header[0] & 0x1F;
    if (type != h264::kSlice && type != h264::kIdrSlice) return length;
    *slice = true;
    const bool short_header = type == h264::kIdrSlice || (header[0] & 0x60) == 0;
    return std::min(length, short_header ? kShortSliceHeaderBytes : kSliceHeaderBytes);
}

class H264 final : public Codec {
public:
    const char* name() const override { return "H.264"; }

    std::unique_ptr<PacketScan> packet_scan(const AVCodecParameters* par, bool parse_all,
                                            void* log_opaque) const override {
        return std::make_unique<H264Scan>(par, parse_all, log_opaque);
    }

    int unit_length_size(const AVCodecParameters* par) const override {
        return h264::nal_length_size_of(par->extradata, static_cast<size_t>(std::max(par->extradata_size, 0)));
    }

    HeadRule head_rule() const override { return h264::head_rule(); }

    // The decoder exports one block per macroblock.
    int32_t qp_block_size(const AVCodecParameters*) const override { return 16; }
    // Every FFmpeg since 4.4 exports H.264's.
    bool exports_qp() const override { return true; }
    bool gives_picture_before_loop_filter() const override { return true; }

    void configure_decoder(AVCodecContext*, int32_t encoder_build, AVDictionary** options) const override {
        // A sequential decode learns the x264 build from the first packet's SEI and applies
        // the workarounds for that build's bugs; a decode that starts at a later access point
        // never sees it. An FFmpeg without the option leaves it unused; the decoder then
        // learns the build only from the SEI, as before.
        if (encoder_build > 0) av_dict_set_int(options, "x264_build", encoder_build, 0);
    }

    // kSkip: deblocking off in every picture, references included. kBefore: the project's
    // patch (deps/ffmpeg) copies each macroblock row just before the filter reaches it into
    // a second picture, given as side data.
    void set_loop_filter(AVCodecContext* ctx, LoopFilterMode mode, AVDictionary** options) const override {
        ctx->skip_loop_filter = mode == LoopFilterMode::kSkip ? AVDISCARD_ALL : AVDISCARD_DEFAULT;
        if (mode == LoopFilterMode::kBefore) av_dict_set_int(options, "before_deblock", 1, 0);
    }
};

}  // namespace

HeadRule h264::head_rule() {
    HeadRule rule;
    rule.first_bytes = 9;
    rule.takes_start_codes = &takes_start_codes;
    rule.header_bytes = 1;
    rule.unit_bytes = &unit_bytes;
    // An access unit delimiter, SPS, PPS and SEI of a few dozen bytes, then the slice header.
    rule.run_bytes = 1088;
    return rule;
}

const Codec& h264_codec() {
    static const H264 codec;
    return codec;
}

}  // namespace morvane
