// plan_batch (batch_plan.h): the groups, the decoders by estimated cost, the drains.
#include "session/batch_plan.h"

#include <algorithm>

#include "index/frame_index.h"

namespace morvane {

DecodeCosts DecodeCosts::measured() {
    // In frames decoded on one thread, measured on the benchmark's clips (x264, 3 B-frames),
    // pinned to 2 CPUs, medians of paired rounds; 1080p_gop250 decodes 3.7 ms a frame on
    // one thread there.
    // - Opening an extra decoder: a session opened from the file's index and its first
    //   frame after an access point took 8.4 ms more than the same frame reached by a seek
    //   on an open session, 2.3 frames. An extra decoder parses no index, but starts a
    //   thread and maps its pool's first pictures: 2.5.
    // - Threads: 240 frames from an access point on 2 frame threads took 0.58 of the
    //   one-thread time (every picture decoded), and a batch of 32 frames of that clip
    //   0.59; the same batch on two one-thread decoders took 0.60. The second thread adds
    //   0.69 to 0.72 of one, whether a frame thread or another decoder's: 0.7.
    // - A frame-threaded decoder's start: each seek flushes its threads, which then fill
    //   one after the other, and each drain empties them. 32 random frames of the 50-frame
    //   group clips (1080p, 720p, 10 groups) took 0.87 to 0.96 of the frame-threaded
    //   decoder's time on two one-thread decoders (where the model without a start cost
    //   has them equal, within the opening), while the two 250-frame groups of
    //   1080p_gop250 took 0.90 to 1.10: about 2.5 frames a group, which 10 groups show and
    //   2 do not.
    return DecodeCosts{2.5, 0.7, 2.5};
}

namespace {

// Decoders at once beyond this gain too little to be planned for: each takes a share of the
// cores and of the memory for its pictures.
constexpr double kWorthwhile = 0.95;  // a plan with more decoders must take less than this of the time

// The speeds of the decoders, in one-thread frames per frame time, with `extras` extra
// decoders decoding at once beside the session's: each a thread, on a core of its own (of
// `workers`), the session's decoder's frame threads on the cores they leave. Every thread
// beyond the first adds `thread_gain` of one to the speed of all together (they share the
// memory and caches), which each decoder has by its share of the threads.
struct Speeds {
    int32_t own_threads;
    double own;
    double extra;
};
Speeds speeds(const BatchRequest& r, size_t extras, const DecodeCosts& costs) {
    const int32_t k = static_cast<int32_t>(extras);
    Speeds s;
    s.own_threads = std::max<int32_t>(1, std::min<int32_t>(r.threads, r.workers - k));
    const int32_t threads = s.own_threads + k;
    const double all = 1.0 + costs.thread_gain * (threads - 1);
    s.own = all * s.own_threads / threads;
    s.extra = all / threads;
    return s;
}

// The groups on `n` decoders, by estimate: decoder d first takes the d-th longest group, then
// every further group, longest first, goes to the decoder that would finish it first, as the
// decoder free first takes it. Returns each decoder's groups and the batch's estimated time.
std::pair<std::vector<std::vector<size_t>>, double> assign(size_t n, const std::vector<int32_t>& work,
                                                           const std::vector<size_t>& by_work, const BatchRequest& r,
                                                           const DecodeCosts& costs) {
    const Speeds s = speeds(r, n - 1, costs);
    // The time decoder d takes over group g: its work and the access point's frame, and on
    // frame threads their start after the seek and their drain.
    const double start = s.own_threads > 1 ? costs.frame_threads_start : 0.0;
    auto time_of = [&](size_t d, size_t g) {
        return d == 0 ? (work[g] + 1) / s.own + start : (work[g] + 1) / s.extra;
    };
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
                if (busy[d] + time_of(d, g) < busy[best] + time_of(best, g)) best = d;
            }
        }
        decoders[best].push_back(g);
        busy[best] += time_of(best, g);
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
    if (r.extras_possible) {
        most = std::max<size_t>(1, std::min(static_cast<size_t>(std::max(r.workers, 1)), plan.groups.size()));
    }
    auto [decoders, best] = assign(1, work, by_work, r, costs);
    for (size_t n = 2; n <= most; ++n) {
        auto [more, time] = assign(n, work, by_work, r, costs);
        if (time < best * kWorthwhile) {
            decoders = std::move(more);
            best = time;
        }
    }
    // Several decoders share the groups after their first ones (see BatchPlan), so the next
    // group a decoder takes is not known, and each group's last frame drains its decoder but
    // the batch's highest group's, from which the next call may read on. One decoder takes the
    // groups in ascending order: a group followed by the next access point's is decoded on into
    // it (can_decode_forward), one followed by a group further on drains.
    plan.drain.assign(r.ascending.size(), false);
    auto drain_group = [&](size_t g) { plan.drain[plan.groups[g].second - 1] = true; };
    const size_t highest = plan.groups.size();
    if (highest > 0 && r.drain_at_end) drain_group(highest - 1);
    if (decoders.size() > 1) {
        plan.decoders.resize(decoders.size());
        for (size_t d = 0; d < decoders.size(); ++d) plan.decoders[d] = {by_work[d]};
        plan.shared.assign(by_work.begin() + static_cast<std::ptrdiff_t>(decoders.size()), by_work.end());
        for (size_t g = 0; g + 1 < highest; ++g) drain_group(g);
        return plan;
    }
    plan.decoders = std::move(decoders);
    const std::vector<size_t>& groups = plan.decoders[0];
    for (size_t j = 0; j + 1 < groups.size(); ++j) {
        const size_t last = plan.groups[groups[j]].second - 1;
        const int32_t next = r.ascending[plan.groups[groups[j + 1]].first];
        if (seek_key[static_cast<size_t>(next)] > seek_key[static_cast<size_t>(r.ascending[last])] + 1) {
            drain_group(groups[j]);
        }
    }
    return plan;
}

}  // namespace morvane
