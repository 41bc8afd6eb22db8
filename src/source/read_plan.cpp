/*
 * Decides which byte ranges are requested from a source, by arithmetic alone: nothing here reads
 * or keeps state between calls. A link's latency and bandwidth become a hole limit and a range
 * limit, which coalesce() then uses to merge or split wanted ranges. not_held() needs sorted,
 * disjoint input, the form coalesce() returns, and its gaps can go through coalesce() again.
 */
#include "source/read_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace morvane {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

}  // namespace

CoalesceLimits limits_for(double latency_s, double bandwidth) {
    CoalesceLimits limits;
    // Zero latency times infinite bandwidth is NaN; a product that is not finite counts as no
    // hole, so the cast below gets a value from 0 to 64 MiB.
    const double hole = std::isfinite(latency_s * bandwidth) ? std::max(0.0, latency_s * bandwidth) : 0.0;
    limits.hole = static_cast<int64_t>(std::min(hole, 64.0 * kMiB));
    // A request of r bytes transfers for r / bandwidth after its latency: 90% of its time
    // when r is 9 holes.
    limits.range = std::clamp<int64_t>(9 * limits.hole, kMiB, 64 * kMiB);
    return limits;
}

std::vector<ByteRange> coalesce(std::vector<ByteRange> wanted, const CoalesceLimits& limits, int64_t size) {
    for (ByteRange& r : wanted) {
        r.begin = std::max<int64_t>(r.begin, 0);
        if (size >= 0) r.end = std::min(r.end, size);
    }
    wanted.erase(std::remove_if(wanted.begin(), wanted.end(), [](const ByteRange& r) { return r.end <= r.begin; }),
                 wanted.end());
    std::sort(wanted.begin(), wanted.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
    // Overlapping and touching ranges are one, whatever its size.
    std::vector<ByteRange> joined;
    for (const ByteRange& r : wanted) {
        if (!joined.empty() && r.begin <= joined.back().end) {
            joined.back().end = std::max(joined.back().end, r.end);
        } else {
            joined.push_back(r);
        }
    }
    // At least 1, or the splitting loop below would never advance.
    const int64_t range_limit = std::max<int64_t>(limits.range, 1);
    std::vector<ByteRange> filled;
    // Holes are measured from the range grown so far. With hole 10 and range 100, [0,40) [45,90)
    // [95,120) gives [0,90) and [95,120): joining the last would span 120.
    for (const ByteRange& r : joined) {
        if (!filled.empty() && r.begin - filled.back().end <= limits.hole && r.end - filled.back().begin <= range_limit) {
            filled.back().end = r.end;
        } else {
            filled.push_back(r);
        }
    }
    std::vector<ByteRange> out;
    out.reserve(filled.size());
    for (const ByteRange& r : filled) {
        for (int64_t at = r.begin; at < r.end; at += range_limit) out.push_back({at, std::min(r.end, at + range_limit)});
    }
    return out;
}

std::vector<ByteRange> not_held(const std::vector<ByteRange>& wanted, const std::vector<ByteRange>& held) {
    std::vector<ByteRange> out;
    // Held ranges that end before this wanted range cannot matter to later ones, so h never goes
    // back; k scans separately because one held range may reach into the next wanted range.
    size_t h = 0;
    for (const ByteRange& w : wanted) {
        int64_t at = w.begin;
        while (h < held.size() && held[h].end <= at) ++h;
        for (size_t k = h; k < held.size() && held[k].begin < w.end && at < w.end; ++k) {
            if (held[k].begin > at) out.push_back({at, held[k].begin});
            at = std::max(at, held[k].end);
        }
        if (at < w.end) out.push_back({at, w.end});
    }
    return out;
}

ByteRange packet_span(const std::function<int64_t(int32_t)>& pos, int32_t count, int32_t first, int32_t last,
                      int64_t size, int64_t margin) {
    if (first < 0 || last < first || last >= count || size < 0) return {};
    int64_t low = INT64_MAX;
    int64_t high = -1;
    for (int32_t k = first; k <= last; ++k) {
        const int64_t p = pos(k);
        if (p < 0) return {};
        low = std::min(low, p);
        high = std::max(high, p);
    }
    int64_t end = size;
    if (last + 1 < count) {
        // An unknown position (-1) is also caught here, since high is at least 0.
        end = pos(last + 1);
        if (end <= high) return {};
    }
    if (low >= size) return {};
    return {low, std::min(size, end + std::max<int64_t>(margin, 0))};
}

}  // namespace morvane
