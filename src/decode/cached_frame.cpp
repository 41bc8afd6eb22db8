#include "decode/cached_frame.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/video_enc_params.h>
}

namespace morvane {

void PlaneView::copy_to(size_t offset, uint8_t* dst, size_t n) const {
    const size_t from_data = offset < stored ? std::min(n, stored - offset) : 0;
    if (from_data) std::memcpy(dst, data + offset, from_data);
    if (from_data < n) std::memset(dst + from_data, 0, n - from_data);
}

BufferRefs::~BufferRefs() {
    for (AVBufferRef*& ref : refs) av_buffer_unref(&ref);
}

void BufferRefs::hold(const AVBufferRef* buf) {
    for (AVBufferRef* ref : refs) {
        if (ref && ref->buffer == buf->buffer) return;
    }
    for (AVBufferRef*& ref : refs) {
        if (ref) continue;
        ref = av_buffer_ref(buf);
        if (!ref) throw std::bad_alloc();
        return;
    }
    // Three planes lie in at most three buffers.
    throw std::logic_error("BufferRefs: more than three buffers");
}

namespace {

const AVVideoBlockParams* block_at(const AVVideoEncParams& params, uint32_t i) {
    return reinterpret_cast<const AVVideoBlockParams*>(reinterpret_cast<const uint8_t*>(&params) +
                                                       params.blocks_offset + static_cast<size_t>(i) * params.block_size);
}

// Clamped at full width: narrowing first would turn a sum of 200 into a QP of 0.
int8_t block_qp(const AVVideoEncParams& params, const AVVideoBlockParams& block) {
    const int64_t qp = static_cast<int64_t>(params.qp) + block.delta_qp;
    return static_cast<int8_t>(std::clamp<int64_t>(qp, 0, 63));
}

// What the decoder exports: one block of the codec's grid per cell of the coded picture,
// in raster order. Walks that grid, checking that every block sits at its own place, and
// writes the cells of the window; false at the first block elsewhere (cells written so
// far are then those the general loop writes again).
bool walk_block_grid(const AVVideoEncParams& params, CachedFrame& record, int32_t size, int32_t origin_x,
                     int32_t origin_y) {
    const uint32_t n = params.nb_blocks;
    if (origin_x < 0 || origin_y < 0 || size < 1) return false;
    // The grid's width: the blocks of its first row.
    uint32_t cols = 0;
    while (cols < n && block_at(params, cols)->src_y == 0) ++cols;
    if (cols == 0) return n == 0;
    const int32_t first_col = origin_x / size;  // the block holding the window's first sample
    const int32_t first_row = origin_y / size;
    const uint8_t* at = reinterpret_cast<const uint8_t*>(&params) + params.blocks_offset;
    const int64_t row_end = static_cast<int64_t>(cols) * size;
    uint32_t i = 0;
    for (int64_t row = -first_row, src_y = 0; i < n; ++row, src_y += size) {
        int8_t* cells = row >= 0 && row < record.mb_rows
                            ? record.qp_map.data() + static_cast<size_t>(row) * record.mb_cols
                            : nullptr;
        for (int64_t col = -first_col, src_x = 0; src_x < row_end && i < n;
             ++col, src_x += size, ++i, at += params.block_size) {
            const auto* block = reinterpret_cast<const AVVideoBlockParams*>(at);
            if (block->src_x != src_x || block->src_y != src_y || block->w != size || block->h != size) return false;
            if (cells && col >= 0 && col < record.mb_cols) cells[col] = block_qp(params, *block);
        }
    }
    return true;
}

}  // namespace

bool apply_enc_params(const AVVideoEncParams& params, CachedFrame& record, int32_t block_size, int32_t origin_x,
                      int32_t origin_y) {
    record.cb_offset = params.delta_qp[1][0];
    record.cr_offset = params.delta_qp[2][0];
    if (walk_block_grid(params, record, block_size, origin_x, origin_y)) return true;
    for (uint32_t i = 0; i < params.nb_blocks; ++i) {
        const AVVideoBlockParams* block = block_at(params, i);
        const int32_t w = block->w < 1 ? block_size : block->w;
        const int32_t h = block->h < 1 ? block_size : block->h;
        // Blocks carry coded-picture coordinates; the map starts at the block holding the
        // window's top-left sample.
        const int32_t row = block->src_y / h - origin_y / h;
        const int32_t col = block->src_x / w - origin_x / w;
        if (row < 0 || row >= record.mb_rows || col < 0 || col >= record.mb_cols) continue;
        record.qp_map[static_cast<size_t>(row) * record.mb_cols + col] = block_qp(params, *block);
    }
    return false;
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

// The picture's buffer that holds `data`.
const AVBufferRef* buffer_holding(const AVFrame* frame, const uint8_t* data) {
    const auto at = reinterpret_cast<uintptr_t>(data);
    auto holds = [at](const AVBufferRef* buf) {
        if (!buf) return false;
        const auto start = reinterpret_cast<uintptr_t>(buf->data);
        return at >= start && at - start < buf->size;
    };
    for (const AVBufferRef* buf : frame->buf) {
        if (holds(buf)) return buf;
    }
    for (int i = 0; i < frame->nb_extended_buf; ++i) {
        if (holds(frame->extended_buf[i])) return frame->extended_buf[i];
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<CachedFrame> build_cached_frame(const AVFrame* frame, int64_t pts, int32_t qp_block_size,
                                                const AVFrame* samples) {
    const AVFrame* pic = samples ? samples : frame;
    if (pic->format != frame->format || pic->width != frame->width || pic->height != frame->height) {
        throw std::invalid_argument("The second picture's format or size is not the picture's");
    }
    auto record = std::make_shared<CachedFrame>();
    const Window window = cropping_window(frame);
    record->pts = pts;
    record->pict_type = av_get_picture_type_char(frame->pict_type);
    record->width = window.width;
    record->height = window.height;
    record->mb_cols = (record->width + qp_block_size - 1) / qp_block_size;
    record->mb_rows = (record->height + qp_block_size - 1) / qp_block_size;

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
        record->linesize[p] = pic->linesize[p];
        record->plane_height[p] = rows;
        record->plane_width[p] = width;
        const int64_t n = static_cast<int64_t>(pic->linesize[p]) * rows;
        if (n < 0) {
            throw std::length_error("Plane " + std::to_string(p) + " has a negative size: linesize " +
                                    std::to_string(pic->linesize[p]) + " x " +
                                    std::to_string(rows) + " rows");
        }
        PlaneView& plane = record->planes[p];
        plane.bytes = static_cast<size_t>(n);
        if (n == 0 || !pic->data[p]) continue;  // a plane without data reads as zeros
        const AVBufferRef* buf = buffer_holding(pic, pic->data[p]);
        if (!buf) {
            throw std::invalid_argument("Plane " + std::to_string(p) +
                                        " lies in none of the picture's reference-counted buffers");
        }
        record->buffers.hold(buf);
        // The window's rows keep the decoder's stride. From the window's first sample to the
        // end of the coded row that holds its last row there are n bytes less the left
        // offset; the rest of the last row reads as zero. Never past the buffer's end.
        const auto left = static_cast<size_t>(window.left >> shift_w) * static_cast<size_t>(record->bytes_per_sample);
        const auto top = static_cast<size_t>(window.top >> shift_h);
        const size_t offset = static_cast<size_t>(pic->data[p] - buf->data) + top * static_cast<size_t>(pic->linesize[p]) + left;
        if (offset >= buf->size) continue;
        plane.data = buf->data + offset;
        plane.stored = std::min({plane.bytes - std::min(left, plane.bytes), static_cast<size_t>(buf->size) - offset});
    }

    record->qp_map.assign(static_cast<size_t>(static_cast<int64_t>(record->mb_cols) * record->mb_rows), -1);
    if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_VIDEO_ENC_PARAMS)) {
        apply_enc_params(*reinterpret_cast<const AVVideoEncParams*>(sd->data), *record, qp_block_size, window.left,
                         window.top);
    }
    return record;
}

void fill_own_planes(CachedFrame& record, const std::array<const uint8_t*, 3>& rows) {
    std::array<size_t, 3> sizes{};
    size_t total = 0;
    for (int p = 0; p < record.nb_planes; ++p) {
        record.linesize[p] = record.plane_width[p] * record.bytes_per_sample;
        sizes[p] = static_cast<size_t>(record.linesize[p]) * static_cast<size_t>(record.plane_height[p]);
        total += sizes[p];
    }
    AVBufferRef* buf = av_buffer_alloc(std::max<size_t>(total, 1));
    if (!buf) throw std::bad_alloc();
    try {
        record.buffers.hold(buf);
    } catch (...) {
        av_buffer_unref(&buf);
        throw;
    }
    uint8_t* at = buf->data;
    av_buffer_unref(&buf);  // the record holds its own reference
    for (int p = 0; p < record.nb_planes; ++p) {
        if (sizes[p]) std::memcpy(at, rows[p], sizes[p]);
        record.planes[p] = PlaneView{at, sizes[p], sizes[p]};
        at += sizes[p];
    }
}

bool same_picture(const CachedFrame& a, const CachedFrame& b) {
    if (a.nb_planes != b.nb_planes || a.bytes_per_sample != b.bytes_per_sample || a.plane_width != b.plane_width ||
        a.plane_height != b.plane_height || a.qp_map != b.qp_map || a.cb_offset != b.cb_offset ||
        a.cr_offset != b.cr_offset) {
        return false;
    }
    std::vector<uint8_t> row_a, row_b;
    for (int p = 0; p < a.nb_planes; ++p) {
        const auto row_bytes = static_cast<size_t>(a.plane_width[p]) * static_cast<size_t>(a.bytes_per_sample);
        row_a.resize(row_bytes);
        row_b.resize(row_bytes);
        for (int32_t r = 0; r < a.plane_height[p]; ++r) {
            a.planes[p].copy_to(static_cast<size_t>(r) * static_cast<size_t>(a.linesize[p]), row_a.data(), row_bytes);
            b.planes[p].copy_to(static_cast<size_t>(r) * static_cast<size_t>(b.linesize[p]), row_b.data(), row_bytes);
            if (row_a != row_b) return false;
        }
    }
    return true;
}

}  // namespace morvane
