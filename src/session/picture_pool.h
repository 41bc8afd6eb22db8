// The buffers the decoder decodes its pictures into, in place of FFmpeg's default
// allocator. Cached records hold pictures of the pool, so it grows by the cache's
// capacity: 200 MB of new buffers while the first 64 1080p pictures come out.
//
// FFmpeg's default pool zeroes each new buffer (av_buffer_allocz), and a frame-threaded
// decoder takes buffers in the setup stage of each frame thread, one thread at a time
// under a lock: the page faults of those 200 MB then stall the whole pipeline, doubling
// the time of the first 100 pictures. Here each buffer is mapped fresh from the kernel,
// which gives pages that read as zero without writing them, so a page faults in where the
// decoding threads first write it, in parallel. Freed buffers go back to the pool and are
// unmapped with it.
//
// Fork: a child never touches the pools of its parent, whose locks a frame thread may have
// held at the fork. A picture's buffer released in a child is unmapped there and never
// goes back to a pool; the pools themselves are the session's to forget.
#pragma once

#include <array>
#include <mutex>

struct AVBufferPool;
struct AVCodec;
struct AVCodecContext;
struct AVFrame;

namespace morvane {

class PicturePool {
public:
    PicturePool() = default;
    PicturePool(const PicturePool&) = delete;
    PicturePool& operator=(const PicturePool&) = delete;
    // Buffers still referenced (by records) stay valid: each is unmapped when its last
    // reference goes.
    ~PicturePool();

    // Makes `ctx` allocate its pictures here; a decoder without direct rendering keeps
    // FFmpeg's allocator. `ctx` must be freed before the pool. The pool is found again by
    // the context's opaque (this pool where none is set), which frame threads copy.
    void attach(AVCodecContext* ctx, const AVCodec* codec);
    // Unmaps the buffers nothing references; the others go when their last reference does.
    // The next picture makes new pools.
    void release();

private:
    static int get_buffer(AVCodecContext* ctx, AVFrame* frame, int flags);
    // Pools for pictures of the frame's format and size, made anew when they change.
    int update(AVCodecContext* ctx, const AVFrame* frame);

    const void* key = nullptr;  // the contexts' opaque this pool is registered under
    std::mutex mutex;  // FFmpeg serialises get_buffer2 across frame threads; this is cheap insurance
    int format = -1;
    int width = 0;
    int height = 0;
    std::array<AVBufferPool*, 4> pools{};
    std::array<int, 4> linesize{};
};

}  // namespace morvane
