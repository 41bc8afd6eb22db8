/*
 * Exercises a store that keeps released picture buffers for reuse, matched by exact size and
 * layout and bounded by count per size, by total bytes and by idle time. Calls that remove buffers
 * for a bound, an expiry or a clear return them, and the tests compare those lists with what they
 * expect. Times are passed in as arguments, so nothing here sleeps or reads a clock.
 */
#include "decode/spare_buffers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace morvane {
namespace {

using Clock = SpareBuffers::Clock;
using std::chrono::milliseconds;

// Made-up addresses, distinct and non-null from n = 1 on (buffer(1) is 0x1000). No memory stands
// behind them, so they may be compared but never read or freed.
void* buffer(uintptr_t n) { return reinterpret_cast<void*>(n * 4096); }

std::vector<void*> data_of(const std::vector<SpareBuffers::Buffer>& buffers) {
    std::vector<void*> out;
    for (const SpareBuffers::Buffer& b : buffers) out.push_back(b.data);
    return out;
}

TEST(SpareBuffers, TheNextPictureOfAKindTakesTheOnePutLast) {
    SpareBuffers spare(1 << 20);
    // The puts share one time, so buffer(2) coming out before buffer(1) rests on the order of the
    // puts alone.
    const Clock::time_point t0;
    EXPECT_TRUE(spare.put({100, 0}, buffer(1), 4, t0).empty());
    EXPECT_TRUE(spare.put({100, 0}, buffer(2), 4, t0).empty());
    EXPECT_TRUE(spare.put({300, 0}, buffer(3), 4, t0).empty());
    EXPECT_EQ(spare.bytes(), 500u);
    EXPECT_EQ(spare.take({200, 0}), nullptr);  // never another size
    // Nor another layout of the same size: the padding past the region its decoder writes
    // would show the other pictures' samples.
    EXPECT_EQ(spare.take({100, 1}), nullptr);
    EXPECT_EQ(spare.take({100, 0}), buffer(2));
    EXPECT_EQ(spare.take({100, 0}), buffer(1));
    EXPECT_EQ(spare.take({100, 0}), nullptr);
    EXPECT_EQ(spare.take({300, 0}), buffer(3));
    EXPECT_TRUE(spare.empty());
    EXPECT_EQ(spare.bytes(), 0u);
}

TEST(SpareBuffers, BoundsLetTheOldestGo) {
    struct Put {
        size_t size;
        uintptr_t buffer;
        // The count its pool kept; the highest one seen for a size bounds how many of that size
        // stay.
        size_t most;
    };
    struct Case {
        const char* name;
        size_t max_bytes;
        std::vector<Put> puts;  // one millisecond apart
        std::vector<uintptr_t> let_go;  // in the order the bounds let them go
        size_t kept_bytes;
    };
    // For the bound in all, 100 + 200 + 100 = 400 exceeds 350, so buffer 1 goes and 300 bytes
    // stay. For the raised bound, the last put's count of 1 does not lower the 3 seen before: four
    // are held, one goes.
    const Case cases[] = {
        {"within both bounds", 1000, {{100, 1, 3}, {100, 2, 3}, {100, 3, 3}}, {}, 300},
        // Three sessions of 2 pictures closed: the store keeps one session's worth.
        {"of a size, what its largest pool kept", 1000,
         {{100, 1, 2}, {100, 2, 2}, {100, 3, 2}, {100, 4, 2}, {100, 5, 2}, {100, 6, 2}}, {1, 2, 3, 4}, 200},
        {"a larger pool's count raises the size's bound", 1000,
         {{100, 1, 1}, {100, 2, 3}, {100, 3, 3}, {100, 4, 1}}, {1}, 300},
        {"in all, the oldest of any size", 350, {{100, 1, 9}, {200, 2, 9}, {100, 3, 9}}, {1}, 300},
        {"a buffer larger than the whole bound is never kept", 350, {{100, 1, 9}, {400, 2, 9}}, {2}, 100},
        {"a pool that kept none keeps none here", 1000, {{100, 1, 0}}, {1}, 0},
    };
    for (const Case& c : cases) {
        SpareBuffers spare(c.max_bytes);
        Clock::time_point t;
        std::vector<void*> let_go;
        for (const Put& p : c.puts) {
            // Advanced before each put, so that no two buffers are the same age and the oldest is
            // unambiguous.
            t += milliseconds(1);
            for (void* data : data_of(spare.put({p.size, 0}, buffer(p.buffer), p.most, t))) let_go.push_back(data);
        }
        std::vector<void*> expected;
        for (uintptr_t b : c.let_go) expected.push_back(buffer(b));
        EXPECT_EQ(let_go, expected) << c.name;
        EXPECT_EQ(spare.bytes(), c.kept_bytes) << c.name;
    }
}

TEST(SpareBuffers, IdleBuffersExpireAndClearTakesEveryOne) {
    SpareBuffers spare(1 << 20);
    const Clock::time_point t0;
    spare.put({100, 0}, buffer(1), 9, t0);
    spare.put({200, 0}, buffer(2), 9, t0 + milliseconds(500));
    spare.put({100, 0}, buffer(3), 9, t0 + milliseconds(900));
    // Buffer 1 is idle for exactly the limit here and stays. At 1400 ms the ages are 1400, 900 and
    // 500, so it alone goes, although buffer 3 has the same size.
    EXPECT_TRUE(spare.expire(t0 + milliseconds(1000), milliseconds(1000)).empty());
    EXPECT_EQ(data_of(spare.expire(t0 + milliseconds(1400), milliseconds(1000))), std::vector<void*>{buffer(1)});
    EXPECT_EQ(spare.count(), 2u);
    EXPECT_EQ(spare.bytes(), 300u);
    const std::vector<void*> all = data_of(spare.clear());
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(spare.empty());
    // After a clear a size starts again from the next pool's count.
    spare.put({100, 0}, buffer(4), 1, t0);
    // Had the count of 9 from before the clear survived, both buffers would fit and nothing would
    // be returned.
    EXPECT_EQ(data_of(spare.put({100, 0}, buffer(5), 1, t0)), std::vector<void*>{buffer(4)});
}

}  // namespace
}  // namespace morvane
