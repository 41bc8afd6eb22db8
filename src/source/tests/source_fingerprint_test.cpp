/*
 * Checks the fingerprint that tells whether a source is still the same one, from its size, its
 * modification time and the bytes at its two ends. The helpers build bytes in memory, wrap them in
 * a read callback and take a fingerprint of them, which is then compared with another. Full
 * matching looks at content, while `same_stat` goes by size and time alone. The last tests cover
 * callbacks that fail, end early or return less than was asked.
 */
#include "source/source_fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane {
namespace {

constexpr int64_t kSpan = SourceFingerprint::kSpan;

// A seed raised by 8 raises each byte by one (255 wraps to 0), so seeds 1 and 9 differ at every
// offset.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
    return out;
}

// Holds a reference to `bytes`, which must outlive the callback.
ReadAt reader(const std::vector<uint8_t>& bytes) {
    return [&bytes](int64_t offset, uint8_t* dst, size_t n) -> int64_t {
        // An offset equal to the size is no error: it reads 0 bytes, which is how the end shows.
        if (offset < 0 || offset > static_cast<int64_t>(bytes.size())) return -1;
        const size_t got = std::min(n, bytes.size() - static_cast<size_t>(offset));
        std::memcpy(dst, bytes.data() + offset, got);
        return static_cast<int64_t>(got);
    };
}

SourceFingerprint of(const std::vector<uint8_t>& bytes, int64_t mtime = -1) {
    return fingerprint_source(static_cast<int64_t>(bytes.size()), mtime, reader(bytes), "source");
}

struct Change {
    const char* name;
    size_t size;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(std::vector<uint8_t>&);
    bool still_matches;
};

// What a fingerprint sees of a change: anything within the first or last 64 KiB or of the
// size, and nothing in between.
const Change kChanges[] = {
    {"first byte", 3 * kSpan, [](std::vector<uint8_t>& b) { b.front() ^= 1; }, false},
    {"last byte", 3 * kSpan, [](std::vector<uint8_t>& b) { b.back() ^= 1; }, false},
    {"last byte of the head", 3 * kSpan, [](std::vector<uint8_t>& b) { b[kSpan - 1] ^= 1; }, false},
    {"first byte of the tail", 3 * kSpan, [](std::vector<uint8_t>& b) { b[2 * kSpan] ^= 1; }, false},
    {"a byte between the ends", 3 * kSpan, [](std::vector<uint8_t>& b) { b[kSpan + 5] ^= 1; }, true},
    {"truncated", 3 * kSpan, [](std::vector<uint8_t>& b) { b.resize(b.size() - 1); }, false},
    {"grown", 3 * kSpan, [](std::vector<uint8_t>& b) { b.push_back(0); }, false},
    {"middle of a small source", 1000, [](std::vector<uint8_t>& b) { b[500] ^= 1; }, false},
    {"nothing", 1000, [](std::vector<uint8_t>&) {}, true},
};

TEST(SourceFingerprint, SeesChangesAtTheEndsAndInTheSize) {
    // In the cases of 3 * kSpan bytes the tail starts at 2 * kSpan, so kSpan + 5 falls between the
    // ends. A source of 1000 bytes is shorter than one span, so its middle is seen too.
    for (const Change& c : kChanges) {
        std::vector<uint8_t> bytes = pattern(c.size);
        // Taken before the change, since `change` edits the same vector in place.
        const SourceFingerprint before = of(bytes);
        c.change(bytes);
        EXPECT_EQ(before.matches(of(bytes)), c.still_matches) << c.name;
    }
}

TEST(SourceFingerprint, ComparesMtimesOnlyWhereBothHaveOne) {
    const std::vector<uint8_t> bytes = pattern(2 * kSpan);
    EXPECT_TRUE(of(bytes, 5).matches(of(bytes, 5)));
    EXPECT_FALSE(of(bytes, 5).matches(of(bytes, 6)));
    // A time of -1 on either side leaves the decision to size and content.
    EXPECT_TRUE(of(bytes, 5).matches(of(bytes, -1)));
    EXPECT_TRUE(of(bytes, -1).matches(of(bytes, 6)));
    EXPECT_FALSE(of(bytes, 5).same_stat(of(bytes, 6)));
    // Equal size and time are enough here, although the seeds make the contents differ throughout.
    EXPECT_TRUE(of(bytes, 5).same_stat(of(pattern(2 * kSpan, 9), 5)));  // the cheap check reads nothing
}

TEST(SourceFingerprint, AnEmptySourceHasOne) {
    const std::vector<uint8_t> none;
    EXPECT_TRUE(of(none).matches(of(none)));
    EXPECT_FALSE(of(none).matches(of(pattern(1))));
}

TEST(SourceFingerprint, AFailedOrShortReadThrows) {
    const std::vector<uint8_t> bytes = pattern(100);
    const ReadAt failing = [](int64_t, uint8_t*, size_t) -> int64_t { return -1; };
    EXPECT_THROW(fingerprint_source(100, -1, failing, "source"), std::runtime_error);
    try {
        // The first 100 bytes arrive, then the read at offset 100 returns 0 while 100 are still
        // owed. That must throw, as the loop would otherwise never finish or the fingerprint would
        // cover bytes never read.
        fingerprint_source(200, -1, reader(bytes), "the source");  // claims more than it holds
        FAIL() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        // The last argument of `fingerprint_source` is the name the message uses.
        EXPECT_EQ(std::string(e.what()), "Cannot read the source at byte 100 (it ends there)");
    }
}

TEST(SourceFingerprint, ReadsInPiecesAsTheCallbackGivesThem) {
    const std::vector<uint8_t> bytes = pattern(3 * kSpan);
    const ReadAt whole = reader(bytes);
    // At most 1000 bytes a call, so one span of 65536 takes at least 66 calls, each continuing
    // where the last one stopped.
    const ReadAt dribbling = [&whole](int64_t offset, uint8_t* dst, size_t n) {
        return whole(offset, dst, std::min<size_t>(n, 1000));
    };
    EXPECT_TRUE(of(bytes).matches(fingerprint_source(3 * kSpan, -1, dribbling, "source")));
}

}  // namespace
}  // namespace morvane
