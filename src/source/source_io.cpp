#include "source/source_io.h"

#include <climits>
#include <cstdio>
#include <new>
#include <utility>
#include <stdexcept>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace morvane {
namespace {

// Twice FFmpeg's own file buffer: a Python reader pays a call per refill.
constexpr int kBufferSize = 64 * 1024;

}  // namespace

SourceIo::SourceIo(SourceReader reader) : reader_(std::move(reader)) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (!buffer) throw std::bad_alloc();
    ctx_ = avio_alloc_context(buffer, kBufferSize, 0, this, &SourceIo::read_packet, nullptr, &SourceIo::seek);
    if (!ctx_) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    if (!reader_.seekable) ctx_->seekable = 0;
}

SourceIo::~SourceIo() {
    // FFmpeg may have replaced the buffer; the context's own pointer is the one to free.
    if (ctx_) av_freep(&ctx_->buffer);
    avio_context_free(&ctx_);
}

void SourceIo::rethrow_pending() {
    if (!pending_) return;
    std::exception_ptr error = pending_;
    pending_ = nullptr;
    ctx_->error = 0;
    ctx_->eof_reached = 0;
    std::rethrow_exception(error);
}

int64_t SourceIo::read_at(int64_t offset, uint8_t* buf, size_t size) {
    const int64_t got = reader_.read_at(offset, buf, size);
    if (got > 0) {
        bytes_read += got;
        ++reads;
    }
    return got;
}

void SourceIo::end_packet_heads() {
    if (!heads_) return;
    heads_.reset();
    // A read context's flush drops its buffer, zeros of the samples included, and reads
    // nothing; the next seek reads again.
    avio_flush(ctx_);
}

int SourceIo::read_packet(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<SourceIo*>(opaque);
    if (self->pending_) return AVERROR_EXTERNAL;
    if (self->stop_ && self->stop_->load()) return AVERROR_EXIT;
    int64_t got;
    try {
        if (self->heads_) {
            got = self->heads_->fill(self->pos_, buf, static_cast<size_t>(size),
                                     [self](int64_t offset, uint8_t* dst, size_t n) {
                                         const int64_t read = self->reader_.read_at(offset, dst, n);
                                         if (read > 0) self->bytes_read += read;
                                         return read;
                                     });
            if (got > 0 && got <= size) {
                self->pos_ += got;
                ++self->reads;
                return static_cast<int>(got);
            }
        } else {
            got = self->reader_.read_at(self->pos_, buf, static_cast<size_t>(size));
        }
    } catch (...) {
        self->pending_ = std::current_exception();
        return AVERROR_EXTERNAL;
    }
    // Checked as the 64-bit count it is: narrowed first, a negative count could pass for a
    // length beyond the buffer. Past the size asked, the reader wrote past `buf` already,
    // or claims bytes it never wrote: either way nothing of it is used.
    if (got < 0) return got >= INT_MIN ? static_cast<int>(got) : AVERROR(EIO);
    if (got == 0) return AVERROR_EOF;
    if (got > size) return AVERROR(EIO);
    self->pos_ += got;
    self->bytes_read += got;
    ++self->reads;
    return static_cast<int>(got);
}

int64_t SourceIo::seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<SourceIo*>(opaque);
    if (self->pending_) return AVERROR_EXTERNAL;
    const int64_t size = self->reader_.size;
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return size >= 0 ? size : AVERROR(ENOSYS);
        case SEEK_SET: break;
        case SEEK_CUR: offset += self->pos_; break;
        case SEEK_END:
            if (size < 0) return AVERROR(ENOSYS);
            offset += size;
            break;
        default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    if (!self->reader_.seekable && offset != self->pos_) return AVERROR(ESPIPE);
    self->pos_ = offset;
    return offset;
}

}  // namespace morvane
