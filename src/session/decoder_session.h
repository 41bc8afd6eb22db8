// The decoding session over one video file: its frame table, its decoders (its own, and a
// parallel batch's extra ones), the frame cache, the lock and the lifetime rules.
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
// Parallel batches: get_frames with workers > 1 decodes its key-frame groups as its plan
// (batch_plan.h) shares them out, on the session's decoder (on the calling thread) and on
// up to workers - 1 extra decoders where they shorten the batch, each
// a FrameDecoder (frame_decoder.h) of its own over the same source and this session's
// frame table (shared, not parsed again), opened on first need and kept until close().
// They run on threads of their own, one decoder thread each, while the calling thread
// holds the lock; they file their FFmpeg lines under this session, and stop at their next
// packet when the calling thread's interrupt check throws.
//
// Fork: a child process inherits the session but not the threads of its decoder, nor
// whichever thread held its mutex. Its first call leaves the inherited FFmpeg state alone
// for good (freeing or flushing it would wait for those threads) and opens demuxer and
// decoder again from the path; the frame table is plain data and stays.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <exception>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode/access_points.h"
#include "session/batch_plan.h"
#include "session/read_pattern.h"
#include "decode/cached_frame.h"
#include "session/frame_cache.h"
#include "decode/frame_decoder.h"
#include "ffmpeg/ffmpeg_log.h"
#include "decode/decode_counters.h"
#include "index/frame_index.h"
#include "index/frame_table.h"
#include "decode/packet_route.h"
#include "decode/picture_pool.h"
#include "index/saved_index.h"
#include "source/source_fingerprint.h"
#include "source/source_io.h"
#include "source/source_reader.h"
#include "index/stream_analysis.h"

struct AVFormatContext;
struct AVStream;
struct AVCodecContext;
struct AVCodec;
struct AVPacket;
struct AVFrame;

namespace morvane {

struct SessionOptions {
    int threads = 0;  // the decoder's thread count; 0 lets FFmpeg choose
    int32_t cache_frames = static_cast<int32_t>(FrameCache::kDefaultCapacity);  // at least 1
    int32_t workers = 1;  // get_frames' decoders when a call names none; at least 1
    LoopFilterMode loop_filter = LoopFilterMode::kSkip;  // what the pictures are (loop_filter.h)
    // Opens every codec of codec_for_any (H.264 and HEVC), not only H.264 (codec_for): the
    // codec-neutral session's; H264DecoderSession keeps refusing the others.
    bool any_codec = false;
};

class H264DecoderSession {
public:
    // Throws std::invalid_argument for options out of range or a path with a NUL byte,
    // OpenError when the source cannot be opened, std::runtime_error when its codec is
    // none the session decodes (codec.h).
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
    // to that many decoders at once where the plan finds that faster (see above), each from
    // its access point as a call on its own would; what the extra decoders decoded goes into
    // the cache after, in ascending order.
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
    const SourceFingerprint& fingerprint() const { return decoder_.fingerprint; }

    // What the FFmpeg contexts' opaque points at, so that their log lines are filed under
    // this session (an extra decoder's, under its owner's). The picture pool also finds its
    // decoder by it, so no two decoders share one.
    ffmpeg_log::Source log_source;

    // Counters for tests (decode_counters.h), of the session's own decoder.
    const DecodeCounters& counters() const { return decoder_.counters; }
    bool frame_threads() const { return decoder_.frame_threads; }  // whether its decoder may use frame threading

private:
    // A parallel batch's extra decoder (see above): one decoder thread over the session's
    // source and frame table, its lines filed under the session, its cache a go-between
    // emptied into the session's after each group; its own closed mark, which nothing sets
    // while it works (its session waits for it).
    struct ExtraDecoder {
        explicit ExtraDecoder(const H264DecoderSession& owner);
        ffmpeg_log::Source log;
        std::atomic<bool> closed{false};
        FrameCache cache;
        FrameDecoder decoder;
    };
    // The Closed one, its log lines filed under `log_under` (none: its own).
    H264DecoderSession(Closed, Source source, const SessionOptions& options, std::shared_ptr<const FrameTable> table,
                       const ffmpeg_log::Source* log_under);
    // get_frames by `plan` (batch_plan.h), with the lock held; `records` holds what the
    // cache had.
    std::vector<std::shared_ptr<CachedFrame>> run_batch(const std::vector<int32_t>& ascending, const BatchPlan& plan,
                                                        std::vector<std::shared_ptr<CachedFrame>> records);
    // Opens demuxer and decoder and builds the frame table, from `saved_index` or by scanning.
    void open(const SourceFingerprint* expected, std::string saved_index);
    // What the stream's parameters say (frame_table.h); throws for a stream the session
    // cannot decode.
    StreamFacts read_stream_facts(const AVStream* stream) const;
    // In a forked child: forgets the inherited FFmpeg state and the mutex (see above).
    void adopt_after_fork();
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
    // The frame table of the stream `facts` describes, from `saved_index` (read as `given`,
    // or `refused` with why) or by scanning.
    std::shared_ptr<const FrameTable> build_table(StreamFacts facts, std::string saved_index,
                                                  std::optional<SavedIndex> given, std::exception_ptr refused);
    // The scan over every packet of the video stream, twice where the timestamps do not
    // order the pictures (the second time with FFmpeg's parser).
    ScanResult scan_stream(const Codec& codec);
    // Reads every packet, the video stream's into `scanner`; throws for a stream without
    // video packets or an encrypted one. With `heads`, the samples' bodies are not read
    // (packet_heads.h); returns false, the scan incomplete, when a packet is not the sample
    // the heads list, so that the scan is made again from the start reading everything.
    bool scan_packets(StreamScanner& scanner, const std::shared_ptr<const PacketHeads>& heads);
    // The heads of the video samples of an MP4 or MOV file, read at their positions; null
    // where every packet is read whole (another container, start codes, an unusual layout).
    std::shared_ptr<const PacketHeads> read_packet_heads(const Codec& codec);
    // Of a stream that starts without an access point: which of its first pictures the
    // sequential decode puts out, by decoding its head once on one thread (output_probe.h).
    void probe_head(ScanResult& scan, const Codec& codec);

    FrameCache frame_cache;
    std::shared_ptr<const FrameTable> table_;  // never null
    std::atomic<bool> closed_flag{false};
    FrameDecoder decoder_;  // the session's own, over frame_cache
    // get_frames' extra decoders, opened on first need; null until then.
    std::vector<std::unique_ptr<ExtraDecoder>> extra_decoders;
    // The calls so far: whether a call drains its decoder at its end.
    ReadPattern read_pattern_{!source.local};
    std::mutex decode_mutex;
    std::atomic<pid_t> owner_pid;  // the process that opened the FFmpeg contexts

    friend struct SessionProbe;  // tests read the private state
};

}  // namespace morvane
