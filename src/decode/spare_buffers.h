// The policy of the process's spare picture buffers (picture_store.h), as plain data: which
// buffers are kept, which one the next picture of a size takes, and which go back to the
// system. It neither maps nor unmaps: what it lets go is handed back for that.
//
// Bounds: of each size no more than the most a pool of that size kept at once (one
// session's pictures, whatever number of sessions closed), and `max_bytes` in all; past
// either bound the oldest go first. A buffer idle for longer than the idle time goes too.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <vector>

namespace morvane {

class SpareBuffers {
public:
    using Clock = std::chrono::steady_clock;

    struct Buffer {
        size_t size = 0;
        void* data = nullptr;
    };

    explicit SpareBuffers(size_t max_bytes) : max_bytes_(max_bytes) {}

    // The buffer of `size` put last (its pages the likeliest still in a cache), or nullptr.
    void* take(size_t size);
    // Keeps `data`; `most`: how many buffers of its size the pool it comes from kept. What
    // the bounds then let go, oldest first (maybe `data` itself), is returned.
    std::vector<Buffer> put(size_t size, void* data, size_t most, Clock::time_point now);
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
    struct OfSize {
        std::vector<Kept> kept;  // oldest first
        size_t most = 0;
    };
    // Drops the oldest buffer of `it`'s size into `out`.
    void drop_oldest(std::map<size_t, OfSize>::iterator it, std::vector<Buffer>& out);

    size_t max_bytes_;
    size_t bytes_ = 0;
    std::map<size_t, OfSize> sizes_;
};

}  // namespace morvane
