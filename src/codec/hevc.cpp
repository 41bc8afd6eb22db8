#include "codec/hevc.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <utility>

#include "codec/h264_bitstream.h"
#include "codec/hevc_bitstream.h"
#include "decode/frame_decoder.h"
#include "ffmpeg/ffmpeg_compat.h"
#include "ffmpeg/ffmpeg_owned.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace morvane {
namespace {

using hevc::PacketNals;

// FFmpeg's HEVC parser over whole packets, for each picture's POC. The decoder puts out
// every picture as a frame (a field-coded stream's fields too), so the structure is a frame.
class PocParser {
public:
    PocParser(const AVCodecParameters* par, void* log_opaque)
        : parser(av_parser_init(AV_CODEC_ID_HEVC)), ctx(avcodec_alloc_context3(nullptr)) {
        if (!ctx) throw std::bad_alloc();
        ctx->opaque = log_opaque;  // the parser logs through this context
        if (!parser) return;
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        // Failing, it leaves the parser without extradata: in-band parameter sets still serve.
        avcodec_parameters_to_context(ctx.get(), par);
    }

    ParsedPicture parse(const AVPacket* pkt) {
        ParsedPicture picture;
        if (!parser) return picture;
        // The parser leaves it alone when it finds no slice.
        parser->output_picture_number = INT32_MIN;
        uint8_t* out = nullptr;
        int out_size = 0;
        av_parser_parse2(parser.get(), ctx.get(), &out, &out_size, pkt->data, pkt->size, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                         pkt->pos);
        picture.poc = parser->output_picture_number;
        if (picture.poc != INT32_MIN) picture.structure = PictureStructure::kFrame;
        return picture;
    }

private:
    OwnedParser parser;
    OwnedCodecContext ctx;
};

// The HEVC decoder's view of the packets: their framing, the parameter sets it holds, the
// pictures it skips, and FFmpeg's parser where the display order needs it.
class HevcScan final : public PacketScan {
public:
    HevcScan(const AVCodecParameters* par, bool parse_all, void* log_opaque)
        : par_(par),
          parse_all_(parse_all),
          log_opaque_(log_opaque),
          nal_length_size_(
              hevc::nal_length_size_of(par->extradata, static_cast<size_t>(std::max(par->extradata_size, 0)))) {
        const uint8_t* extra = par->extradata;
        const size_t size = static_cast<size_t>(std::max(par->extradata_size, 0));
        if (!extra) return;
        if (nal_length_size_ == 0) {
            hold(hevc::scan_nal_units(extra, size, 0));
            return;
        }
        for (const std::string& unit : hevc::hvcc_units(extra, size)) {
            PacketNals nals;
            hevc::scan_nal(reinterpret_cast<const uint8_t*>(unit.data()), unit.size(), nals);
            hold(nals);
        }
    }

    PacketBits scan(const AVPacket* pkt) override {
        const uint8_t* data = pkt->data;
        const size_t size = static_cast<size_t>(std::max(pkt->size, 0));
        const bool first = first_;
        first_ = false;
        PacketBits bits;
        // The splitter is FFmpeg's one for H.264 and HEVC (h2645_parse.c): the same rule.
        bits.rejected = h264::splitter_rejects(data, size, nal_length_size_);
        // A refused packet is nothing to the decoder: neither its parameter sets nor its SEI.
        PacketNals nals = bits.rejected ? PacketNals{} : hevc::scan_nal_units(data, size, nal_length_size_);
        hold(nals);
        // The decoder starts a coded video sequence at its first packet (it opens with eos
        // set) and after an end of sequence unit at a packet's start (hevcdec.c,
        // decode_nal_units): a CRA there has its RASL pictures skipped, as a BLA always has.
        const bool new_sequence = first || nals.end_of_sequence;
        const uint8_t type = nals.slice_type;
        // A slice segment that is not its picture's first, where the packet starts no
        // picture ("First slice in a frame missing"), or that names a PPS not held, is
        // refused.
        bool decoded = nals.has_slice && nals.first_slice_segment && nals.slice_pps >= 0 &&
                       pps_sps_.count(nals.slice_pps);
        if (decoded && hevc::is_irap(type)) {
            no_rasl_output_ = hevc::is_idr(type) || hevc::is_bla(type) || (type == hevc::kCra && new_sequence);
        }
        if (decoded && hevc::is_rasl(type) && no_rasl_output_) decoded = false;
        bits.has_slice = decoded;
        bits.idr = decoded && (hevc::is_idr(type) || hevc::is_bla(type));
        bits.recovery_point = decoded && type == hevc::kCra;
        // A sub-layer non-reference picture of the highest sub-layer is referenced by none.
        bits.reference = true;
        if (decoded && hevc::sub_layer_non_reference(type)) {
            const auto sps = sub_layers_.find(pps_sps_[nals.slice_pps]);
            bits.reference = sps == sub_layers_.end() || nals.slice_temporal_id + 1 < sps->second;
        }
        bits.parameter_sets = std::move(nals.parameter_sets);
        // As for H.264: the parser runs where the container cannot tell the display order.
        if (first && (parse_all_ || pkt->pts == AV_NOPTS_VALUE)) parser_ = std::make_unique<PocParser>(par_, log_opaque_);
        if (parser_) bits.picture = parser_->parse(pkt);
        return bits;
    }

    bool parsed() const override { return parser_ != nullptr; }

private:
    // The parameter sets the decoder holds: an SPS naming a VPS it does not hold is refused
    // ("VPS %d does not exist", hevc/ps.c), and so is a PPS naming an SPS it does not hold.
    void hold(const PacketNals& nals) {
        for (const auto& [key, unit] : nals.parameter_sets) {
            if ((key >> 8) == hevc::kVps) vps_held_.insert(key & 0xFF);
        }
        for (const auto& [id, sps] : nals.sps) {
            if (vps_held_.count(sps.vps_id)) sub_layers_[id] = sps.max_sub_layers;
        }
        for (const auto& [pps, sps] : nals.pps_sps) {
            if (sub_layers_.count(sps)) pps_sps_[pps] = sps;
        }
    }

    const AVCodecParameters* par_;
    std::unique_ptr<PocParser> parser_;  // made at the first packet, where it is needed
    bool parse_all_ = false;
    void* log_opaque_ = nullptr;
    const int nal_length_size_ = 0;
    bool first_ = true;
    bool no_rasl_output_ = true;
    std::set<int32_t> vps_held_;
    std::map<int32_t, int32_t> sub_layers_;  // each SPS held: its sps_max_sub_layers
    std::map<int32_t, int32_t> pps_sps_;     // each PPS held: the SPS it names
};

// What FFmpeg's HEVC parser decodes of a packet's first slice segment, up to its POC LSB.
constexpr size_t kSliceHeaderBytes = 64;

size_t unit_bytes(const uint8_t* header, size_t length, bool* slice) {
    const hevc::NalHeader h = hevc::nal_header(header, 2);
    if (!h.valid || h.layer != 0 || !hevc::decoded_slice(h.type)) return length;
    *slice = true;
    return std::min(length, kSliceHeaderBytes);
}

class Hevc final : public Codec {
public:
    const char* name() const override { return "HEVC"; }

    std::unique_ptr<PacketScan> packet_scan(const AVCodecParameters* par, bool parse_all,
                                            void* log_opaque) const override {
        return std::make_unique<HevcScan>(par, parse_all, log_opaque);
    }

    int unit_length_size(const AVCodecParameters* par) const override {
        return hevc::nal_length_size_of(par->extradata, static_cast<size_t>(std::max(par->extradata_size, 0)));
    }

    HeadRule head_rule() const override { return hevc::head_rule(); }

    // The decoder keeps a QpY per minimum coding block (HEVCLayerContext.qp_y_tab), which
    // the project's FFmpeg exports as it is: MinCbSizeY of the stream's SPS.
    int32_t qp_block_size(const AVCodecParameters* par) const override { return hevc::min_cb_size(par); }

    // Only the project's build exports them: the headers name the type, and the version
    // string says the library loaded is the build they came with.
    bool exports_qp() const override {
        return MORVANE_HAS_HEVC_ENC_PARAMS && ffmpeg_exports_qp_safely_under_frame_threads();
    }

    // FFmpeg's HEVC decoder takes no hint from the encoder's SEI.
    void configure_decoder(AVCodecContext*, int32_t, AVDictionary**) const override {}

    // kSkip: skip_loop_filter at AVDISCARD_ALL skips deblocking and SAO together, in every
    // picture (hevc/filter.c, ff_hevc_hls_filter). kBefore needs a decoder patch that the
    // FFmpeg here does not carry.
    void set_loop_filter(AVCodecContext* ctx, LoopFilterMode mode, AVDictionary**) const override {
        if (mode == LoopFilterMode::kBefore) {
            throw std::invalid_argument("loop_filter 'before' is not available for HEVC streams");
        }
        ctx->skip_loop_filter = mode == LoopFilterMode::kSkip ? AVDISCARD_ALL : AVDISCARD_DEFAULT;
    }
    bool gives_picture_before_loop_filter() const override { return false; }
};

}  // namespace

HeadRule hevc::head_rule() {
    HeadRule rule;
    rule.header_bytes = 2;
    rule.unit_bytes = &unit_bytes;
    // An access unit delimiter, VPS, SPS, PPS and SEI of a few dozen bytes each, then the
    // slice segment header.
    rule.run_bytes = 1088;
    return rule;
}

int32_t hevc::min_cb_size(const AVCodecParameters* par) {
    const auto* data = par ? par->extradata : nullptr;
    const size_t size = data ? static_cast<size_t>(std::max(par->extradata_size, 0)) : 0;
    auto of_unit = [](const std::string& unit) {
        const hevc::NalHeader h = hevc::nal_header(reinterpret_cast<const uint8_t*>(unit.data()), unit.size());
        if (!h.valid || h.type != hevc::kSps) return 0;
        const hevc::SpsFacts sps = hevc::read_sps(reinterpret_cast<const uint8_t*>(unit.data()), unit.size());
        return sps.valid ? sps.min_cb_size : 0;
    };
    if (hevc::nal_length_size_of(data, size) > 0) {
        for (const std::string& unit : hevc::hvcc_units(data, size)) {
            if (const int32_t n = of_unit(unit)) return n;
        }
    } else if (size) {
        for (const auto& [key, sps] : hevc::scan_nal_units(data, size, 0).sps) {
            if (sps.valid && sps.min_cb_size) return sps.min_cb_size;
        }
    }
    return kDefaultMinCbSize;
}

const Codec& hevc_codec() {
    static const Hevc codec;
    return codec;
}

}  // namespace morvane
