// The session's bounded cache of decoded frames, keyed by display index. Evicts first in,
// first out by the order in which indices were first stored; a read does not refresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "decode/cached_frame.h"

namespace morvane {

class FrameCache {
public:
    static constexpr size_t kDefaultCapacity = 64;

    // `capacity` is at least 1 (the session checks it).
    explicit FrameCache(size_t capacity = kDefaultCapacity) : capacity(capacity) {}

    // Empty pointer when `frame_idx` is not cached. Changes nothing.
    std::shared_ptr<CachedFrame> cache_lookup(int32_t frame_idx) const;
    // A new index evicts the oldest ones down to capacity - 1 first; an index already
    // cached has its record replaced and keeps its place in the eviction order.
    void cache_store(int32_t frame_idx, std::shared_ptr<CachedFrame> record);
    void clear();
    // Evicts the oldest down to the new capacity (at least 1).
    void set_capacity(size_t new_capacity);

    size_t size() const { return frame_cache.size(); }
    size_t frames_kept() const { return capacity; }
    const std::deque<int32_t>& order() const { return cache_order; }

private:
    size_t capacity;
    std::map<int32_t, std::shared_ptr<CachedFrame>> frame_cache;
    std::deque<int32_t> cache_order;  // oldest first
};

}  // namespace morvane
