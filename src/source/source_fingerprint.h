// What a source held when a session opened it, so that a later look can tell whether it is
// still the same: its size, its modification time where it has one, and hashes of its
// first and last 64 KiB (the whole of a smaller source). Taking one reads at most 128 KiB.
//
// A file rewritten in place, truncated, grown or replaced by another at its path gives
// another fingerprint; so, conservatively, does one only touched (a new mtime). A change
// inside a large file that keeps its size, its mtime and both ends goes unseen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace morvane {

struct SourceFingerprint {
    static constexpr int64_t kSpan = 64 * 1024;  // bytes hashed at each end

    int64_t size = -1;
    int64_t mtime_ns = -1;  // -1: the source has none (a buffer, a stream)
    uint64_t head = 0;      // of bytes [0, min(size, kSpan))
    uint64_t tail = 0;      // of bytes [max(0, size - kSpan), size)

    // The same source: size and hashes equal, and the mtimes too where both have one.
    bool matches(const SourceFingerprint& other) const;
    // Size and mtime alone, as stat_file() takes them: the check cheap enough for every seek.
    bool same_stat(const SourceFingerprint& other) const;
};

// What differs in content between two fingerprints, for a message ("size 1000 != 2000",
// "the first 64 KiB differ"); empty when size and hashes match. The mtimes are left out: a
// copy of a file at another place has another one and the same content.
std::string content_difference(const SourceFingerprint& expected, const SourceFingerprint& actual);

// Reads up to `n` bytes at `offset` into `dst`; returns how many (fewer only at the end of
// the source), or a negative number when the read fails.
using ReadAt = std::function<int64_t(int64_t offset, uint8_t* dst, size_t n)>;

// The fingerprint of a source of `size` bytes read through `read_at`. Throws
// std::runtime_error("Cannot read " + `name` + ...) when a read fails or comes short.
SourceFingerprint fingerprint_source(int64_t size, int64_t mtime_ns, const ReadAt& read_at, const std::string& name);

// The size and mtime of the file open on `fd`, its hashes left 0: nothing is read.
// Throws std::runtime_error.
SourceFingerprint stat_file(int fd, const std::string& name);

// The fingerprint of the file open on `fd`, read with fstat and pread: the file that
// descriptor holds, whatever lies at its path by now. Throws std::runtime_error.
SourceFingerprint fingerprint_file(int fd, const std::string& name);

}  // namespace morvane
