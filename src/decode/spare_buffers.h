// The policy of the process's spare picture buffers (picture_store.h), as plain data: which
// buffers are kept, which one the next picture of a kind takes, and which go back to the
// system. It neither maps nor unmaps: what it lets go is handed back for that.
//
// A buffer is taken again only for its own kind: its size and the layout of the plane it
// held (format, coded size, plane). The decoder writes the same region of every picture of
// a layout, so that what lies past it (the stride's padding, which get_plane_data shows)
// stays as it was mapped, zero, whichever session used the buffer before.
//
// Bounds: of each kind no more than the most a pool of that kind kept at once (one
// session's pictures, whatever number of sessions closed), and `max_bytes` in all; past
// either bound the oldest go first. A buffer idle for longer than the idle time goes too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace morvane {

class SpareBuffers {
public:
    using Clock = std::chrono::steady_clock;

    struct Kind {
        size_t size = 0;      // bytes of each buffer
        uint64_t layout = 0;  // what the buffer held, as its pool names it
        bool operator<(const Kind& o) const { return std::pair(size, layout) < std::pair(o.size, o.layout); }
    };
    struct Buffer {
        size_t size = 0;
        void* data = nullptr;
    };

    explicit SpareBuffers(size_t max_bytes) : max_bytes_(max_bytes) {}

    // The buffer of `kind` put last (its pages the likeliest still in a cache), or nullptr.
    void* take(Kind kind);
    // Keeps `data`; `most`: how many buffers of its kind the pool it comes from kept. What
    // the bounds then let go, oldest first (maybe `data` itself), is returned.
    std::vector<Buffer> put(Kind kind, void* data, size_t most, Clock::time_point now);
    // The buffers put before `now - idle`.
    std::vector<Buffer> expire(Clock::time_point now, Clock::duration idle);
    // Every buffer.
    std::vector<Buffer> clear();

    size_t bytes() const { return bytes_; }
    size_t count() const;
    bool empty() const { return count() == 0; }

private:
    struct Kept {
        void* data;
        Clock::time_point since;
    };
    struct OfKind {
        std::vector<Kept> kept;  // oldest first
        size_t most = 0;
    };
    using Kinds = std::map<Kind, OfKind>;
    // Drops the oldest buffer of `it`'s kind into `out`.
    void drop_oldest(Kinds::iterator it, std::vector<Buffer>& out);

    size_t max_bytes_;
    size_t bytes_ = 0;
    Kinds kinds_;
};

}  // namespace morvane
