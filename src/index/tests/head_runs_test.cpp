#include "index/head_runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/tests/patterned_bytes.h"

namespace morvane {
namespace {

// A file of `size` bytes that records each read and each plan.
struct File {
    int64_t size;
    std::vector<ByteRange> reads;
    std::vector<std::vector<ByteRange>> plans;

    FileReader reader() {
        return [this](int64_t offset, uint8_t* dst, size_t n) -> int64_t {
            reads.push_back({offset, offset + static_cast<int64_t>(n)});
            if (offset >= size) return 0;
            const int64_t got = std::min<int64_t>(static_cast<int64_t>(n), size - offset);
            for (int64_t k = 0; k < got; ++k) dst[k] = static_cast<uint8_t>(byte_at(offset + k));
            return got;
        };
    }
    std::function<void(const std::vector<ByteRange>&)> planner() {
        return [this](const std::vector<ByteRange>& ranges) { plans.push_back(ranges); };
    }
};

constexpr int64_t kHeadBytes = 1088;

std::string read(HeadRuns& runs, int64_t offset, size_t n) {
    return read_string([&](int64_t at, uint8_t* dst, size_t count) { return runs.read(at, dst, count); }, offset, n);
}

TEST(HeadRuns, ReadsTheHeadsOfNearbySamplesAsOneRunOnce) {
    File file{10'000'000, {}, {}};
    // Samples of 3000 bytes back to back, then one far off, and one of 100 bytes near it.
    std::vector<SampleRange> samples;
    for (int64_t at = 1000; at < 1000 + 20 * 3000; at += 3000) samples.push_back({at, 3000});
    samples.push_back({5'000'000, 50'000});
    samples.push_back({5'010'000, 100});
    HeadRuns runs(samples, file.size, kHeadBytes, file.reader(), nullptr);
    ASSERT_EQ(runs.runs().size(), 2u);
    EXPECT_EQ(runs.runs()[0], (ByteRange{1000, 1000 + 19 * 3000 + kHeadBytes}));
    EXPECT_EQ(runs.runs()[1], (ByteRange{5'000'000, 5'010'100}));
    for (const SampleRange& s : samples) {
        EXPECT_EQ(read(runs, s.pos, 9), expected(s.pos, 9));
        if (s.size >= 164) {
            EXPECT_EQ(read(runs, s.pos + 100, 64), expected(s.pos + 100, 64));
        }
    }
    // Each run read once, whole.
    EXPECT_EQ(file.reads, runs.runs());
    // Bytes past a run's end are read where they are.
    EXPECT_EQ(read(runs, 5'010'050, 100), expected(5'010'050, 100));
    EXPECT_EQ(file.reads.back(), (ByteRange{5'010'050, 5'010'150}));
}

TEST(HeadRuns, TellsARemoteSourceItsRunsABatchAtATime) {
    File file{100'000'000, {}, {}};
    std::vector<SampleRange> samples;
    // Heads 1 MB apart: one run each, planned in batches of 16 MiB of the file.
    for (int64_t at = 0; at < 40'000'000; at += 1'000'000) samples.push_back({at, 500'000});
    HeadRuns runs(samples, file.size, kHeadBytes, file.reader(), file.planner());
    for (const SampleRange& s : samples) EXPECT_EQ(read(runs, s.pos, 64), expected(s.pos, 64));
    size_t planned = 0;
    for (const auto& plan : file.plans) {
        EXPECT_LE(plan.back().end - plan.front().begin, 16 * 1024 * 1024 + kHeadBytes);
        planned += plan.size();
    }
    EXPECT_EQ(planned, samples.size());
    EXPECT_EQ(file.plans.size(), 3u);
}

TEST(HeadRuns, AFileCutShortIsReadWhereItEnds) {
    File file{2000, {}, {}};
    HeadRuns runs({{1000, 3000}}, 10000, kHeadBytes, file.reader(), nullptr);
    EXPECT_EQ(read(runs, 1000, 64), expected(1000, 64));
    EXPECT_EQ(read(runs, 1990, 64), expected(1990, 10));
}

}  // namespace
}  // namespace morvane
