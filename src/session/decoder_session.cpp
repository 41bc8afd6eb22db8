#include "decoder_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "container_listing.h"
#include "ffmpeg_compat.h"
#include "ffmpeg_owned.h"
#include "interrupt.h"
#include "process_fork.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#ifndef MORVANE_FFMPEG_VERSION_SUFFIX
#define MORVANE_FFMPEG_VERSION_SUFFIX "morvane"
#endif

namespace morvane {

thread_local const H264DecoderSession::CallOnThread* H264DecoderSession::calls_on_this_thread = nullptr;

namespace {

// Held while a forked child forgets a session's inherited state. A fork takes it too, so
// that no child starts with it locked by a thread it does not have.
std::mutex& adoption_lock() {
    static std::mutex* lock = [] {
        auto* m = new std::mutex;  // never destroyed: a fork may come at any time
        process_fork::hold_across_fork(*m);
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

// The demuxer of MP4 and MOV ("mov,mp4,m4a,3gp,3g2,mj2").
bool is_mov(const AVFormatContext* format_ctx) {
    return std::strncmp(format_ctx->iformat->name, "mov,", 4) == 0;
}

// Whether the demuxer's seek takes a presentation time: mov's looks the sample up on the
// decode-time line shifted by the composition offset (mov_seek_stream), Matroska's cues
// are by pts. Asked for the key packet's dts, earlier than its pts by the reordering
// delay, they land on the access point before, and a whole group is read for nothing.
bool seeks_by_pts(const AVFormatContext* format_ctx) {
    return is_mov(format_ctx) || std::strncmp(format_ctx->iformat->name, "matroska,", 9) == 0;
}

// The io_open of a context over a source that is no path.
int refuse_nested_input(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

}  // namespace

// The H.264 decoder of a stock FFmpeg exports a picture's QPs when another frame thread
// picks it for output, possibly before its last rows are decoded. The project's build
// fills them when the picture's decoding ends, and marks itself in its version string.
bool ffmpeg_exports_qp_safely_under_frame_threads() {
    return std::strstr(av_version_info(), MORVANE_FFMPEG_VERSION_SUFFIX) != nullptr;
}

std::string ffmpeg_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof buf);
    return std::string(buf);
}

H264DecoderSession::H264DecoderSession(Closed, Source source_, const SessionOptions& options_,
                                       std::shared_ptr<const FrameTable> table)
    : H264DecoderSession(Closed{}, std::move(source_), options_, std::move(table), nullptr) {}

H264DecoderSession::H264DecoderSession(Closed, Source source_, const SessionOptions& options_,
                                       std::shared_ptr<const FrameTable> table, const ffmpeg_log::Source* log_under)
    : source(std::move(source_)),
      path(source.name),
      options(options_),
      log_source(source.name, log_under),
      frame_cache(static_cast<size_t>(std::max<int32_t>(options_.cache_frames, 1))),
      table_(table ? std::move(table) : std::make_shared<const FrameTable>()),
      closed_flag(true),
      owner_pid(getpid()) {
    adoption_lock();  // registers its fork handlers before any fork can come
    if (options.threads < 0) {
        throw std::invalid_argument("threads must be 0 or more: " + std::to_string(options.threads));
    }
    if (options.cache_frames < 1) {
        throw std::invalid_argument("cache_frames must be at least 1: " + std::to_string(options.cache_frames));
    }
    if (options.workers < 1) {
        throw std::invalid_argument("workers must be at least 1: " + std::to_string(options.workers));
    }
}

H264DecoderSession::H264DecoderSession(Source source_, const SessionOptions& options_, std::string saved_index,
                                       const SourceFingerprint* expected)
    : H264DecoderSession(Closed{}, std::move(source_), options_) {
    closed_flag = false;
    try {
        const ffmpeg_log::ThreadSource lines_of_this_thread(&log_source);
        open(expected, std::move(saved_index));
    } catch (...) {
        close();
        throw;
    }
}

H264DecoderSession::H264DecoderSession(Extra, const H264DecoderSession& owner)
    : H264DecoderSession(Closed{}, owner.source, SessionOptions{1, owner.options.cache_frames, 1}, owner.table_,
                         &owner.log_source) {
    closed_flag = false;
    try {
        const ffmpeg_log::ThreadSource lines_of_this_thread(&log_source);
        // The owner's opening checked the source against the table; the file must still be
        // the one it found.
        open_demuxer(&owner.fingerprint);
        attach_table(table_);
        open_decoder();
        av_seek_frame(format_ctx, video_stream_index, 0, AVSEEK_FLAG_BACKWARD);  // as after the owner's opening
        check_source();
        flush_decoder();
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
    // Marked closed before the lock is taken: a call under way, on another thread or further
    // out on this one (a handler its interrupt check ran), sees the mark at its next packet
    // or its next read of the source, ends with "Session is closed" and releases. Closing
    // waits for no more than that: the read the source is making now, and what the decoder
    // has in hand.
    const bool was_closed = closed_flag.exchange(true);
    // From a handler inside this session's own call, with the lock held on this thread.
    if (inside_own_call()) return;
    adopt_after_fork();
    {
        const ffmpeg_log::ThreadSource lines_of_this_thread(&log_source);  // the demuxer's last words
        std::lock_guard<std::mutex> lock(decode_mutex);
        if (was_closed && !holds_resources()) return;
        release_locked();
    }
    return_freed_memory();
}

bool H264DecoderSession::holds_resources() const {
    return codec_ctx || format_ctx || source_io || frame_cache.size() || !extra_decoders.empty();
}

void H264DecoderSession::release_locked() {
    frame_cache.clear();
    safety_net.forget_candidate();
    last_decoded_index = -1;
    // No call of theirs is under way: they are called only inside one of this session's.
    for (const auto& extra : extra_decoders) {
        if (extra) extra->close();
    }
    extra_decoders.clear();
    release_contexts();
}

bool H264DecoderSession::inside_own_call() const {
    for (const CallOnThread* c = calls_on_this_thread; c; c = c->outer) {
        if (c->session == this) return true;
    }
    return false;
}

template <class Work>
auto H264DecoderSession::locked_call(Work&& work) {
    if (inside_own_call()) throw std::runtime_error("Session is busy: called from a handler inside its own call");
    adopt_after_fork();
    const ffmpeg_log::ThreadSource lines_of_this_thread(&log_source);
    std::lock_guard<std::mutex> lock(decode_mutex);
    struct InCall {
        H264DecoderSession& session;
        CallOnThread frame;
        explicit InCall(H264DecoderSession& s) : session(s), frame{&s, calls_on_this_thread} { calls_on_this_thread = &frame; }
        ~InCall() {
            calls_on_this_thread = frame.outer;
            // Closed by a handler during the call: released now that nothing of the call is left.
            if (session.closed() && session.holds_resources()) session.release_locked();
        }
    } in_call(*this);
    return work();
}

void H264DecoderSession::release_contexts() {
    if (codec_ctx) avcodec_free_context(&codec_ctx);
    // After the decoder, whose threads take buffers from it: what closing frees goes back to
    // the system now, not when the session object goes.
    picture_pool.release();
    if (format_ctx) avformat_close_input(&format_ctx);
    source_io.reset();
    if (source_fd >= 0) ::close(source_fd);
    source_fd = -1;
}

void H264DecoderSession::require_same_file(const SourceFingerprint& expected, const SourceFingerprint& found) const {
    if (!expected.matches(found)) throw std::runtime_error("File changed since it was opened: " + path);
}

void H264DecoderSession::check_file(bool read_ends) const {
    if (fingerprint.size < 0) return;  // none could be taken at opening
    if (read_ends) {
        require_same_file(fingerprint, fingerprint_file(source_fd, path));
    } else if (!fingerprint.same_stat(stat_file(source_fd, path))) {
        throw std::runtime_error("File changed since it was opened: " + path);
    }
}

void H264DecoderSession::adopt_after_fork() {
    const pid_t pid = getpid();
    if (owner_pid.load(std::memory_order_acquire) == pid) return;
    std::lock_guard<std::mutex> guard(adoption_lock());
    if (owner_pid.load(std::memory_order_relaxed) == pid) return;
    // A forked child, on its first call: every call comes through here first, so no thread
    // of this process is inside the session. The storage of the mutex, the cache and the
    // picture pool is reused without running destructors: the mutex may be held by a
    // thread that does not exist here, the cache caught halfway through an update, and
    // the pool's locks held by a decoder thread halfway through growing it. The FFmpeg
    // contexts are forgotten, never freed: the decoder's threads are gone, and freeing it
    // would wait for them. What is leaked is bounded by one cache and one decoder, per
    // fork; Frames the child inherited hold their pictures apart from the cache
    // (picture_pool.h), and the index is plain data and stays.
    new (&decode_mutex) std::mutex;
    new (&frame_cache) FrameCache(static_cast<size_t>(std::max<int32_t>(options.cache_frames, 1)));
    new (&picture_pool) PicturePool;
    // The extra decoders are forgotten with their state, as the session's own: the vector
    // may have been caught growing, and their threads are gone.
    new (&extra_decoders) std::vector<std::unique_ptr<H264DecoderSession>>;
    safety_net.forget_candidate();
    codec_ctx = nullptr;
    format_ctx = nullptr;
    // Its reader stays with the parent's opening; the child reads through one of its own.
    (void)source_io.release();
    if (source_fd >= 0) ::close(source_fd);  // this process's copy; the parent's stays open
    source_fd = -1;
    last_decoded_index = -1;
    route.restart(-1);
    run_start = -1;
    owner_pid.store(pid, std::memory_order_release);
}

void H264DecoderSession::reopen() {
    try {
        open_demuxer(&fingerprint);
        open_decoder();
    } catch (...) {
        release_contexts();
        throw;
    }
}

void H264DecoderSession::poll_interrupt() {
    try {
        InterruptCheck::poll();
        require_open();  // a handler the check ran may have closed the session
    } catch (...) {
        last_decoded_index = -1;
        throw;
    }
}

void H264DecoderSession::check_source() {
    if (source_io && source_io->pending()) {
        last_decoded_index = -1;
        source_io->rethrow_pending();
    }
    // Closed meanwhile: the reads were refused (SourceIo::stop_reading_when), and what the
    // demuxer made of that is no concern of a session about to release it.
    if (closed()) {
        last_decoded_index = -1;
        require_open();
    }
}

void H264DecoderSession::open(const SourceFingerprint* expected, std::string saved_index) {
    open_demuxer(expected);
    StreamFacts facts = read_stream_facts(format_ctx->streams[video_stream_index]);
    // The scan comes before the decoder opens: what it learns of the stream is decoder
    // configuration (the x264 build).
    attach_table(build_table(std::move(facts), std::move(saved_index)));
    open_decoder();
    av_seek_frame(format_ctx, video_stream_index, 0, AVSEEK_FLAG_BACKWARD);  // a failed rewind is met by the first seek
    check_source();
    flush_decoder();
}

StreamFacts H264DecoderSession::read_stream_facts(const AVStream* stream) const {
    StreamFacts facts;
    AVRational rate = stream->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
        facts.fps_num = rate.num;
        facts.fps_den = rate.den;
        facts.fps = static_cast<double>(rate.num) / static_cast<double>(rate.den);
    }

    const AVCodecParameters* par = stream->codecpar;
    facts.width = par->width;
    facts.height = par->height;
    // The probe found no picture size when FFmpeg's decoder could not take the stream's
    // parameter sets (flexible macroblock ordering, for one); it decodes none of it then.
    if (facts.width <= 0 || facts.height <= 0) throw std::runtime_error("Cannot find stream info in: " + path);
    facts.mb_cols = (facts.width + 15) / 16;
    facts.mb_rows = (facts.height + 15) / 16;

    if (const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format))) {
        facts.pix_fmt = desc->name;
        if (desc->comp[0].depth > 8) facts.bytes_per_sample = 2;
        facts.bit_depth = desc->comp[0].depth;
        facts.log2_chroma_w = desc->log2_chroma_w;
        facts.log2_chroma_h = desc->log2_chroma_h;
    }

    // Another codec's decoder would decode, but the QP maps are read the way H.264 lays
    // them out, and the project's FFmpeg has no other decoder anyway.
    const AVCodecID codec_id = par->codec_id;
    if (codec_id != AV_CODEC_ID_H264) {
        throw std::runtime_error(std::string("Not an H.264 stream: ") + avcodec_get_name(codec_id) + " in: " + path);
    }
    if (!avcodec_find_decoder(codec_id)) throw std::runtime_error("H.264 decoder not found");
    size_t init_info_size = 0;
    if (MORVANE_STREAM_SIDE_DATA(stream, AV_PKT_DATA_ENCRYPTION_INIT_INFO, &init_info_size)) {
        throw std::runtime_error("Encrypted stream: " + path);
    }

    // FFmpeg's J formats are full range whatever the container says: the decoder picks one
    // for a full-range stream, and its pictures come out marked so, where a container's
    // colour box may claim limited range.
    const AVColorRange range = facts.pix_fmt.rfind("yuvj", 0) == 0 ? AVCOL_RANGE_JPEG : par->color_range;
    auto named = [](const char* name) { return std::string(name ? name : "unknown"); };
    facts.color_range = named(av_color_range_name(range));
    facts.color_space = named(av_color_space_name(par->color_space));
    facts.color_primaries = named(av_color_primaries_name(par->color_primaries));
    facts.color_transfer = named(av_color_transfer_name(par->color_trc));
    facts.time_base_num = stream->time_base.num;
    facts.time_base_den = stream->time_base.den;
    size_t matrix_size = 0;
    const uint8_t* matrix = MORVANE_STREAM_SIDE_DATA(stream, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
    if (matrix && matrix_size >= 9 * sizeof(int32_t)) {
        const double degrees = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
        if (std::isfinite(degrees)) facts.rotation = static_cast<int32_t>(std::lround(degrees));
    }
    return facts;
}

void H264DecoderSession::open_demuxer(const SourceFingerprint* expected) {
    // The context's opaque is set before it opens, so that what the demuxer logs while it
    // opens is filed under this session. On failure avformat_open_input frees the context.
    if (source.is_path) {
        // A descriptor of its own on the same file, for fingerprints; failing, the source's
        // opening fails too and says why.
        if (source_fd >= 0) ::close(source_fd);  // the demuxer's again, after a rewind by reopening
        // Without waiting: a FIFO's opening would wait for a writer here, and only the
        // source's own opening below waits (for as long as Ctrl-C lets it).
        source_fd = restarting([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
        if (source_fd >= 0) {
            // A path that opens but cannot be read (a directory) has none; the source's own
            // opening then says what it is, and a session without one checks nothing.
            SourceFingerprint found;
            try {
                found = fingerprint_file(source_fd, path);
            } catch (const std::runtime_error&) {
            }
            if (expected && expected->size >= 0) require_same_file(*expected, found);
            fingerprint = found;
        }
    }
    source_io.reset();
    source_io = std::make_unique<SourceIo>(source.open());
    source_io->stop_reading_when(&closed_flag);
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) throw std::bad_alloc();
    ctx->opaque = &log_source;
    ctx->pb = source_io->context();
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    // A source that is no path names no file: what a playlist or a concat list inside it
    // names is not opened. A path's demuxer may open files beside it, as before.
    if (!source.is_path) ctx->io_open = &refuse_nested_input;
    // Nothing is opened by protocol, but a demuxer that opens further inputs (HLS, concat)
    // would: only files, never "pipe:0", "fd:3", "concat:a|b", "subfile:..." or a network.
    OwnedDictionary options;
    av_dict_set(options.out(), "protocol_whitelist", "file", 0);
    int ret = avformat_open_input(&ctx, source.probe_name.c_str(), nullptr, options.out());
    check_source();
    if (ret < 0) {
        // FFmpeg's code for a system error is the negated errno; its own codes are tags far below.
        // Only a path's: the code of another source's reader (a buffer's, a Python object's)
        // says nothing of a file that is missing or may not be read.
        const int system_error = source.is_path && ret > -4096 ? -ret : 0;
        throw OpenError("Cannot open input video: " + path + " (" + ffmpeg_error_text(ret) + ")", system_error);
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
    check_source();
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
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) throw std::runtime_error("H.264 decoder not found");
    codec_ctx = avcodec_alloc_context3(codec);
    if (!codec_ctx) throw std::runtime_error("Cannot allocate AVCodecContext");
    codec_ctx->opaque = &log_source;  // copied into the frame threads' contexts too
    // Failing, it leaves the context without extradata: streams with in-band parameter sets
    // still decode, and avcodec_open2 refuses the others.
    avcodec_parameters_to_context(codec_ctx, stream->codecpar);

    codec_ctx->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
    codec_ctx->skip_loop_filter = AVDISCARD_ALL;
    // Pictures come at their coded size with the cropping window in crop_*, which
    // build_cached_frame applies to the sample and uses to place the QP map. FFmpeg's own
    // cropping would keep a left edge aligned (a window 26 samples in would start at 0) and
    // forget the offset.
    codec_ctx->apply_cropping = 0;
    MORVANE_ENABLE_PACKET_TAGS(codec_ctx);
    // An extra decoder's pictures end in its owner's cache, which frees them there: its
    // pool keeps no more than its decoder works with, so that it holds little between batches.
    const bool extra = log_source.files_under != nullptr;
    picture_pool.attach(codec_ctx, codec, extra ? 0 : static_cast<size_t>(options.cache_frames));
    codec_ctx->thread_count = options.threads;
    frame_threads = ffmpeg_exports_qp_safely_under_frame_threads();
    if (!frame_threads) {
        // A stock FFmpeg exports QPs racily under frame threads, so those are out. Its slice
        // threads skip error concealment, and silently so: a damaged picture then differs
        // from the sequential decode's. One thread, unless the caller asks for more.
        codec_ctx->thread_type = FF_THREAD_SLICE;
        if (options.threads == 0) codec_ctx->thread_count = 1;
    }

    // An FFmpeg without the option leaves it unused; the decoder then learns the build only
    // from the SEI, as before.
    OwnedDictionary decoder_options;
    const int32_t x264_build = table_->x264_build;
    if (x264_build > 0) av_dict_set_int(decoder_options.out(), "x264_build", x264_build, 0);
    const int ret = avcodec_open2(codec_ctx, codec, decoder_options.out());
    if (ret < 0) throw std::runtime_error("Cannot open codec: " + ffmpeg_error_text(ret));
}

std::shared_ptr<const FrameTable> H264DecoderSession::build_table(StreamFacts facts, std::string index) {
    SavedIndex saved;
    const SourceReader& reader = source_io->reader();
    // A pipe cannot be checked against an index, nor read twice at its head.
    const bool indexable = reader.seekable && reader.size >= 0;
    if (!indexable && !index.empty()) {
        throw std::invalid_argument("An index needs a source that can seek and tell its size: " + path);
    }
    if (indexable) {
        // A path's was taken on its own descriptor as the demuxer opened.
        saved.source = source.is_path && fingerprint.size >= 0
                           ? fingerprint
                           : fingerprint_source(
                                 reader.size, reader.mtime_ns,
                                 [this](int64_t offset, uint8_t* dst, size_t n) {
                                     return source_io->read_at(offset, dst, n);
                                 },
                                 path);
    }
    saved.video_stream = video_stream_index;
    if (index.empty()) {
        saved.scan = scan_stream();
        if (indexable) index = save_index(saved);
    } else {
        SavedIndex given = load_index(index);
        std::string mismatch = content_difference(given.source, saved.source);
        if (mismatch.empty() && given.video_stream != video_stream_index) {
            mismatch = "made for stream " + std::to_string(given.video_stream) + ", the video is stream " +
                       std::to_string(video_stream_index);
        }
        // The checksum catches damage, not edits: what the container lists must agree too.
        if (mismatch.empty()) {
            mismatch = listing_difference(container_listing(format_ctx, video_stream_index, saved.source.size),
                                          given.scan.facts);
        }
        if (!mismatch.empty()) throw std::invalid_argument("Index does not match the source: " + mismatch);
        saved.scan = std::move(given.scan);
        if (saved.scan.facts.empty()) throw std::runtime_error("No video packets found in: " + path);
    }
    const DemuxerTraits demuxer{video_stream_index, seeks_by_pts(format_ctx),
                                !(format_ctx->iformat->flags & AVFMT_NO_BYTE_SEEK),
                                avformat_index_get_entries_count(format_ctx->streams[video_stream_index]) > 0};
    return build_frame_table(std::move(facts), saved.scan, demuxer, std::move(index));
}

ScanResult H264DecoderSession::scan_stream() {
    const std::shared_ptr<const PacketHeads> heads = read_packet_heads();
    // Opening the demuxer again is the one sure way back to the first packet.
    auto rewind = [this] {
        avformat_close_input(&format_ctx);
        open_demuxer(&fingerprint);
    };
    auto scan = [&](bool parse_all, bool from_start) {
        if (from_start) rewind();
        auto scanner = std::make_unique<StreamScanner>(format_ctx->streams[video_stream_index]->codecpar, parse_all,
                                                       &log_source);
        if (!scan_packets(*scanner, heads)) {
            rewind();
            scanner = std::make_unique<StreamScanner>(format_ctx->streams[video_stream_index]->codecpar, parse_all,
                                                      &log_source);
            scan_packets(*scanner, nullptr);
        }
        return scanner;
    };
    std::unique_ptr<StreamScanner> scanner = scan(false, false);
    if (!scanner->parsed() && index_frames(analyse(scanner->facts()).packets).order_needs_pocs) {
        // Timestamps that do not order the pictures (every pts 0, clips joined with their
        // clocks restarting inside one group, some missing): once more from the start, with
        // FFmpeg's parser for every picture's POC.
        scanner = scan(true, true);
    }
    ScanResult result = scanner->take_result();
    std::vector<bool> has_picture, idr, recovery_point;
    for (const PacketFacts& f : result.facts) {
        has_picture.push_back(f.has_slice && !f.rejected);
        idr.push_back(f.idr);
        recovery_point.push_back(f.recovery_point);
    }
    if (starts_without_access_point(has_picture, idr, recovery_point)) probe_head(result);
    return result;
}

void H264DecoderSession::probe_head(ScanResult& scan) {
    avformat_close_input(&format_ctx);
    open_demuxer(&fingerprint);  // the one sure way back to the first packet
    const AVStream* stream = format_ctx->streams[video_stream_index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return;  // opening the session's own decoder says so
    OwnedCodecContext ctx(avcodec_alloc_context3(codec));
    if (!ctx) throw std::bad_alloc();
    ctx->opaque = &log_source;
    avcodec_parameters_to_context(ctx.get(), stream->codecpar);
    ctx->thread_count = 1;
    ctx->skip_loop_filter = AVDISCARD_ALL;
    MORVANE_ENABLE_PACKET_TAGS(ctx.get());
    OwnedDictionary decoder_options;
    if (scan.x264_build > 0) av_dict_set_int(decoder_options.out(), "x264_build", scan.x264_build, 0);
    if (avcodec_open2(ctx.get(), codec, decoder_options.out()) < 0) return;

    // Sent as the session sends them: a packet it never sends would change the decoder's state.
    const StreamAnalysis analysis = analyse(scan.facts);
    const int32_t n = static_cast<int32_t>(scan.facts.size());
    OutputProbe probe;
    const OwnedPacket pkt = new_packet();
    const OwnedFrame picture = new_frame();
    auto receive = [&] {
        while (avcodec_receive_frame(ctx.get(), picture.get()) >= 0) {
            probe.put_out(static_cast<int32_t>(MORVANE_PICTURE_TAG(picture.get()) - 1));
            av_frame_unref(picture.get());
        }
    };
    int32_t ordinal = -1;
    while (!probe.done()) {
        const int read = av_read_frame(format_ctx, pkt.get());
        check_source();
        if (read < 0) {
            avcodec_send_packet(ctx.get(), nullptr);
            receive();
            break;
        }
        if (pkt->stream_index == video_stream_index && ++ordinal < n &&
            !analysis.never_sent[static_cast<size_t>(ordinal)]) {
            const PacketRecord& rec = analysis.packets[static_cast<size_t>(ordinal)];
            if (!rec.no_picture && !rec.second_field && !rec.rejected) probe.sent(ordinal);
            MORVANE_TAG_PACKET(ctx.get(), pkt.get(), ordinal + 1);
            avcodec_send_packet(ctx.get(), pkt.get());
            receive();
        }
        av_packet_unref(pkt.get());
    }
    const std::vector<ProbedOutput> verdict = probe.verdict(scan.facts.size());
    for (size_t k = 0; k < verdict.size(); ++k) scan.facts[k].probed = verdict[k];
    // The session's demuxer reads on from the start, as after a scan.
    avformat_close_input(&format_ctx);
    open_demuxer(&fingerprint);
}

std::shared_ptr<const PacketHeads> H264DecoderSession::read_packet_heads() {
    const SourceReader& reader = source_io->reader();
    const AVStream* stream = format_ctx->streams[video_stream_index];
    const AVCodecParameters* par = stream->codecpar;
    const int nal_length_size =
        nal_length_size_of(par->extradata, static_cast<size_t>(std::max(par->extradata_size, 0)));
    // Only the mov demuxer is known to list every sample at opening and to give each packet
    // exactly its sample's bytes. Matroska lists its cues, AVI's index names chunk headers
    // the demuxer reads, FLV and MPEG-TS list nothing.
    if (std::getenv("MORVANE_READ_WHOLE_PACKETS") || !reader.seekable || reader.size < 0 || nal_length_size == 0 ||
        !is_mov(format_ctx)) {
        return nullptr;
    }
    const int entries = avformat_index_get_entries_count(stream);
    if (entries <= 0) return nullptr;
    std::vector<SampleRange> samples;
    samples.reserve(static_cast<size_t>(entries));
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(const_cast<AVStream*>(stream), i);
        samples.push_back({e->pos, e->size});
    }
    const FileReader read = [this](int64_t offset, uint8_t* dst, size_t n) {
        return source_io->read_at(offset, dst, n);
    };
    const std::optional<std::vector<TopBox>> boxes = top_level_boxes(reader.size, read);
    check_source();
    if (!boxes) return nullptr;
    const std::optional<std::vector<SampleRange>> layout = head_readable_samples(std::move(samples), *boxes);
    if (!layout) return nullptr;
    std::vector<PacketHead> heads;
    heads.reserve(layout->size());
    for (const SampleRange& sample : *layout) {
        std::optional<std::vector<PacketPiece>> pieces =
            read_packet_head(static_cast<size_t>(sample.size), nal_length_size, [&](size_t offset, uint8_t* dst, size_t n) {
                const int64_t got = read(sample.pos + static_cast<int64_t>(offset), dst, n);
                return got > 0 ? static_cast<size_t>(got) : 0;
            });
        check_source();
        if (!pieces) return nullptr;
        heads.push_back({sample.pos, sample.size, std::move(*pieces)});
    }
    return std::make_shared<const PacketHeads>(std::move(heads));
}

bool H264DecoderSession::scan_packets(StreamScanner& scanner, const std::shared_ptr<const PacketHeads>& heads) {
    const OwnedPacket pkt = new_packet();
    // On every path out, the demuxer's reads are whole reads again.
    struct HeadReads {
        SourceIo* io;
        ~HeadReads() {
            if (io) io->end_packet_heads();
        }
    } head_reads{heads ? source_io.get() : nullptr};
    if (heads) source_io->begin_packet_heads(heads);
    // A packet whose bytes the heads may have left out is one the demuxer did not give as
    // its sample whole: its facts could differ from a full read's.
    auto as_listed = [&heads](const AVPacket* p) {
        if (const PacketHead* head = heads->find(p->pos)) return head->size == p->size;
        return p->pos >= 0 && !heads->overlaps(p->pos, p->size);
    };
    for (;;) {
        const int read = av_read_frame(format_ctx, pkt.get());
        check_source();
        if (read < 0) break;
        if (pkt->stream_index == video_stream_index) {
            if (heads && !as_listed(pkt.get())) return false;
            scanner.add(pkt.get());
        }
        av_packet_unref(pkt.get());
    }
    if (scanner.facts().empty()) throw std::runtime_error("No video packets found in: " + path);
    // Without the key every slice is noise, and noise that differs with the access order.
    if (scanner.encrypted()) throw std::runtime_error("Encrypted stream: " + path);
    return true;
}

void H264DecoderSession::attach_table(std::shared_ptr<const FrameTable> table) {
    table_ = std::move(table);
    route = PacketRoute(table_->route_map, &table_->access_points);
}

void H264DecoderSession::flush_decoder() {
    avcodec_flush_buffers(codec_ctx);
    last_decoded_index = -1;
}

void H264DecoderSession::seek_to(int32_t ordinal) {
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
            open_demuxer(&fingerprint);
        } catch (...) {
            release_contexts();  // the next request opens both again
            throw;
        }
    }
    check_source();
    if (ordinal == 0 && table_->fresh_decoder_at_start) {
        avcodec_free_context(&codec_ctx);
        picture_pool.release();
        last_decoded_index = -1;
        open_decoder();
    } else {
        flush_decoder();
    }
    run_start = ordinal;
    route.restart(ordinal, how == AccessPoints::Seek::kFromStart);
}

bool H264DecoderSession::receive_pictures(AVFrame* frame, int32_t frame_idx, std::shared_ptr<CachedFrame>& result,
                                          bool stop_at_wanted) {
    bool lost = false;
    while (!(stop_at_wanted && result) && avcodec_receive_frame(codec_ctx, frame) >= 0) {
        // The picture's packet, by the ordinal the route tagged it with (0: untagged).
        const int32_t i = route.frame_of(MORVANE_PICTURE_TAG(frame) - 1);
        if (i < 0) {
            av_frame_unref(frame);
            continue;
        }
        // A picture the decoder concealed errors in, after a decode that did not start where
        // the sequential decode starts, may differ from the sequential decode's: it is
        // neither cached nor returned unless the safety net confirms it.
        const bool damaged = run_start > 0 && (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT));
        if (damaged && i != frame_idx) {
            av_frame_unref(frame);
            continue;
        }
        if (last_decoded_index < i) last_decoded_index = i;
        // Pictures come out in display order: one past the wanted frame means it was lost.
        if (i > frame_idx && !result) lost = true;
        std::shared_ptr<CachedFrame> record;
        try {
            record = build_cached_frame(frame, table_->frame_pts[static_cast<size_t>(i)]);
        } catch (...) {
            av_frame_unref(frame);
            throw;
        }
        av_frame_unref(frame);
        if (damaged && !safety_net.confirms(record)) {
            lost = true;
            continue;
        }
        frame_cache.cache_store(i, record);
        if (i == frame_idx) result = std::move(record);
    }
    return !lost;
}

std::shared_ptr<CachedFrame> H264DecoderSession::decode_towards(int32_t frame_idx, int32_t leave_out_before,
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
            avcodec_send_packet(codec_ctx, nullptr);
            receive_pictures(picture.get(), frame_idx, result, true);
            if (!result) last_decoded_index = -1;
            return result;
        }
        ++counters.packets_read;
        const PacketRoute::Verdict verdict = route.prepare(pkt, leave_out_before);
        if (drain_after >= 0 && route.ordinal() > drain_after && route.frame_of(route.ordinal()) >= 0) {
            // Every frame up to the wanted one is in the decoder (a second field or a packet
            // without a picture after the last of them still went): the drain puts them out
            // as they would have come. The decoder takes no packet until it is flushed, so
            // the next request seeks.
            av_packet_unref(pkt);
            avcodec_send_packet(codec_ctx, nullptr);
            bool kept = false;
            try {
                kept = receive_pictures(picture.get(), frame_idx, result);
            } catch (...) {
                last_decoded_index = -1;  // drained all the same
                throw;
            }
            last_decoded_index = -1;
            return kept ? result : nullptr;
        }
        if (verdict == PacketRoute::Verdict::kLeaveOut) ++counters.packets_left_out;
        MORVANE_TAG_PACKET(codec_ctx, pkt, route.ordinal() + 1);
        if (verdict != PacketRoute::Verdict::kSend) {
            av_packet_unref(pkt);
            continue;
        }
        // An error here may be an earlier packet's: under frame threads decode.c returns
        // what a worker met when this packet is sent, after taking it. The pictures ready
        // are received whatever it says; a packet the decoder refuses itself was never
        // sent (PacketRoute).
        avcodec_send_packet(codec_ctx, pkt);
        ++counters.packets_sent;
        av_packet_unref(pkt);
        if (!receive_pictures(picture.get(), frame_idx, result)) return nullptr;
    }
    return result;
}

std::shared_ptr<CachedFrame> H264DecoderSession::get_frame(int32_t frame_idx) {
    return locked_call([&] { return get_frame_locked(frame_idx); });
}

std::vector<std::shared_ptr<CachedFrame>> H264DecoderSession::get_frames(const std::vector<int32_t>& ascending,
                                                                          int32_t workers) {
    if (workers < 1) throw std::invalid_argument("workers must be at least 1: " + std::to_string(workers));
    return locked_call([&] {
        if (workers > 1 && source.concurrent_openings && !table_->index.empty()) {
            require_open();
            // The groups of the frames the cache does not hold; frames it holds are taken
            // from it where a group reaches them.
            std::vector<std::shared_ptr<CachedFrame>> records(ascending.size());
            std::vector<bool> cached(ascending.size());
            for (size_t k = 0; k < ascending.size(); ++k) {
                const int32_t i = ascending[k];
                if (i < 0 || i >= table_->num_frames) {
                    throw std::out_of_range("Frame index out of bounds: " + std::to_string(i));
                }
                cached[k] = (records[k] = frame_cache.cache_lookup(i)) != nullptr;
            }
            const auto groups = key_frame_groups(ascending, table_->seek_key, cached);
            if (groups.size() > 1) return get_frames_in_parallel(ascending, groups, workers, std::move(records));
        }
        return get_frames_locked(ascending, false);
    });
}

std::vector<std::shared_ptr<CachedFrame>> H264DecoderSession::get_frames_locked(const std::vector<int32_t>& ascending,
                                                                                bool drain_last) {
    require_open();
    for (const int32_t i : ascending) {
        if (i < 0 || i >= table_->num_frames) {
            throw std::out_of_range("Frame index out of bounds: " + std::to_string(i));
        }
    }
    // The cache receives the groups in ascending order and keeps the newest `cache_frames`,
    // so a group below the ones that fill it leaves out the pictures nothing references and
    // nothing would keep.
    const auto groups = key_frame_groups(ascending, table_->seek_key);
    const std::vector<int32_t> room =
        cache_room(group_work(ascending, groups, table_->seek_key), static_cast<int32_t>(frame_cache.frames_kept()));
    std::vector<std::shared_ptr<CachedFrame>> records;
    records.reserve(ascending.size());
    size_t group = 0;
    for (size_t k = 0; k < ascending.size(); ++k) {
        const int32_t i = ascending[k];
        if (k == groups[group].second) ++group;
        // A group followed by one further on than the next, which a seek reaches: nothing the
        // decoder would go on to decode in this one is wanted. The last frame of the call
        // drains only when asked: the next call may read on from it.
        bool drain = drain_last;
        if (k + 1 < ascending.size()) {
            const std::vector<int32_t>& seek_key = table_->seek_key;
            drain = seek_key[static_cast<size_t>(ascending[k + 1])] > seek_key[static_cast<size_t>(i)] + 1;
        }
        records.push_back(get_frame_locked(i, drain, room[group]));
    }
    return records;
}

namespace {

// What an extra decoder's interrupt check throws once its batch is abandoned.
struct Abandoned : std::exception {
    const char* what() const noexcept override { return "Batch abandoned"; }
};

}  // namespace

std::vector<std::shared_ptr<CachedFrame>> H264DecoderSession::get_frames_in_parallel(
    const std::vector<int32_t>& ascending, const std::vector<std::pair<size_t, size_t>>& groups, int32_t workers,
    std::vector<std::shared_ptr<CachedFrame>> records) {
    const size_t extras = std::min(static_cast<size_t>(workers), groups.size()) - 1;
    if (extra_decoders.size() < extras) extra_decoders.resize(extras);

    const std::vector<int32_t> work = group_work(ascending, groups, table_->seek_key);
    const std::vector<size_t> by_work = groups_by_work(work);
    // Whichever decoder takes a group, the next group it takes is not the one after: each
    // group's last frame drains its decoder, but the highest group's, from which the
    // caller's next request may read on.
    const size_t last_group = groups.size() - 1;
    const std::vector<int32_t> room = cache_room(work, options.cache_frames);
    // Decoder d (0 the session's own, 1 to extras the extra ones) first takes the d-th
    // longest group, so that every extra decoder started is opened and used whatever the
    // threads' timing; then each takes the next group not yet taken, the longest first.
    // Each group's records go to their own slots. The first failure (by group) is kept,
    // and every decoder stops at it.
    std::atomic<size_t> next_group{extras + 1};
    std::atomic<bool> abandoned{false};
    std::mutex shared;  // guards what follows, and nothing the decoders use
    std::condition_variable finished;
    size_t running = extras;
    size_t failed_group = groups.size();
    std::exception_ptr failure;
    // What the extra decoders decoded, the newest `cache_frames` indices: the cache keeps
    // no more of them after.
    std::map<int32_t, std::shared_ptr<CachedFrame>> decoded;
    auto fail = [&](size_t group, std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(shared);
        if (group < failed_group) {
            failed_group = group;
            failure = std::move(error);
        }
        abandoned = true;
    };
    // `reserved`: the decoder's own first groups (places in by_work) not yet taken.
    auto take_group = [&](size_t& group, std::vector<size_t>& reserved) {
        size_t taken = 0;
        if (!reserved.empty()) {
            taken = reserved.back();
            reserved.pop_back();
        } else {
            taken = next_group++;
            if (taken >= groups.size()) return false;
        }
        group = by_work[taken];
        return !abandoned.load();
    };
    auto group_indices = [&](size_t group) {
        return std::vector<int32_t>(ascending.begin() + static_cast<std::ptrdiff_t>(groups[group].first),
                                    ascending.begin() + static_cast<std::ptrdiff_t>(groups[group].second));
    };

    auto extra_work = [&](size_t slot) {
        const InterruptCheck stop_when_abandoned([&] {
            if (abandoned.load()) throw Abandoned();
        });
        size_t group = 0;
        std::vector<size_t> reserved{slot + 1};
        while (take_group(group, reserved)) {
            try {
                std::unique_ptr<H264DecoderSession>& extra = extra_decoders[slot];
                if (!extra) extra.reset(new H264DecoderSession(Extra{}, *this));
                // Only the newest `cache_frames` of what the extra decoders decode reach the
                // cache: a group below the groups whose frames fill it keeps none of its own,
                // so its extra decoder caches (and decodes) no more than can stay.
                extra->frame_cache.set_capacity(static_cast<size_t>(room[group]));
                const std::vector<std::shared_ptr<CachedFrame>> got = extra->locked_call(
                    [&] { return extra->get_frames_locked(group_indices(group), group != last_group); });
                std::copy(got.begin(), got.end(), records.begin() + static_cast<std::ptrdiff_t>(groups[group].first));
                // Its cache is only a go-between: what it holds goes to this session's.
                std::lock_guard<std::mutex> lock(shared);
                for (const int32_t i : extra->frame_cache.order()) decoded[i] = extra->frame_cache.cache_lookup(i);
                extra->frame_cache.clear();
                while (decoded.size() > static_cast<size_t>(options.cache_frames)) decoded.erase(decoded.begin());
            } catch (const Abandoned&) {
                break;
            } catch (...) {
                fail(group, std::current_exception());
            }
        }
        std::lock_guard<std::mutex> lock(shared);
        --running;
        finished.notify_all();
    };

    std::vector<std::thread> threads;
    threads.reserve(extras);
    // This thread's first groups: its own, then those of extra decoders whose thread could
    // not be had (the ones started finish the rest with this one).
    std::vector<size_t> reserved;
    try {
        for (size_t slot = 0; slot < extras; ++slot) threads.emplace_back(extra_work, slot);
    } catch (...) {
        std::lock_guard<std::mutex> lock(shared);
        running -= extras - threads.size();
        for (size_t slot = threads.size(); slot < extras; ++slot) reserved.push_back(slot + 1);
    }
    reserved.push_back(0);
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll() {
            for (std::thread& t : threads) t.join();
        }
    } join_all{threads};

    // This thread decodes groups on the session's own decoder, then waits for the others,
    // running its interrupt check as often as between packets.
    size_t group = 0;
    while (take_group(group, reserved)) {
        try {
            for (size_t k = groups[group].first; k < groups[group].second; ++k) {
                const bool drain = group != last_group && k + 1 == groups[group].second;
                if (!records[k]) records[k] = get_frame_locked(ascending[k], drain, room[group]);
            }
        } catch (...) {
            fail(group, std::current_exception());
        }
    }
    {
        std::unique_lock<std::mutex> lock(shared);
        while (running > 0) {
            if (finished.wait_for(lock, std::chrono::milliseconds(5), [&] { return running == 0; })) break;
            if (abandoned.load()) continue;  // the others are stopping already
            lock.unlock();
            try {
                poll_interrupt();
            } catch (...) {
                fail(0, std::current_exception());  // before what any group threw
            }
            lock.lock();
        }
    }
    for (std::thread& t : threads) t.join();
    threads.clear();
    if (failure) std::rethrow_exception(failure);

    for (const auto& [i, record] : decoded) frame_cache.cache_store(i, record);
    return records;
}

std::shared_ptr<CachedFrame> H264DecoderSession::get_frame_locked(int32_t frame_idx, bool drain, int32_t keep) {
    require_open();
    if (frame_idx < 0 || frame_idx >= table_->num_frames) {
        throw std::out_of_range("Frame index out of bounds: " + std::to_string(frame_idx));
    }
    if (auto hit = frame_cache.cache_lookup(frame_idx)) return hit;
    if (!codec_ctx) reopen();

    safety_net.forget_candidate();
    const std::vector<int32_t>& seek_key = table_->seek_key;
    const int32_t own = seek_key[static_cast<size_t>(frame_idx)];
    int32_t start = safety_net.start_point(own);
    // Going on is sound only from a run that started no later than the frame's start point.
    if (!can_decode_forward(last_decoded_index, frame_idx, seek_key, route.last_key_sent()) || run_start > start) {
        seek_to(start);
    }
    // A picture that no other picture references and that would be evicted before this
    // request returns is not decoded at all: a request deep into a long group decodes about
    // half the pictures on the way. Any retry sends every picture, as the sequential decode.
    const int32_t kept = std::min(keep, static_cast<int32_t>(frame_cache.frames_kept()));
    for (int32_t leave_out_before = frame_idx - kept;; leave_out_before = -1) {
        if (auto result = decode_towards(frame_idx, leave_out_before, drain)) return result;
        start = safety_net.retry_from(own, start, run_start);
        counters.fallbacks = safety_net.fallbacks();
        if (start < 0) throw std::runtime_error("Failed to decode frame " + std::to_string(frame_idx));
        seek_to(start);
    }
}

}  // namespace morvane
