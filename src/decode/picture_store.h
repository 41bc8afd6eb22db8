// The process's spare picture buffers: what a picture pool lets go when its session closes,
// its decoder is opened anew or the picture size changes, kept by size and layout
// (SpareBuffers::Kind) for the next pool
// (a DataLoader worker's next clip, a parallel batch's extra decoders, the next session),
// so that its pictures land on pages already faulted in rather than on fresh mappings.
//
// Memory bound (SpareBuffers): of each size as many buffers as the largest pool of that
// size kept (one session's pictures, however many sessions closed), and kMaxBytes in all.
// A buffer nobody takes within the
// idle time (kIdle) goes back to the system at the next opening, decoder start, closing or
// picture size change of any session, or at exit. No thread of its own watches the clock:
// closing a session leaves no thread behind (a fork after it finds none).
//
// What a buffer holds when taken is the last picture of whoever used it: a decoder whose
// output depends on reading unpainted memory as zero (a stream starting without an access
// point) must not take them (PicturePool::attach).
//
// Fork: the store's lock is held across a fork (process_fork), and a child drops what it
// inherited (its copies of the parent's spare pages) at its first use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "decode/spare_buffers.h"

namespace morvane::picture_store {

constexpr size_t kMaxBytes = size_t{512} << 20;
// Longer than a DataLoader worker usually waits between two clips (its batch's training step).
constexpr std::chrono::milliseconds kIdle{5000};

// A spare buffer of `kind` (kind.size bytes), or nullptr.
uint8_t* take(SpareBuffers::Kind kind);
// Keeps a buffer mapped by the pool (kind.size bytes at `data`), or unmaps it past the
// bounds; `most`: how many buffers of its kind its pool kept.
void put(SpareBuffers::Kind kind, uint8_t* data, size_t most);
// The spares idle for longer than the idle time go back to the system now.
void expire();

// For tests and benchmarks: the pools' mappings and the store's buffers.
struct Counts {
    uint64_t mapped = 0;  // buffers the pools mapped fresh, ever
    uint64_t reused = 0;  // buffers a pool took from the store, ever
    size_t spare = 0;     // buffers kept now
    size_t spare_bytes = 0;
};
Counts counts();
void count_mapped();
// The idle time after which a spare buffer goes; kIdle unless a test sets it.
void set_idle(std::chrono::milliseconds idle);

}  // namespace morvane::picture_store
