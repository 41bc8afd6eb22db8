#include "decoder_session.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "ffmpeg_compat.h"
#include "interrupt.h"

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

// Held while a forked child forgets a session's inherited state. A fork takes it too, so
// that no child starts with it locked by a thread it does not have.
std::mutex& adoption_lock() {
    static std::mutex* lock = [] {
        auto* m = new std::mutex;  // never destroyed: a fork may come at any time
        pthread_atfork([] { adoption_lock().lock(); }, [] { adoption_lock().unlock(); },
                       [] { adoption_lock().unlock(); });
        return m;
    }();
    return *lock;
}

// glibc keeps freed memory in its heaps and hands it back to the system only at the top of
// a heap: after the frames of many sessions, the resident size would stay near its peak.
void return_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\0') {
            out += "\\x00";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// The H.264 decoder of a stock FFmpeg exports a picture's QPs when another frame thread
// picks it for output, possibly before its last rows are decoded. The project's build
// fills them when the picture's decoding ends, and marks itself in its version string.
bool ffmpeg_exports_qp_safely_under_frame_threads() {
    return std::strstr(av_version_info(), MORVANE_FFMPEG_VERSION_SUFFIX) != nullptr;
}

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

H264DecoderSession::H264DecoderSession(Closed, const std::string& path_, const SessionOptions& options_)
    : path(path_),
      options(options_),
      log_source(path_),
      frame_cache(static_cast<size_t>(std::max<int32_t>(options_.cache_frames, 1))),
      closed_flag(true),
      owner_pid(getpid()) {
    adoption_lock();  // registers its fork handlers before any fork can come
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument("Embedded null byte in path: " + printable(path));
    }
    if (options.threads < 0) {
        throw std::invalid_argument("threads must be 0 or more: " + std::to_string(options.threads));
    }
    if (options.cache_frames < 1) {
        throw std::invalid_argument("cache_frames must be at least 1: " + std::to_string(options.cache_frames));
    }
}

H264DecoderSession::H264DecoderSession(const std::string& path_, const SessionOptions& options_)
    : H264DecoderSession(Closed{}, path_, options_) {
    closed_flag = false;
    try {
        open();
    } catch (...) {
        close();
        throw;
    }
}

H264DecoderSession::~H264DecoderSession() { close(); }

void H264DecoderSession::require_open() const {
    if (closed()) throw std::invalid_argument("Session is closed");
}

void H264DecoderSession::close() {
    adopt_after_fork();
    {
        std::lock_guard<std::mutex> lock(decode_mutex);
        if (closed_flag.exchange(true)) return;
        frame_cache.clear();
        last_decoded_index = -1;
        release_contexts();
    }
    return_freed_memory();
}

void H264DecoderSession::release_contexts() {
    if (codec_ctx) avcodec_free_context(&codec_ctx);
    if (format_ctx) avformat_close_input(&format_ctx);
}

void H264DecoderSession::adopt_after_fork() {
    const pid_t pid = getpid();
    if (owner_pid.load(std::memory_order_acquire) == pid) return;
    std::lock_guard<std::mutex> guard(adoption_lock());
    if (owner_pid.load(std::memory_order_relaxed) == pid) return;
    // A forked child, on its first call: every call comes through here first, so no thread
    // of this process is inside the session. The storage of the mutex, and of the cache if
    // a call was under way at the fork, is reused without running destructors, which would
    // wait for threads that do not exist here or walk a map caught halfway through an
    // update. The FFmpeg contexts are forgotten, never freed: the decoder's threads are
    // gone, and freeing it would wait for them.
    const bool was_idle = decode_mutex.try_lock();
    new (&decode_mutex) std::mutex;
    if (!was_idle) new (&frame_cache) FrameCache(static_cast<size_t>(options.cache_frames));
    codec_ctx = nullptr;
    format_ctx = nullptr;
    last_decoded_index = -1;
    last_key_sent = INT64_MIN;
    owner_pid.store(pid, std::memory_order_release);
}

void H264DecoderSession::reopen() {
    try {
        open_demuxer();
        open_decoder();
    } catch (...) {
        release_contexts();
        throw;
    }
}

void H264DecoderSession::poll_interrupt() {
    try {
        InterruptCheck::poll();
    } catch (...) {
        last_decoded_index = -1;
        throw;
    }
}

void H264DecoderSession::open() {
    open_demuxer();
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
    mb_cols = (width + 15) / 16;
    mb_rows = (height + 15) / 16;

    if (const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(stream->codecpar->format))) {
        pix_fmt = desc->name;
        if (desc->comp[0].depth > 8) bytes_per_sample = 2;
        log2_chroma_w = desc->log2_chroma_w;
        log2_chroma_h = desc->log2_chroma_h;
    }

    open_decoder();
    build_frame_index();
}

void H264DecoderSession::open_demuxer() {
    // The context's opaque is set before it opens, so that what the demuxer logs while it
    // opens is filed under this session. On failure avformat_open_input frees the context.
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) throw std::bad_alloc();
    ctx->opaque = &log_source;
    // The argument names a file. Without a whitelist FFmpeg would also read "pipe:0",
    // "fd:3", "concat:a|b" or "subfile:..." as protocols and open something else.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int ret = avformat_open_input(&ctx, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (ret < 0) {
        throw std::runtime_error("Cannot open input video: " + path + " (" + ffmpeg_error_text(ret) + ")");
    }
    format_ctx = ctx;

    for (unsigned i = 0; i < format_ctx->nb_streams; ++i) {
        if (format_ctx->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
            format_ctx->streams[i]->discard = AVDISCARD_ALL;
        }
    }

    {
        const ffmpeg_log::QuietScope quiet;
        ret = avformat_find_stream_info(format_ctx, nullptr);
    }
    if (ret < 0) throw std::runtime_error("Cannot find stream info in: " + path);

    video_stream_index = -1;
    for (unsigned i = 0; i < format_ctx->nb_streams; ++i) {
        if (format_ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            video_stream_index = static_cast<int32_t>(i);
            break;
        }
    }
    if (video_stream_index < 0) throw std::runtime_error("No video stream found in: " + path);
}

void H264DecoderSession::open_decoder() {
    const AVStream* stream = format_ctx->streams[video_stream_index];
    const AVCodecID codec_id = stream->codecpar->codec_id;
    // Another codec's decoder would decode, but the QP maps are read the way H.264 lays
    // them out, and the project's FFmpeg has no other decoder anyway.
    if (codec_id != AV_CODEC_ID_H264) {
        throw std::runtime_error(std::string("Not an H.264 stream: ") + avcodec_get_name(codec_id) + " in: " + path);
    }
    const AVCodec* codec = avcodec_find_decoder(codec_id);
    if (!codec) throw std::runtime_error("H.264 decoder not found");
    codec_ctx = avcodec_alloc_context3(codec);
    if (!codec_ctx) throw std::runtime_error("Cannot allocate AVCodecContext");
    codec_ctx->opaque = &log_source;  // copied into the frame threads' contexts too
    avcodec_parameters_to_context(codec_ctx, stream->codecpar);

    codec_ctx->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
    codec_ctx->skip_loop_filter = AVDISCARD_ALL;
    codec_ctx->thread_count = options.threads;
    frame_threads = ffmpeg_exports_qp_safely_under_frame_threads();
    if (!frame_threads) codec_ctx->thread_type = FF_THREAD_SLICE;

    const int ret = avcodec_open2(codec_ctx, codec, nullptr);
    if (ret < 0) throw std::runtime_error("Cannot open codec: " + ffmpeg_error_text(ret));
}

namespace {

// FFmpeg's H.264 parser over whole packets, for the picture order count of each.
class PocParser {
public:
    explicit PocParser(const AVCodecParameters* par)
        : parser(av_parser_init(par->codec_id)), ctx(avcodec_alloc_context3(nullptr)) {
        if (!ctx) throw std::bad_alloc();
        if (parser) {
            parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
            avcodec_parameters_to_context(ctx, par);
        }
    }
    ~PocParser() {
        if (parser) av_parser_close(parser);
        avcodec_free_context(&ctx);
    }
    PocParser(const PocParser&) = delete;
    PocParser& operator=(const PocParser&) = delete;

    int32_t poc(const AVPacket* pkt) {
        if (!parser) return INT32_MIN;
        // The parser leaves the field alone when it finds no slice.
        parser->output_picture_number = INT32_MIN;
        uint8_t* out = nullptr;
        int out_size = 0;
        av_parser_parse2(parser, ctx, &out, &out_size, pkt->data, pkt->size, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                         pkt->pos);
        return parser->output_picture_number;
    }

private:
    AVCodecParserContext* parser;
    AVCodecContext* ctx;
};

}  // namespace

void H264DecoderSession::build_frame_index() {
    AVStream* stream = format_ctx->streams[video_stream_index];
    std::vector<int32_t> poc;
    {
        PacketGuard guard;
        AVPacket* pkt = guard.pkt;
        std::unique_ptr<PocParser> parser;
        while (av_read_frame(format_ctx, pkt) >= 0) {
            if (pkt->stream_index == video_stream_index) {
                // A stream whose first packet has no pts carries none; only then is the
                // parser run, so that other files open at the cost of demuxing alone.
                if (packets.empty() && pkt->pts == AV_NOPTS_VALUE) parser = std::make_unique<PocParser>(stream->codecpar);
                if (parser) poc.push_back(parser->poc(pkt));
                packets.push_back({pkt->pts, (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                                   (pkt->flags & AV_PKT_FLAG_DISCARD) != 0, pkt->dts, pkt->pos});
            }
            av_packet_unref(pkt);
        }
    }
    if (packets.empty()) throw std::runtime_error("No video packets found in: " + path);

    // Timestamps to seek to, taken before synthetic pts replace the missing ones.
    std::vector<int64_t> seek_timestamps;
    seek_timestamps.reserve(packets.size());
    for (const PacketRecord& rec : packets) seek_timestamps.push_back(rec.pts != AV_NOPTS_VALUE ? rec.pts : rec.dts);
    if (!poc.empty()) synthesize_pts(poc);

    bool timestamps_known = true;
    for (size_t k = 0; k < packets.size(); ++k) {
        const PacketRecord& rec = packets[k];
        if (!rec.is_key || rec.pts == AV_NOPTS_VALUE) continue;
        key_positions.emplace(rec.pts, KeyPosition{rec.pos, seek_timestamps[k]});
        if (seek_timestamps[k] == AV_NOPTS_VALUE) timestamps_known = false;
    }
    const bool byte_seek_allowed = !(format_ctx->iformat->flags & AVFMT_NO_BYTE_SEEK);
    seek_by_byte = byte_seek_allowed && (!timestamps_known || avformat_index_get_entries_count(stream) == 0);

    FrameIndex index = index_frames(packets);
    frame_pts = std::move(index.frame_pts);
    seek_pts = std::move(index.seek_pts);
    pts_to_index = std::move(index.pts_to_index);
    num_frames = static_cast<int32_t>(frame_pts.size());

    av_seek_frame(format_ctx, video_stream_index, 0, AVSEEK_FLAG_BACKWARD);
    flush_decoder();
}

void H264DecoderSession::flush_decoder() {
    avcodec_flush_buffers(codec_ctx);
    last_decoded_index = -1;
    last_key_sent = INT64_MIN;
}

void H264DecoderSession::synthesize_pts(const std::vector<int32_t>& poc) {
    std::vector<bool> is_key;
    is_key.reserve(packets.size());
    for (const PacketRecord& rec : packets) is_key.push_back(rec.is_key);
    const std::vector<int64_t> ranks = rank_by_poc(is_key, poc);
    for (size_t k = 0; k < packets.size(); ++k) {
        packets[k].pts = packets[k].pos >= 0 ? ranks[k] : AV_NOPTS_VALUE;
        if (packets[k].pts != AV_NOPTS_VALUE) pts_by_pos[packets[k].pos] = packets[k].pts;
    }
}

void H264DecoderSession::seek_to(int64_t key_pts) {
    ++seeks;
    auto key = key_positions.find(key_pts);
    if (key != key_positions.end() && seek_by_byte && key->second.pos >= 0) {
        av_seek_frame(format_ctx, video_stream_index, key->second.pos, AVSEEK_FLAG_BYTE);
    } else {
        const int64_t ts = key != key_positions.end() ? key->second.timestamp : key_pts;
        av_seek_frame(format_ctx, video_stream_index, ts, AVSEEK_FLAG_BACKWARD);
    }
    flush_decoder();
}

void H264DecoderSession::receive_pictures(AVFrame* frame, int32_t frame_idx,
                                          std::shared_ptr<CachedFrame>& result) {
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
        if (last_decoded_index < i) last_decoded_index = i;
        std::shared_ptr<CachedFrame> record;
        try {
            record = build_cached_frame(frame, pts);
        } catch (...) {
            av_frame_unref(frame);
            throw;
        }
        av_frame_unref(frame);
        frame_cache.cache_store(i, record);
        if (i == frame_idx) result = std::move(record);
    }
}

std::shared_ptr<CachedFrame> H264DecoderSession::get_frame(int32_t frame_idx) {
    adopt_after_fork();
    std::lock_guard<std::mutex> lock(decode_mutex);
    require_open();
    if (frame_idx < 0 || frame_idx >= num_frames) {
        throw std::out_of_range("Frame index out of bounds: " + std::to_string(frame_idx));
    }
    if (auto hit = frame_cache.cache_lookup(frame_idx)) return hit;
    if (!codec_ctx) reopen();

    if (!can_decode_forward(last_decoded_index, frame_idx, seek_pts, last_key_sent)) {
        seek_to(seek_pts[frame_idx]);
    }

    PacketGuard packet;
    FrameGuard picture;
    std::shared_ptr<CachedFrame> result;
    while (!result) {
        poll_interrupt();
        if (av_read_frame(format_ctx, packet.pkt) < 0) {
            // End of input: drain what the decoder still holds. A drained decoder takes no
            // more packets until it is flushed, so the next miss must seek.
            if (avcodec_send_packet(codec_ctx, nullptr) >= 0) receive_pictures(picture.frame, frame_idx, result);
            last_decoded_index = -1;
            break;
        }
        ++packets_read;
        if (packet.pkt->stream_index != video_stream_index) {
            av_packet_unref(packet.pkt);
            continue;
        }
        if (!pts_by_pos.empty()) {
            auto it = pts_by_pos.find(packet.pkt->pos);
            packet.pkt->pts = it != pts_by_pos.end() ? it->second : AV_NOPTS_VALUE;
        }
        if (packet.pkt->flags & AV_PKT_FLAG_KEY) last_key_sent = packet.pkt->pts;
        const int sent = avcodec_send_packet(codec_ctx, packet.pkt);
        av_packet_unref(packet.pkt);
        if (sent < 0) continue;
        receive_pictures(picture.frame, frame_idx, result);
    }
    if (!result) throw std::runtime_error("Failed to decode frame " + std::to_string(frame_idx));
    return result;
}

}  // namespace morvane
