// What identifies a source's content cheaply: its size and a hash of its first and last
// 64 KiB, read through any read callback (a SourceReader's), plus the modification time
// where the source has one. A copy of a file has another mtime and the same content, so
// compare() leaves the time out.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace morvane {

struct SourceFingerprint {
    static constexpr int64_t kEdgeBytes = 64 * 1024;
    int64_t size = -1;
    int64_t mtime_ns = 0;  // 0 when the source has none
    std::array<uint8_t, 32> head{};  // SHA-256 of the first min(size, 64 KiB) bytes
    std::array<uint8_t, 32> tail{};  // and of the last
};

// Reads up to `size` bytes at `offset`: the count read, 0 at the end, negative on error.
using ReadAt = std::function<int64_t(int64_t offset, uint8_t* buf, size_t size)>;

// Throws std::runtime_error when the size is unknown or a read fails or ends early.
SourceFingerprint fingerprint_of(const ReadAt& read_at, int64_t size, int64_t mtime_ns = 0);

// What differs between the content two fingerprints describe, for a message ("size
// 1000 != 2000", "the first 64 KiB differ"); empty when they match.
std::string compare(const SourceFingerprint& expected, const SourceFingerprint& actual);

}  // namespace morvane
