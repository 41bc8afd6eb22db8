/*
 * Identifies a source by its size, its mtime and a hash of each end, and compares two such
 * identities. The file variant takes size and mtime from fstat, then passes a pread callback to
 * the general one, which hashes through whatever reader it is given. Read failures surface as
 * exceptions, so no fingerprint is returned with a partial hash.
 */
#include "source/source_fingerprint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "session/interrupt.h"

namespace morvane {
namespace {

// FNV-1a, 64 bits: no cryptographic claim, only that an unrelated change shows.
uint64_t hash_of(const std::vector<uint8_t>& bytes) {
    uint64_t h = 14695981039346656037ull;
    for (const uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

uint64_t hash_range(int64_t offset, int64_t length, const ReadAt& read_at, const std::string& name) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    int64_t done = 0;
    // A reader may return fewer bytes than asked, so reading goes on until the range is full. A
    // zero length calls no reader and hashes to FNV's starting value.
    while (done < length) {
        const int64_t got = read_at(offset + done, bytes.data() + done, static_cast<size_t>(length - done));
        if (got <= 0) {
            throw std::runtime_error("Cannot read " + name + " at byte " + std::to_string(offset + done) +
                                     (got < 0 ? "" : " (it ends there)"));
        }
        done += got;
    }
    return hash_of(bytes);
}

}  // namespace

bool SourceFingerprint::same_stat(const SourceFingerprint& other) const {
    // An mtime missing on either side is not compared, so size alone then decides.
    return size == other.size && (mtime_ns < 0 || other.mtime_ns < 0 || mtime_ns == other.mtime_ns);
}

bool SourceFingerprint::matches(const SourceFingerprint& other) const {
    return same_stat(other) && head == other.head && tail == other.tail;
}

std::string content_difference(const SourceFingerprint& expected, const SourceFingerprint& actual) {
    // Size comes first: with different sizes the hashes cover different ranges and would say less.
    if (expected.size != actual.size) {
        return "size " + std::to_string(actual.size) + " != " + std::to_string(expected.size);
    }
    if (expected.head != actual.head) return "the first 64 KiB differ";
    if (expected.tail != actual.tail) return "the last 64 KiB differ";
    return "";
}

SourceFingerprint fingerprint_source(int64_t size, int64_t mtime_ns, const ReadAt& read_at, const std::string& name) {
    SourceFingerprint f;
    f.size = size;
    f.mtime_ns = mtime_ns;
    // The ends overlap in a source under 128 KiB: at 100 KiB, head covers the first 64 KiB and
    // tail starts at 36 KiB. The size must be known, as a negative one gives no valid span.
    const int64_t span = std::min(size, SourceFingerprint::kSpan);
    f.head = hash_range(0, span, read_at, name);
    f.tail = hash_range(size - span, span, read_at, name);
    return f;
}

SourceFingerprint stat_file(int fd, const std::string& name) {
    struct stat st {};
    if (fstat(fd, &st) != 0) throw std::runtime_error("Cannot read " + name + " (" + std::strerror(errno) + ")");
    SourceFingerprint f;
    f.size = static_cast<int64_t>(st.st_size);
    f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return f;
}

SourceFingerprint fingerprint_file(int fd, const std::string& name) {
    const SourceFingerprint stat = stat_file(fd, name);
    // The size is fixed by the fstat above: a file that shrinks before its tail is read makes
    // hash_range() throw.
    return fingerprint_source(
        stat.size, stat.mtime_ns,
        [fd](int64_t offset, uint8_t* dst, size_t n) -> int64_t {
            return restarting([&] { return pread(fd, dst, n, static_cast<off_t>(offset)); });
        },
        name);
}

}  // namespace morvane
