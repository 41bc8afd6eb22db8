/*
 * Reduces a source to its size and the SHA-256 digests of its two ends, and words the first
 * difference between two such results. Bytes between the ends are not read, so the cost stays
 * bounded however large the source is.
 */
#include "source_fingerprint.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

namespace morvane {
namespace {

std::array<uint8_t, 32> sha256_of(const ReadAt& read_at, int64_t offset, int64_t length) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    int64_t done = 0;
    // A read may return fewer bytes than asked, so each one continues where the last stopped.
    while (done < length) {
        const int64_t got = read_at(offset + done, bytes.data() + done, static_cast<size_t>(length - done));
        if (got <= 0) throw std::runtime_error("Cannot read the source to check it against the index");
        done += got;
    }
    const std::unique_ptr<AVSHA, void (*)(void*)> sha(av_sha_alloc(), &av_free);
    if (!sha) throw std::bad_alloc();
    av_sha_init(sha.get(), 256);
    av_sha_update(sha.get(), bytes.data(), static_cast<unsigned>(length));
    std::array<uint8_t, 32> digest{};
    av_sha_final(sha.get(), digest.data());
    return digest;
}

}  // namespace

SourceFingerprint fingerprint_of(const ReadAt& read_at, int64_t size, int64_t mtime_ns) {
    if (size < 0) throw std::runtime_error("Cannot tell the size of the source");
    SourceFingerprint fp;
    fp.size = size;
    fp.mtime_ns = mtime_ns;
    // Below 128 KiB the two ranges overlap: at 100 KiB the tail starts at 36 KiB. Up to 64 KiB
    // both cover the whole source.
    const int64_t edge = std::min(size, SourceFingerprint::kEdgeBytes);
    fp.head = sha256_of(read_at, 0, edge);
    fp.tail = sha256_of(read_at, size - edge, edge);
    return fp;
}

std::string compare(const SourceFingerprint& expected, const SourceFingerprint& actual) {
    // Equal sizes mean both sides hashed the same byte ranges, which the digest checks below rely
    // on.
    if (expected.size != actual.size) {
        return "size " + std::to_string(actual.size) + " != " + std::to_string(expected.size);
    }
    if (expected.head != actual.head) return "the first 64 KiB differ";
    if (expected.tail != actual.tail) return "the last 64 KiB differ";
    return "";
}

}  // namespace morvane
