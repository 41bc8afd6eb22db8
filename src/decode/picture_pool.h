// The buffers the decoder decodes its pictures into, in place of FFmpeg's default
// allocator. Cached records hold pictures of the pool, so it grows by the cache's
// capacity: 200 MB of new buffers while the first 64 1080p pictures come out.
//
// FFmpeg's default pool zeroes each new buffer (av_buffer_allocz), and a frame-threaded
// decoder takes buffers in the setup stage of each frame thread, one thread at a time
// under a lock: the page faults of those 200 MB then stall the whole pipeline, doubling
// the time of the first 100 pictures. Here each buffer is mapped fresh from the kernel,
// which gives pages that read as zero without writing them, so a page faults in where the
// decoding threads first write it, in parallel.
//
// A buffer whose last reference goes (a dropped Frame, an evicted record) comes back to the
// pool, which keeps it for the next picture only while the buffers it holds, handed out
// and kept, number no more than the cache's capacity and the decoder's working set, or
// while it has fewer free than the decoder has pictures in flight: the rest go back to the
// system at once, so that the memory of dropped Frames does not stay with the session
// until it closes.
//
// A shelf let go (the session closes, the decoder is opened anew, the size changes) gives its
// buffers to the process's store (picture_store.h), where the next pool of that size and
// layout finds them with their pages in: a DataLoader's next clip or a batch's extra
// decoder starts warm.
//
// Fork: the pool's one lock is held across a fork (process_fork), so a child never starts
// with it taken by a frame thread it does not have; a buffer released in a child goes back
// to the child's copy of its shelf or is unmapped there.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;

namespace morvane {

// The buffers of one plane size: shared by the pool and every buffer it handed out, so
// that a buffer coming back after the pool is gone still finds it (picture_pool.cpp).
struct Shelf;

class PicturePool {
public:
    // The most reference pictures an H.264 decoder holds.
    static constexpr size_t kDecoderPictures = 16;

    PicturePool() = default;
    PicturePool(const PicturePool&) = delete;
    PicturePool& operator=(const PicturePool&) = delete;
    // Buffers still referenced (by records) stay valid: each goes to the process's store
    // when its last reference goes.
    ~PicturePool();

    // Makes `ctx` allocate its pictures here; a decoder without direct rendering keeps
    // FFmpeg's allocator. `ctx` must be freed before the pool. The pool is found again by
    // the context's opaque (this pool where none is set), which frame threads copy.
    // `cached_pictures`: how many pictures the session's cache keeps. `take_spares`: new
    // buffers may be the store's, holding earlier pictures, rather than fresh zeroed pages.
    void attach(AVCodecContext* ctx, const AVCodec* codec, size_t cached_pictures, bool take_spares = true);
    // Gives the buffers nothing references to the process's store; the others go there
    // when their last reference does. The next picture makes new shelves.
    void release();

private:
    static int get_buffer(AVCodecContext* ctx, AVFrame* frame, int flags);
    // Shelves for pictures of the frame's format and size, made anew when they change. Each
    // keeps as many buffers as the cache and the decoder's working set need.
    int update(AVCodecContext* ctx, const AVFrame* frame);

    const void* key = nullptr;  // the contexts' opaque this pool is registered under
    std::mutex mutex;  // FFmpeg serialises get_buffer2 across frame threads; this is cheap insurance
    int format = -1;
    int width = 0;
    int height = 0;
    std::array<Shelf*, 4> shelves{};
    std::array<int, 4> linesize{};
    size_t cached_pictures = 0;
    bool takes_spares = true;
};

}  // namespace morvane
