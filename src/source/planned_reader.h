// A reader over a source whose every request costs a latency (a URL through fsspec): it
// fetches what the session plans in a few large ranges at once, and serves the reads that
// follow from what it fetched, instead of letting a block cache it did not choose fetch
// the same blocks again and again.
//
// Planned ranges (SourceReader::plan) are coalesced by the limits (read_plan.h), the parts
// not held yet fetched in one call of `fetch` (which may fetch them concurrently), and held
// until the next plan. A read outside everything held fetches from its offset on: the
// larger the longer the reads go on in sequence (a demuxer reading a stream through), up to
// the range limit. Nothing is fetched past the source's end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "source/read_plan.h"
#include "source/source_reader.h"

namespace morvane {

// The bytes of each range, in order. Throws what the source raises; a result of another
// count or size than asked is refused by the reader as an I/O error.
using FetchRanges = std::function<std::vector<std::string>(const std::vector<ByteRange>& ranges)>;

struct PlannedReads {
    CoalesceLimits limits;
    int64_t first_read = 256 * 1024;  // what a read outside the plan fetches at first
    int64_t held_limit = 0;           // bytes held beyond the current plan; 0: 4 range limits
};

// A reader of `size` bytes (which must be known) fetched through `fetch`.
SourceReader planned_reader(int64_t size, int64_t mtime_ns, FetchRanges fetch, PlannedReads settings);

}  // namespace morvane
