#include "source/planned_reader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "source/tests/patterned_bytes.h"

namespace morvane {
namespace {

// A remote source of `size` patterned bytes, which records every call's ranges.
struct Remote {
    int64_t size;
    std::vector<std::vector<ByteRange>> calls;
    int fail_next = 0;    // calls that throw, as a transient network error
    bool cut_short = false;

    FetchRanges fetch() {
        return [this](const std::vector<ByteRange>& ranges) {
            calls.push_back(ranges);
            if (fail_next > 0) {
                --fail_next;
                throw std::runtime_error("connection reset");
            }
            std::vector<std::string> out;
            for (const ByteRange& r : ranges) {
                EXPECT_GE(r.begin, 0);
                EXPECT_LE(r.end, size) << "fetched past the end";
                std::string bytes;
                for (int64_t k = r.begin; k < r.end; ++k) bytes += byte_at(k);
                if (cut_short) bytes.resize(bytes.size() / 2);
                out.push_back(bytes);
            }
            return out;
        };
    }
    int64_t fetched() const {
        int64_t n = 0;
        for (const auto& call : calls) {
            for (const ByteRange& r : call) n += r.size();
        }
        return n;
    }
};

std::string read(const SourceReader& reader, int64_t offset, size_t n) {
    return read_string([&](int64_t at, uint8_t* dst, size_t count) { return reader.read_at(at, dst, count); }, offset, n);
}

PlannedReads settings() {
    PlannedReads s;
    s.limits = {100, 1000};
    s.first_read = 64;
    return s;
}

TEST(PlannedReader, FetchesAPlanInOneCallAndServesItsReadsFromIt) {
    Remote remote{10000, {}};
    const SourceReader reader = planned_reader(remote.size, -1, remote.fetch(), settings());
    ASSERT_TRUE(reader.plan);
    reader.plan({{2000, 2050}, {2100, 2200}, {5000, 5010}});
    ASSERT_EQ(remote.calls.size(), 1u);
    EXPECT_EQ(remote.calls[0], (std::vector<ByteRange>{{2000, 2200}, {5000, 5010}}));
    EXPECT_EQ(read(reader, 2010, 150), expected(2010, 150));
    EXPECT_EQ(read(reader, 5000, 10), expected(5000, 10));
    EXPECT_EQ(remote.calls.size(), 1u);
    // Planned again, nothing held is fetched again.
    reader.plan({{2000, 2300}});
    ASSERT_EQ(remote.calls.size(), 2u);
    EXPECT_EQ(remote.calls[1], (std::vector<ByteRange>{{2200, 2300}}));
    EXPECT_EQ(read(reader, 2150, 100), expected(2150, 100));
}

TEST(PlannedReader, APlanOverSmallPiecesHeldFetchesOneRange) {
    // What a head scan leaves held: the first bytes of each sample. A frame's plan over
    // those samples then fetches its range whole, not the gaps between the pieces one by one.
    Remote remote{100000, {}};
    const SourceReader reader = planned_reader(remote.size, -1, remote.fetch(), settings());
    std::vector<ByteRange> heads;
    for (int64_t at = 1000; at < 9000; at += 500) heads.push_back({at, at + 40});
    reader.plan(heads);
    remote.calls.clear();
    reader.plan({{1000, 1900}});
    ASSERT_EQ(remote.calls.size(), 1u);
    EXPECT_EQ(remote.calls[0], (std::vector<ByteRange>{{1040, 1900}}));
    EXPECT_EQ(read(reader, 1000, 900), expected(1000, 900));
    EXPECT_EQ(remote.calls.size(), 1u);
}

TEST(PlannedReader, ReadsOutsideThePlanFetchMoreTheLongerTheyGoOnInSequence) {
    Remote remote{10000, {}};
    const SourceReader reader = planned_reader(remote.size, -1, remote.fetch(), settings());
    for (int64_t at = 0; at < 1000; at += 32) ASSERT_EQ(read(reader, at, 32), expected(at, 32));
    std::vector<int64_t> sizes;
    for (const auto& call : remote.calls) sizes.push_back(call.at(0).size());
    // 64, 128, 256, 512, then the rest of the first 1000 bytes read.
    ASSERT_GE(sizes.size(), 4u);
    EXPECT_EQ(std::vector<int64_t>(sizes.begin(), sizes.begin() + 4), (std::vector<int64_t>{64, 128, 256, 512}));
    EXPECT_LE(remote.fetched(), 1000 + 1000);
    // A read elsewhere starts small again.
    remote.calls.clear();
    EXPECT_EQ(read(reader, 7000, 10), expected(7000, 10));
    EXPECT_EQ(remote.calls.at(0).at(0), (ByteRange{7000, 7064}));
}

TEST(PlannedReader, NothingIsFetchedPastTheEnd) {
    Remote remote{1000, {}};
    const SourceReader reader = planned_reader(remote.size, -1, remote.fetch(), settings());
    EXPECT_EQ(read(reader, 990, 64), expected(990, 10));
    EXPECT_EQ(read(reader, 1000, 64), "");
    EXPECT_EQ(read(reader, 5000, 64), "");
    reader.plan({{900, 5000}});
    EXPECT_EQ(read(reader, -1, 4), "error");
    for (const auto& call : remote.calls) {
        for (const ByteRange& r : call) EXPECT_LE(r.end, 1000);
    }
}

TEST(PlannedReader, AFailedFetchLeavesItUsableAndAShortOneIsRefused) {
    Remote remote{10000, {}};
    const SourceReader reader = planned_reader(remote.size, -1, remote.fetch(), settings());
    remote.fail_next = 1;
    EXPECT_THROW(reader.plan({{100, 200}}), std::runtime_error);
    reader.plan({{100, 200}});
    EXPECT_EQ(read(reader, 100, 100), expected(100, 100));
    remote.fail_next = 1;
    EXPECT_THROW(read(reader, 3000, 10), std::runtime_error);
    EXPECT_EQ(read(reader, 3000, 10), expected(3000, 10));
    remote.cut_short = true;
    EXPECT_THROW(reader.plan({{6000, 6100}}), std::runtime_error);
    EXPECT_THROW(read(reader, 8000, 10), std::runtime_error);
}

TEST(PlannedReader, HoldsNoMoreThanItsLimitBeyondThePlan) {
    Remote remote{100000, {}};
    PlannedReads s = settings();
    s.held_limit = 300;
    const SourceReader reader = planned_reader(remote.size, -1, remote.fetch(), s);
    reader.plan({{0, 500}});
    // Far apart reads, each its own fetch of 64 bytes; only the latest few stay held.
    for (int64_t at = 10000; at < 20000; at += 1000) ASSERT_EQ(read(reader, at, 8), expected(at, 8));
    const size_t calls = remote.calls.size();
    EXPECT_EQ(read(reader, 19000, 8), expected(19000, 8));  // the latest: held
    EXPECT_EQ(read(reader, 100, 8), expected(100, 8));      // the plan: held
    EXPECT_EQ(remote.calls.size(), calls);
    EXPECT_EQ(read(reader, 10000, 8), expected(10000, 8));  // the oldest: fetched again
    EXPECT_EQ(remote.calls.size(), calls + 1);
}

TEST(PlannedReader, KeepsASmallHeaderWhileTheBulkGoes) {
    // A header read at opening, then a stream read through: the demuxer opened again reads
    // the header again, which is still held.
    Remote remote{10'000'000, {}};
    PlannedReads s = settings();
    s.limits = {100, 100'000};
    s.first_read = 4096;
    s.held_limit = 200'000;
    const SourceReader reader = planned_reader(remote.size, -1, remote.fetch(), s);
    EXPECT_EQ(read(reader, 9'990'000, 64), expected(9'990'000, 64));
    // As a demuxer reads: each read goes on where the last one ended, short or not.
    for (int64_t at = 0; at < 5'000'000;) {
        const std::string got = read(reader, at, 65536);
        ASSERT_FALSE(got.empty());
        ASSERT_TRUE(got == expected(at, static_cast<int64_t>(got.size())));
        at += static_cast<int64_t>(got.size());
    }
    const size_t calls = remote.calls.size();
    EXPECT_EQ(read(reader, 9'990'000, 4096), expected(9'990'000, 4096));
    EXPECT_EQ(remote.calls.size(), calls);
    EXPECT_LE(remote.fetched(), 5'000'000 + 2 * 100'000 + 4096);
}

TEST(PlannedReader, NeedsAKnownSize) {
    Remote remote{100, {}};
    EXPECT_FALSE(planned_reader(-1, -1, remote.fetch(), settings()).read_at);
    EXPECT_FALSE(planned_reader(100, -1, nullptr, settings()).read_at);
}

}  // namespace
}  // namespace morvane
