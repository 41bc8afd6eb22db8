// A source that is a part of another one: a tar member is a range of the tar's file, and a
// sparse member a list of ranges with holes between them that read as zeros. Read through
// the reader of the whole (pread on a descriptor of the session's own), it keeps no offset
// of its own and shares none with anyone else who reads the whole.
#pragma once

#include <cstdint>
#include <vector>

#include "source/source_reader.h"

namespace morvane {

// Bytes [start, stop) of the part are the whole's from `whole_offset` on; a hole, with
// whole_offset -1, reads as zeros.
struct PartRange {
    int64_t start = 0;
    int64_t stop = 0;
    int64_t whole_offset = -1;
};

// A reader of the `size` bytes the ranges make of `whole`. The ranges must cover [0, size)
// in order, each ending where the next starts, and lie within the whole's size, which must
// be known: otherwise the result has no `read_at`. A short read of the whole (a file cut
// since) ends the read there.
SourceReader part_reader(SourceReader whole, std::vector<PartRange> ranges, int64_t size);

}  // namespace morvane
