#include "decode/spare_buffers.h"

#include <algorithm>

namespace morvane {

void* SpareBuffers::take(size_t size) {
    auto it = sizes_.find(size);
    if (it == sizes_.end() || it->second.kept.empty()) return nullptr;
    void* data = it->second.kept.back().data;
    it->second.kept.pop_back();
    bytes_ -= size;
    return data;
}

void SpareBuffers::drop_oldest(std::map<size_t, OfSize>::iterator it, std::vector<Buffer>& out) {
    std::vector<Kept>& kept = it->second.kept;
    out.push_back({it->first, kept.front().data});
    kept.erase(kept.begin());
    bytes_ -= it->first;
}

std::vector<SpareBuffers::Buffer> SpareBuffers::put(size_t size, void* data, size_t most,
                                                    Clock::time_point now) {
    std::vector<Buffer> out;
    if (size > max_bytes_ || most == 0) {
        out.push_back({size, data});
        return out;
    }
    auto it = sizes_.try_emplace(size).first;
    it->second.most = std::max(it->second.most, most);
    it->second.kept.push_back({data, now});
    bytes_ += size;
    if (it->second.kept.size() > it->second.most) drop_oldest(it, out);
    while (bytes_ > max_bytes_) {
        // The oldest of all: the sizes are few (a session's planes), so a look at each.
        auto oldest = sizes_.end();
        for (auto s = sizes_.begin(); s != sizes_.end(); ++s) {
            if (s->second.kept.empty()) continue;
            if (oldest == sizes_.end() || s->second.kept.front().since < oldest->second.kept.front().since) oldest = s;
        }
        drop_oldest(oldest, out);
    }
    return out;
}

std::vector<SpareBuffers::Buffer> SpareBuffers::expire(Clock::time_point now, Clock::duration idle) {
    std::vector<Buffer> out;
    for (auto it = sizes_.begin(); it != sizes_.end(); ++it) {
        while (!it->second.kept.empty() && now - it->second.kept.front().since > idle) drop_oldest(it, out);
    }
    return out;
}

std::vector<SpareBuffers::Buffer> SpareBuffers::clear() {
    std::vector<Buffer> out;
    for (auto& [size, of_size] : sizes_) {
        for (const Kept& k : of_size.kept) out.push_back({size, k.data});
    }
    sizes_.clear();
    bytes_ = 0;
    return out;
}

size_t SpareBuffers::count() const {
    size_t n = 0;
    for (const auto& [size, of_size] : sizes_) n += of_size.kept.size();
    return n;
}

}  // namespace morvane
