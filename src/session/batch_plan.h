// The plan of a batch (get_frames): which decoder decodes which key-frame group, in which
// order, how many decoders take part, where each decoder is drained and how many of each
// group's pictures the cache can keep. A pure function of the frame table's group facts and
// the session's settings, so that it is tested without a file; the session only carries it
// out (decoder_session.cpp).
//
// The plan by cost: `workers` bounds the decoders, it does not order them. A decoder is added
// only where the estimated time of the batch drops by it. An extra decoder decodes on one
// thread and must first be opened; the session's own decoder may decode with frame threads,
// on the cores the extra decoders leave, and its threads are flushed and filled again at
// every group. A thread adds about as much whether it is a frame thread or another
// decoder's, so two long groups are decoded as fast by one frame-threaded decoder, one after
// the other, as by two one-thread decoders at once, and many short groups faster by several
// decoders. The cores the batch may use are taken to be `workers`, not counted on the
// machine: the same request opens the same decoders everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace morvane {

// What the plan is made from.
struct BatchRequest {
    std::vector<int32_t> ascending;  // the wanted display indices, distinct, in ascending order
    std::vector<bool> cached;        // per position in `ascending`: the cache holds that frame
    int32_t cache_frames = 64;       // the session's cache size, at least 1
    int32_t workers = 1;             // at most this many decoders
    bool extras_possible = false;    // the source can be opened again at once, and is indexed
    size_t extras_open = 0;          // extra decoders already open, which cost no opening
    int32_t threads = 1;             // the session's decoder's decoding threads (frame threads)
    bool drain_at_end = false;       // the batch's highest group drains too (read_pattern.h)
};

// The decoding costs the plan weighs, in units of one frame decoded on one thread.
struct DecodeCosts {
    double extra_opening;     // opening an extra decoder (demuxer, decoder, first seek)
    double thread_gain;       // the speed each thread beyond the first adds, of one thread's
    double frame_threads_start;  // per group on a frame-threaded decoder: its threads flushed, filled, drained
    static DecodeCosts measured();  // the figures measured at 1080p (see batch_plan.cpp)
};

struct BatchPlan {
    // The key-frame groups of the frames to decode (key_frame_groups): ranges of positions in
    // `ascending`, cached positions inside them taken from the cache.
    std::vector<std::pair<size_t, size_t>> groups;
    // Per group, how many of its pictures the cache can keep (cache_room).
    std::vector<int32_t> room;
    // Per decoder taking part (0 the session's own, d > 0 the extra decoder d - 1), the
    // groups it decodes first, in that order. The session's decoder alone takes every group,
    // in ascending order. Of several, decoder d takes the d-th longest group, so that which
    // decoders open follows from the request alone, whatever the threads' timing; then each
    // takes the next group of `shared` not yet taken.
    std::vector<std::vector<size_t>> decoders;
    // The other groups, longest first: a group's work is only estimated (the pictures the
    // cache has no room for are left out), so the decoder free first takes the next.
    std::vector<size_t> shared;
    // Per position in `ascending`: the decoder is drained after that frame (its group's last
    // wanted one), as the next group that decoder takes is reached by
    // a seek. The batch's highest group is drained only with `drain_at_end`, so that the next
    // call may read on from it.
    std::vector<bool> drain;
};

// The plan of `request`; the session's decoder alone (one entry in `decoders`) where no
// extra decoder would shorten the batch by the estimate `costs` give.
BatchPlan plan_batch(const BatchRequest& request, const std::vector<int32_t>& seek_key,
                     const DecodeCosts& costs = DecodeCosts::measured());

}  // namespace morvane
