// Which bytes a remote source fetches, and in how many requests: the pure rules, with no
// source behind them.
//
// A request over a network costs a latency before its first byte and then the bytes at the
// link's bandwidth. Two wanted ranges with a hole between them are fetched as one when the
// hole costs less to transfer than a request would wait (the hole limit: latency x
// bandwidth), and a range is not grown past the size at which one request already keeps
// the link busy for most of its time (the range limit), as Arrow's ReadRangeCache coalesces.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace morvane {

// Bytes [begin, end) of a source.
struct ByteRange {
    int64_t begin = 0;
    int64_t end = 0;
    int64_t size() const { return end - begin; }
    bool operator==(const ByteRange& other) const { return begin == other.begin && end == other.end; }
};

struct CoalesceLimits {
    int64_t hole = 0;   // a hole up to this many bytes is fetched rather than skipped
    int64_t range = 0;  // no fetched range grows past this by coalescing; larger ones are split
};

// The limits for a link of `latency_s` seconds per request and `bandwidth` bytes a second:
// the hole is what the link carries during one latency; a range of 9 holes spends 90% of
// its time transferring (at least 1 MiB, at most 64 MiB).
CoalesceLimits limits_for(double latency_s, double bandwidth);

// `wanted` (any order, overlapping or empty ranges allowed) as the ranges to fetch: sorted,
// disjoint, each hole of at most `limits.hole` bytes between two of them filled where the
// range they make stays within `limits.range`, and every range longer than `limits.range`
// split into pieces of at most that size. Ranges are clipped to [0, size) when size >= 0.
std::vector<ByteRange> coalesce(std::vector<ByteRange> wanted, const CoalesceLimits& limits, int64_t size = -1);

// The parts of `wanted` (sorted, disjoint) that `held` (sorted, disjoint) does not cover.
std::vector<ByteRange> not_held(const std::vector<ByteRange>& wanted, const std::vector<ByteRange>& held);

// The bytes a decode from packet `first` through packet `last` (ordinals in decode order, of
// `count` packets) reads, by the packets' byte positions `pos(k)` (-1: unknown): from the
// lowest position among them to where the packet after `last` starts (the source's end,
// `size`, after the last packet), plus `margin` bytes for what the demuxer reads past it,
// within [0, size). Empty when a position is unknown, or when the packet after `last` does
// not lie beyond them all (its end is then not known).
ByteRange packet_span(const std::function<int64_t(int32_t)>& pos, int32_t count, int32_t first, int32_t last,
                      int64_t size, int64_t margin);

}  // namespace morvane
