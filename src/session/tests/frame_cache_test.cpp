/*
 * Checks that FrameCache evicts in the order in which indices were first stored, regardless of
 * later lookups or replacements. The fixture fills a default cache to its 64 entries, so storing
 * one more index forces exactly one eviction, and cache_lookup then tells by a null result which
 * entry went.
 */
#include "session/frame_cache.h"

#include <gtest/gtest.h>

#include <memory>

namespace morvane {
namespace {

// The tests pass the index as pts, so a lookup can be checked for returning the right record.
std::shared_ptr<CachedFrame> record(int64_t pts) {
    auto rec = std::make_shared<CachedFrame>();
    rec->pts = pts;
    return rec;
}

// Fills the cache with 64 indices stored in descending order, 163 first, so that the
// oldest entry is the highest index: eviction must follow the order of storing.
class FrameCacheTest : public testing::Test {
protected:
    void SetUp() override {
        for (int32_t i = 163; i >= 100; --i) cache.cache_store(i, record(i));
        ASSERT_EQ(cache.size(), 64u);
    }
    FrameCache cache;
};

TEST_F(FrameCacheTest, KeepsSixtyFourAndEvictsTheFirstStored) {
    for (int32_t i = 100; i <= 163; ++i) ASSERT_EQ(cache.cache_lookup(i)->pts, i);
    cache.cache_store(5, record(5));
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_EQ(cache.cache_lookup(163), nullptr);
    EXPECT_EQ(cache.cache_lookup(5)->pts, 5);
    for (int32_t i = 100; i <= 162; ++i) EXPECT_NE(cache.cache_lookup(i), nullptr) << i;
}

TEST_F(FrameCacheTest, ReplacingKeepsThePlaceInTheEvictionOrder) {
    // The pts of -1 tells the replacement from the original record, whose pts was 163.
    cache.cache_store(163, record(-1));
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_EQ(cache.cache_lookup(163)->pts, -1);
    EXPECT_EQ(cache.order().front(), 163);
    // Just replaced, yet still the oldest.
    cache.cache_store(5, record(5));
    EXPECT_EQ(cache.cache_lookup(163), nullptr);
    EXPECT_NE(cache.cache_lookup(162), nullptr);
}

// Under a least-recently-used policy these lookups would save 163 and 162 would go instead.
TEST_F(FrameCacheTest, HitsDoNotProtectFromEviction) {
    for (int k = 0; k < 10; ++k) ASSERT_NE(cache.cache_lookup(163), nullptr);
    cache.cache_store(5, record(5));
    EXPECT_EQ(cache.cache_lookup(163), nullptr);
}

TEST_F(FrameCacheTest, EvictedRecordStaysValidWhileHeld) {
    std::shared_ptr<CachedFrame> held = cache.cache_lookup(163);
    held->qp_map.assign(8160, 7);
    cache.cache_store(5, record(5));
    ASSERT_EQ(cache.cache_lookup(163), nullptr);
    // The cache has let go of its reference, leaving held as the only owner.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(held->pts, 163);
    EXPECT_EQ(held->qp_map, std::vector<int8_t>(8160, 7));
}

TEST(FrameCache, CapacityIsAParameter) {
    for (size_t capacity : {1u, 2u, 5u}) {
        SCOPED_TRACE(capacity);
        FrameCache small(capacity);
        for (int32_t i = 0; i < 10; ++i) small.cache_store(i, record(i));
        EXPECT_EQ(small.size(), capacity);
        // The last stored indices remain: with a capacity of 2 these are 8 and 9, as 10 - 2 = 8.
        for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(small.cache_lookup(i) != nullptr, i >= 10 - static_cast<int32_t>(capacity)) << i;
    }
}

}  // namespace
}  // namespace morvane
