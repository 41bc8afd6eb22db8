// One decoded picture, copied out of the decoder: planes with their row padding, the
// per-macroblock QP map and the chroma QP offsets. Built complete, never changed, shared
// by std::shared_ptr, so any number of threads may read it and it outlives its session.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

struct AVFrame;
struct AVVideoEncParams;

namespace morvane {

// Allocates without zero-filling: every byte of a plane is then written by the copy from
// the decoder, and clearing 3 MB per 1080p picture first costs as much as the copy.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind { using other = DefaultInitAllocator<U>; };
    DefaultInitAllocator() = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) { ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...); }
};

using PlaneBytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// Samples of a subsampled plane: x / 2^s rounded up.
inline int32_t ceil_rshift(int32_t x, int s) { return -((-x) >> s); }

struct CachedFrame {
    int64_t pts = 0;  // the stream's, or for a stream without any the synthetic one
    char pict_type = '?';  // the decoder's picture type: 'I', 'P', 'B' ('?': none reported)
    int32_t width = 0;
    int32_t height = 0;
    std::string pix_fmt;
    std::array<PlaneBytes, 3> planes;  // plane_height[p] rows of linesize[p] bytes
    std::array<int32_t, 3> linesize{};
    std::array<int32_t, 3> plane_width{};
    std::array<int32_t, 3> plane_height{};
    int32_t nb_planes = 0;
    int32_t bytes_per_sample = 1;
    std::vector<int8_t> qp_map;                  // mb_rows x mb_cols, row-major; -1 = no value
    int32_t mb_rows = 0;
    int32_t mb_cols = 0;
    int32_t cb_offset = 0;
    int32_t cr_offset = 0;
};

// Copies a picture the decoder has just returned: the cropping window its crop_* fields
// give, to the sample, of a picture the decoder left at its coded size (width, height and
// the QP map are the window's). `frame` is read, not released.
// Throws std::bad_alloc, and std::length_error for a bottom-up (negative linesize) plane.
std::shared_ptr<CachedFrame> build_cached_frame(const AVFrame* frame, int64_t pts);

// Places the blocks of exported encoding parameters on the macroblock grid of `record`
// and takes its chroma offsets; `record.qp_map` must already be sized and filled with -1.
// (origin_x, origin_y) is the window's top-left sample in the coded picture: cell (0, 0)
// is the block that holds it, and cell (r, c) the block r rows and c columns further on.
void apply_enc_params(const AVVideoEncParams& params, CachedFrame& record, int32_t origin_x = 0,
                      int32_t origin_y = 0);

}  // namespace morvane
