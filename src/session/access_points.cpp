/*
 * Finds access points by byte position, and remembers which earlier point to start from after a
 * failed run.
 */
#include "access_points.h"

#include <utility>

namespace morvane {

AccessPoints::AccessPoints(std::vector<AccessPoint> points, bool seek_by_byte)
    : points_(std::move(points)), seek_by_byte_(seek_by_byte) {
    for (size_t k = 0; k < points_.size(); ++k) {
        // emplace keeps the first point at a repeated position; negative positions are left out.
        if (points_[k].pos >= 0) by_pos_.emplace(points_[k].pos, static_cast<int32_t>(k));
    }
}

int32_t AccessPoints::at(int64_t pos) const {
    if (pos < 0) return -1;
    const auto it = by_pos_.find(pos);
    return it == by_pos_.end() ? -1 : it->second;
}

int32_t SafetyNet::start_point(int32_t own) const {
    for (auto it = fallback_.find(own); it != fallback_.end(); it = fallback_.find(own)) own = it->second;
    return own;
}

// For own 7, failed runs move the start to 6, then 0, then give -1. A run begun elsewhere first
// retries `start` itself.
int32_t SafetyNet::retry_from(int32_t own, int32_t start, int32_t run_start) {
    if (run_start != start) return start;
    if (start <= 0) return -1;
    const int32_t earlier = start == own ? start - 1 : 0;
    fallback_[own] = earlier;
    ++fallbacks_;
    return earlier;
}

bool SafetyNet::confirms(std::shared_ptr<CachedFrame>& record) {
    const bool confirmed = candidate_ && same_picture(*candidate_, *record);
    // The newest record replaces the candidate even without a match.
    candidate_ = record;
    return confirmed;
}

}  // namespace morvane
