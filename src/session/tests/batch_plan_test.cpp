#include "session/batch_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane {
namespace {

// Per display frame, its access point's ordinal: groups of `size` frames.
std::vector<int32_t> groups_of(int32_t size, int32_t frames) {
    std::vector<int32_t> seek_key(static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i) seek_key[static_cast<size_t>(i)] = i / size;
    return seek_key;
}

struct Case {
    std::string what;
    int32_t group_size;
    std::vector<int32_t> ascending;
    std::vector<bool> cached;
    int32_t workers;
    bool extras_possible;
    size_t extras_open;
    int32_t threads;
    std::vector<std::vector<size_t>> decoders;
    std::vector<size_t> shared;
    std::vector<bool> drain;
    bool drain_at_end = false;
};

TEST(BatchPlan, DecodersGroupsAndDrainsByCost) {
    const Case cases[] = {
        // Groups 0, 1 and 4 of 10 frames: the next access point's group is decoded on into,
        // one further on drains, the highest reads on into the next call.
        {"one decoder", 10, {3, 12, 15, 40, 41}, {}, 1, true, 0, 1, {{0, 1, 2}}, {}, {0, 0, 1, 0, 0}},
        // A cached frame starts no group: 15 follows 3's group, and 40's is further on.
        {"a cached frame", 10, {3, 12, 15, 40}, {false, true, false, false}, 1, true, 0, 1, {{0, 1, 2}}, {},
         {0, 0, 1, 0}},
        {"a source opened once", 10, {9, 19, 29, 39}, {}, 4, false, 0, 1, {{0, 1, 2, 3}}, {}, {0, 0, 0, 0}},
        // Four groups of 10 and a one-thread session: a decoder each, the d-th longest group
        // (ties in ascending order) the d-th decoder's; each drains but the highest.
        {"a decoder per group", 10, {9, 19, 29, 39}, {}, 4, true, 0, 1, {{0}, {1}, {2}, {3}}, {}, {1, 1, 1, 0}},
        // The same with a frame-threaded session on four threads: its threads would be
        // flushed and filled again at every group, and the groups are short.
        {"short groups beside frame threads", 10, {9, 19, 29, 39}, {}, 4, true, 0, 4, {{0}, {1}, {2}, {3}}, {},
         {1, 1, 1, 0}},
        // Eight groups on four decoders: the first four reserved, the others taken by the
        // decoder free first; every group drains but the highest.
        {"groups shared out", 10, {9, 19, 29, 39, 49, 59, 69, 79}, {}, 4, true, 0, 4, {{0}, {1}, {2}, {3}},
         {4, 5, 6, 7}, {1, 1, 1, 1, 1, 1, 1, 0}},
        // Two groups of 250 frames, 240 decoded in each: the session's frame-threaded decoder
        // takes both, which two one-thread decoders at once would not beat, on 3 cores or 16.
        {"two long groups", 250, {100, 240, 300, 490}, {}, 3, true, 0, 4, {{0, 1}}, {}, {0, 0, 0, 0}},
        {"and the same with cores to spare", 250, {100, 240, 300, 490}, {}, 16, true, 0, 16, {{0, 1}}, {},
         {0, 0, 0, 0}},
        // The session's decoder on one thread: a second decoder halves the batch.
        {"a one-thread session", 250, {100, 240, 300, 490}, {}, 3, true, 0, 1, {{0}, {1}}, {}, {0, 1, 0, 0}},
        // A frame from each of two groups: an extra decoder to open costs more than it saves;
        // one already open costs nothing more.
        {"an opening that does not pay", 10, {0, 10}, {}, 2, true, 0, 1, {{0, 1}}, {}, {0, 0}},
        {"an extra decoder already open", 10, {0, 10}, {}, 2, true, 1, 1, {{0}, {1}}, {}, {1, 0}},
        // Workers bound the decoders: three groups, two decoders; the longest (10 frames, to
        // 39) the session's, the next (6, to 5) the extra one's, the last (5, to 24) shared.
        {"workers bound the decoders", 10, {5, 24, 39}, {}, 2, true, 0, 1, {{2}, {0}}, {1}, {1, 1, 0}},
        // A batch the read pattern takes for random access drains its highest group too, after
        // its last frame not from the cache, on one decoder or several.
        {"drained at the end", 10, {3, 12, 15, 40, 41}, {}, 1, true, 0, 1, {{0, 1, 2}}, {}, {0, 0, 1, 0, 1}, true},
        {"drained at the end before a cached frame", 10, {3, 12, 15, 41}, {false, false, false, true}, 1, true, 0,
         1, {{0, 1}}, {}, {0, 0, 1, 0}, true},
        {"drained at the end, a decoder per group", 10, {9, 19, 29, 39}, {}, 4, true, 0, 1, {{0}, {1}, {2}, {3}}, {},
         {1, 1, 1, 1}, true},
        {"nothing to decode", 10, {3}, {true}, 4, true, 0, 1, {{}}, {}, {false}},
        {"nothing to decode at the end", 10, {3}, {true}, 4, true, 0, 1, {{}}, {}, {false}, true},
        {"nothing asked", 10, {}, {}, 4, true, 0, 1, {{}}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BatchRequest r;
        r.ascending = c.ascending;
        r.cached = c.cached.empty() ? std::vector<bool>(c.ascending.size()) : c.cached;
        r.cache_frames = 64;
        r.workers = c.workers;
        r.extras_possible = c.extras_possible;
        r.extras_open = c.extras_open;
        r.threads = c.threads;
        r.drain_at_end = c.drain_at_end;
        const BatchPlan plan = plan_batch(r, groups_of(c.group_size, 1000));
        EXPECT_EQ(plan.decoders, c.decoders);
        EXPECT_EQ(plan.shared, c.shared);
        EXPECT_EQ(plan.drain, c.drain);
        size_t groups = plan.shared.size();
        for (const auto& d : plan.decoders) groups += d.size();
        EXPECT_EQ(groups, plan.groups.size());
        EXPECT_EQ(plan.room.size(), plan.groups.size());
    }
}

// The cache receives the groups in ascending order: a group below the ones that fill it
// keeps what they leave.
TEST(BatchPlan, CacheRoomPerGroup) {
    BatchRequest r;
    r.ascending = {3, 12, 15, 40, 41};
    r.cached.assign(r.ascending.size(), false);
    r.cache_frames = 12;
    const BatchPlan plan = plan_batch(r, groups_of(10, 100));
    const std::vector<std::pair<size_t, size_t>> groups{{0, 1}, {1, 3}, {3, 5}};
    EXPECT_EQ(plan.groups, groups);
    // Groups decoding 4, 6 and 2 frames, from the top: 12, 10 and 4 left.
    EXPECT_EQ(plan.room, (std::vector<int32_t>{4, 10, 12}));
}

}  // namespace
}  // namespace morvane
