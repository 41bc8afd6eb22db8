#include "index/saved_index.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>

namespace morvane {
namespace {

SavedIndex sample() {
    SavedIndex index;
    index.source.size = 123456;
    index.source.head = 0x0123456789abcdefull;
    index.source.tail = 0xfedcba9876543210ull;
    index.video_stream = 1;
    index.scan.x264_build = 164;
    index.scan.parsed = true;
    index.scan.parameter_snapshots = {std::string("\0\0\0\1gsps", 8), "pps"};
    for (int k = 0; k < 50; ++k) {
        PacketFacts f;
        f.pts = k % 7 == 3 ? INT64_MIN : 512 * ((k * 5) % 11);  // missing pts among reordered ones
        f.dts = 512 * k - 1024;
        f.pos = 48 + 1000 * k;
        f.key = k % 10 == 0;
        f.idr = k == 0;
        f.has_slice = k != 7;
        f.reference = k % 3 != 1;
        f.picture.structure = static_cast<PictureStructure>(k % 4);
        f.picture.pairs_with_previous = k % 5 == 1;
        f.picture.poc = k % 9 == 0 ? INT32_MIN : 2 * k - 40;
        f.snapshot = k < 20 ? 0 : 1;
        f.rejected = k % 13 == 4;
        index.scan.facts.push_back(f);
    }
    return index;
}

TEST(SavedIndex, RoundTripsEveryField) {
    const SavedIndex index = sample();
    const std::string bytes = save_index(index);
    const SavedIndex back = load_index(bytes);
    EXPECT_EQ(back.source.size, index.source.size);
    EXPECT_EQ(back.source.head, index.source.head);
    EXPECT_EQ(back.source.tail, index.source.tail);
    EXPECT_EQ(back.video_stream, 1);
    EXPECT_EQ(back.scan.x264_build, 164);
    EXPECT_TRUE(back.scan.parsed);
    EXPECT_EQ(back.scan.parameter_snapshots, index.scan.parameter_snapshots);
    ASSERT_EQ(back.scan.facts.size(), index.scan.facts.size());
    for (size_t k = 0; k < index.scan.facts.size(); ++k) {
        const PacketFacts& a = index.scan.facts[k];
        const PacketFacts& b = back.scan.facts[k];
        EXPECT_EQ(std::tie(a.pts, a.dts, a.pos, a.key, a.discard, a.has_slice, a.idr, a.recovery_point,
                           a.parameter_sets, a.reference, a.picture.structure, a.picture.pairs_with_previous,
                           a.picture.poc, a.snapshot, a.rejected),
                  std::tie(b.pts, b.dts, b.pos, b.key, b.discard, b.has_slice, b.idr, b.recovery_point,
                           b.parameter_sets, b.reference, b.picture.structure, b.picture.pairs_with_previous,
                           b.picture.poc, b.snapshot, b.rejected))
            << "packet " << k;
    }
}

TEST(SavedIndex, EveryCutAndEveryFlippedByteIsRefused) {
    const std::string bytes = save_index(sample());
    for (size_t n = 0; n < bytes.size(); ++n) EXPECT_THROW(load_index(bytes.substr(0, n)), std::invalid_argument);
    for (size_t k = 0; k < bytes.size(); ++k) {
        std::string damaged = bytes;
        damaged[k] = static_cast<char>(damaged[k] ^ 0x40);
        EXPECT_THROW(load_index(damaged), std::invalid_argument) << "byte " << k;
    }
}

}  // namespace
}  // namespace morvane
