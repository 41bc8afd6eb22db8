#include "picture_pool.h"

#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>

#include "process_fork.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
}

namespace morvane {
namespace {

// The largest stride alignment any FFmpeg build asks for (AVX-512), and the slack its own
// pool adds to every plane for the decoders' over-reads.
constexpr size_t kStrideAlign = 64;
constexpr size_t kSlack = 16 + kStrideAlign - 1;

void unmap(void* opaque, uint8_t* data) {
    munmap(data, reinterpret_cast<uintptr_t>(opaque));  // fails only for a range never mapped
}

AVBufferRef* map_buffer(void*, size_t size) {
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return nullptr;
    AVBufferRef* buf = av_buffer_create(static_cast<uint8_t*>(data), size, unmap,
                                        reinterpret_cast<void*>(static_cast<uintptr_t>(size)), 0);
    if (!buf) munmap(data, size);  // the mapping was just made
    return buf;
}

// A buffer of a pool as a picture holds it. Releasing a pool's own reference takes the
// pool's lock, which a frame thread holds while the pool grows, across the mmap of a new
// buffer: a forked child that did so could wait for good. So a picture holds a lease on
// the pool's reference, whose release in a process other than the one that took it leaves
// the pool alone and only unmaps the child's copy of the pixels.
struct Lease {
    AVBufferRef* pooled;
    uint64_t generation;  // process_fork::generation() when leased
};

void end_lease(void* opaque, uint8_t*) {
    auto* lease = static_cast<Lease*>(opaque);
    if (lease->generation == process_fork::generation()) {
        av_buffer_unref(&lease->pooled);
    } else {
        // The reference itself is the parent's pool's to free: it is leaked.
        munmap(lease->pooled->data, lease->pooled->size);
    }
    delete lease;
}

AVBufferRef* lease(AVBufferPool* pool) {
    AVBufferRef* pooled = av_buffer_pool_get(pool);
    if (!pooled) return nullptr;
    auto* held = new (std::nothrow) Lease{pooled, process_fork::generation()};
    AVBufferRef* buf = held ? av_buffer_create(pooled->data, pooled->size, end_lease, held, 0) : nullptr;
    if (!buf) {
        delete held;
        av_buffer_unref(&pooled);
    }
    return buf;
}

// The pools by the opaque value of the contexts they serve. The opaque names the session
// for FFmpeg's log (ffmpeg_log), and frame threads' copies of a context carry it too, so
// the pool is found from it. Never destroyed: a decoder may still ask during exit.
// A fork takes the lock too, so that no child starts with it held by a decoder thread it
// does not have.
std::mutex& registry_mutex() {
    static auto* m = [] {
        auto* lock = new std::mutex;
        process_fork::hold_across_fork(*lock);
        return lock;
    }();
    return *m;
}

std::map<const void*, PicturePool*>& registry() {
    static auto* r = new std::map<const void*, PicturePool*>;
    return *r;
}

}  // namespace

PicturePool::~PicturePool() {
    if (key) {
        std::lock_guard<std::mutex> lock(registry_mutex());
        registry().erase(key);
    }
    release();
}

void PicturePool::attach(AVCodecContext* ctx, const AVCodec* codec) {
    if (!(codec->capabilities & AV_CODEC_CAP_DR1)) return;
    if (!ctx->opaque) ctx->opaque = this;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        if (key) registry().erase(key);
        key = ctx->opaque;
        registry()[key] = this;
    }
    ctx->get_buffer2 = &PicturePool::get_buffer;
}

void PicturePool::release() {
    // Each pool goes when its last buffer comes back.
    for (AVBufferPool*& pool : pools) av_buffer_pool_uninit(&pool);
    format = -1;
}

// Sizes as FFmpeg's own allocator computes them (libavcodec/get_buffer.c): the decoder's
// aligned dimensions, and a width grown until every plane's stride has its alignment.
int PicturePool::update(AVCodecContext* ctx, const AVFrame* frame) {
    if (frame->format == format && frame->width == width && frame->height == height) return 0;
    release();
    int w = frame->width;
    int h = frame->height;
    int align[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(ctx, &w, &h, align);
    int lines[4];
    for (bool aligned = false; !aligned;) {
        const int ret = av_image_fill_linesizes(lines, static_cast<AVPixelFormat>(frame->format), w);
        if (ret < 0) return ret;
        w += w & ~(w - 1);  // the lowest bit set: the next alignment to try
        aligned = true;
        for (int i = 0; i < 4; ++i) aligned = aligned && lines[i] % align[i] == 0;
    }
    ptrdiff_t strides[4];
    for (int i = 0; i < 4; ++i) strides[i] = lines[i];
    size_t sizes[4];
    const int ret = av_image_fill_plane_sizes(sizes, static_cast<AVPixelFormat>(frame->format), h, strides);
    if (ret < 0) return ret;
    for (int i = 0; i < 4; ++i) {
        linesize[i] = lines[i];
        if (!sizes[i]) continue;
        if (sizes[i] > INT_MAX - kSlack) return AVERROR(EINVAL);
        pools[i] = av_buffer_pool_init2(sizes[i] + kSlack, nullptr, map_buffer, nullptr);
        if (!pools[i]) return AVERROR(ENOMEM);
    }
    format = frame->format;
    width = frame->width;
    height = frame->height;
    return 0;
}

int PicturePool::get_buffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
    PicturePool* self = nullptr;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        auto it = registry().find(ctx->opaque);
        if (it != registry().end()) self = it->second;
    }
    if (!self || ctx->hw_frames_ctx || ctx->codec_type != AVMEDIA_TYPE_VIDEO) {
        return avcodec_default_get_buffer2(ctx, frame, flags);
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    if (const int ret = self->update(ctx, frame); ret < 0) {
        self->release();
        return ret;
    }
    int i = 0;
    for (; i < 4 && self->pools[i]; ++i) {
        frame->linesize[i] = self->linesize[i];
        frame->buf[i] = lease(self->pools[i]);
        if (!frame->buf[i]) {
            av_frame_unref(frame);
            return AVERROR(ENOMEM);
        }
        frame->data[i] = frame->buf[i]->data;
    }
    for (; i < AV_NUM_DATA_POINTERS; ++i) {
        frame->data[i] = nullptr;
        frame->linesize[i] = 0;
    }
    frame->extended_data = frame->data;
    return 0;
}

}  // namespace morvane
