// One decoder over a source: a demuxer and a decoder context for its codec, with their picture
// pool, the packet route and the safety net, walking a frame table it shares with the
// session and the session's other decoders. Its job: decode forward from an access point
// and put the display frames it is asked for, and those it passes on the way, in its cache.
// The session's own decoder and a parallel batch's extra ones are each one of these.
//
// Thread-safety: none of its own. One thread at a time uses it: a session's, under the
// session's lock, or an extra decoder's batch thread while the session's call waits.
//
// Lifetime rule: the FFmpeg contexts are released in release(), and forgotten unreleased
// in a forked child (forget_after_fork); the table outlives nothing it is given to.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "decode/access_points.h"
#include "decode/cached_frame.h"
#include "decode/decode_counters.h"
#include "decode/loop_filter.h"
#include "ffmpeg/ffmpeg_log.h"
#include "session/frame_cache.h"
#include "index/frame_table.h"
#include "index/stream_parameters.h"
#include "decode/packet_route.h"
#include "decode/picture_pool.h"
#include "source/source_fingerprint.h"
#include "source/source_io.h"
#include "source/source_reader.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;

namespace morvane {

std::string ffmpeg_error_text(int code);

// Whether the linked FFmpeg is the project's build, whose decoder exports a picture's QPs
// only once the picture is decoded, so that frame threads are safe to use.
bool ffmpeg_exports_qp_safely_under_frame_threads();

class FrameDecoder {
public:
    struct Setup {
        Source source;
        int threads = 0;        // the decoder's thread count; 0 lets FFmpeg choose
        size_t pool_keep = 0;   // idle pictures its pool keeps for reuse (picture_pool.h)
        // Both outlive the decoder. `log` files its FFmpeg lines and names its pool's
        // decoder, so no two decoders share one; `closed` is its session's mark: reads stop
        // and calls end at it with "Session is closed".
        ffmpeg_log::Source* log = nullptr;
        const std::atomic<bool>* closed = nullptr;
        LoopFilterMode loop_filter = LoopFilterMode::kSkip;
    };
    // `cache` outlives the decoder: what it decodes goes there.
    FrameDecoder(Setup setup, FrameCache& cache);
    ~FrameDecoder() { release(); }
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    // The demuxer with its video stream picked. With `expected`, a path's file is checked
    // against it before the demuxer reads any of it (a file cut short could not even be
    // opened). With `parameters` of stream `stream` (a saved index's) that fit the stream
    // the demuxer lists, they are put on it instead of FFmpeg's analysis of the first
    // pictures (stream_parameters.h). Leaves the demuxer set only when it succeeds.
    void open_demuxer(const SourceFingerprint* expected, const StreamParameters* parameters = nullptr,
                      int32_t stream = -1);
    // The demuxer's context closed and opened again: the one sure way back to the first packet.
    void reopen_demuxer();
    // The demuxer opened again over the same source, the file checked against the
    // fingerprint, with the attached table's stream parameters.
    void open_demuxer_again();
    // The decoder, configured from the table (attach() first). Set only when it succeeds.
    void open_decoder();
    // The table it walks, and its route over it.
    void attach(std::shared_ptr<const FrameTable> table);
    // After opening: the demuxer back at the start, the decoder flushed.
    void rewind();
    // Demuxer and decoder again, the file checked against the fingerprint: after a release
    // by a failed seek, and in a forked child.
    void reopen();
    // The contexts and the source's opening; the next request opens them again.
    void release();
    bool holds_contexts() const { return codec_ctx_ || format_ctx || source_io; }
    // In a forked child: the inherited FFmpeg contexts and picture pool forgotten, never
    // freed (the decoder's threads are gone, and freeing would wait for them).
    void forget_after_fork();

    // The record of display frame `frame_idx`, from the cache or decoded. With `drain`, the
    // caller wants nothing more of the frame's group: the decoder is drained once every
    // frame up to it is in, instead of fed the pictures its reordering and threads wait for,
    // and the next request seeks. Of the pictures before the frame, no more than `keep` (and
    // the cache's size) count as ones the cache would keep; the others that nothing
    // references are left out. Throws as H264DecoderSession::get_frame.
    std::shared_ptr<CachedFrame> get_frame(int32_t frame_idx, bool drain = false,
                                           int32_t keep = std::numeric_limits<int32_t>::max());

    // Between packets: the thread's interrupt check; an abandoned call leaves the decoder
    // midway through a group, so the next one seeks.
    void poll_interrupt();
    // After each FFmpeg call that reads: what the source's reader threw during it, or
    // std::invalid_argument when the session was closed meanwhile. An abandoned call leaves
    // the demuxer anywhere, so the next one seeks.
    void check_source();
    // Throws std::runtime_error("File changed since it was opened: PATH") unless
    // `expected` matches `found`.
    void require_same_file(const SourceFingerprint& expected, const SourceFingerprint& found) const;
    // The file as the open descriptor finds it against `fingerprint`: its size and mtime,
    // and with `read_ends` the hashes too. Throws as require_same_file.
    void check_file(bool read_ends) const;

    const Setup setup;
    // The file as the first opening found it (source_fingerprint.h); see the session's.
    SourceFingerprint fingerprint;
    DecodeCounters counters;
    bool frame_threads = false;  // whether the decoder may use frame threading
    // The demuxer, which the session's opening scan reads through.
    AVFormatContext* format_ctx = nullptr;
    std::unique_ptr<SourceIo> source_io;  // format_ctx's pb; outlives format_ctx
    int32_t video_stream_index = -1;
    int32_t last_decoded_index() const { return last_decoded_index_; }
    const FrameTable& table() const { return *table_; }

private:
    void require_open() const;
    void release_contexts();
    void seek_to(int32_t ordinal);
    // Tells the source what a decode from packet `first` towards frame `frame_idx` reads, for
    // one that fetches ahead (a URL); nothing for a file or memory. With `drain`, nothing
    // beyond the frame's last packet.
    void plan_reads(int32_t first, int32_t frame_idx, bool drain);
    // After a rewind or seek: the decoder drops what it held, and nothing counts as decoded.
    void flush_decoder();
    // One run of the decoder towards `frame_idx` from where it stands: the wanted record, or
    // null when it came out damaged or not at all. `leave_out_before` goes to the route.
    // With `drain`, a packet of a later frame after last_packet_through[frame_idx] is not
    // sent: the decoder is drained there, every picture it held received, and left so.
    std::shared_ptr<CachedFrame> decode_towards(int32_t frame_idx, int32_t leave_out_before, bool drain);
    // Receives every picture the decoder has ready, or with `stop_at_wanted` those up to the
    // wanted one, caching those with a display index. Returns false when the wanted frame
    // was lost in this run: it came out damaged, or a picture after it came first.
    bool receive_pictures(AVFrame* frame, int32_t frame_idx, std::shared_ptr<CachedFrame>& result,
                          bool stop_at_wanted = false);

    FrameCache& cache_;
    std::shared_ptr<const FrameTable> table_ = std::make_shared<const FrameTable>();
    // On a path's file, opened just before the demuxer, for fingerprints; -1 for other sources.
    int source_fd_ = -1;
    AVCodecContext* codec_ctx_ = nullptr;
    PicturePool picture_pool_;  // the decoder's pictures; outlives codec_ctx_
    int32_t qp_block_size_ = 1;  // the table's (its codec's for the stream, codec.h)
    int32_t last_decoded_index_ = -1;
    SafetyNet safety_net_;
    int32_t run_start_ = -1;  // the access point the decoder's current run started from
    PacketRoute route_;
};

}  // namespace morvane
