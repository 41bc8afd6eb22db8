// One decoded picture: planes that reference the decoder's own buffers, the per-block QP
// map (the codec's block grid, codec.h) and the chroma QP offsets. Built complete, never changed, shared by
// std::shared_ptr, so any number of threads may read it. It holds a reference to each
// buffer its planes lie in, so it stays valid after eviction, a seek or flush, and after
// its session is gone: FFmpeg hands such a buffer back to its pool, or frees it, only when
// its last reference goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVBufferRef;
struct AVFrame;
struct AVVideoEncParams;

namespace morvane {

// Samples of a subsampled plane: x / 2^s rounded up.
inline int32_t ceil_rshift(int32_t x, int s) { return -((-x) >> s); }

// One plane as the accessors hand it out: `size()` bytes, the window's rows at the
// decoder's stride, from its first sample on. The first `stored` of them are the
// decoder's, in a buffer the record holds; the rest read as zero. Those are the bytes a
// window starting `left` samples in reaches past the coded row holding its last row.
struct PlaneView {
    const uint8_t* data = nullptr;
    size_t bytes = 0;
    size_t stored = 0;

    size_t size() const { return bytes; }
    bool empty() const { return bytes == 0; }
    // Copies bytes [offset, offset + n) of the plane into `dst`; the range must lie within
    // size(). Only the stored part is read.
    void copy_to(size_t offset, uint8_t* dst, size_t n) const;
};

// The references a record holds to the buffers its planes lie in, released with it.
class BufferRefs {
public:
    BufferRefs() = default;
    BufferRefs(const BufferRefs&) = delete;
    BufferRefs& operator=(const BufferRefs&) = delete;
    ~BufferRefs();
    // A new reference to `buf`, once per buffer. Throws std::bad_alloc.
    void hold(const AVBufferRef* buf);

private:
    std::array<AVBufferRef*, 3> refs{};
};

struct CachedFrame {
    int64_t pts = 0;  // the stream's, or for a stream without any the synthetic one
    char pict_type = '?';  // the decoder's picture type: 'I', 'P', 'B' ('?': none reported)
    int32_t width = 0;
    int32_t height = 0;
    std::string pix_fmt;
    std::array<PlaneView, 3> planes;  // plane_height[p] rows of linesize[p] bytes
    std::array<int32_t, 3> linesize{};
    std::array<int32_t, 3> plane_width{};
    std::array<int32_t, 3> plane_height{};
    int32_t nb_planes = 0;
    int32_t bytes_per_sample = 1;
    std::vector<int8_t> qp_map;                  // mb_rows x mb_cols blocks, row-major; -1 = no value
    int32_t mb_rows = 0;
    int32_t mb_cols = 0;
    int32_t cb_offset = 0;
    int32_t cr_offset = 0;
    BufferRefs buffers;  // what `planes` point into
    // loop_filter "before" only (loop_filter.h): the normally filtered picture of the same
    // decode, whose samples `planes` are before the filter; null in the other modes.
    std::shared_ptr<CachedFrame> filtered;
};

// Takes a picture the decoder has just returned: the cropping window its crop_* fields
// give, to the sample, of a picture the decoder left at its coded size (width, height and
// the QP map are the window's). The planes reference the picture's buffers; the QP map and
// offsets are read from its side data now, on a grid of `qp_block_size` square blocks (the
// codec's, codec.h). `frame` is read, not released.
// Throws std::bad_alloc; std::length_error for a bottom-up (negative linesize) plane, and
// std::invalid_argument for a plane that lies in none of the picture's reference-counted
// buffers, which no decoder hands out. With `samples` (a second picture of the same format
// and size, such as the one before deblocking), the planes are that picture's.
std::shared_ptr<CachedFrame> build_cached_frame(const AVFrame* frame, int64_t pts, int32_t qp_block_size,
                                                const AVFrame* samples = nullptr);

// Gives `record`, whose geometry is set (nb_planes, bytes_per_sample, plane_width,
// plane_height), planes in one new buffer of its own, each packed at its row size and
// copied from `rows[p]`, which holds plane p's samples the same way: a record rebuilt from
// its data rather than decoded (an unpickled Frame). Throws std::bad_alloc.
void fill_own_planes(CachedFrame& record, const std::array<const uint8_t*, 3>& rows);

// Whether two records hold the same picture: geometry, the visible samples of every plane
// (row padding aside), the QP map and the chroma offsets.
bool same_picture(const CachedFrame& a, const CachedFrame& b);

// Places the blocks of exported encoding parameters on the grid of `block_size` square
// blocks of `record` and takes its chroma offsets; `record.qp_map` must already be sized
// and filled with -1. (origin_x, origin_y) is the window's top-left sample in the coded
// picture: cell (0, 0) is the block that holds it, and cell (r, c) the block r rows and c
// columns further on. Returns true when every block sat at its own place of a raster of
// such blocks, which is walked without a division per block; false when the general loop
// placed them.
bool apply_enc_params(const AVVideoEncParams& params, CachedFrame& record, int32_t block_size, int32_t origin_x = 0,
                      int32_t origin_y = 0);

}  // namespace morvane
