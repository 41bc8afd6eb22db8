#include "decode/frame_decoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "codec/codec.h"
#include "decode/loop_filter.h"
#include "ffmpeg/ffmpeg_compat.h"
#include "ffmpeg/ffmpeg_owned.h"
#include "session/interrupt.h"

namespace morvane {

namespace {

// The io_open of a context over a source that is no path.
int refuse_nested_input(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

}  // namespace

FrameDecoder::FrameDecoder(Setup setup_, FrameCache& cache) : setup(std::move(setup_)), cache_(cache) {}

void FrameDecoder::require_open() const {
    if (setup.closed->load()) throw std::invalid_argument("Session is closed");
}

void FrameDecoder::release() {
    safety_net_.forget_candidate();
    last_decoded_index_ = -1;
    release_contexts();
}

void FrameDecoder::forget_after_fork() {
    // The pool's locks may be held by a decoder thread halfway through growing it: its
    // storage is reused without running its destructor.
    new (&picture_pool_) PicturePool;
    safety_net_.forget_candidate();
    codec_ctx_ = nullptr;
    format_ctx = nullptr;
    // Its reader stays with the parent's opening; the child reads through one of its own.
    (void)source_io.release();
    if (source_fd_ >= 0) ::close(source_fd_);  // this process's copy; the parent's stays open
    source_fd_ = -1;
    last_decoded_index_ = -1;
    route_.restart(-1);
    run_start_ = -1;
}

void FrameDecoder::attach(std::shared_ptr<const FrameTable> table) {
    table_ = std::move(table);
    if (table_->codec) qp_block_size_ = table_->qp_block_size;
    route_ = PacketRoute(table_->route_map, &table_->access_points);
}

void FrameDecoder::reopen_demuxer() {
    avformat_close_input(&format_ctx);
    open_demuxer_again();
}

void FrameDecoder::open_demuxer_again() {
    // Before a table is attached (the scan's rewinds) the stream is analysed as at first.
    open_demuxer(&fingerprint, table_ ? &table_->parameters : nullptr, video_stream_index);
}

void FrameDecoder::rewind() {
    av_seek_frame(format_ctx, video_stream_index, 0, AVSEEK_FLAG_BACKWARD);  // a failed rewind is met by the first seek
    check_source();
    flush_decoder();
}

void FrameDecoder::release_contexts() {
    if (codec_ctx_) avcodec_free_context(&codec_ctx_);
    // After the decoder, whose threads take buffers from it: what closing frees goes back to
    // the system now, not when the session object goes.
    picture_pool_.release();
    if (format_ctx) avformat_close_input(&format_ctx);
    source_io.reset();
    if (source_fd_ >= 0) ::close(source_fd_);
    source_fd_ = -1;
}

void FrameDecoder::require_same_file(const SourceFingerprint& expected, const SourceFingerprint& found) const {
    if (!expected.matches(found)) throw std::runtime_error("File changed since it was opened: " + setup.source.name);
}

void FrameDecoder::check_file(bool read_ends) const {
    if (fingerprint.size < 0) return;  // none could be taken at opening
    if (read_ends) {
        require_same_file(fingerprint, fingerprint_file(source_fd_, setup.source.name));
    } else if (!fingerprint.same_stat(stat_file(source_fd_, setup.source.name))) {
        throw std::runtime_error("File changed since it was opened: " + setup.source.name);
    }
}

void FrameDecoder::reopen() {
    try {
        open_demuxer_again();
        open_decoder();
    } catch (...) {
        release_contexts();
        throw;
    }
}

void FrameDecoder::poll_interrupt() {
    try {
        InterruptCheck::poll();
        require_open();  // a handler the check ran may have closed the session
    } catch (...) {
        last_decoded_index_ = -1;
        throw;
    }
}

void FrameDecoder::check_source() {
    if (source_io && source_io->pending()) {
        last_decoded_index_ = -1;
        source_io->rethrow_pending();
    }
    // Closed meanwhile: the reads were refused (SourceIo::stop_reading_when), and what the
    // demuxer made of that is no concern of a session about to release it.
    if (setup.closed->load()) {
        last_decoded_index_ = -1;
        require_open();
    }
}

void FrameDecoder::open_demuxer(const SourceFingerprint* expected, const StreamParameters* parameters,
                                int32_t stream) {
    // The context's opaque is set before it opens, so that what the demuxer logs while it
    // opens is filed under this session. On failure avformat_open_input frees the context.
    if (setup.source.is_path) {
        // A descriptor of its own on the same file, for fingerprints; failing, the source's
        // opening fails too and says why.
        if (source_fd_ >= 0) ::close(source_fd_);  // the demuxer's again, after a rewind by reopening
        // Without waiting: a FIFO's opening would wait for a writer here, and only the
        // source's own opening below waits (for as long as Ctrl-C lets it).
        source_fd_ = restarting([&] { return ::open(setup.source.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
        if (source_fd_ >= 0) {
            // A path that opens but cannot be read (a directory) has none; the source's own
            // opening then says what it is, and a session without one checks nothing.
            SourceFingerprint found;
            try {
                found = fingerprint_file(source_fd_, setup.source.name);
            } catch (const std::runtime_error&) {
            }
            if (expected && expected->size >= 0) require_same_file(*expected, found);
            fingerprint = found;
        }
    }
    source_io.reset();
    source_io = std::make_unique<SourceIo>(setup.source.open());
    source_io->stop_reading_when(&*setup.closed);
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) throw std::bad_alloc();
    ctx->opaque = setup.log;
    ctx->pb = source_io->context();
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    // A source that is no path names no file: what a playlist or a concat list inside it
    // names is not opened. A path's demuxer may open files beside it, as before.
    if (!setup.source.is_path) ctx->io_open = &refuse_nested_input;
    // Nothing is opened by protocol, but a demuxer that opens further inputs (HLS, concat)
    // would: only files, never "pipe:0", "fd:3", "concat:a|b", "subfile:..." or a network.
    OwnedDictionary options;
    av_dict_set(options.out(), "protocol_whitelist", "file", 0);
    int ret = avformat_open_input(&ctx, setup.source.probe_name.c_str(), nullptr, options.out());
    check_source();
    if (ret < 0) {
        // FFmpeg's code for a system error is the negated errno; its own codes are tags far below.
        // Only a path's: the code of another source's reader (a buffer's, a Python object's)
        // says nothing of a file that is missing or may not be read.
        const int system_error = setup.source.is_path && ret > -4096 ? -ret : 0;
        throw OpenError("Cannot open input video: " + setup.source.name + " (" + ffmpeg_error_text(ret) + ")",
                        system_error);
    }
    format_ctx = ctx;

    for (unsigned i = 0; i < format_ctx->nb_streams; ++i) {
        if (format_ctx->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
            format_ctx->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    auto first_video_stream = [this] {
        for (unsigned i = 0; i < format_ctx->nb_streams; ++i) {
            if (format_ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int32_t>(i);
        }
        return -1;
    };

    // Matroska's demuxer lists key frames as it reads their clusters (its cues only at the
    // first seek), and a given index is checked against what the analysis made it read.
    const bool lists_as_it_reads = std::strncmp(format_ctx->iformat->name, "matroska,", 9) == 0;
    if (parameters && stream >= 0 && !lists_as_it_reads && first_video_stream() == stream &&
        fits_stream(*parameters, format_ctx->streams[stream])) {
        apply_stream_parameters(*parameters, format_ctx->streams[stream]);
    } else {
        {
            const ffmpeg_log::QuietScope quiet;
            ret = avformat_find_stream_info(format_ctx, nullptr);
        }
        check_source();
        if (ret < 0) throw std::runtime_error("Cannot find stream info in: " + setup.source.name);
    }
    video_stream_index = first_video_stream();
    if (video_stream_index < 0) throw std::runtime_error("No video stream found in: " + setup.source.name);
}

void FrameDecoder::open_decoder() {
    const AVStream* stream = format_ctx->streams[video_stream_index];
    if (!table_->codec) throw std::logic_error("FrameDecoder: a table without its codec");
    const Codec& rules = *table_->codec;
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) throw std::runtime_error(std::string(rules.name()) + " decoder not found");
    codec_ctx_ = avcodec_alloc_context3(codec);
    if (!codec_ctx_) throw std::runtime_error("Cannot allocate AVCodecContext");
    codec_ctx_->opaque = setup.log;  // copied into the frame threads' contexts too
    // Failing, it leaves the context without extradata: streams with in-band parameter sets
    // still decode, and avcodec_open2 refuses the others.
    avcodec_parameters_to_context(codec_ctx_, stream->codecpar);

    codec_ctx_->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
    // Pictures come at their coded size with the cropping window in crop_*, which
    // build_cached_frame applies to the sample and uses to place the QP map. FFmpeg's own
    // cropping would keep a left edge aligned (a window 26 samples in would start at 0) and
    // forget the offset.
    codec_ctx_->apply_cropping = 0;
    MORVANE_ENABLE_PACKET_TAGS(codec_ctx_);
    // An extra decoder's pictures end in its owner's cache, which frees them there: its
    // pool keeps no more than its decoder works with, so that it holds little between batches.
    // A stream that starts without an access point has pictures that read the zeroed pages
    // of fresh buffers (the gap frames), so its decoder never takes another's spare ones.
    // A picture of loop_filter "before" takes two buffers of each plane's shelf.
    const size_t pool_keep = setup.loop_filter == LoopFilterMode::kBefore
                                 ? 2 * setup.pool_keep + PicturePool::kDecoderPictures
                                 : setup.pool_keep;
    picture_pool_.attach(codec_ctx_, codec, pool_keep, !table_->fresh_decoder_at_start);
    codec_ctx_->thread_count = setup.threads;
    frame_threads = ffmpeg_exports_qp_safely_under_frame_threads();
    if (!frame_threads) {
        // A stock FFmpeg exports QPs racily under frame threads, so those are out. Its slice
        // threads skip error concealment, and silently so: a damaged picture then differs
        // from the sequential decode's. One thread, unless the caller asks for more.
        codec_ctx_->thread_type = FF_THREAD_SLICE;
        if (setup.threads == 0) codec_ctx_->thread_count = 1;
    }

    OwnedDictionary decoder_options;
    rules.set_loop_filter(codec_ctx_, setup.loop_filter, decoder_options.out());
    rules.configure_decoder(codec_ctx_, table_->x264_build, decoder_options.out());
    const int ret = avcodec_open2(codec_ctx_, codec, decoder_options.out());
    if (ret < 0) throw std::runtime_error("Cannot open codec: " + ffmpeg_error_text(ret));
}

void FrameDecoder::flush_decoder() {
    // FFmpeg's HEVC decoder (8.x) puts every picture it still holds into its output queue
    // when it is drained, and its flush leaves that queue as it is: the pictures a drain did
    // not hand out would come out after the seek, as if they followed its access point.
    // They are taken here and dropped, which costs nothing more: they are decoded already.
    const OwnedFrame left = new_frame();
    while (avcodec_receive_frame(codec_ctx_, left.get()) >= 0) av_frame_unref(left.get());
    avcodec_flush_buffers(codec_ctx_);
    last_decoded_index_ = -1;
}

void FrameDecoder::seek_to(int32_t ordinal) {
    // A file rewritten in place would give pictures of other content from here on; its
    // size or mtime tells, for the price of an fstat.
    check_file(false);
    ++counters.seeks;
    const AccessPoints& access_points = table_->access_points;
    const AccessPoint& point = access_points[ordinal];
    // A failed seek shows as a wrong landing, which the safety net meets.
    const AccessPoints::Seek how = access_points.seek(ordinal);
    if (how == AccessPoints::Seek::kByByte) {
        av_seek_frame(format_ctx, video_stream_index, point.pos, AVSEEK_FLAG_BYTE);
    } else if (how == AccessPoints::Seek::kByTimestamp) {
        av_seek_frame(format_ctx, video_stream_index, point.timestamp, AVSEEK_FLAG_BACKWARD);
    } else {
        avformat_close_input(&format_ctx);
        try {
            open_demuxer_again();
        } catch (...) {
            release_contexts();  // the next request opens both again
            throw;
        }
    }
    check_source();
    if (ordinal == 0 && table_->fresh_decoder_at_start) {
        avcodec_free_context(&codec_ctx_);
        picture_pool_.release();
        last_decoded_index_ = -1;
        open_decoder();
    } else {
        flush_decoder();
    }
    run_start_ = ordinal;
    route_.restart(ordinal, how == AccessPoints::Seek::kFromStart);
}

bool FrameDecoder::receive_pictures(AVFrame* frame, int32_t frame_idx, std::shared_ptr<CachedFrame>& result,
                                          bool stop_at_wanted) {
    bool lost = false;
    while (!(stop_at_wanted && result) && avcodec_receive_frame(codec_ctx_, frame) >= 0) {
        // The picture's packet, by the ordinal the route tagged it with (0: untagged).
        const int32_t i = route_.frame_of(MORVANE_PICTURE_TAG(frame) - 1);
        if (i < 0) {
            av_frame_unref(frame);
            continue;
        }
        // A picture the decoder concealed errors in, after a decode that did not start where
        // the sequential decode starts, may differ from the sequential decode's: it is
        // neither cached nor returned unless the safety net confirms it.
        const bool damaged = run_start_ > 0 && (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT));
        if (damaged && i != frame_idx) {
            av_frame_unref(frame);
            continue;
        }
        if (last_decoded_index_ < i) last_decoded_index_ = i;
        // Pictures come out in display order: one past the wanted frame means it was lost.
        if (i > frame_idx && !result) lost = true;
        std::shared_ptr<CachedFrame> record;
        try {
            record = build_record(frame, table_->frame_pts[static_cast<size_t>(i)], qp_block_size_, setup.loop_filter);
        } catch (...) {
            av_frame_unref(frame);
            throw;
        }
        av_frame_unref(frame);
        if (damaged && !safety_net_.confirms(record)) {
            lost = true;
            continue;
        }
        cache_.cache_store(i, record);
        if (i == frame_idx) result = std::move(record);
    }
    return !lost;
}

void FrameDecoder::plan_reads(int32_t first, int32_t frame_idx, bool drain) {
    if (first < 0 || !source_io || !source_io->reader().plan) return;
    const std::vector<PacketRecord>& packets = table_->packets;
    // Frame threads hold as many packets as they have threads before a picture comes out,
    // unless the decoder is drained at the frame.
    const int32_t held_back = frame_threads && codec_ctx_ && !drain ? std::max(codec_ctx_->thread_count, 0) : 0;
    const auto count = static_cast<int32_t>(packets.size());
    const int32_t last = std::min(count - 1, table_->last_packet_through[static_cast<size_t>(frame_idx)] + held_back);
    // The demuxer reads its buffer full past the last packet.
    constexpr int64_t kDemuxerBuffer = 64 * 1024;
    const ByteRange span = packet_span([&packets](int32_t k) { return packets[static_cast<size_t>(k)].pos; }, count,
                                       std::max(first, 0), last, source_io->reader().size, kDemuxerBuffer);
    if (span.size() > 0) source_io->plan_reads({span});
}

std::shared_ptr<CachedFrame> FrameDecoder::decode_towards(int32_t frame_idx, int32_t leave_out_before,
                                                                bool drain) {
    const int32_t drain_after = drain ? table_->last_packet_through[static_cast<size_t>(frame_idx)] : -1;
    const OwnedPacket packet = new_packet();
    const OwnedFrame picture = new_frame();
    AVPacket* pkt = packet.get();
    std::shared_ptr<CachedFrame> result;
    while (!result) {
        poll_interrupt();
        const int read = av_read_frame(format_ctx, pkt);
        check_source();
        if (read < 0) {
            // Where a file changed under the session shows first: its end moved, or the
            // demuxer met what it did not index.
            check_file(true);
            // End of input: drain what the decoder still holds, up to the wanted picture. The
            // ones after it stay in the decoder for the next requests, which go on draining:
            // received all at once they would evict the wanted one from a cache smaller than
            // what frame threads hold (17 pictures at 1080p on 16 threads) before it is read
            // again, and every later call would decode the group anew. A drained decoder
            // takes no more packets until it is flushed, so the next miss seeks.
            // AVERROR_EOF: the decoder was already draining, since an earlier request.
            avcodec_send_packet(codec_ctx_, nullptr);
            receive_pictures(picture.get(), frame_idx, result, true);
            if (!result) last_decoded_index_ = -1;
            return result;
        }
        ++counters.packets_read;
        const PacketRoute::Verdict verdict = route_.prepare(pkt, leave_out_before);
        if (drain_after >= 0 && route_.ordinal() > drain_after && route_.frame_of(route_.ordinal()) >= 0) {
            // Every frame up to the wanted one is in the decoder (a second field or a packet
            // without a picture after the last of them still went): the drain puts them out
            // as they would have come. The decoder takes no packet until it is flushed, so
            // the next request seeks.
            av_packet_unref(pkt);
            avcodec_send_packet(codec_ctx_, nullptr);
            // The pictures after the wanted one are not received: none of the call's, they
            // would only evict from a small cache the ones before it that it kept.
            bool kept = false;
            try {
                kept = receive_pictures(picture.get(), frame_idx, result, true);
            } catch (...) {
                last_decoded_index_ = -1;  // drained all the same
                throw;
            }
            last_decoded_index_ = -1;
            return kept ? result : nullptr;
        }
        if (verdict == PacketRoute::Verdict::kLeaveOut) ++counters.packets_left_out;
        MORVANE_TAG_PACKET(codec_ctx_, pkt, route_.ordinal() + 1);
        if (verdict != PacketRoute::Verdict::kSend) {
            av_packet_unref(pkt);
            continue;
        }
        // An error here may be an earlier packet's: under frame threads decode.c returns
        // what a worker met when this packet is sent, after taking it. The pictures ready
        // are received whatever it says; a packet the decoder refuses itself was never
        // sent (PacketRoute).
        avcodec_send_packet(codec_ctx_, pkt);
        ++counters.packets_sent;
        av_packet_unref(pkt);
        if (!receive_pictures(picture.get(), frame_idx, result)) return nullptr;
    }
    return result;
}

std::shared_ptr<CachedFrame> FrameDecoder::get_frame(int32_t frame_idx, bool drain, int32_t keep) {
    require_open();
    if (frame_idx < 0 || frame_idx >= table_->num_frames) {
        throw std::out_of_range("Frame index out of bounds: " + std::to_string(frame_idx));
    }
    if (auto hit = cache_.cache_lookup(frame_idx)) return hit;
    if (!codec_ctx_) reopen();

    safety_net_.forget_candidate();
    const std::vector<int32_t>& seek_key = table_->seek_key;
    const int32_t own = seek_key[static_cast<size_t>(frame_idx)];
    int32_t start = safety_net_.start_point(own);
    // Going on is sound only from a run that started no later than the frame's start point.
    if (!can_decode_forward(last_decoded_index_, frame_idx, seek_key, route_.last_key_sent()) || run_start_ > start) {
        plan_reads(table_->access_points[start].packet, frame_idx, drain);
        seek_to(start);
    } else {
        plan_reads(route_.ordinal() + 1, frame_idx, drain);
    }
    // A picture that no other picture references and that would be evicted before this
    // request returns is not decoded at all: a request deep into a long group decodes about
    // half the pictures on the way. Any retry sends every picture, as the sequential decode.
    const int32_t kept = std::min(keep, static_cast<int32_t>(cache_.frames_kept()));
    for (int32_t leave_out_before = frame_idx - kept;; leave_out_before = -1) {
        if (auto result = decode_towards(frame_idx, leave_out_before, drain)) return result;
        start = safety_net_.retry_from(own, start, run_start_);
        counters.fallbacks = safety_net_.fallbacks();
        if (start < 0) throw std::runtime_error("Failed to decode frame " + std::to_string(frame_idx));
        plan_reads(table_->access_points[start].packet, frame_idx, drain);
        seek_to(start);
    }
}

}  // namespace morvane
