/*
 * Holds spare buffers in one list per kind, newest at the back: reuse pops the back, while
 * eviction and expiry remove from the front. Each path that adds or removes a buffer also adjusts
 * bytes_, which put relies on to enforce the total. Nothing here locks, so callers must serialise
 * their calls.
 */
#include "decode/spare_buffers.h"

#include <algorithm>

namespace morvane {

void* SpareBuffers::take(Kind kind) {
    auto it = kinds_.find(kind);
    if (it == kinds_.end() || it->second.kept.empty()) return nullptr;
    void* data = it->second.kept.back().data;
    // An emptied kind stays in the map with its `most`, so walks over kinds_ must allow for empty
    // lists.
    it->second.kept.pop_back();
    bytes_ -= kind.size;
    return data;
}

// The list must not be empty: front() is read unchecked.
void SpareBuffers::drop_oldest(Kinds::iterator it, std::vector<Buffer>& out) {
    std::vector<Kept>& kept = it->second.kept;
    out.push_back({it->first.size, kept.front().data});
    kept.erase(kept.begin());
    bytes_ -= it->first.size;
}

std::vector<SpareBuffers::Buffer> SpareBuffers::put(Kind kind, void* data, size_t most, Clock::time_point now) {
    std::vector<Buffer> out;
    if (kind.size > max_bytes_ || most == 0) {
        out.push_back({kind.size, data});
        return out;
    }
    auto it = kinds_.try_emplace(kind).first;
    it->second.most = std::max(it->second.most, most);
    it->second.kept.push_back({data, now});
    bytes_ += kind.size;
    // One drop is enough: the list was within `most` before this push, and `most` never shrinks
    // here.
    if (it->second.kept.size() > it->second.most) drop_oldest(it, out);
    // With a limit of 100, putting 50 beside a kept 60 makes 110, so the older 60 goes and 50
    // remains.
    while (bytes_ > max_bytes_) {
        // The oldest of all: the kinds are few (a session's planes), so a look at each.
        auto oldest = kinds_.end();
        for (auto k = kinds_.begin(); k != kinds_.end(); ++k) {
            if (k->second.kept.empty()) continue;
            if (oldest == kinds_.end() || k->second.kept.front().since < oldest->second.kept.front().since) oldest = k;
        }
        drop_oldest(oldest, out);
    }
    return out;
}

std::vector<SpareBuffers::Buffer> SpareBuffers::expire(Clock::time_point now, Clock::duration idle) {
    std::vector<Buffer> out;
    for (auto it = kinds_.begin(); it != kinds_.end(); ++it) {
        while (!it->second.kept.empty() && now - it->second.kept.front().since > idle) drop_oldest(it, out);
    }
    return out;
}

std::vector<SpareBuffers::Buffer> SpareBuffers::clear() {
    std::vector<Buffer> out;
    for (auto& [kind, of_kind] : kinds_) {
        for (const Kept& k : of_kind.kept) out.push_back({kind.size, k.data});
    }
    // This forgets each kind's `most` as well.
    kinds_.clear();
    bytes_ = 0;
    return out;
}

size_t SpareBuffers::count() const {
    size_t n = 0;
    for (const auto& [kind, of_kind] : kinds_) n += of_kind.kept.size();
    return n;
}

}  // namespace morvane
