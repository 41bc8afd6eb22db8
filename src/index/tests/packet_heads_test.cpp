/*
 * Checks the two steps that decide whether samples can be read by their heads alone: splitting a
 * file into top-level boxes, then testing a list of samples against such boxes. Both return a
 * result that tests false for a layout they refuse, so each test sets an accepted input beside
 * refused ones.
 */
#include "index/packet_heads.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(PacketHeads, SamplesMustLieApartInsideTheMediaDataOfAnUnfragmentedFile) {
    const std::vector<TopBox> boxes = {{"ftyp", 8, 32}, {"mdat", 40, 1000}, {"moov", 1008, 2000}};
    // Ends are exclusive: 40 + 460 = 500 only touches the sample at 500, whereas 40 + 500 = 540
    // below runs into it.
    auto ok = head_readable_samples({{500, 100}, {40, 460}, {500, 100}, {900, 0}}, boxes);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 2u);  // the duplicate once, the empty sample left out
    EXPECT_EQ((*ok)[0].pos, 40);
    EXPECT_FALSE(head_readable_samples({{40, 500}, {500, 100}}, boxes));   // overlapping
    EXPECT_FALSE(head_readable_samples({{900, 200}}, boxes));              // into the moov
    EXPECT_FALSE(head_readable_samples({{20, 10}}, boxes));                // in the ftyp
    std::vector<TopBox> fragmented = boxes;
    fragmented.push_back({"moof", 2008, 2100});
    EXPECT_FALSE(head_readable_samples({{40, 460}}, fragmented));
}

TEST(PacketHeads, TopLevelBoxesMustTileTheFile) {
    auto file_of = [](const Bytes& f) {
        return [f](int64_t offset, uint8_t* dst, size_t n) {
            const size_t got = std::min(n, f.size() - static_cast<size_t>(offset));
            std::memcpy(dst, f.data() + offset, got);
            return static_cast<int64_t>(got);
        };
    };
    // The mdat starts at 16 with a 16-byte header, so its data begins at 32 and ends at 16 + 24 =
    // 40. The cut at 36 keeps that header whole but loses half of the 8 data bytes.
    Bytes file = {0, 0, 0, 16, 'f', 't', 'y', 'p', 0, 0, 0, 0, 0, 0, 0, 0,
                  0, 0, 0, 1,  'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 24, 1, 2, 3, 4, 5, 6, 7, 8,
                  0, 0, 0, 0,  'm', 'o', 'o', 'v', 9, 9};
    auto boxes = top_level_boxes(static_cast<int64_t>(file.size()), file_of(file));
    ASSERT_TRUE(boxes);
    ASSERT_EQ(boxes->size(), 3u);
    EXPECT_EQ((*boxes)[1].type, "mdat");  // a 64-bit size
    EXPECT_EQ((*boxes)[1].begin, 32);
    EXPECT_EQ((*boxes)[1].end, 40);
    EXPECT_EQ((*boxes)[2].end, static_cast<int64_t>(file.size()));  // size 0: to the end
    Bytes cut(file.begin(), file.begin() + 36);  // the mdat runs past the end
    EXPECT_FALSE(top_level_boxes(static_cast<int64_t>(cut.size()), file_of(cut)));
}

}  // namespace
}  // namespace morvane
