/*
 * Chooses how the demuxer reaches an access point, and which earlier one a failed decode falls
 * back to. The timestamps are checked once, at construction, and the result steers every later
 * seek choice. Fallbacks stored by retry_from feed start_point, so later requests begin at the
 * earlier start.
 */
#include "decode/access_points.h"

#include <algorithm>
#include <utility>

extern "C" {
#include <libavutil/avutil.h>
}

namespace morvane {

AccessPoints::AccessPoints(std::vector<AccessPoint> points, bool byte_seek, bool indexed)
    : points_(std::move(points)), byte_seek_(byte_seek), indexed_(indexed) {
    for (size_t k = 0; k < points_.size(); ++k) {
        // One missing, repeated or backward timestamp, as in 0, 40, 40, rules out timestamps for
        // the whole table.
        if (points_[k].timestamp == AV_NOPTS_VALUE || (k > 0 && points_[k].timestamp <= points_[k - 1].timestamp)) {
            timestamps_name_them_ = false;
        }
    }
}

AccessPoints::Seek AccessPoints::seek(int32_t ordinal) const {
    const bool by_byte = byte_seek_ && (*this)[ordinal].pos >= 0;
    if (timestamps_name_them_) return by_byte && !indexed_ ? Seek::kByByte : Seek::kByTimestamp;
    // An indexed demuxer may take a byte position for a timestamp, or land elsewhere.
    return by_byte && !indexed_ ? Seek::kByByte : Seek::kFromStart;
}

int32_t AccessPoints::of_packet(int32_t packet) const {
    // In decode order, so ascending by packet.
    const auto it = std::lower_bound(points_.begin(), points_.end(), packet,
                                     [](const AccessPoint& p, int32_t k) { return p.packet < k; });
    return it != points_.end() && it->packet == packet ? static_cast<int32_t>(it - points_.begin()) : -1;
}

int32_t SafetyNet::start_point(int32_t own) const {
    // Fallbacks chain: with 5 to 4 and 4 to 3 stored, 5 starts at 3.
    for (auto it = fallback_.find(own); it != fallback_.end(); it = fallback_.find(own)) own = it->second;
    return own;
}

int32_t SafetyNet::retry_from(int32_t own, int32_t start, int32_t run_start) {
    if (run_start != start) return start;
    if (start <= 0) return -1;
    // For own 5, failing from 5 gives 4, from 4 gives 0, and from 0 gives -1 above.
    const int32_t earlier = start == own ? start - 1 : 0;
    fallback_[own] = earlier;
    ++fallbacks_;
    return earlier;
}

bool SafetyNet::confirms(std::shared_ptr<CachedFrame>& record) {
    // Compared before the candidate is replaced; the first picture has none to match, so it
    // confirms nothing.
    const bool confirmed = candidate_ && same_picture(*candidate_, *record);
    candidate_ = record;
    return confirmed;
}

}  // namespace morvane
