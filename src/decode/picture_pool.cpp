#include "decode/picture_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "decode/picture_store.h"
#include "session/process_fork.h"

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

// Every field is guarded by registry_mutex(), which a fork also takes: a child never
// starts with it held by a thread it does not have, and may drop its inherited Frames.
struct Shelf {
    size_t size = 0;           // bytes of each buffer
    uint64_t layout = 0;       // what its buffers hold, for the store (SpareBuffers::Kind)
    size_t keep = 0;           // the most buffers, handed out and free, kept mapped
    size_t spare = 0;          // free buffers kept whatever is handed out
    size_t handed_out = 0;
    std::vector<uint8_t*> free;  // mapped, for the next picture
    bool retired = false;      // the pool let go of it: whatever comes back goes to the store
    bool takes_spares = false;  // a new buffer may be one of the store's (picture_store.h)
    uint64_t generation = 0;   // process_fork::generation() of the process that made it
};

namespace {

// By size, never by shelf: once the lock is let go, the last buffer of a retired shelf may
// come back on another thread and delete the shelf.
void unmap(size_t size, uint8_t* data) {
    munmap(data, size);  // fails only for a range never mapped
}

// A buffer comes back: kept while the shelf holds no more than it keeps, or while fewer
// than the spare ones are free, else unmapped. The spare ones matter when the caller holds
// Frames the cache has let go (a batch, a DataLoader's sample): every buffer is then handed
// out, and without them each picture decoded on the way, evicted at once, would be unmapped
// and the next one mapped and faulted in anew (a sixth of the decoding time at 1080p).
// A retired shelf's buffers go to the process's store, for the next pool of their size and
// layout; the last takes the shelf with it.
void give_back(void* opaque, uint8_t* data) {
    auto* shelf = static_cast<Shelf*>(opaque);
    // Read while this buffer, still counted as handed out, keeps the shelf.
    const size_t size = shelf->size;
    const uint64_t layout = shelf->layout;
    if (shelf->generation != process_fork::generation()) {
        // A forked child's copy of the pixels: unmapped there, and the shelf, its parent's
        // pool's, left alone.
        unmap(size, data);
        return;
    }
    bool keep = false;
    bool retired = false;
    bool last = false;
    size_t most = 0;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        --shelf->handed_out;
        retired = shelf->retired;
        keep = !retired &&
               (shelf->handed_out + shelf->free.size() < shelf->keep || shelf->free.size() < shelf->spare);
        if (keep) shelf->free.push_back(data);
        last = retired && shelf->handed_out == 0;
        most = shelf->keep;
    }
    if (retired) {
        picture_store::put({size, layout}, data, most);
    } else if (!keep) {
        unmap(size, data);
    }
    if (last) delete shelf;
}

// Per frame thread one picture in progress, and two more, so that a picture coming back a
// moment late is no new mapping.
size_t in_flight(const AVCodecContext* ctx) {
    const auto threads = static_cast<size_t>(ctx->thread_count > 1 ? ctx->thread_count : 1);
    return threads + 2;
}

// The pictures the decoder holds at once, as far as the stream so far tells: its reference
// pictures (the SPS's count, which the decoder sets as `refs`), those waiting to be put out
// in display order, the one being decoded, and those in flight.
size_t working_set(const AVCodecContext* ctx) {
    const auto refs = static_cast<size_t>(ctx->refs > 0 ? ctx->refs : PicturePool::kDecoderPictures);
    const auto delay = static_cast<size_t>(ctx->has_b_frames > 0 ? ctx->has_b_frames : 0);
    return std::min(refs, PicturePool::kDecoderPictures) + delay + 1 + in_flight(ctx);
}

AVBufferRef* take_buffer(Shelf* shelf, size_t keep, size_t spare) {
    uint8_t* data = nullptr;
    bool takes_spares = false;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        shelf->keep = keep;
        shelf->spare = spare;
        if (!shelf->free.empty()) {
            data = shelf->free.back();
            shelf->free.pop_back();
        }
        ++shelf->handed_out;
        takes_spares = shelf->takes_spares;
    }
    if (!data && takes_spares) data = picture_store::take({shelf->size, shelf->layout});
    if (!data) {
        void* mapped = mmap(nullptr, shelf->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped != MAP_FAILED) {
            data = static_cast<uint8_t*>(mapped);
            picture_store::count_mapped();
        }
    }
    AVBufferRef* buf = data ? av_buffer_create(data, shelf->size, give_back, shelf, 0) : nullptr;
    if (!buf) {
        if (data) {
            give_back(shelf, data);
        } else {
            std::lock_guard<std::mutex> lock(registry_mutex());
            --shelf->handed_out;
        }
    }
    return buf;
}

// The shelf's free buffers go to the store now, the others as they come back. Once the
// lock is let go the shelf belongs to the buffers still handed out, the last of which
// deletes it, maybe on another thread at once: nothing of it is read after.
void retire(Shelf*& shelf) {
    if (!shelf) return;
    std::vector<uint8_t*> free;
    size_t size = 0;
    uint64_t layout = 0;
    size_t most = 0;
    bool unused = false;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        shelf->retired = true;
        free.swap(shelf->free);
        size = shelf->size;
        layout = shelf->layout;
        most = shelf->keep;
        unused = shelf->handed_out == 0;
    }
    for (uint8_t* data : free) picture_store::put({size, layout}, data, most);
    if (unused) delete shelf;
    shelf = nullptr;
}

}  // namespace

PicturePool::~PicturePool() {
    if (key) {
        std::lock_guard<std::mutex> lock(registry_mutex());
        registry().erase(key);
    }
    release();
}

void PicturePool::attach(AVCodecContext* ctx, const AVCodec* codec, size_t cached, bool spares) {
    picture_store::expire();  // a decoder opening: the spares nobody took meanwhile go
    if (!(codec->capabilities & AV_CODEC_CAP_DR1)) return;
    cached_pictures = cached;
    takes_spares = spares;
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
    picture_store::expire();
    for (Shelf*& shelf : shelves) retire(shelf);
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
        shelves[i] = new (std::nothrow) Shelf;
        if (!shelves[i]) return AVERROR(ENOMEM);
        shelves[i]->size = sizes[i] + kSlack;
        shelves[i]->generation = process_fork::generation();
        shelves[i]->takes_spares = takes_spares;
        // The plane and the picture's format and coded size, which fix the region the
        // decoder writes: dimensions below 2^20, as FFmpeg's own limits keep them.
        shelves[i]->layout = static_cast<uint64_t>(i) << 60 | static_cast<uint64_t>(frame->format & 0xffff) << 40 |
                             static_cast<uint64_t>(frame->width & 0xfffff) << 20 |
                             static_cast<uint64_t>(frame->height & 0xfffff);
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
    const size_t keep = self->cached_pictures + working_set(ctx);
    const size_t spare = in_flight(ctx);
    int i = 0;
    for (; i < 4 && self->shelves[i]; ++i) {
        frame->linesize[i] = self->linesize[i];
        frame->buf[i] = take_buffer(self->shelves[i], keep, spare);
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
