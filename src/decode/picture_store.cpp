#include "decode/picture_store.h"

#include <sys/mman.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "decode/spare_buffers.h"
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
    bool reaper = false;  // a thread of this process frees idle buffers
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

// Under the lock. A forked child's store holds the parent's spares as they were at the
// fork: its own copies of them go, and the reaper, a thread of the parent, is not its own.
void adopt(Store& s, std::vector<SpareBuffers::Buffer>& drop) {
    if (s.generation == process_fork::generation()) return;
    drop = s.spare.clear();
    s.generation = process_fork::generation();
    s.reaper = false;
}

void reap() {
    Store& s = store();
    for (;;) {
        std::chrono::milliseconds idle;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            idle = s.idle;
        }
        std::this_thread::sleep_for(idle / 2);
        std::vector<SpareBuffers::Buffer> drop;
        bool done = false;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            drop = s.spare.expire(SpareBuffers::Clock::now(), s.idle);
            done = s.spare.empty();
            if (done) s.reaper = false;
        }
        unmap(drop);
        if (done) return;
    }
}

}  // namespace

uint8_t* take(size_t size) {
    Store& s = store();
    std::vector<SpareBuffers::Buffer> drop;
    void* data = nullptr;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        adopt(s, drop);
        data = s.spare.take(size);
    }
    unmap(drop);
    if (data) reused.fetch_add(1, std::memory_order_relaxed);
    return static_cast<uint8_t*>(data);
}

void put(size_t size, uint8_t* data, size_t most) {
    Store& s = store();
    std::vector<SpareBuffers::Buffer> drop;
    bool start_reaper = false;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        adopt(s, drop);
        std::vector<SpareBuffers::Buffer> over = s.spare.put(size, data, most, SpareBuffers::Clock::now());
        drop.insert(drop.end(), over.begin(), over.end());
        start_reaper = !s.reaper && !s.spare.empty();
        if (start_reaper) s.reaper = true;
    }
    unmap(drop);
    if (!start_reaper) return;
    try {
        std::thread(reap).detach();
    } catch (const std::system_error&) {
        // No thread to free them later: the spares go now.
        {
            std::lock_guard<std::mutex> guard(s.lock);
            s.reaper = false;
        }
        clear();
    }
}

void clear() {
    Store& s = store();
    std::vector<SpareBuffers::Buffer> drop;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        adopt(s, drop);
        std::vector<SpareBuffers::Buffer> all = s.spare.clear();
        drop.insert(drop.end(), all.begin(), all.end());
    }
    unmap(drop);
}

Counts counts() {
    Store& s = store();
    Counts c;
    std::vector<SpareBuffers::Buffer> drop;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        adopt(s, drop);
        c.spare = s.spare.count();
        c.spare_bytes = s.spare.bytes();
    }
    unmap(drop);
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
