// H264DecoderSession (decoder_session.h): its lifetime (close, fork adoption), the lock and
// re-entry rule of its calls, and the batches, on its own decoder or in parallel on extra
// ones. The opening scan is in session_opening.cpp; decoding is FrameDecoder's
// (frame_decoder.h).
#include "session/decoder_session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

extern "C" {
#include <libavutil/cpu.h>
}

#include "ffmpeg/ffmpeg_compat.h"
#include "ffmpeg/ffmpeg_owned.h"
#include "session/interrupt.h"
#include "session/process_fork.h"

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

H264DecoderSession::ExtraDecoder::ExtraDecoder(const H264DecoderSession& owner)
    : log(owner.source.name, &owner.log_source),
      cache(static_cast<size_t>(owner.options.cache_frames)),
      // Its pictures end in the owner's cache, which frees them there: its pool keeps none
      // idle, so that it holds little between batches.
      decoder(FrameDecoder::Setup{owner.source, 1, 0, &log, &closed, owner.options.loop_filter}, cache) {
    const ffmpeg_log::ThreadSource lines_of_this_thread(&log);
    // The owner's opening checked the source against the table; the file must still be the
    // one it found. The table's stream parameters stand in for FFmpeg's analysis.
    decoder.attach(owner.table_);
    decoder.open_demuxer(&owner.fingerprint(), &owner.table_->parameters, owner.decoder_.video_stream_index);
    decoder.open_decoder();
    decoder.rewind();
}

H264DecoderSession::H264DecoderSession(Closed, Source source_, const SessionOptions& options_,
                                       std::shared_ptr<const FrameTable> table)
    : source(std::move(source_)),
      path(source.name),
      options(options_),
      log_source(source.name),
      frame_cache(static_cast<size_t>(std::max<int32_t>(options_.cache_frames, 1))),
      table_(table ? std::move(table) : std::make_shared<const FrameTable>()),
      closed_flag(true),
      decoder_(FrameDecoder::Setup{source, options_.threads,
                                   static_cast<size_t>(std::max<int32_t>(options_.cache_frames, 0)), &log_source,
                                   &closed_flag, options_.loop_filter},
               frame_cache),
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
    // A closed session (an unpickled one) never decodes, so it takes any mode.
    require_loop_filter_mode(options.loop_filter);
    closed_flag = false;
    try {
        const ffmpeg_log::ThreadSource lines_of_this_thread(&log_source);
        open(expected, std::move(saved_index));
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
    return decoder_.holds_contexts() || frame_cache.size() || !extra_decoders.empty();
}

void H264DecoderSession::release_locked() {
    frame_cache.clear();
    // No call of theirs is under way: they are called only inside one of this session's.
    extra_decoders.clear();
    decoder_.release();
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
    decoder_.forget_after_fork();
    // The extra decoders are forgotten with their state, as the session's own: the vector
    // may have been caught growing, and their threads are gone.
    new (&extra_decoders) std::vector<std::unique_ptr<ExtraDecoder>>;
    owner_pid.store(pid, std::memory_order_release);
}

std::shared_ptr<CachedFrame> H264DecoderSession::get_frame(int32_t frame_idx) {
    return locked_call([&] {
        return decoder_.get_frame(frame_idx, read_pattern_.drain_after(frame_idx, frame_idx));
    });
}

namespace {

// What an extra decoder's interrupt check throws once its batch is abandoned.
struct Abandoned : std::exception {
    const char* what() const noexcept override { return "Batch abandoned"; }
};

}  // namespace

std::vector<std::shared_ptr<CachedFrame>> H264DecoderSession::get_frames(const std::vector<int32_t>& ascending,
                                                                          int32_t workers) {
    if (workers < 1) throw std::invalid_argument("workers must be at least 1: " + std::to_string(workers));
    return locked_call([&] {
        require_open();
        BatchRequest request;
        request.ascending = ascending;
        // Frames the cache holds are taken from it, where a group reaches them or not.
        std::vector<std::shared_ptr<CachedFrame>> records(ascending.size());
        request.cached.resize(ascending.size());
        for (size_t k = 0; k < ascending.size(); ++k) {
            const int32_t i = ascending[k];
            if (i < 0 || i >= table_->num_frames) {
                throw std::out_of_range("Frame index out of bounds: " + std::to_string(i));
            }
            request.cached[k] = (records[k] = frame_cache.cache_lookup(i)) != nullptr;
        }
        request.cache_frames = options.cache_frames;
        request.drain_at_end =
            !ascending.empty() && read_pattern_.drain_after(ascending.front(), ascending.back());
        request.workers = workers;
        request.extras_possible = source.concurrent_openings && !table_->index.empty();
        while (request.extras_open < extra_decoders.size() && extra_decoders[request.extras_open]) {
            ++request.extras_open;
        }
        // FFmpeg's own choice is a thread more than the CPUs it may run on, at most 16
        // (pthread.c).
        request.threads = !decoder_.frame_threads ? 1
                          : options.threads       ? options.threads
                                                  : std::min(av_cpu_count() + 1, 16);
        return run_batch(ascending, plan_batch(request, table_->seek_key), std::move(records));
    });
}

std::vector<std::shared_ptr<CachedFrame>> H264DecoderSession::run_batch(
    const std::vector<int32_t>& ascending, const BatchPlan& plan, std::vector<std::shared_ptr<CachedFrame>> records) {
    const size_t extras = plan.decoders.size() - 1;
    if (extra_decoders.size() < extras) extra_decoders.resize(extras);
    // Each decoder takes its groups, and writes their records to their own slots. The first
    // failure (by group) is kept, and every decoder stops at it.
    std::atomic<bool> abandoned{false};
    std::mutex shared;  // guards what follows, and nothing the decoders use
    std::condition_variable finished;
    size_t running = extras;
    size_t failed_group = plan.groups.size();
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
    auto decode_group = [&](FrameDecoder& decoder, size_t group) {
        for (size_t k = plan.groups[group].first; k < plan.groups[group].second; ++k) {
            if (!records[k]) records[k] = decoder.get_frame(ascending[k], plan.drain[k], plan.room[group]);
        }
    };

    // The next group of a decoder: of its own (`own`, of which `first` are taken), then of
    // the shared ones; false once none is left or the batch is abandoned.
    std::atomic<size_t> next_shared{0};
    auto take_group = [&](const std::vector<size_t>& own, size_t& first, size_t& group) {
        if (first < own.size()) {
            group = own[first++];
        } else {
            const size_t taken = next_shared++;
            if (taken >= plan.shared.size()) return false;
            group = plan.shared[taken];
        }
        return !abandoned.load();
    };

    auto extra_work = [&](size_t slot) {
        const InterruptCheck stop_when_abandoned([&] {
            if (abandoned.load()) throw Abandoned();
        });
        size_t first = 0;
        size_t group = 0;
        while (take_group(plan.decoders[slot + 1], first, group)) {
            try {
                std::unique_ptr<ExtraDecoder>& extra = extra_decoders[slot];
                if (!extra) extra = std::make_unique<ExtraDecoder>(*this);
                // Only the newest `cache_frames` of what the extra decoders decode reach the
                // cache: a group below the groups whose frames fill it keeps none of its own,
                // so its extra decoder caches (and decodes) no more than can stay.
                extra->cache.set_capacity(static_cast<size_t>(plan.room[group]));
                const ffmpeg_log::ThreadSource lines_of_this_thread(&extra->log);
                decode_group(extra->decoder, group);
                // Its cache is only a go-between: what it holds goes to this session's.
                std::lock_guard<std::mutex> lock(shared);
                for (const int32_t i : extra->cache.order()) decoded[i] = extra->cache.cache_lookup(i);
                extra->cache.clear();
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
    // This thread's groups: its own, then those of extra decoders whose thread could not be
    // had.
    std::vector<size_t> own = plan.decoders[0];
    try {
        for (size_t slot = 0; slot < extras; ++slot) threads.emplace_back(extra_work, slot);
    } catch (...) {
        std::lock_guard<std::mutex> lock(shared);
        running -= extras - threads.size();
        for (size_t slot = threads.size(); slot < extras; ++slot) {
            own.insert(own.end(), plan.decoders[slot + 1].begin(), plan.decoders[slot + 1].end());
        }
    }
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll() {
            for (std::thread& t : threads) t.join();
        }
    } join_all{threads};

    // This thread decodes its groups on the session's own decoder, then waits for the
    // others, running its interrupt check as often as between packets.
    size_t first = 0;
    size_t group = 0;
    while (take_group(own, first, group)) {
        try {
            decode_group(decoder_, group);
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
                decoder_.poll_interrupt();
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

}  // namespace morvane
