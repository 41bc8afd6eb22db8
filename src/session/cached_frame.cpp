#include "cached_frame.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/video_enc_params.h>
}

namespace morvane {
void apply_enc_params(const AVVideoEncParams& params, CachedFrame& record) {
    record.cb_offset = params.delta_qp[1][0];
    record.cr_offset = params.delta_qp[2][0];
    const auto* base = reinterpret_cast<const uint8_t*>(&params);
    for (uint32_t i = 0; i < params.nb_blocks; ++i) {
        const auto* block = reinterpret_cast<const AVVideoBlockParams*>(
            base + params.blocks_offset + static_cast<size_t>(i) * params.block_size);
        const int32_t w = block->w < 1 ? 16 : block->w;
        const int32_t h = block->h < 1 ? 16 : block->h;
        const int32_t row = block->src_y / h;
        const int32_t col = block->src_x / w;
        if (row < 0 || row >= record.mb_rows || col < 0 || col >= record.mb_cols) continue;
        // Clamped at full width: narrowing first would turn a sum of 200 into a QP of 0.
        const int64_t qp = static_cast<int64_t>(params.qp) + block->delta_qp;
        record.qp_map[static_cast<size_t>(row) * record.mb_cols + col] =
            static_cast<int8_t>(std::clamp<int64_t>(qp, 0, 63));
    }
}

std::shared_ptr<CachedFrame> build_cached_frame(const AVFrame* frame, int64_t pts) {
    auto record = std::make_shared<CachedFrame>();
    record->pts = pts;
    record->width = frame->width;
    record->height = frame->height;
    record->mb_cols = (record->width + 15) / 16;
    record->mb_rows = (record->height + 15) / 16;

    const auto format = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    record->pix_fmt = desc ? desc->name : "yuv420p";
    record->bytes_per_sample = desc && desc->comp[0].depth > 8 ? 2 : 1;
    // Formats with an alpha (fourth) plane keep their first three planes.
    record->nb_planes = std::min(av_pix_fmt_count_planes(format), 3);

    for (int p = 0; p < record->nb_planes; ++p) {
        const int32_t rows = p == 0 ? record->height : ceil_rshift(record->height, desc->log2_chroma_h);
        const int32_t width = p == 0 ? record->width : ceil_rshift(record->width, desc->log2_chroma_w);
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
        if (frame->data[p]) {
            std::memcpy(record->planes[p].data(), frame->data[p], static_cast<size_t>(n));
        } else {
            std::memset(record->planes[p].data(), 0, static_cast<size_t>(n));
        }
    }

    record->qp_map.assign(static_cast<size_t>(static_cast<int64_t>(record->mb_cols) * record->mb_rows), -1);
    if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_VIDEO_ENC_PARAMS)) {
        apply_enc_params(*reinterpret_cast<const AVVideoEncParams*>(sd->data), *record);
    }
    return record;
}

}  // namespace morvane
