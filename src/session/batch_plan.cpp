// plan_batch (batch_plan.h): the groups, the decoders by estimated cost, the drains.
#include "session/batch_plan.h"

#include <algorithm>

#include "index/frame_index.h"

namespace morvane {

DecodeCosts DecodeCosts::measured() {
    // In frames decoded on one thread (groups_1080.mp4, 1080p, about 6.5 ms a frame on one
    // thread here), each the median of paired rounds on 2 and 3 pinned CPUs:
    // - An extra decoder's opening (open_demuxer, open_decoder, its first seek and the first
    //   picture's wait), 1.5 ms over the one-thread decode of the same frames: about 0.25
    //   frames; 2 is taken, which also covers its thread's start and the copy of its
    //   records into the session's cache.
    // - A frame-threaded decoder on 2 threads decoded a 250-frame group in 0.56 of the
    //   one-thread time (a gain of 0.78 for the second thread), on 3 threads in 0.40
    //   (0.75 per further thread): 0.75.
    // - A seek on a frame-threaded decoder, and the drain at its group's end, leave threads
    //   idle while they fill and empty: 50-frame groups took about 0.5 frames more per thread
    //   than 250-frame groups did, per frame decoded.
    return DecodeCosts{2.0, 0.75, 0.5};
}

namespace {

// Decoders at once beyond this gain too little to be planned for: each takes a share of the
// cores and of the memory for its pictures.
constexpr double kWorthwhile = 0.95;  // a plan with more decoders must take less than this of the time

struct Speeds {
    int32_t own_threads;  // the session's decoder's threads left to it
    double own;           // its speed, in one-thread frames per frame time
    double extra;         // an extra decoder's
};

// With `extras` extra decoders decoding at once, each on a core of its own (of `workers`):
// the session's decoder keeps the cores they leave.
Speeds speeds(const BatchRequest& r, size_t extras, const DecodeCosts& costs) {
    const int32_t cores = std::max<int32_t>(r.workers, 1);
    const int32_t left = std::max<int32_t>(1, cores - static_cast<int32_t>(extras));
    Speeds s;
    s.own_threads = std::max<int32_t>(1, std::min<int32_t>(r.threads, left));
    const double share = std::min(1.0, cores / static_cast<double>(s.own_threads + static_cast<int32_t>(extras)));
    s.own = (1.0 + costs.thread_gain * (s.own_threads - 1)) * share;
    s.extra = share;
    return s;
}

// The time decoder `d` takes over group `g` of `work` frames (work + 1 decoded).
double group_time(size_t d, int32_t work, const Speeds& s, const DecodeCosts& costs) {
    if (d == 0) return (work + 1) / s.own + costs.group_start * (s.own_threads - 1);
    return (work + 1) / s.extra;
}

// The groups on `n` decoders: decoder d first takes the d-th longest group, then every further
// group, longest first, goes to the decoder that would finish it first. Returns each decoder's
// groups and the batch's estimated time.
std::pair<std::vector<std::vector<size_t>>, double> assign(size_t n, const std::vector<int32_t>& work,
                                                           const std::vector<size_t>& by_work, const BatchRequest& r,
                                                           const DecodeCosts& costs) {
    const Speeds s = speeds(r, n - 1, costs);
    std::vector<std::vector<size_t>> decoders(n);
    std::vector<double> busy(n, 0.0);
    for (size_t d = 1; d < n; ++d) {
        if (d > r.extras_open) busy[d] = costs.extra_opening / s.extra;
    }
    for (size_t place = 0; place < by_work.size(); ++place) {
        const size_t g = by_work[place];
        size_t best = place < n ? place : 0;
        if (place >= n) {
            for (size_t d = 1; d < n; ++d) {
                if (busy[d] + group_time(d, work[g], s, costs) < busy[best] + group_time(best, work[g], s, costs)) {
                    best = d;
                }
            }
        }
        decoders[best].push_back(g);
        busy[best] += group_time(best, work[g], s, costs);
    }
    for (auto& groups : decoders) std::sort(groups.begin(), groups.end());
    return {std::move(decoders), *std::max_element(busy.begin(), busy.end())};
}

}  // namespace

BatchPlan plan_batch(const BatchRequest& r, const std::vector<int32_t>& seek_key, const DecodeCosts& costs) {
    BatchPlan plan;
    plan.groups = key_frame_groups(r.ascending, seek_key, r.cached);
    const std::vector<int32_t> work = group_work(r.ascending, plan.groups, seek_key);
    plan.room = cache_room(work, r.cache_frames);
    const std::vector<size_t> by_work = groups_by_work(work);

    size_t most = 1;
    if (r.extras_possible) most = std::max<size_t>(1, std::min(static_cast<size_t>(std::max(r.workers, 1)), plan.groups.size()));
    auto [decoders, best] = assign(1, work, by_work, r, costs);
    for (size_t n = 2; n <= most; ++n) {
        auto [more, time] = assign(n, work, by_work, r, costs);
        if (time < best * kWorthwhile) {
            decoders = std::move(more);
            best = time;
        }
    }
    plan.decoders = std::move(decoders);

    // Each decoder takes its groups in ascending order: a group whose next one on the same
    // decoder is the following access point's is decoded on into it (can_decode_forward), a
    // group followed by one further on drains. A decoder's last group drains but for the
    // batch's highest, from which the next call may read on.
    plan.drain.assign(r.ascending.size(), false);
    const size_t highest = plan.groups.size();
    for (const std::vector<size_t>& groups : plan.decoders) {
        for (size_t j = 0; j < groups.size(); ++j) {
            const size_t last = plan.groups[groups[j]].second - 1;
            bool drain = groups[j] + 1 != highest;
            if (j + 1 < groups.size()) {
                const int32_t next = r.ascending[plan.groups[groups[j + 1]].first];
                drain = seek_key[static_cast<size_t>(next)] > seek_key[static_cast<size_t>(r.ascending[last])] + 1;
            }
            plan.drain[last] = drain;
        }
    }
    return plan;
}

}  // namespace morvane
