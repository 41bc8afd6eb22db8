// What the session library does about fork(). A child has a copy of every lock, but only
// the thread that forked: a lock another thread held at that moment stays held in the
// child for good. So each lock a child may take is either taken by the fork itself
// (hold_across_fork: every such lock is taken before fork() and released on both sides
// after it), or never touched by the child at all: what the parent's threads may be
// halfway through using (the decoder, its buffer pools, a session's cache) is left alone
// and leaked, which generation() tells a child from its own.
#pragma once

#include <cstdint>
#include <mutex>

namespace morvane::process_fork {

// 0 in the process the library was loaded in, one more in each forked child (so a
// grandchild has 2). A value taken when an object was made shows, compared with the
// current one, whether the object is this process's or was inherited.
uint64_t generation();

// Makes every fork take `lock` before it forks and release it in parent and child. For
// locks held briefly and never while another one is taken, so that a fork waits only for
// short sections and the order the fork takes them in cannot deadlock. `lock` must live
// for the rest of the process.
void hold_across_fork(std::mutex& lock);

}  // namespace morvane::process_fork
