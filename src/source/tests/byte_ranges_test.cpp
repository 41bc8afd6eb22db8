/*
 * Checks a reader that presents part of a larger source as a source of its own, with its bytes
 * gathered from ranges of the whole and from holes that read as zeros. A lettered in-memory whole
 * stands under the part, so the letters that come back tell which offsets were read. Ranges are
 * written as start and end within the part, then the offset in the whole, with -1 for a hole.
 * Ranges that do not make up the part give a reader without `read_at`, not an exception, so the
 * tests look at that member.
 */
#include "source/byte_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace morvane {
namespace {

// A whole of `size` bytes "ABCD...": byte k is 'A' + k % 26, read at any offset.
SourceReader whole_of(int64_t size, std::vector<int64_t>* offsets = nullptr) {
    SourceReader whole;
    whole.size = size;
    // Captures the pointer, not the vector: a caller that passes `offsets` must keep it alive as
    // long as any copy of this reader.
    whole.read_at = [size, offsets](int64_t offset, uint8_t* buf, size_t want) -> int64_t {
        if (offsets) offsets->push_back(offset);
        if (offset >= size) return 0;
        const auto n = std::min<int64_t>(static_cast<int64_t>(want), size - offset);
        for (int64_t k = 0; k < n; ++k) buf[k] = static_cast<uint8_t>('A' + (offset + k) % 26);
        return n;
    };
    return whole;
}

std::string read(const SourceReader& reader, int64_t offset, size_t size) {
    // Filled with '?', which the whole never holds, so a byte counted as read but never written
    // shows in the comparison.
    std::string out(size, '?');
    const int64_t got = reader.read_at(offset, reinterpret_cast<uint8_t*>(out.data()), size);
    return got < 0 ? "error" : out.substr(0, static_cast<size_t>(got));
}

TEST(PartReader, ReadsItsRangesAndHolesAtEveryOffset) {
    // A sparse member: 4 bytes at 10, a hole of 3, 5 bytes at 20; 12 bytes in all.
    const SourceReader part = part_reader(whole_of(40), {{0, 4, 10}, {4, 7, -1}, {7, 12, 20}}, 12);
    ASSERT_TRUE(part.read_at);
    EXPECT_EQ(part.size, 12);
    // Offset 10 of the whole is 'K' and offset 20 is 'U'. The hole's NULs need the counted
    // constructor, since a literal would end at the first of them.
    const std::string all = std::string("KLMN") + std::string(3, '\0') + "UVWXY";
    struct Case {
        int64_t offset;
        size_t size;
    };
    // The cases cross the borders: {2, 3} gives "MN" and one zero, {5, 1} stays inside the hole,
    // and {3, 9} touches all three ranges. {0, 100} and {11, 8} ask past the end and are cut to
    // what is left.
    for (const Case c : {Case{0, 12}, Case{0, 100}, Case{2, 3}, Case{5, 1}, Case{6, 4}, Case{11, 8}, Case{3, 9}}) {
        const auto n = std::min<size_t>(c.size, static_cast<size_t>(12 - c.offset));
        EXPECT_EQ(read(part, c.offset, c.size), all.substr(static_cast<size_t>(c.offset), n)) << c.offset << "+" << c.size;
    }
    EXPECT_EQ(read(part, 12, 4), "");
    EXPECT_EQ(read(part, 400, 4), "");
    EXPECT_EQ(read(part, -1, 4), "error");
}

TEST(PartReader, ReadsTheWholeAtTheRangesOffsetsOnly) {
    std::vector<int64_t> offsets;
    const SourceReader part = part_reader(whole_of(5000, &offsets), {{0, 1000, 3584}}, 1000);
    EXPECT_EQ(read(part, 900, 512).size(), 100u);
    // Part offset 900 lies at 3584 + 900 = 4484 in the whole, and only 100 of the 512 bytes asked
    // for remain. One recorded offset means one read, with nothing fetched ahead of it.
    EXPECT_EQ(offsets, std::vector<int64_t>{4484});
}

TEST(PartReader, AShortReadOfTheWholeEndsTheRead) {
    // The ranges fit the whole when the reader is made; the file is cut later.
    SourceReader whole = whole_of(30);
    auto cut = whole.read_at;
    // Wraps a copy of the old function, because the assignment replaces the one it calls. No read
    // gives more than 2 bytes.
    whole.read_at = [cut](int64_t offset, uint8_t* buf, size_t want) { return cut(offset, buf, std::min<size_t>(want, 2)); };
    const SourceReader part = part_reader(whole, {{0, 4, 10}, {4, 8, -1}}, 8);
    // The first range wants 4 bytes and gets 2, so the count stops there: going on to the hole
    // would put its zeros at the wrong offsets.
    EXPECT_EQ(read(part, 0, 8), "KL");
}

TEST(PartReader, RefusesRangesThatDoNotMakeThePart) {
    struct Case {
        const char* what;
        std::vector<PartRange> ranges;
        int64_t size;
        int64_t whole_size;
    };
    // Each case breaks one rule. The range {4, 2} still starts where its neighbour ends and the
    // chain still reaches 8, so comparing neighbours alone would not catch it; {0, 8, 36} would
    // need byte 44 of 40.
    const std::vector<Case> cases = {
        {"a gap", {{0, 4, 0}, {5, 8, 10}}, 8, 40},
        {"an overlap", {{0, 4, 0}, {3, 8, 10}}, 8, 40},
        {"short of the size", {{0, 4, 0}}, 8, 40},
        {"past the whole's end", {{0, 8, 36}}, 8, 40},
        {"a range that ends before it starts", {{0, 4, 0}, {4, 2, 0}, {2, 8, 0}}, 8, 40},
        {"a whole of unknown size", {{0, 8, 0}}, 8, -1},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(part_reader(whole_of(c.whole_size), c.ranges, c.size).read_at) << c.what;
    }
    SourceReader pipe = whole_of(40);
    pipe.seekable = false;
    EXPECT_FALSE(part_reader(pipe, {{0, 8, 0}}, 8).read_at) << "a whole read in order";
    EXPECT_TRUE(part_reader(whole_of(40), {{0, 8, 32}}, 8).read_at) << "up to the whole's end";
    EXPECT_TRUE(part_reader(whole_of(40), {}, 0).read_at) << "an empty member";
}

}  // namespace
}  // namespace morvane
