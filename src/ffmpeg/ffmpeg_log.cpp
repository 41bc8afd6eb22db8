#include "ffmpeg/ffmpeg_log.h"

#include <atomic>
#include <cstdarg>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "ffmpeg/ffmpeg_compat.h"
#include "session/process_fork.h"

namespace morvane::ffmpeg_log {
namespace {

struct Filed {
    Message message;
    const Source* source;  // null: no session
};

// The collector's state, guarded by `lock`. A fork while another thread holds it would
// leave the child's copy locked for good, so the fork itself takes it (process_fork.h). It
// is never destroyed: a decoder thread may still log while the process exits.
struct Collector {
    std::mutex lock;
    std::deque<Filed> pending;
    std::set<const Source*> sources;  // the live ones
    size_t dropped = 0;
    int dropped_level = AV_LOG_TRACE;  // the most severe of the dropped lines
    bool dropped_all_expected = true;
    std::atomic<size_t> pending_count{0};  // pending.size(), for a check without the lock
    std::atomic<bool> any_dropped{false};  // dropped > 0, likewise
    std::atomic<bool> installed{false};
};

Collector& collector() {
    static Collector* c = new Collector;
    return *c;
}

// A line that FFmpeg hands over in pieces (a call without a newline at its end) is put
// together per thread, as FFmpeg's own callback does.
struct PartialLine {
    std::string text;
    int level = AV_LOG_TRACE;
    const void* context = nullptr;
    int print_prefix = 1;
};
thread_local PartialLine partial;
thread_local int quiet_depth = 0;  // QuietScopes alive on this thread
thread_local const Source* thread_source = nullptr;  // the innermost ThreadSource's

// The process-wide level that QuietScope lowers without the collector, and how many
// scopes hold it lowered.
std::mutex& level_lock() {
    static auto* lock = [] {
        auto* m = new std::mutex;  // never destroyed: a fork may come at any time
        process_fork::hold_across_fork(*m);
        return m;
    }();
    return *lock;
}
int quiet_scopes = 0;
int saved_level = AV_LOG_INFO;

// The Source a context's opaque names, if it is one that lives, else this thread's. Under
// the lock.
const Source* source_of(const std::set<const Source*>& sources, const void* context) {
    const void* opaque = nullptr;
    if (context) {
        const AVClass* cls = *static_cast<const AVClass* const*>(context);
        if (cls == avcodec_get_class()) {
            opaque = static_cast<const AVCodecContext*>(context)->opaque;
        } else if (cls == avformat_get_class()) {
            opaque = static_cast<const AVFormatContext*>(context)->opaque;
        }
    }
    auto it = sources.find(static_cast<const Source*>(opaque));
    return it != sources.end() ? *it : thread_source;
}

void count_dropped_locked(Collector& c, size_t count, int level, bool expected) {
    c.dropped += count;
    c.any_dropped.store(true, std::memory_order_relaxed);
    if (level < c.dropped_level) c.dropped_level = level;
    c.dropped_all_expected = c.dropped_all_expected && expected;
}

void file_line(int level, const void* context, std::string text) {
    const bool expected = expected_at_seek(text);
    Collector& c = collector();
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.pending.size() >= kMaxPending) {
        count_dropped_locked(c, 1, level, expected);
        return;
    }
    const Source* source = source_of(c.sources, context);
    if (source && source->files_under) source = source->files_under;
    c.pending.push_back({{level, expected, std::move(text), source ? source->path : std::string()}, source});
    c.pending_count.store(c.pending.size(), std::memory_order_relaxed);
}

void collect(void* context, int level, const char* fmt, va_list args) {
    if (level > av_log_get_level() || (quiet_depth > 0 && level > AV_LOG_FATAL)) return;
    char line[1024];
    // Formats the prefix ("[h264 @ 0x...] ") the way FFmpeg prints it, once per line. The
    // result is the length it wanted; a longer line is cut at the buffer.
    av_log_format_line2(context, level, fmt, args, line, sizeof line, &partial.print_prefix);
    if (partial.text.empty()) {
        partial.level = level;
        partial.context = context;
    }
    partial.text += line;
    if (partial.text.empty() || partial.text.back() != '\n') return;
    partial.text.pop_back();
    std::string text = std::move(partial.text);
    partial.text.clear();
    if (!text.empty()) file_line(partial.level, partial.context, std::move(text));
}

}  // namespace

Source::Source(std::string path_, const Source* files_under_) : path(std::move(path_)), files_under(files_under_) {
    Collector& c = collector();
    std::lock_guard<std::mutex> guard(c.lock);
    c.sources.insert(this);
}

Source::~Source() {
    Collector& c = collector();
    std::lock_guard<std::mutex> guard(c.lock);
    c.sources.erase(this);
    for (Filed& f : c.pending) {
        if (f.source == this) f.source = nullptr;
    }
}

ThreadSource::ThreadSource(const Source* source) : outer(thread_source) { thread_source = source; }

ThreadSource::~ThreadSource() { thread_source = outer; }

void count_dropped(size_t count, int level) {
    if (count == 0) return;
    Collector& c = collector();
    std::lock_guard<std::mutex> guard(c.lock);
    count_dropped_locked(c, count, level, false);
}

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        process_fork::hold_across_fork(collector().lock);
        av_log_set_callback(collect);
        collector().installed = true;
    });
}

bool installed() { return collector().installed; }

QuietScope::QuietScope() : lowered_level(!installed()) {
    ++quiet_depth;
    if (!lowered_level) return;
    std::lock_guard<std::mutex> guard(level_lock());
    if (quiet_scopes++ == 0) {
        saved_level = av_log_get_level();
        av_log_set_level(AV_LOG_FATAL);
    }
}

QuietScope::~QuietScope() {
    --quiet_depth;
    if (!lowered_level) return;
    std::lock_guard<std::mutex> guard(level_lock());
    if (--quiet_scopes == 0) av_log_set_level(saved_level);
}

std::vector<Message> take(const Source* source) {
    std::vector<Message> out;
    Collector& c = collector();
    if (c.pending_count.load(std::memory_order_relaxed) == 0 && !c.any_dropped.load(std::memory_order_relaxed)) {
        return out;
    }
    std::lock_guard<std::mutex> guard(c.lock);
    std::deque<Filed> kept;
    for (Filed& f : c.pending) {
        if (f.source == nullptr || f.source == source) {
            out.push_back(std::move(f.message));
        } else {
            kept.push_back(std::move(f));
        }
    }
    c.pending.swap(kept);
    c.pending_count.store(c.pending.size(), std::memory_order_relaxed);
    if (c.dropped) {
        out.push_back({c.dropped_level, c.dropped_all_expected,
                       std::to_string(c.dropped) + " more FFmpeg messages were dropped", std::string()});
        c.dropped = 0;
        c.any_dropped.store(false, std::memory_order_relaxed);
        c.dropped_level = AV_LOG_TRACE;
        c.dropped_all_expected = true;
    }
    return out;
}

bool expected_at_seek(const std::string& text) {
    // FFmpeg's H.264 decoder, libavcodec/h264_refs.c and h264_direct.c: references that
    // the leading pictures name but that were never decoded.
    static const char* const lines[] = {
        "mmco: unref short failure",
        "Missing reference picture",
        "reference picture missing during reorder",
        "co located POCs unavailable",
        "number of reference frames (",  // "... exceeds max (%d; probably corrupt input), discarding one"
    };
    for (const char* line : lines) {
        if (text.find(line) != std::string::npos) return true;
    }
    return false;
}

}  // namespace morvane::ffmpeg_log
