/*
 * Checks how build_cached_frame turns a decoded AVFrame into a record of planes, geometry and QP
 * map, and how apply_enc_params writes that map. Pictures come from make_frame, whose byte pattern
 * lets the copied planes be compared with the source buffers. The geometry and crop tests go
 * through build_cached_frame. The QP rules are first tested on apply_enc_params alone, with a
 * hand-sized grid, and then through side data attached to a frame. In both cases a cell that no
 * block reaches stays -1.
 */
#include "session/cached_frame.h"

#include <gtest/gtest.h>

#include <climits>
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
    // av_frame_free takes the address of a pointer and nulls it; here that is the by-value
    // parameter, so the unique_ptr's own pointer is left as it was. The frame's buffer references
    // and side data go with it.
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
    // Format and size must be set before this call, which derives the buffers from them. Alignment
    // 0 lets FFmpeg choose, so a row's stride may exceed its visible bytes.
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    for (int b = 0; b < AV_NUM_DATA_POINTERS && frame->buf[b]; ++b) {
        for (size_t i = 0; i < frame->buf[b]->size; ++i) {
            // Since i * 7 alone repeats every 256 bytes, rows a multiple of 256 bytes apart would
            // look alike; i / 251 breaks that: byte 0 gives 0, byte 256 gives 1793, stored as 1.
            // The b * 13 term sets the buffers apart.
            frame->buf[b]->data[i] = static_cast<uint8_t>(i * 7 + i / 251 + b * 13);
        }
    }
    return frame;
}

struct GeometryCase {
    AVPixelFormat format;
    int width, height;
    int nb_planes, bytes_per_sample;
    // Widths are in samples, not bytes, and a plane the record does not keep has 0 in both arrays.
    std::array<int32_t, 3> plane_width, plane_height;
    int mb_cols, mb_rows;
};

// GoogleTest finds this overload by argument-dependent lookup and prints it in failure messages
// instead of the struct's raw bytes.
void PrintTo(const GeometryCase& c, std::ostream* os) {
    *os << av_get_pix_fmt_name(c.format) << " " << c.width << "x" << c.height;
}

class BuildCachedFrame : public testing::TestWithParam<GeometryCase> {};

TEST_P(BuildCachedFrame, CopiesPlanesWithTheirPadding) {
    const GeometryCase& c = GetParam();
    FramePtr frame = make_frame(c.format, c.width, c.height);
    // The pts is passed in separately: make_frame leaves frame->pts unset, so 1234 can only come
    // from the argument.
    const auto rec = build_cached_frame(frame.get(), 1234);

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
    // The frame has no encoding parameters attached, so the map has its full size with every cell
    // unset.
    EXPECT_EQ(rec->qp_map, std::vector<int8_t>(static_cast<size_t>(c.mb_cols) * c.mb_rows, -1));
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE("plane " + std::to_string(p));
        if (p >= c.nb_planes) {
            EXPECT_EQ(rec->linesize[p], 0);
            EXPECT_TRUE(rec->planes[p].empty());
            continue;
        }
        EXPECT_EQ(rec->linesize[p], frame->linesize[p]);
        // The stride counts bytes and the width counts samples: the 10-bit case needs at least 64
        // * 2 = 128 bytes a row.
        EXPECT_GE(rec->linesize[p], c.plane_width[p] * c.bytes_per_sample);
        const uint8_t* src = frame->data[p];
        EXPECT_EQ(rec->planes[p],
                  PlaneBytes(src, src + static_cast<size_t>(frame->linesize[p]) * c.plane_height[p]));
    }
}

// Odd sizes show the rounding up: 1281 x 721 in 4:2:0 has chroma of 641 x 361, and 1281 / 16 and
// 721 / 16 give 81 x 46 macroblocks. 4:2:2 halves the width only, so its chroma keeps 720 rows.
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
        // GoogleTest accepts only letters, digits and underscores here and needs unique names; the
        // size tells apart cases that share a pixel format.
        const GeometryCase& c = info.param;
        return std::string(av_get_pix_fmt_name(c.format)) + "_" + std::to_string(c.width) + "x" +
               std::to_string(c.height);
    });

// --- Cropping ---------------------------------------------------------------------------

// The decoder hands out the coded picture with the window in crop_*: the record is the
// window, rows still the decoder's stride apart.
TEST(BuildCachedFrameCrop, TakesTheWindowToTheSample) {
    FramePtr frame = make_frame(AV_PIX_FMT_YUV420P, 64, 48);
    // The window is 64 - 18 - 14 = 32 wide and 48 - 16 - 2 = 30 high. Its left edge, 18, is
    // deliberately no multiple of 16, so it starts inside a macroblock.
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
    const auto rec = build_cached_frame(frame.get(), 0);

    EXPECT_EQ(rec->width, 32);
    EXPECT_EQ(rec->height, 30);
    EXPECT_EQ(rec->plane_width, (std::array<int32_t, 3>{32, 16, 16}));
    EXPECT_EQ(rec->plane_height, (std::array<int32_t, 3>{30, 15, 15}));
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE("plane " + std::to_string(p));
        // Chroma is halved both ways in 4:2:0, so its window starts at column 9, row 8, against 18
        // and 16 in luma.
        const int shift = p == 0 ? 0 : 1;
        const int left = 18 >> shift;
        const int top = 16 >> shift;
        const int rows = rec->plane_height[p];
        const int ls = frame->linesize[p];
        ASSERT_EQ(rec->linesize[p], ls);
        ASSERT_EQ(rec->planes[p].size(), static_cast<size_t>(ls) * rows);
        // From the window's first sample on, up to the end of the coded row holding its
        // last row; the rest of that row is padding, zeroed.
        const uint8_t* src = frame->data[p] + top * ls + left;
        // The copy starts left bytes into a row, so taking ls * rows bytes would run that far
        // beyond the window's last row; the length is cut by left and the resize makes up the
        // difference with zeros.
        PlaneBytes expected(src, src + static_cast<size_t>(ls) * rows - left);
        expected.resize(static_cast<size_t>(ls) * rows, 0);
        EXPECT_EQ(rec->planes[p], expected);
    }
    // Window samples 0..31 lie in coded macroblock columns 1..3, rows 1..2; the map has the
    // window's 2 x 2 cells from coded macroblock (1, 1) on.
    EXPECT_EQ(rec->mb_cols, 2);
    EXPECT_EQ(rec->mb_rows, 2);
    EXPECT_EQ(rec->qp_map, (std::vector<int8_t>{31, 32, 41, 42}));
}

TEST(BuildCachedFrameCrop, AWindowThatDoesNotFitIsIgnored) {
    // The first two pairs leave a width of 0. In the third, 1 + SIZE_MAX wraps to 0, so a check on
    // the plain sum would take it for no crop at all.
    for (const auto& [left, right] : {std::pair<size_t, size_t>{64, 0}, {40, 24}, {1, SIZE_MAX}}) {
        SCOPED_TRACE("left " + std::to_string(left) + " right " + std::to_string(right));
        FramePtr frame = make_frame(AV_PIX_FMT_YUV420P, 64, 48);
        frame->crop_left = left;
        frame->crop_right = right;
        // This edge would fit by itself, yet the height below stays 48: one bad direction discards
        // the whole window.
        frame->crop_top = 2;
        const auto rec = build_cached_frame(frame.get(), 0);
        EXPECT_EQ(rec->width, 64);
        EXPECT_EQ(rec->height, 48);
        EXPECT_EQ(rec->planes[0], PlaneBytes(frame->data[0], frame->data[0] + frame->linesize[0] * 48));
    }
}

TEST(BuildCachedFrameFailures, NegativeLinesizeThrowsLengthError) {
    FramePtr frame = make_frame(AV_PIX_FMT_YUV420P, 64, 48);
    // A bottom-up plane: data at the last row, stepping back.
    frame->data[0] += static_cast<ptrdiff_t>(frame->linesize[0]) * 47;
    // The pointer has to be moved before the sign flips, as the step uses the positive stride.
    // Freeing still works because the frame releases buf, not data.
    frame->linesize[0] = -frame->linesize[0];
    EXPECT_THROW(build_cached_frame(frame.get(), 0), std::length_error);
}

TEST(BuildCachedFrameFailures, FormatWithoutDescriptorFillsNoPlane) {
    // Built by hand since make_frame needs a real format to allocate buffers. With no planes to
    // copy, the null data pointers are not read, while the 4 x 3 map is still sized from width and
    // height.
    FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_NONE;
    frame->width = 64;
    frame->height = 48;
    const auto rec = build_cached_frame(frame.get(), 0);
    EXPECT_EQ(rec->pix_fmt, "yuv420p");
    EXPECT_EQ(rec->bytes_per_sample, 1);
    EXPECT_LE(rec->nb_planes, 0);
    for (const auto& plane : rec->planes) EXPECT_TRUE(plane.empty());
    EXPECT_EQ(rec->qp_map.size(), 12u);
}

// --- QP map -------------------------------------------------------------------------

struct Block { int src_x, src_y, w, h, delta_qp; };
// Row comes first here but x comes first in Block: a 16 x 16 block at {16, 0} lands in cell {0,
// 1}.
struct Cell { int row, col, qp; };

struct QpCase {
    std::string name;
    int qp;
    std::vector<Block> blocks;
    std::vector<Cell> expected;  // every other cell stays -1
    int origin_x = 0, origin_y = 0;
};

void PrintTo(const QpCase& c, std::ostream* os) { *os << c.name; }

class ApplyEncParams : public testing::TestWithParam<QpCase> {};

TEST_P(ApplyEncParams, PlacesBlocksOnTheMacroblockGrid) {
    const QpCase& c = GetParam();
    size_t size = 0;
    // The header and its blocks are one allocation, so the single av_free below releases both.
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
    // The caller sizes the grid and fills it with -1 before the call; apply_enc_params writes only
    // the cells its blocks land on.
    rec.qp_map.assign(12, -1);
    apply_enc_params(*params, rec, c.origin_x, c.origin_y);
    av_free(params);

    std::vector<int8_t> expected(12, -1);
    for (const Cell& cell : c.expected) expected[cell.row * 4 + cell.col] = static_cast<int8_t>(cell.qp);
    EXPECT_EQ(rec.qp_map, expected);
}

// A cell is position / size, its QP the base plus delta held to 0..63: 26 + 40 gives 63, 26 - 30
// gives 0. 100 + INT_MAX does not fit an int, so the sum needs a wider type. The origin is
// subtracted in cells, not samples: x 64 from origin 26 gives 4 - 1 = 3, where (64 - 26) / 16
// would give 2.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ApplyEncParams,
    testing::Values(
        QpCase{"DeltasClampToRange", 26,
               {{0, 0, 16, 16, -4}, {16, 0, 16, 16, 40}, {32, 0, 16, 16, -30}},
               {{0, 0, 22}, {0, 1, 63}, {0, 2, 0}}},
        // Clamped at full width: a sum of 200 must not wrap to a small QP through its low byte.
        QpCase{"ClampAtFullWidth", 100,
               {{0, 0, 16, 16, 100}, {16, 0, 16, 16, -30}, {32, 0, 16, 16, -103},
                {48, 0, 16, 16, -37}, {0, 16, 16, 16, INT_MAX}, {16, 16, 16, 16, -100}},
               {{0, 0, 63}, {0, 1, 63}, {0, 2, 0}, {0, 3, 63}, {1, 0, 63}, {1, 1, 0}}},
        // The cell is found by the block's own size, not by 16.
        QpCase{"SmallBlocksUseTheirOwnSize", 30,
               {{8, 8, 8, 8, 1}, {24, 0, 8, 8, 2}},
               {{1, 1, 31}, {0, 3, 32}}},
        QpCase{"NegativePositionTruncatesTowardZero", 30, {{-8, -8, 16, 16, 0}}, {{0, 0, 30}}},
        QpCase{"OutsideTheGridIsSkipped", 30,
               {{0, -16, 16, 16, 0}, {64, 0, 16, 16, 0}, {0, 48, 16, 16, 0}, {-16, 0, 16, 16, 0}},
               {}},
        QpCase{"NonPositiveSizeCountsAs16", 30, {{32, 16, 0, -5, 0}, {48, 32, -3, 0, 1}},
               {{1, 2, 30}, {2, 3, 31}}},
        QpCase{"LaterBlockWins", 30, {{16, 16, 16, 16, 0}, {16, 16, 16, 16, 5}}, {{1, 1, 35}}},
        // A window from coded sample (26, 20): cell (0, 0) is the block holding it, and the
        // blocks above and left of that block's row and column fall off.
        QpCase{"OriginAtTheWindowsFirstSample", 30,
               {{16, 16, 16, 16, 1}, {0, 16, 16, 16, 2}, {16, 0, 16, 16, 3}, {64, 48, 16, 16, 4},
                {80, 16, 16, 16, 5}},
               {{0, 0, 31}, {2, 3, 34}}, 26, 20}),
    [](const testing::TestParamInfo<QpCase>& info) { return info.param.name; });

// build_cached_frame takes the parameters from the picture's side data, onto a grid of the
// picture's own size.
AVVideoEncParams* add_enc_params(AVFrame* frame, unsigned nb_blocks) {
    // The frame owns these parameters as side data, so callers fill them in but must not free
    // them.
    AVVideoEncParams* params =
        av_video_enc_params_create_side_data(frame, AV_VIDEO_ENC_PARAMS_H264, nb_blocks);
    EXPECT_NE(params, nullptr);
    // The two offsets differ in value and sign, so swapping Cb and Cr would show.
    params->delta_qp[1][0] = -2;
    params->delta_qp[2][0] = 3;
    return params;
}

TEST(BuildCachedFrameQp, NoSideDataLeavesMapUnsetAndOffsetsZero) {
    FramePtr frame = make_frame(AV_PIX_FMT_YUV420P, 64, 48);
    const auto rec = build_cached_frame(frame.get(), 0);
    EXPECT_EQ(rec->qp_map, std::vector<int8_t>(12, -1));
    EXPECT_EQ(rec->cb_offset, 0);
    EXPECT_EQ(rec->cr_offset, 0);
}

TEST(BuildCachedFrameQp, SideDataWithoutBlocksSetsOffsetsOnly) {
    FramePtr frame = make_frame(AV_PIX_FMT_YUV420P, 64, 48);
    // The picture-wide QP of 30 reaches no cell by itself; only blocks write to the map.
    add_enc_params(frame.get(), 0)->qp = 30;
    const auto rec = build_cached_frame(frame.get(), 0);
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
        // Each block gets its own QP in row order: block 4 sits at (16, 16), so cell (1, 1), index
        // 4, holds 28 + 4 = 32.
        b->delta_qp = static_cast<int>(i);
    }
    const auto rec = build_cached_frame(frame.get(), 0);
    EXPECT_EQ(rec->qp_map, (std::vector<int8_t>{28, 29, 30, 31, 32, 33}));
    EXPECT_EQ(rec->cb_offset, -2);
    EXPECT_EQ(rec->cr_offset, 3);
}

}  // namespace
}  // namespace morvane
