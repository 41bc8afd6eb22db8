#include "decoder_session.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "ffmpeg_compat.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#ifndef MORVANE_FFMPEG_VERSION_SUFFIX
#define MORVANE_FFMPEG_VERSION_SUFFIX "morvane"
#endif

namespace morvane {
namespace {

// The working packet and frame of one call, freed on every path out of it.
struct PacketGuard {
    AVPacket* pkt = av_packet_alloc();
    PacketGuard() { if (!pkt) throw std::bad_alloc(); }
    ~PacketGuard() { av_packet_free(&pkt); }
};

struct FrameGuard {
    AVFrame* frame = av_frame_alloc();
    FrameGuard() { if (!frame) throw std::bad_alloc(); }
    ~FrameGuard() { av_frame_free(&frame); }
};

// The H.264 decoder of a stock FFmpeg exports a picture's QPs when another frame thread
// picks it for output, possibly before its last rows are decoded. The project's build
// fills them when the picture's decoding ends, and marks itself in its version string.
bool ffmpeg_exports_qp_safely_under_frame_threads() {
    return std::strstr(av_version_info(), MORVANE_FFMPEG_VERSION_SUFFIX) != nullptr;
}

}  // namespace

int32_t H264DecoderSession::promised_rows(int plane) const {
    return plane == 0 ? height : ceil_rshift(height, log2_chroma_h);
}

int32_t H264DecoderSession::promised_row_bytes(int plane) const {
    const int32_t samples = plane == 0 ? width : ceil_rshift(width, log2_chroma_w);
    return samples * bytes_per_sample;
}

std::string ffmpeg_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof buf);
    return std::string(buf);
}

H264DecoderSession::H264DecoderSession(const std::string& path_, int thread_count_)
    : path(path_), thread_count(thread_count_) {
    try {
        open();
    } catch (...) {
        close();
        throw;
    }
}

H264DecoderSession::~H264DecoderSession() { close(); }

void H264DecoderSession::close() {
    frame_cache.clear();
    last_decoded_index = -1;
    if (codec_ctx) avcodec_free_context(&codec_ctx);
    if (format_ctx) avformat_close_input(&format_ctx);
}

void H264DecoderSession::open() {
    // The argument names a file. Without a whitelist FFmpeg would also read "pipe:0",
    // "fd:3", "concat:a|b" or "subfile:..." as protocols and open something else.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int ret = avformat_open_input(&format_ctx, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (ret < 0) {
        throw std::runtime_error("Cannot open input video: " + path + " (" + ffmpeg_error_text(ret) + ")");
    }

    for (unsigned i = 0; i < format_ctx->nb_streams; ++i) {
        if (format_ctx->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
            format_ctx->streams[i]->discard = AVDISCARD_ALL;
        }
    }

    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_FATAL);
    ret = avformat_find_stream_info(format_ctx, nullptr);
    av_log_set_level(level);
    if (ret < 0) throw std::runtime_error("Cannot find stream info in: " + path);

    for (unsigned i = 0; i < format_ctx->nb_streams; ++i) {
        if (format_ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            video_stream_index = static_cast<int32_t>(i);
            break;
        }
    }
    if (video_stream_index < 0) throw std::runtime_error("No video stream found in: " + path);
    const AVStream* stream = format_ctx->streams[video_stream_index];

    AVRational rate = stream->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
        fps_num = rate.num;
        fps_den = rate.den;
        fps = static_cast<double>(rate.num) / static_cast<double>(rate.den);
    }

    width = stream->codecpar->width;
    height = stream->codecpar->height;
    // The probe found no picture size when FFmpeg's decoder could not take the stream's
    // parameter sets (flexible macroblock ordering, for one); it decodes none of it then.
    if (width <= 0 || height <= 0) throw std::runtime_error("Cannot find stream info in: " + path);
    mb_cols = (width + 15) / 16;
    mb_rows = (height + 15) / 16;

    if (const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(stream->codecpar->format))) {
        pix_fmt = desc->name;
        if (desc->comp[0].depth > 8) bytes_per_sample = 2;
        log2_chroma_w = desc->log2_chroma_w;
        log2_chroma_h = desc->log2_chroma_h;
    }

    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) throw std::runtime_error("H.264 decoder not found");
    codec_ctx = avcodec_alloc_context3(codec);
    if (!codec_ctx) throw std::runtime_error("Cannot allocate AVCodecContext");

    // The scan comes before the decoder opens: what it learns of the stream is decoder
    // configuration (the x264 build).
    build_frame_index();
    open_decoder(codec);

    av_seek_frame(format_ctx, video_stream_index, 0, AVSEEK_FLAG_BACKWARD);  // a failed rewind is met by the first seek
    flush_decoder();
}

void H264DecoderSession::open_decoder(const AVCodec* codec) {
    avcodec_parameters_to_context(codec_ctx, format_ctx->streams[video_stream_index]->codecpar);
    codec_ctx->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
    codec_ctx->skip_loop_filter = AVDISCARD_ALL;
    // Pictures come at their coded size with the cropping window in crop_*, which
    // build_cached_frame applies to the sample and uses to place the QP map. FFmpeg's own
    // cropping would keep a left edge aligned (a window 26 samples in would start at 0) and
    // forget the offset.
    codec_ctx->apply_cropping = 0;
    codec_ctx->thread_count = thread_count;
    frame_threads = ffmpeg_exports_qp_safely_under_frame_threads();
    if (!frame_threads) codec_ctx->thread_type = FF_THREAD_SLICE;

    AVDictionary* options = nullptr;
    if (x264_build > 0) av_dict_set_int(&options, "x264_build", x264_build, 0);
    const int ret = avcodec_open2(codec_ctx, codec, &options);
    // An FFmpeg without the option leaves it unused; the decoder then learns the build only
    // from the SEI, as before.
    av_dict_free(&options);
    if (ret < 0) throw std::runtime_error("Cannot open codec: " + ffmpeg_error_text(ret));
}

namespace {

// FFmpeg's H.264 parser over whole packets, for each picture's structure (frame or field,
// and whether a field completes the one before) and picture order count.
class PictureParser {
public:
    explicit PictureParser(const AVCodecParameters* par)
        : parser(av_parser_init(par->codec_id)), ctx(avcodec_alloc_context3(nullptr)) {
        if (!ctx) throw std::bad_alloc();
        if (parser) {
            parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
            avcodec_parameters_to_context(ctx, par);
        }
    }
    ~PictureParser() {
        if (parser) av_parser_close(parser);
        avcodec_free_context(&ctx);
    }
    PictureParser(const PictureParser&) = delete;
    PictureParser& operator=(const PictureParser&) = delete;

    ParsedPicture parse(const AVPacket* pkt) {
        ParsedPicture picture;
        if (!parser) return picture;
        // The parser leaves these alone when it finds no slice.
        parser->output_picture_number = INT32_MIN;
        parser->picture_structure = AV_PICTURE_STRUCTURE_UNKNOWN;
        uint8_t* out = nullptr;
        int out_size = 0;
        av_parser_parse2(parser, ctx, &out, &out_size, pkt->data, pkt->size, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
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
    AVCodecParserContext* parser;
    AVCodecContext* ctx;
};

}  // namespace

void H264DecoderSession::build_frame_index() {
    AVStream* stream = format_ctx->streams[video_stream_index];
    const AVCodecParameters* par = stream->codecpar;
    const int nal_length_size = nal_length_size_of(par->extradata, static_cast<size_t>(std::max(par->extradata_size, 0)));
    std::vector<ParsedPicture> parsed;
    std::vector<bool> idr, recovery_point, container_key, has_slice;
    bool slices_seen = false;
    // The parameter sets sent in-band so far, by (type, id), and for each key packet the
    // snapshot of those in force when it comes (-1: none sent yet).
    std::map<int32_t, std::string> in_force;
    std::vector<int32_t> snapshot_of;
    bool changed = false;
    {
        PacketGuard guard;
        AVPacket* pkt = guard.pkt;
        std::unique_ptr<PictureParser> parser;
        while (av_read_frame(format_ctx, pkt) >= 0) {
            if (pkt->stream_index == video_stream_index) {
                if (packets.empty()) parser = std::make_unique<PictureParser>(par);
                if (parser) parsed.push_back(parser->parse(pkt));
                const PacketNals nals = scan_nal_units(pkt->data, static_cast<size_t>(pkt->size), nal_length_size);
                slices_seen = slices_seen || nals.has_slice;
                if (x264_build < 0) x264_build = nals.x264_build;
                idr.push_back(nals.idr);
                has_slice.push_back(nals.has_slice);
                // FFmpeg's frame-threaded decoder loses the pictures it holds for reordering
                // when it is sent packets without a slice; those without parameter sets
                // carry nothing the decoder needs, so they are never sent.
                if (!nals.has_slice && nals.parameter_sets.empty() && pkt->pos >= 0) empty_packets.insert(pkt->pos);
                recovery_point.push_back(nals.recovery_point);
                container_key.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
                if (container_key.back() && changed) {
                    std::string blob;
                    for (const auto& [id, unit] : in_force) blob += std::string("\0\0\0\1", 4) + unit;
                    parameter_snapshots.push_back(std::move(blob));
                    changed = false;
                }
                snapshot_of.push_back(static_cast<int32_t>(parameter_snapshots.size()) - 1);
                for (const auto& [id, unit] : nals.parameter_sets) {
                    std::string& slot = in_force[id];
                    if (slot != unit) slot = unit, changed = true;
                }
                packets.push_back({pkt->pts, false, (pkt->flags & AV_PKT_FLAG_DISCARD) != 0, pkt->dts, pkt->pos});
            }
            av_packet_unref(pkt);
        }
    }
    if (packets.empty()) throw std::runtime_error("No video packets found in: " + path);
    if (!slices_seen) empty_packets.clear();  // the scan could not read the packets

    // Access points: key packets from which decoding reproduces the sequential decode. A
    // key frame that is neither an IDR picture nor a recovery point may be followed by
    // pictures that reference pictures before it (an open GOP with several references); only
    // the stream's first key packet is taken as it is, since the sequential decode starts
    // there too. Where no slice was found at all the scan could not read the packets, and the
    // container's key flags are all there is.
    bool first_key = true;
    const std::vector<bool> second = parsed.empty() ? std::vector<bool>(packets.size(), false) : second_fields(parsed);
    for (size_t k = 0; k < packets.size(); ++k) {
        PacketRecord& rec = packets[k];
        rec.idr = idr[k];
        rec.second_field = second[k];
        rec.no_picture = slices_seen && !has_slice[k];
        rec.is_key = container_key[k] && (first_key || !slices_seen || idr[k] || recovery_point[k]);
        if (container_key[k]) first_key = false;
    }

    // Timestamps to seek to, taken before synthetic pts replace the missing ones.
    std::vector<int64_t> seek_timestamps;
    seek_timestamps.reserve(packets.size());
    for (const PacketRecord& rec : packets) {
        const bool both = rec.pts != AV_NOPTS_VALUE && rec.dts != AV_NOPTS_VALUE;
        seek_timestamps.push_back(both ? std::min(rec.pts, rec.dts) : rec.pts != AV_NOPTS_VALUE ? rec.pts : rec.dts);
    }
    // Display ranks from the parser's picture order counts: the pts of a stream without
    // any, and the display order of one whose every picture has a POC.
    std::vector<int32_t> poc;
    std::vector<bool> second_vec;
    poc.reserve(parsed.size());
    for (const ParsedPicture& p : parsed) poc.push_back(p.poc);
    for (const PacketRecord& rec : packets) second_vec.push_back(rec.second_field);
    const std::vector<int64_t> ranks = rank_by_poc(idr, poc, second_vec);
    if (packets.front().pts == AV_NOPTS_VALUE) {
        synthesize_pts(ranks);
    } else {
        bool all_ranked = true;
        for (size_t k = 0; k < packets.size(); ++k) {
            const PacketRecord& rec = packets[k];
            if (!rec.second_field && !rec.no_picture && ranks[k] == AV_NOPTS_VALUE) all_ranked = false;
        }
        if (all_ranked) {
            for (size_t k = 0; k < packets.size(); ++k) packets[k].rank = ranks[k];
        }
    }

    FrameIndex index = index_frames(packets);
    bool timestamps_known = true;
    for (size_t k : index.key_packets) {
        access_points.push_back({packets[k].pos, seek_timestamps[k], snapshot_of[k]});
        if (packets[k].pos >= 0) access_point_at.emplace(packets[k].pos, static_cast<int32_t>(access_points.size() - 1));
        if (seek_timestamps[k] == AV_NOPTS_VALUE) timestamps_known = false;
    }
    const bool byte_seek_allowed = !(format_ctx->iformat->flags & AVFMT_NO_BYTE_SEEK);
    seek_by_byte = byte_seek_allowed && (!timestamps_known || avformat_index_get_entries_count(stream) == 0);

    frame_pts = std::move(index.frame_pts);
    seek_pts = std::move(index.seek_pts);
    pts_to_index = std::move(index.pts_to_index);
    seek_key = std::move(index.seek_key);
    num_frames = static_cast<int32_t>(frame_pts.size());
}

void H264DecoderSession::flush_decoder() {
    avcodec_flush_buffers(codec_ctx);
    last_decoded_index = -1;
    last_key_sent = -1;
}

void H264DecoderSession::synthesize_pts(const std::vector<int64_t>& ranks) {
    for (size_t k = 0; k < packets.size(); ++k) {
        packets[k].pts = packets[k].pos >= 0 ? ranks[k] : AV_NOPTS_VALUE;
        if (packets[k].pts != AV_NOPTS_VALUE) pts_by_pos[packets[k].pos] = packets[k].pts;
    }
}

namespace {

bool same_picture(const CachedFrame& a, const CachedFrame& b) {
    return a.planes == b.planes && a.linesize == b.linesize && a.qp_map == b.qp_map;
}

}  // namespace

int32_t H264DecoderSession::start_point(int32_t ordinal) const {
    for (auto it = fallback.find(ordinal); it != fallback.end(); it = fallback.find(ordinal)) ordinal = it->second;
    return ordinal;
}

void H264DecoderSession::seek_to(int32_t ordinal) {
    ++seeks;
    const AccessPoint& point = access_points[static_cast<size_t>(ordinal)];
    if (seek_by_byte && point.pos >= 0) {
        av_seek_frame(format_ctx, video_stream_index, point.pos, AVSEEK_FLAG_BYTE);  // a failed seek shows as a wrong landing below
    } else {
        av_seek_frame(format_ctx, video_stream_index, point.timestamp, AVSEEK_FLAG_BACKWARD);  // likewise
    }
    flush_decoder();
    run_start = ordinal;
    skip_to_pos = point.pos;
    replay_snapshot = point.parameter_snapshot;
}

bool H264DecoderSession::receive_pictures(AVFrame* frame, int32_t frame_idx,
                                          std::shared_ptr<CachedFrame>& result) {
    bool sound = true;
    while (avcodec_receive_frame(codec_ctx, frame) >= 0) {
        // With synthetic pts a dts belongs to another numbering and identifies nothing.
        const int64_t pts = frame->pts != AV_NOPTS_VALUE ? frame->pts
                            : pts_by_pos.empty()         ? frame->pkt_dts
                                                         : AV_NOPTS_VALUE;
        auto it = pts_to_index.find(pts);
        if (it == pts_to_index.end()) {
            av_frame_unref(frame);
            continue;
        }
        const int32_t i = it->second;
        // A picture the decoder concealed errors in, after a decode that did not start where
        // the sequential decode starts, may differ from the sequential decode's: it is
        // neither cached nor returned. From the stream's first access point it is what the
        // sequential decode gives too; and so it is when a decode from an earlier access
        // point gives the same damaged picture again, byte for byte.
        const bool damaged = run_start > 0 && (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT));
        if (damaged && i != frame_idx) {
            av_frame_unref(frame);
            continue;
        }
        if (last_decoded_index < i) last_decoded_index = i;
        // Pictures come out in display order: one past the wanted frame means it was lost.
        if (i > frame_idx && !result) sound = false;
        std::shared_ptr<CachedFrame> record;
        try {
            record = build_cached_frame(frame, pts);
        } catch (...) {
            av_frame_unref(frame);
            throw;
        }
        if (damaged) {
            av_frame_unref(frame);
            const bool confirmed = damaged_candidate && same_picture(*damaged_candidate, *record);
            damaged_candidate = std::move(record);
            if (!confirmed) {
                sound = false;
                continue;
            }
            record = damaged_candidate;
        }
        av_frame_unref(frame);
        frame_cache.cache_store(i, record);
        if (i == frame_idx) result = std::move(record);
    }
    return sound;
}

H264DecoderSession::Outcome H264DecoderSession::decode_towards(int32_t frame_idx,
                                                               std::shared_ptr<CachedFrame>& result) {
    PacketGuard packet;
    FrameGuard picture;
    while (!result) {
        if (av_read_frame(format_ctx, packet.pkt) < 0) {
            // End of input: drain what the decoder still holds. A drained decoder takes no
            // more packets until it is flushed, so the next miss must seek.
            bool sound = true;
            if (avcodec_send_packet(codec_ctx, nullptr) >= 0) sound = receive_pictures(picture.frame, frame_idx, result);
            last_decoded_index = -1;
            if (result) return Outcome::kFound;
            return sound ? Outcome::kEndOfInput : Outcome::kMissing;
        }
        ++packets_read;
        AVPacket* pkt = packet.pkt;
        if (pkt->stream_index != video_stream_index) {
            av_packet_unref(pkt);
            continue;
        }
        if (skip_to_pos >= 0) {
            // The demuxer lands at or before the access point; what lies before it would start
            // the decode elsewhere.
            if (pkt->pos >= 0 && pkt->pos < skip_to_pos) {
                av_packet_unref(pkt);
                continue;
            }
            skip_to_pos = -1;
        }
        if (!empty_packets.empty() && empty_packets.count(pkt->pos)) {
            av_packet_unref(pkt);
            continue;
        }
        if (!pts_by_pos.empty()) {
            auto it = pts_by_pos.find(pkt->pos);
            pkt->pts = it != pts_by_pos.end() ? it->second : AV_NOPTS_VALUE;
        }
        if (replay_snapshot >= 0) {
            // The parameter sets a sequential decode holds at this point go with the first
            // packet: a later key frame need not repeat the ones that changed midway.
            const std::string& blob = parameter_snapshots[static_cast<size_t>(replay_snapshot)];
            if (uint8_t* side = av_packet_new_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, blob.size())) {
                std::memcpy(side, blob.data(), blob.size());
            }
            replay_snapshot = -1;
        }
        if (pkt->pos >= 0) {
            auto key = access_point_at.find(pkt->pos);
            if (key != access_point_at.end()) last_key_sent = key->second;
        }
        const int sent = avcodec_send_packet(codec_ctx, pkt);
        av_packet_unref(pkt);
        if (sent < 0) continue;  // FFmpeg rejects a damaged packet; decoding goes on without it
        if (!receive_pictures(picture.frame, frame_idx, result)) return Outcome::kMissing;
    }
    return Outcome::kFound;
}

std::shared_ptr<CachedFrame> H264DecoderSession::get_frame(int32_t frame_idx) {
    std::lock_guard<std::mutex> lock(decode_mutex);
    if (frame_idx < 0 || frame_idx >= num_frames) {
        throw std::out_of_range("Frame index out of bounds: " + std::to_string(frame_idx));
    }
    if (auto hit = frame_cache.cache_lookup(frame_idx)) return hit;

    damaged_candidate.reset();
    const int32_t own = seek_key[static_cast<size_t>(frame_idx)];
    int32_t start = start_point(own);
    // Going on is sound only from a run that started no later than the frame's start point.
    if (!can_decode_forward(last_decoded_index, frame_idx, seek_key, last_key_sent) || run_start > start) {
        seek_to(start);
    }
    for (;;) {
        std::shared_ptr<CachedFrame> result;
        if (decode_towards(frame_idx, result) == Outcome::kFound) return result;
        // The frame came out damaged or not at all. A decode that went on from an earlier
        // request starts again at the frame's own start point; one that started there starts
        // again one access point earlier, then at the stream's first, and the session keeps
        // to that for every frame of the access point. From the first the frame is lost.
        if (run_start != start) {
            seek_to(start);
            continue;
        }
        if (start <= 0) break;
        start = start == own ? start - 1 : 0;
        fallback[own] = start;
        ++fallbacks;
        seek_to(start);
    }
    throw std::runtime_error("Failed to decode frame " + std::to_string(frame_idx));
}

}  // namespace morvane
