/*
 * Validates a list of ranges once, then builds a reader whose every call finds its place in that
 * list by binary search and walks on from there, zero-filling holes and passing the rest to the
 * whole's reader. The search and the walk rely on the order and bounds checked up front.
 */
#include "source/byte_ranges.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

extern "C" {
#include <libavutil/error.h>
}

namespace morvane {
namespace {

bool covers(const std::vector<PartRange>& ranges, int64_t size, int64_t whole_size) {
    if (size < 0 || whole_size < 0) return false;
    int64_t at = 0;
    for (const PartRange& r : ranges) {
        if (r.start != at || r.stop < r.start) return false;
        if (r.whole_offset < -1) return false;
        // Subtracting instead of adding offset and length keeps a huge offset from overflowing:
        // with a whole of 100, a range of 20 at 90 fails as 20 > 10.
        if (r.whole_offset >= 0 && (r.whole_offset > whole_size || r.stop - r.start > whole_size - r.whole_offset)) {
            return false;
        }
        at = r.stop;
    }
    return at == size;
}

}  // namespace

SourceReader part_reader(SourceReader whole, std::vector<PartRange> ranges, int64_t size) {
    if (!whole.read_at || !whole.seekable || !covers(ranges, size, whole.size)) return SourceReader{};
    // Copies of the read function share this one immutable list.
    auto parts = std::make_shared<const std::vector<PartRange>>(std::move(ranges));
    SourceReader reader;
    reader.size = size;
    reader.mtime_ns = whole.mtime_ns;
    reader.read_at = [parts, size, read_whole = std::move(whole.read_at)](int64_t offset, uint8_t* buf,
                                                                          size_t want) -> int64_t {
        if (offset < 0) return AVERROR(EINVAL);
        if (offset >= size) return 0;
        // The first range that ends after the offset.
        auto range = std::upper_bound(parts->begin(), parts->end(), offset,
                                      [](int64_t at, const PartRange& r) { return at < r.stop; });
        int64_t done = 0;
        int64_t at = offset;
        // The minimum is taken unsigned, so a `want` beyond int64_t cannot turn negative: size
        // 100, offset 90, want 50 gives end 100.
        const int64_t end = offset + static_cast<int64_t>(std::min<uint64_t>(want, static_cast<uint64_t>(size - offset)));
        for (; at < end && range != parts->end(); ++range) {
            const int64_t n = std::min(end, range->stop) - at;
            // An empty range passes the check and is stepped over here.
            if (n <= 0) continue;
            if (range->whole_offset < 0) {
                std::memset(buf + done, 0, static_cast<size_t>(n));
            } else {
                const int64_t got = read_whole(range->whole_offset + (at - range->start), buf + done, static_cast<size_t>(n));
                // An error after some bytes gives their count; it is returned itself only when
                // nothing was read.
                if (got < 0) return done > 0 ? done : got;
                if (got < n) return done + got;
            }
            done += n;
            at += n;
        }
        return done;
    };
    return reader;
}

}  // namespace morvane
