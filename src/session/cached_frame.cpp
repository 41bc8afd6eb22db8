#include "cached_frame.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/video_enc_params.h>
}

namespace morvane {
void apply_enc_params(const AVVideoEncParams& params, CachedFrame& record, int32_t origin_x, int32_t origin_y) {
    record.cb_offset = params.delta_qp[1][0];
    record.cr_offset = params.delta_qp[2][0];
    const auto* base = reinterpret_cast<const uint8_t*>(&params);
    for (uint32_t i = 0; i < params.nb_blocks; ++i) {
        const auto* block = reinterpret_cast<const AVVideoBlockParams*>(
            base + params.blocks_offset + static_cast<size_t>(i) * params.block_size);
        const int32_t w = block->w < 1 ? 16 : block->w;
        const int32_t h = block->h < 1 ? 16 : block->h;
        // Blocks carry coded-picture coordinates; the map starts at the block holding the
        // window's top-left sample.
        const int32_t row = block->src_y / h - origin_y / h;
        const int32_t col = block->src_x / w - origin_x / w;
        if (row < 0 || row >= record.mb_rows || col < 0 || col >= record.mb_cols) continue;
        // Clamped at full width: narrowing first would turn a sum of 200 into a QP of 0.
        const int64_t qp = static_cast<int64_t>(params.qp) + block->delta_qp;
        record.qp_map[static_cast<size_t>(row) * record.mb_cols + col] =
            static_cast<int8_t>(std::clamp<int64_t>(qp, 0, 63));
    }
}

namespace {

// The cropping window the decoder reports, or the whole picture when it reports none that
// fits. The session turns FFmpeg's own cropping off, so pictures come at their coded size:
// that cropping moves a left edge back to keep the rows' start aligned.
struct Window { int32_t left, top, width, height; };

Window cropping_window(const AVFrame* frame) {
    const size_t w = frame->width > 0 ? static_cast<size_t>(frame->width) : 0;
    const size_t h = frame->height > 0 ? static_cast<size_t>(frame->height) : 0;
    if (frame->crop_left >= w || frame->crop_right >= w - frame->crop_left || frame->crop_top >= h ||
        frame->crop_bottom >= h - frame->crop_top) {
        return {0, 0, frame->width, frame->height};
    }
    return {static_cast<int32_t>(frame->crop_left), static_cast<int32_t>(frame->crop_top),
            static_cast<int32_t>(w - frame->crop_left - frame->crop_right),
            static_cast<int32_t>(h - frame->crop_top - frame->crop_bottom)};
}

}  // namespace

std::shared_ptr<CachedFrame> build_cached_frame(const AVFrame* frame, int64_t pts) {
    auto record = std::make_shared<CachedFrame>();
    const Window window = cropping_window(frame);
    record->pts = pts;
    record->pict_type = av_get_picture_type_char(frame->pict_type);
    record->width = window.width;
    record->height = window.height;
    record->mb_cols = (record->width + 15) / 16;
    record->mb_rows = (record->height + 15) / 16;

    const auto format = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    record->pix_fmt = desc ? desc->name : "yuv420p";
    record->bytes_per_sample = desc && desc->comp[0].depth > 8 ? 2 : 1;
    // Formats with an alpha (fourth) plane keep their first three planes.
    record->nb_planes = std::min(av_pix_fmt_count_planes(format), 3);

    for (int p = 0; p < record->nb_planes; ++p) {
        const int shift_w = p == 0 ? 0 : desc->log2_chroma_w;
        const int shift_h = p == 0 ? 0 : desc->log2_chroma_h;
        const int32_t rows = ceil_rshift(record->height, shift_h);
        const int32_t width = ceil_rshift(record->width, shift_w);
        record->linesize[p] = frame->linesize[p];
        record->plane_height[p] = rows;
        record->plane_width[p] = width;
        const int64_t n = static_cast<int64_t>(frame->linesize[p]) * rows;
        if (n < 0) {
            throw std::length_error("Plane " + std::to_string(p) + " has a negative size: linesize " +
                                    std::to_string(frame->linesize[p]) + " x " +
                                    std::to_string(rows) + " rows");
        }
        record->planes[p].resize(static_cast<size_t>(n));
        if (n == 0) continue;
        if (!frame->data[p]) {
            std::memset(record->planes[p].data(), 0, static_cast<size_t>(n));
            continue;
        }
        // The window's rows keep the decoder's stride. From the window's first sample to the
        // end of the coded row that holds its last row there are n bytes less the left
        // offset; the rest of the last row is padding, zeroed.
        const int64_t left = static_cast<int64_t>(window.left >> shift_w) * record->bytes_per_sample;
        const int64_t top = window.top >> shift_h;
        const int64_t copied = n - std::min(left, n);
        std::memcpy(record->planes[p].data(), frame->data[p] + top * frame->linesize[p] + left,
                    static_cast<size_t>(copied));
        std::memset(record->planes[p].data() + copied, 0, static_cast<size_t>(n - copied));
    }

    record->qp_map.assign(static_cast<size_t>(static_cast<int64_t>(record->mb_cols) * record->mb_rows), -1);
    if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_VIDEO_ENC_PARAMS)) {
        apply_enc_params(*reinterpret_cast<const AVVideoEncParams*>(sd->data), *record, window.left, window.top);
    }
    return record;
}

}  // namespace morvane
