// The decoding session over one video file: demuxer, decoder, frame index and frame cache.
//
// Thread-safety: get_frame() and close() serialise on a per-session mutex, so one session
// may be called from several threads. close() marks the session closed before it takes
// the mutex, so that a call under way ends at its next packet or read of the source
// rather than run to its end. The binding takes that mutex only with the GIL
// released, and constructs sessions with the GIL released too: a session under
// construction is reachable from no other thread. Different sessions share nothing but
// FFmpeg's log (ffmpeg_log.h), whose level opening leaves alone.
//
// Re-entry: the interrupt check (interrupt.h) runs between packets on the calling thread,
// with the mutex held, and what it runs may call the same session. close() from there
// marks the session closed at once, and the call it interrupted ends at its next packet
// (std::invalid_argument, as any call on a closed session) and releases everything; a read
// from there throws std::runtime_error("Session is busy: called from a handler inside its
// own call") rather than wait for a lock its own thread holds.
//
// Parallel batches: get_frames with workers > 1 decodes its key-frame groups on the
// session's decoder (on the calling thread) and on up to workers - 1 extra decoders, each
// a session of its own over the same source, opened on first need over this one's frame
// table (shared, not parsed again) and kept until close(). They run on threads of their own, one decoder thread each, while
// the calling thread holds the lock; they file their FFmpeg lines under this session, and
// stop at their next packet when the calling thread's interrupt check throws.
//
// Fork: a child process inherits the session but not the threads of its decoder, nor
// whichever thread held its mutex. Its first call leaves the inherited FFmpeg state alone
// for good (freeing or flushing it would wait for those threads) and opens demuxer and
// decoder again from the path; the frame table is plain data and stays.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "access_points.h"
#include "cached_frame.h"
#include "frame_cache.h"
#include "ffmpeg_log.h"
#include "decode_counters.h"
#include "frame_index.h"
#include "frame_table.h"
#include "packet_route.h"
#include "picture_pool.h"
#include "saved_index.h"
#include "source_fingerprint.h"
#include "source_io.h"
#include "source_reader.h"
#include "stream_analysis.h"

struct AVFormatContext;
struct AVStream;
struct AVCodecContext;
struct AVCodec;
struct AVPacket;
struct AVFrame;

namespace morvane {

std::string ffmpeg_error_text(int code);

// Whether the linked FFmpeg is the project's build, whose H.264 decoder exports a picture's
// QPs only once the picture is decoded, so that frame threads are safe to use.
bool ffmpeg_exports_qp_safely_under_frame_threads();

struct SessionOptions {
    int threads = 0;  // the decoder's thread count; 0 lets FFmpeg choose
    int32_t cache_frames = static_cast<int32_t>(FrameCache::kDefaultCapacity);  // at least 1
    int32_t workers = 1;  // get_frames' decoders when a call names none; at least 1
};

class H264DecoderSession {
public:
    // Throws std::invalid_argument for options out of range or a path with a NUL byte,
    // OpenError when the source cannot be opened, std::runtime_error when it is no H.264 stream.
    // `saved_index`: what `index` gave for the same source (saved_index.h), which opening
    // takes instead of scanning the packets; empty to scan. Throws std::invalid_argument
    // for an index that is damaged or does not match the source. With `expected`, a path's
    // file must still be the one it describes (see fingerprint below).
    H264DecoderSession(Source source, const SessionOptions& options, std::string saved_index = {},
                       const SourceFingerprint* expected = nullptr);
    H264DecoderSession(const std::string& path, const SessionOptions& options,
                       const SourceFingerprint* expected = nullptr)
        : H264DecoderSession(path_source(path), options, {}, expected) {}
    explicit H264DecoderSession(const std::string& path, int thread_count = 0)
        : H264DecoderSession(path_source(path), SessionOptions{thread_count}) {}
    // A session that is closed from the start and has never opened its file: the state a
    // closed one is restored to elsewhere. Its stream facts are left for the caller to set.
    // `table`: its stream facts (none: the defaults).
    struct Closed {};
    H264DecoderSession(Closed, Source source, const SessionOptions& options,
                       std::shared_ptr<const FrameTable> table = nullptr);
    ~H264DecoderSession();
    H264DecoderSession(const H264DecoderSession&) = delete;
    H264DecoderSession& operator=(const H264DecoderSession&) = delete;

    // The record of display frame `frame_idx`, from the cache or decoded. Never null.
    // Throws std::out_of_range for an index outside [0, num_frames),
    // std::invalid_argument once the session is closed and std::runtime_error when the
    // input ends without that picture (or a forked child cannot open the file again).
    std::shared_ptr<CachedFrame> get_frame(int32_t frame_idx);

    // The records of `ascending` (distinct display indices in ascending order), as get_frame
    // gives each, under one lock. A frame of the key-frame group being decoded is reached by
    // decoding on however far ahead it lies, so each group is decoded once.
    // Throws as get_frame, having decoded the frames before the one that failed.
    // With `workers` > 1 and frames of several groups to decode, the groups are decoded on up
    // to that many decoders at once (see above), each from its access point as a call on its
    // own would; what every decoder decoded goes into the cache after, in ascending order.
    // A failure then abandons the other groups, and what the lowest failed group threw is
    // thrown. A source whose openings cannot be read at once (a Python file-like) or that has
    // no index decodes on the session's decoder alone. Throws std::invalid_argument for
    // workers < 1.
    std::vector<std::shared_ptr<CachedFrame>> get_frames(const std::vector<int32_t>& ascending, int32_t workers = 1);

    // Releases decoder, demuxer, the source's opening and cached frames, and hands the freed
    // memory back to the system. The frame table stays. Closing again does nothing.
    // A call under way on another thread ends at its next packet or read of the source
    // with std::invalid_argument, and close() returns once it has: it waits for no more
    // than one read of the source.
    void close();
    bool closed() const { return closed_flag.load(); }
    // Throws std::invalid_argument("Session is closed") once the session is closed.
    void require_open() const;

    const Source source;
    std::string path;  // the source's name (Source::name), quoted in messages
    // The stream's facts and frame index (frame_table.h), built at opening and never
    // changed; the extra decoders share it. A closed session keeps it.
    const FrameTable& table() const { return *table_; }

    const SessionOptions options;
    // The file as the first opening found it (source_fingerprint.h). Every later opening
    // of the path (a forked child's) and every request that meets the end of the input or
    // a demuxer error checks it against the file. An open session reads the file it
    // opened through its descriptors: one replaced at the path (a new inode) goes on
    // being read as it was, and one changed in place is caught.
    SourceFingerprint fingerprint;

    // What the FFmpeg contexts' opaque points at, so that their log lines are filed under
    // this session (an extra decoder's, under its owner's). The picture pool also finds its
    // decoder by it, so no two decoders share one.
    ffmpeg_log::Source log_source;

    DecodeCounters counters;  // of this session's own decoder
    bool frame_threads = false;  // whether the decoder may use frame threading

private:
    // An extra decoder of `owner`'s (see above): its source, cache size and frame table,
    // which it reads as the owner does, one decoder thread, its lines filed under `owner`.
    struct Extra {};
    H264DecoderSession(Extra, const H264DecoderSession& owner);
    // The Closed one, its log lines filed under `log_under` (none: its own).
    H264DecoderSession(Closed, Source source, const SessionOptions& options, std::shared_ptr<const FrameTable> table,
                       const ffmpeg_log::Source* log_under);
    // get_frames over the groups `groups` of `ascending` (ranges of positions), on
    // `workers` decoders, with the lock held; `records` holds what the cache had.
    std::vector<std::shared_ptr<CachedFrame>> get_frames_in_parallel(const std::vector<int32_t>& ascending,
                                                                     const std::vector<std::pair<size_t, size_t>>& groups,
                                                                     int32_t workers,
                                                                     std::vector<std::shared_ptr<CachedFrame>> records);
    // Opens demuxer and decoder and builds the frame table, from `saved_index` or by scanning.
    void open(const SourceFingerprint* expected, std::string saved_index);
    // The two halves of open() that a forked child repeats: the demuxer with its video
    // stream picked, and the decoder. Each leaves its context set only when it succeeds.
    // With `expected`, the file is checked against it before the demuxer reads any of it:
    // a file cut short could not even be opened.
    void open_demuxer(const SourceFingerprint* expected);
    void open_decoder();
    // What the stream's parameters say (frame_table.h); throws for a stream the session
    // cannot decode.
    StreamFacts read_stream_facts(const AVStream* stream) const;
    // In a forked child: forgets the inherited FFmpeg state and the mutex (see above).
    void adopt_after_fork();
    void reopen();
    void release_contexts();
    // Throws std::runtime_error("File changed since it was opened: PATH") unless
    // `expected` matches `found`.
    void require_same_file(const SourceFingerprint& expected, const SourceFingerprint& found) const;
    // The file as the open descriptor finds it against `fingerprint`: its size and mtime,
    // and with `read_ends` the hashes too. Throws as require_same_file.
    void check_file(bool read_ends) const;
    // What closing releases, with the lock held, and whether any of it is left.
    void release_locked();
    bool holds_resources() const;
    // Whether a call of this session is under way on this thread, further out.
    bool inside_own_call() const;
    struct CallOnThread {
        const H264DecoderSession* session;
        const CallOnThread* outer;
    };
    static thread_local const CallOnThread* calls_on_this_thread;  // innermost first
    // work() with the lock held, as this session's call on this thread, its FFmpeg lines
    // filed under it; re-entry refused (see above).
    template <class Work>
    auto locked_call(Work&& work);
    // Between packets: the thread's interrupt check; an abandoned call leaves the decoder
    // midway through a group, so the next one seeks.
    void poll_interrupt();
    // After each FFmpeg call that reads: what the source's reader threw during it, or
    // std::invalid_argument when the session was closed meanwhile. An abandoned call leaves
    // the demuxer anywhere, so the next one seeks.
    void check_source();
    // The frame table of the stream `facts` describes, from `saved_index` or by scanning.
    std::shared_ptr<const FrameTable> build_table(StreamFacts facts, std::string saved_index);
    // The decoder's own state over the table: its packet route.
    void attach_table(std::shared_ptr<const FrameTable> table);
    // The scan over every packet of the video stream, twice where the timestamps do not
    // order the pictures (the second time with FFmpeg's parser).
    ScanResult scan_stream();
    // Reads every packet, the video stream's into `scanner`; throws for a stream without
    // video packets or an encrypted one. With `heads`, the samples' bodies are not read
    // (packet_heads.h); returns false, the scan incomplete, when a packet is not the sample
    // the heads list, so that the scan is made again from the start reading everything.
    bool scan_packets(StreamScanner& scanner, const std::shared_ptr<const PacketHeads>& heads);
    // The heads of the video samples of an MP4 or MOV file, read at their positions; null
    // where every packet is read whole (another container, start codes, an unusual layout).
    std::shared_ptr<const PacketHeads> read_packet_heads();
    // Of a stream that starts without an access point: which of its first pictures the
    // sequential decode puts out, by decoding its head once on one thread (output_probe.h).
    void probe_head(ScanResult& scan);
    void seek_to(int32_t ordinal);
    // After a rewind or seek: the decoder drops what it held, and nothing counts as decoded.
    void flush_decoder();
    // get_frame with the lock held. With `drain`, the caller wants nothing more of the
    // frame's group: the decoder is drained once every frame up to it is in, instead of fed
    // the pictures its reordering and threads wait for, and the next request seeks. Of the
    // pictures before the frame, no more than `keep` (and the cache's size) count as ones
    // the cache would keep; the others that nothing references are left out.
    std::shared_ptr<CachedFrame> get_frame_locked(int32_t frame_idx, bool drain = false,
                                                  int32_t keep = std::numeric_limits<int32_t>::max());
    // get_frames on this decoder alone, with the lock held: each group followed by one a seek
    // reaches drains the decoder, and with `drain_last` so does the last.
    std::vector<std::shared_ptr<CachedFrame>> get_frames_locked(const std::vector<int32_t>& ascending,
                                                                bool drain_last);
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

    AVFormatContext* format_ctx = nullptr;
    std::unique_ptr<SourceIo> source_io;  // format_ctx's pb; outlives format_ctx
    // On a path's file, opened just before the demuxer, for fingerprints; -1 for other sources.
    int source_fd = -1;
    AVCodecContext* codec_ctx = nullptr;
    PicturePool picture_pool;  // the decoder's pictures; outlives codec_ctx
    int32_t video_stream_index = -1;
    FrameCache frame_cache;
    int32_t last_decoded_index = -1;
    SafetyNet safety_net;
    int32_t run_start = -1;  // the access point the decoder's current run started from
    PacketRoute route;
    std::shared_ptr<const FrameTable> table_;  // never null
    // get_frames' extra decoders, opened on first need; null until then.
    std::vector<std::unique_ptr<H264DecoderSession>> extra_decoders;
    std::mutex decode_mutex;
    std::atomic<bool> closed_flag{false};
    std::atomic<pid_t> owner_pid;  // the process that opened the FFmpeg contexts

    friend struct SessionProbe;  // tests read the private state
};

}  // namespace morvane
