#include "session/frame_cache.h"

#include <utility>

namespace morvane {

std::shared_ptr<CachedFrame> FrameCache::cache_lookup(int32_t frame_idx) const {
    auto it = frame_cache.find(frame_idx);
    return it == frame_cache.end() ? nullptr : it->second;
}

void FrameCache::cache_store(int32_t frame_idx, std::shared_ptr<CachedFrame> record) {
    if (auto it = frame_cache.find(frame_idx); it != frame_cache.end()) {
        it->second = std::move(record);
        return;
    }
    while (frame_cache.size() >= capacity && !cache_order.empty()) {
        frame_cache.erase(cache_order.front());
        cache_order.pop_front();
    }
    // Insert into the map first: if the queue then fails to grow, undo, so that the
    // queue keeps holding every key of the map.
    frame_cache.emplace(frame_idx, std::move(record));
    try {
        cache_order.push_back(frame_idx);
    } catch (...) {
        frame_cache.erase(frame_idx);
        throw;
    }
}

void FrameCache::set_capacity(size_t new_capacity) {
    capacity = new_capacity > 0 ? new_capacity : 1;
    while (frame_cache.size() > capacity) {
        frame_cache.erase(cache_order.front());
        cache_order.pop_front();
    }
}

void FrameCache::clear() {
    frame_cache.clear();
    cache_order.clear();
}

}  // namespace morvane
