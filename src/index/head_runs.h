// The reads of the head scan (packet_heads.h) batched: the sample table gives every
// sample's position before anything is read, so the heads of samples that lie close
// together are read as one run, once, and each head is then cut from its run.
//
// A run covers the first `head_bytes` of each of its samples (HeadRule::run_bytes: what a
// head needs of a picture with one slice), and the holes between
// them that cost less than another read: on a local file a pread's own cost against the
// copy of the hole, on a remote source the latency of a request (the reader plans those
// runs a batch at a time, and coalesces them further by its own limits). A head that needs
// bytes beyond its run (more slices, a long SEI) reads them directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index/packet_heads.h"
#include "source/read_plan.h"

namespace morvane {

class HeadRuns {
public:
    // `samples` sorted by position and disjoint (head_readable_samples), in a source of
    // `size` bytes read through `read`, `head_bytes` of each in its run; `plan`, where the source has one, is told each batch
    // of runs before they are read.
    HeadRuns(const std::vector<SampleRange>& samples, int64_t size, int64_t head_bytes, FileReader read,
             std::function<void(const std::vector<ByteRange>&)> plan);

    // Reads `n` bytes at `offset` (inside a sample at or after the last one asked about)
    // into `dst`: from its run where the run holds them. The count read, fewer at the end
    // of the file, or a negative error.
    int64_t read(int64_t offset, uint8_t* dst, size_t n);

    const std::vector<ByteRange>& runs() const { return runs_; }

    // The local file's figures: a pread costs about 2 us, in which the page cache copies 8 kB.
    static CoalesceLimits local_limits() { return {16 * 1024, 1024 * 1024}; }

private:
    bool load(size_t run);

    std::vector<ByteRange> runs_;
    FileReader read_;
    std::function<void(const std::vector<ByteRange>&)> plan_;
    size_t current_ = 0;       // the run in `bytes_`, or runs_.size() for none
    size_t planned_until_ = 0; // runs before this one have been planned
    std::string bytes_;
};

}  // namespace morvane
