#include "decode/cached_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libavutil/video_enc_params.h>
}

namespace morvane {
namespace {

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A picture with real buffers whose every byte, row padding included, differs from its
// neighbours, so that a copy of the wrong rows, length or plane shows.
FramePtr make_frame(AVPixelFormat format, int width, int height) {
    FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    for (int b = 0; b < AV_NUM_DATA_POINTERS && frame->buf[b]; ++b) {
        for (size_t i = 0; i < frame->buf[b]->size; ++i) {
            frame->buf[b]->data[i] = static_cast<uint8_t>(i * 7 + i / 251 + b * 13);
        }
    }
    return frame;
}

// The plane's bytes as the accessors hand them out.
std::vector<uint8_t> bytes_of(const PlaneView& plane) {
    std::vector<uint8_t> out(plane.size());
    plane.copy_to(0, out.data(), out.size());
    return out;
}

std::vector<uint8_t> bytes_at(const uint8_t* src, size_t n) { return std::vector<uint8_t>(src, src + n); }

struct GeometryCase {
    AVPixelFormat format;
    int width, height;
    int nb_planes, bytes_per_sample;
    std::array<int32_t, 3> plane_width, plane_height;
    int mb_cols, mb_rows;
};

void PrintTo(const GeometryCase& c, std::ostream* os) {
    *os << av_get_pix_fmt_name(c.format) << " " << c.width << "x" << c.height;
}

class BuildCachedFrame : public testing::TestWithParam<GeometryCase> {};

TEST_P(BuildCachedFrame, TakesPlanesWithTheirPadding) {
    const GeometryCase& c = GetParam();
    FramePtr frame = make_frame(c.format, c.width, c.height);
    const auto rec = build_cached_frame(frame.get(), 1234, 16);

    EXPECT_EQ(rec->pts, 1234);
    EXPECT_EQ(rec->width, c.width);
    EXPECT_EQ(rec->height, c.height);
    EXPECT_EQ(rec->pix_fmt, av_get_pix_fmt_name(c.format));
    EXPECT_EQ(rec->nb_planes, c.nb_planes);
    EXPECT_EQ(rec->bytes_per_sample, c.bytes_per_sample);
    EXPECT_EQ(rec->plane_width, c.plane_width);
    EXPECT_EQ(rec->plane_height, c.plane_height);
    EXPECT_EQ(rec->mb_cols, c.mb_cols);
    EXPECT_EQ(rec->mb_rows, c.mb_rows);
    EXPECT_EQ(rec->qp_map, std::vector<int8_t>(static_cast<size_t>(c.mb_cols) * c.mb_rows, -1));
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE("plane " + std::to_string(p));
        if (p >= c.nb_planes) {
            EXPECT_EQ(rec->linesize[p], 0);
            EXPECT_TRUE(rec->planes[p].empty());
            continue;
        }
        EXPECT_EQ(rec->linesize[p], frame->linesize[p]);
        EXPECT_GE(rec->linesize[p], c.plane_width[p] * c.bytes_per_sample);
        const size_t n = static_cast<size_t>(frame->linesize[p]) * c.plane_height[p];
        EXPECT_EQ(rec->planes[p].data, frame->data[p]);  // the decoder's buffer, not a copy
        EXPECT_EQ(rec->planes[p].size(), n);
        EXPECT_EQ(bytes_of(rec->planes[p]), bytes_at(frame->data[p], n));
    }
}

INSTANTIATE_TEST_SUITE_P(
    PixelFormats, BuildCachedFrame,
    testing::Values(
        GeometryCase{AV_PIX_FMT_YUV420P, 1920, 1080, 3, 1, {1920, 960, 960}, {1080, 540, 540}, 120, 68},
        GeometryCase{AV_PIX_FMT_YUV420P, 1281, 721, 3, 1, {1281, 641, 641}, {721, 361, 361}, 81, 46},
        GeometryCase{AV_PIX_FMT_YUV422P, 1281, 720, 3, 1, {1281, 641, 641}, {720, 720, 720}, 81, 45},
        GeometryCase{AV_PIX_FMT_YUV444P, 65, 49, 3, 1, {65, 65, 65}, {49, 49, 49}, 5, 4},
        GeometryCase{AV_PIX_FMT_GRAY8, 64, 48, 1, 1, {64, 0, 0}, {48, 0, 0}, 4, 3},
        GeometryCase{AV_PIX_FMT_YUV420P10LE, 64, 48, 3, 2, {64, 32, 32}, {48, 24, 24}, 4, 3},
        // The alpha plane is dropped; the first three are kept.
        GeometryCase{AV_PIX_FMT_YUVA420P, 65, 49, 3, 1, {65, 33, 33}, {49, 25, 25}, 5, 4}),
    [](const testing::TestParamInfo<GeometryCase>& info) {
        const GeometryCase& c = info.param;
        return std::string(av_get_pix_fmt_name(c.format)) + "_" + std::to_string(c.width) + "x" +
               std::to_string(c.height);
    });

// --- Cropping ---------------------------------------------------------------------------

// The decoder hands out the coded picture with the window in crop_*: the record is the
// window, rows still the decoder's stride apart.
TEST(BuildCachedFrameCrop, TakesTheWindowToTheSample) {
    FramePtr frame = make_frame(AV_PIX_FMT_YUV420P, 64, 48);
    frame->crop_left = 18;
    frame->crop_right = 14;
    frame->crop_top = 16;
    frame->crop_bottom = 2;
    AVVideoEncParams* params = av_video_enc_params_create_side_data(frame.get(), AV_VIDEO_ENC_PARAMS_H264, 12);
    ASSERT_NE(params, nullptr);
    params->qp = 20;
    for (unsigned i = 0; i < 12; ++i) {  // coded macroblock (row, col) gets 20 + 10 row + col
        AVVideoBlockParams* b = av_video_enc_params_block(params, i);
        b->src_x = static_cast<int>(i % 4) * 16;
        b->src_y = static_cast<int>(i / 4) * 16;
        b->w = b->h = 16;
        b->delta_qp = static_cast<int>(10 * (i / 4) + i % 4);
    }
    const auto rec = build_cached_frame(frame.get(), 0, 16);

    EXPECT_EQ(rec->width, 32);
    EXPECT_EQ(rec->height, 30);
    EXPECT_EQ(rec->plane_width, (std::array<int32_t, 3>{32, 16, 16}));
    EXPECT_EQ(rec->plane_height, (std::array<int32_t, 3>{30, 15, 15}));
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE("plane " + std::to_string(p));
        const int shift = p == 0 ? 0 : 1;
        const int left = 18 >> shift;
        const int top = 16 >> shift;
        const int rows = rec->plane_height[p];
        const int ls = frame->linesize[p];
        ASSERT_EQ(rec->linesize[p], ls);
        ASSERT_EQ(rec->planes[p].size(), static_cast<size_t>(ls) * rows);
        // From the window's first sample on, up to the end of the coded row holding its
        // last row; the rest of that row reads as zero.
        const uint8_t* src = frame->data[p] + top * ls + left;
        std::vector<uint8_t> expected = bytes_at(src, static_cast<size_t>(ls) * rows - left);
        expected.resize(static_cast<size_t>(ls) * rows, 0);
        EXPECT_EQ(bytes_of(rec->planes[p]), expected);
    }
    // Window samples 0..31 lie in coded macroblock columns 1..3, rows 1..2; the map has the
    // window's 2 x 2 cells from coded macroblock (1, 1) on.
    EXPECT_EQ(rec->mb_cols, 2);
    EXPECT_EQ(rec->mb_rows, 2);
    EXPECT_EQ(rec->qp_map, (std::vector<int8_t>{31, 32, 41, 42}));
}

TEST(BuildCachedFrameCrop, AWindowThatDoesNotFitIsIgnored) {
    for (const auto& [left, right] : {std::pair<size_t, size_t>{64, 0}, {40, 24}, {1, SIZE_MAX}}) {
        SCOPED_TRACE("left " + std::to_string(left) + " right " + std::to_string(right));
        FramePtr frame = make_frame(AV_PIX_FMT_YUV420P, 64, 48);
        frame->crop_left = left;
        frame->crop_right = right;
        frame->crop_top = 2;
        const auto rec = build_cached_frame(frame.get(), 0, 16);
        EXPECT_EQ(rec->width, 64);
        EXPECT_EQ(rec->height, 48);
        EXPECT_EQ(bytes_of(rec->planes[0]), bytes_at(frame->data[0], static_cast<size_t>(frame->linesize[0]) * 48));
    }
}

TEST(BuildCachedFrameFailures, NegativeLinesizeThrowsLengthError) {
    FramePtr frame = make_frame(AV_PIX_FMT_YUV420P, 64, 48);
    // A bottom-up plane: data at the last row, stepping back.
    frame->data[0] += static_cast<ptrdiff_t>(frame->linesize[0]) * 47;
    frame->linesize[0] = -frame->linesize[0];
    EXPECT_THROW(build_cached_frame(frame.get(), 0, 16), std::length_error);
}

// --- References to the decoder's buffers ----------------------------------------------

TEST(BuildCachedFrameBuffers, PlanesReferenceThePicturesBufferAndOutliveIt) {
    FramePtr frame = make_frame(AV_PIX_FMT_YUV420P, 64, 48);
    AVBufferRef* buf = av_buffer_ref(frame->buf[0]);  // watches the count of the luma's buffer
    std::array<std::vector<uint8_t>, 3> before;
    for (int p = 0; p < 3; ++p) before[p] = bytes_at(frame->data[p], static_cast<size_t>(frame->linesize[p]) * (p ? 24 : 48));

    auto rec = build_cached_frame(frame.get(), 0, 16);
    EXPECT_EQ(av_buffer_get_ref_count(buf), 3);  // frame, watcher, and one for the record
    frame.reset();
    EXPECT_EQ(av_buffer_get_ref_count(buf), 2);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(bytes_of(rec->planes[p]), before[p]) << "plane " << p;
    rec.reset();
    EXPECT_EQ(av_buffer_get_ref_count(buf), 1);
    av_buffer_unref(&buf);
}

TEST(BuildCachedFrameBuffers, CopiesZeroWhatLiesPastTheStoredBytes) {
    const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    const PlaneView plane{bytes, 10, 6};
    uint8_t out[5];
    std::memset(out, 0xAA, sizeof out);
    plane.copy_to(3, out, 5);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{4, 5, 6, 0, 0}));
    plane.copy_to(8, out, 2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 2), (std::vector<uint8_t>{0, 0}));
    const PlaneView no_data{nullptr, 4, 0};
    no_data.copy_to(0, out, 4);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>(4, 0)));
}

TEST(BuildCachedFrameFailures, PlaneOutsideTheBuffersThrows) {
    FramePtr frame(av_frame_alloc());
    static uint8_t samples[64 * 48 * 2];
    frame->format = AV_PIX_FMT_GRAY8;
    frame->width = 64;
    frame->height = 48;
    frame->data[0] = samples;
    frame->linesize[0] = 64;
    EXPECT_THROW(build_cached_frame(frame.get(), 0, 16), std::invalid_argument);
}

TEST(BuildCachedFrameFailures, FormatWithoutDescriptorFillsNoPlane) {
    FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_NONE;
    frame->width = 64;
    frame->height = 48;
    const auto rec = build_cached_frame(frame.get(), 0, 16);
    EXPECT_EQ(rec->pix_fmt, "yuv420p");
    EXPECT_EQ(rec->bytes_per_sample, 1);
    EXPECT_LE(rec->nb_planes, 0);
    for (const auto& plane : rec->planes) EXPECT_TRUE(plane.empty());
    EXPECT_EQ(rec->qp_map.size(), 12u);
}

// --- QP map -------------------------------------------------------------------------

struct Block { int src_x, src_y, w, h, delta_qp; };
struct Cell { int row, col, qp; };

// Which of apply_enc_params' two paths a case takes.
enum class Path { kGridWalk, kGeneralLoop };

struct QpCase {
    std::string name;
    int qp;
    std::vector<Block> blocks;
    std::vector<Cell> expected;  // every other cell stays -1
    Path path;
    int origin_x = 0, origin_y = 0;
};

void PrintTo(const QpCase& c, std::ostream* os) { *os << c.name; }

// What the H.264 decoder exports: a raster of 16 x 16 blocks, cols x rows, the block at
// macroblock (y, x) with delta 10 y + x.
std::vector<Block> raster(int cols, int rows) {
    std::vector<Block> blocks;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) blocks.push_back({x * 16, y * 16, 16, 16, 10 * y + x});
    }
    return blocks;
}

// The cells of a 4 x 3 map that a raster from macroblock (first_row, first_col) on fills:
// qp + 10 y + x of the block each shows, in row-major order.
std::vector<Cell> raster_cells(int qp, int grid_cols, int grid_rows, int first_col = 0, int first_row = 0) {
    std::vector<Cell> cells;
    for (int r = 0; r < 3 && r + first_row < grid_rows; ++r) {
        for (int c = 0; c < 4 && c + first_col < grid_cols; ++c) {
            cells.push_back({r, c, qp + 10 * (r + first_row) + c + first_col});
        }
    }
    return cells;
}

template <class F>
std::vector<Block> changed(std::vector<Block> blocks, F&& change) {
    change(blocks);
    return blocks;
}

template <class F>
std::vector<Cell> changed_cells(std::vector<Cell> cells, F&& change) {
    change(cells);
    return cells;
}

class ApplyEncParams : public testing::TestWithParam<QpCase> {};

TEST_P(ApplyEncParams, PlacesBlocksOnTheMacroblockGrid) {
    const QpCase& c = GetParam();
    size_t size = 0;
    AVVideoEncParams* params = av_video_enc_params_alloc(
        AV_VIDEO_ENC_PARAMS_H264, static_cast<unsigned>(c.blocks.size()), &size);
    ASSERT_NE(params, nullptr);
    params->qp = c.qp;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
        AVVideoBlockParams* b = av_video_enc_params_block(params, static_cast<unsigned>(i));
        *b = AVVideoBlockParams{};
        b->src_x = c.blocks[i].src_x;
        b->src_y = c.blocks[i].src_y;
        b->w = c.blocks[i].w;
        b->h = c.blocks[i].h;
        b->delta_qp = c.blocks[i].delta_qp;
    }
    // A 64 x 48 picture: 4 columns, 3 rows of macroblocks.
    CachedFrame rec;
    rec.mb_cols = 4;
    rec.mb_rows = 3;
    rec.qp_map.assign(12, -1);
    const bool walked = apply_enc_params(*params, rec, 16, c.origin_x, c.origin_y);
    av_free(params);

    std::vector<int8_t> expected(12, -1);
    for (const Cell& cell : c.expected) expected[cell.row * 4 + cell.col] = static_cast<int8_t>(cell.qp);
    EXPECT_EQ(rec.qp_map, expected);
    EXPECT_EQ(walked, c.path == Path::kGridWalk);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ApplyEncParams,
    testing::Values(
        QpCase{"DeltasClampToRange", 26,
               {{0, 0, 16, 16, -4}, {16, 0, 16, 16, 40}, {32, 0, 16, 16, -30}},
               {{0, 0, 22}, {0, 1, 63}, {0, 2, 0}}, Path::kGridWalk},
        // Clamped at full width: a sum of 200 must not wrap to a small QP through its low byte.
        QpCase{"ClampAtFullWidth", 100,
               {{0, 0, 16, 16, 100}, {16, 0, 16, 16, -30}, {32, 0, 16, 16, -103},
                {48, 0, 16, 16, -37}, {0, 16, 16, 16, INT_MAX}, {16, 16, 16, 16, -100}},
               {{0, 0, 63}, {0, 1, 63}, {0, 2, 0}, {0, 3, 63}, {1, 0, 63}, {1, 1, 0}}, Path::kGridWalk},
        // The cell is found by the block's own size, not by 16.
        QpCase{"SmallBlocksUseTheirOwnSize", 30,
               {{8, 8, 8, 8, 1}, {24, 0, 8, 8, 2}},
               {{1, 1, 31}, {0, 3, 32}}, Path::kGeneralLoop},
        QpCase{"NegativePositionTruncatesTowardZero", 30, {{-8, -8, 16, 16, 0}}, {{0, 0, 30}}, Path::kGeneralLoop},
        QpCase{"OutsideTheGridIsSkipped", 30,
               {{0, -16, 16, 16, 0}, {64, 0, 16, 16, 0}, {0, 48, 16, 16, 0}, {-16, 0, 16, 16, 0}},
               {}, Path::kGeneralLoop},
        QpCase{"NonPositiveSizeCountsAs16", 30, {{32, 16, 0, -5, 0}, {48, 32, -3, 0, 1}},
               {{1, 2, 30}, {2, 3, 31}}, Path::kGeneralLoop},
        QpCase{"LaterBlockWins", 30, {{16, 16, 16, 16, 0}, {16, 16, 16, 16, 5}}, {{1, 1, 35}}, Path::kGeneralLoop},
        // A window from coded sample (26, 20): cell (0, 0) is the block holding it, and the
        // blocks above and left of that block's row and column fall off.
        QpCase{"OriginAtTheWindowsFirstSample", 30,
               {{16, 16, 16, 16, 1}, {0, 16, 16, 16, 2}, {16, 0, 16, 16, 3}, {64, 48, 16, 16, 4},
                {80, 16, 16, 16, 5}},
               {{0, 0, 31}, {2, 3, 34}}, Path::kGeneralLoop, 26, 20},
        // The decoder's raster is walked: the whole map, a coded picture larger than the
        // window with its origin inside, a grid smaller than the map, and no blocks at all.
        QpCase{"RasterFillsTheMap", 20, raster(4, 3), raster_cells(20, 4, 3), Path::kGridWalk},
        QpCase{"RasterAroundAWindow", 20, raster(6, 5), raster_cells(20, 6, 5, 1, 1), Path::kGridWalk, 26, 20},
        QpCase{"RasterNarrowerThanTheMap", 20, raster(2, 2), raster_cells(20, 2, 2), Path::kGridWalk},
        QpCase{"NoBlocks", 20, {}, {}, Path::kGridWalk},
        // One block off its place sends the whole raster through the general loop, which
        // gives what the blocks say: here block (1, 1) lands on (0, 0) after that cell was set.
        QpCase{"RasterWithADisplacedBlock", 20,
               changed(raster(4, 3), [](std::vector<Block>& b) { b[5].src_x = b[5].src_y = 0; }),
               changed_cells(raster_cells(20, 4, 3),
                             [](std::vector<Cell>& c) {
                                 c[0].qp = 20 + 11;
                                 c.erase(c.begin() + 5);
                             }),
               Path::kGeneralLoop},
        // ...and so does one of another size: 8 wide at x 48, it lands in column 6, off the map.
        QpCase{"RasterWithANarrowBlock", 20,
               changed(raster(4, 3), [](std::vector<Block>& b) { b[7].w = 8; }),
               changed_cells(raster_cells(20, 4, 3), [](std::vector<Cell>& c) { c.erase(c.begin() + 7); }),
               Path::kGeneralLoop}),
    [](const testing::TestParamInfo<QpCase>& info) { return info.param.name; });

// build_cached_frame takes the parameters from the picture's side data, onto a grid of the
// picture's own size.
AVVideoEncParams* add_enc_params(AVFrame* frame, unsigned nb_blocks) {
    AVVideoEncParams* params =
        av_video_enc_params_create_side_data(frame, AV_VIDEO_ENC_PARAMS_H264, nb_blocks);
    EXPECT_NE(params, nullptr);
    params->delta_qp[1][0] = -2;
    params->delta_qp[2][0] = 3;
    return params;
}

TEST(BuildCachedFrameQp, NoSideDataLeavesMapUnsetAndOffsetsZero) {
    FramePtr frame = make_frame(AV_PIX_FMT_YUV420P, 64, 48);
    const auto rec = build_cached_frame(frame.get(), 0, 16);
    EXPECT_EQ(rec->qp_map, std::vector<int8_t>(12, -1));
    EXPECT_EQ(rec->cb_offset, 0);
    EXPECT_EQ(rec->cr_offset, 0);
}

TEST(BuildCachedFrameQp, SideDataWithoutBlocksSetsOffsetsOnly) {
    FramePtr frame = make_frame(AV_PIX_FMT_YUV420P, 64, 48);
    add_enc_params(frame.get(), 0)->qp = 30;
    const auto rec = build_cached_frame(frame.get(), 0, 16);
    EXPECT_EQ(rec->qp_map, std::vector<int8_t>(12, -1));
    EXPECT_EQ(rec->cb_offset, -2);
    EXPECT_EQ(rec->cr_offset, 3);
}

TEST(BuildCachedFrameQp, SideDataBlocksFillTheMap) {
    FramePtr frame = make_frame(AV_PIX_FMT_YUV420P, 33, 17);  // 3 x 2 macroblocks
    AVVideoEncParams* params = add_enc_params(frame.get(), 6);
    params->qp = 28;
    for (unsigned i = 0; i < 6; ++i) {
        AVVideoBlockParams* b = av_video_enc_params_block(params, i);
        b->src_x = static_cast<int>(i % 3) * 16;
        b->src_y = static_cast<int>(i / 3) * 16;
        b->w = b->h = 16;
        b->delta_qp = static_cast<int>(i);
    }
    const auto rec = build_cached_frame(frame.get(), 0, 16);
    EXPECT_EQ(rec->qp_map, (std::vector<int8_t>{28, 29, 30, 31, 32, 33}));
    EXPECT_EQ(rec->cb_offset, -2);
    EXPECT_EQ(rec->cr_offset, 3);
}

}  // namespace
}  // namespace morvane
