#include "session/process_fork.h"

#include <pthread.h>

#include <atomic>
#include <vector>

namespace morvane::process_fork {
namespace {

std::atomic<uint64_t> forks{0};

// The locks, in the order they were registered. Never destroyed: a fork may come while
// the process exits.
struct Held {
    std::mutex list_lock;  // taken first by the fork, so that no registration is halfway
    std::vector<std::mutex*> locks;
};

Held& held() {
    static Held* h = [] {
        auto* made = new Held;
        pthread_atfork(
            [] {
                held().list_lock.lock();
                for (std::mutex* m : held().locks) m->lock();
            },
            [] {
                for (auto it = held().locks.rbegin(); it != held().locks.rend(); ++it) (*it)->unlock();
                held().list_lock.unlock();
            },
            [] {
                forks.fetch_add(1, std::memory_order_relaxed);
                for (auto it = held().locks.rbegin(); it != held().locks.rend(); ++it) (*it)->unlock();
                held().list_lock.unlock();
            });
        return made;
    }();
    return *h;
}

// Registers the handlers when the library loads, so that generation() counts every fork.
[[maybe_unused]] const bool registered = (held(), true);

}  // namespace

uint64_t generation() { return forks.load(std::memory_order_relaxed); }

void hold_across_fork(std::mutex& lock) {
    Held& h = held();
    std::lock_guard<std::mutex> guard(h.list_lock);
    h.locks.push_back(&lock);
}

}  // namespace morvane::process_fork
