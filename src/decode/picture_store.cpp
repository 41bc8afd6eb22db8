#include "decode/picture_store.h"

#include <sys/mman.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "session/process_fork.h"

namespace morvane::picture_store {
namespace {

// Never destroyed: buffers come back from decoder threads and Frames while the process
// exits. Every field is guarded by `lock`, which a fork also takes, so that a child finds
// the buffers' list whole.
struct Store {
    std::mutex lock;
    SpareBuffers spare{kMaxBytes};
    uint64_t generation = process_fork::generation();  // of the process the buffers are of
    std::chrono::milliseconds idle = kIdle;
};

Store& store() {
    static Store* s = [] {
        auto* made = new Store;
        process_fork::hold_across_fork(made->lock);
        return made;
    }();
    return *s;
}

std::atomic<uint64_t> mapped{0};
std::atomic<uint64_t> reused{0};

void unmap(const std::vector<SpareBuffers::Buffer>& buffers) {
    for (const SpareBuffers::Buffer& b : buffers) munmap(b.data, b.size);  // fails only for a range never mapped
}

// Under the lock: what goes before anything else is done. A forked child's store holds the
// parent's spares as they were at the fork: its own copies of them go. Then the spares idle
// for longer than the idle time.
std::vector<SpareBuffers::Buffer> adopt(Store& s) {
    std::vector<SpareBuffers::Buffer> drop;
    if (s.generation != process_fork::generation()) {
        drop = s.spare.clear();
        s.generation = process_fork::generation();
    }
    std::vector<SpareBuffers::Buffer> idle = s.spare.expire(SpareBuffers::Clock::now(), s.idle);
    drop.insert(drop.end(), idle.begin(), idle.end());
    return drop;
}

}  // namespace

uint8_t* take(SpareBuffers::Kind kind) {
    Store& s = store();
    std::vector<SpareBuffers::Buffer> drop;
    void* data = nullptr;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        drop = adopt(s);
        data = s.spare.take(kind);
    }
    unmap(drop);
    if (data) reused.fetch_add(1, std::memory_order_relaxed);
    return static_cast<uint8_t*>(data);
}

void put(SpareBuffers::Kind kind, uint8_t* data, size_t most) {
    Store& s = store();
    std::vector<SpareBuffers::Buffer> drop;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        drop = adopt(s);
        std::vector<SpareBuffers::Buffer> over = s.spare.put(kind, data, most, SpareBuffers::Clock::now());
        drop.insert(drop.end(), over.begin(), over.end());
    }
    unmap(drop);
}

void expire() {
    Store& s = store();
    std::vector<SpareBuffers::Buffer> drop;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        drop = adopt(s);
    }
    unmap(drop);
}

Counts counts() {
    Store& s = store();
    Counts c;
    {
        // Counted as they stand: no spare goes for a look at them.
        std::lock_guard<std::mutex> guard(s.lock);
        c.spare = s.spare.count();
        c.spare_bytes = s.spare.bytes();
        if (s.generation != process_fork::generation()) c = {};  // the parent's
    }
    c.mapped = mapped.load(std::memory_order_relaxed);
    c.reused = reused.load(std::memory_order_relaxed);
    return c;
}

void count_mapped() { mapped.fetch_add(1, std::memory_order_relaxed); }

void set_idle(std::chrono::milliseconds idle) {
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    s.idle = idle;
}

}  // namespace morvane::picture_store
