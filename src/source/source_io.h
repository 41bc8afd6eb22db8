// The AVIOContext through which a session's demuxer reads its source (source_reader.h).
//
// An exception from the reader cannot cross FFmpeg's C frames: the callback keeps it and
// reports an I/O error to FFmpeg, and the session rethrows it once FFmpeg's call returns
// (rethrow_pending), so that the caller sees the reader's own exception. Until then every
// further read and seek fails at once without calling the reader again.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "index/packet_heads.h"
#include "source/source_reader.h"

struct AVIOContext;

namespace morvane {

class SourceIo {
public:
    explicit SourceIo(SourceReader reader);
    ~SourceIo();
    SourceIo(const SourceIo&) = delete;
    SourceIo& operator=(const SourceIo&) = delete;

    AVIOContext* context() const { return ctx_; }
    // Throws what the reader threw during the last FFmpeg call, if it did, and clears the
    // context's error and end-of-file state so that the next seek reads again.
    void rethrow_pending();
    bool pending() const { return static_cast<bool>(pending_); }
    const SourceReader& reader() const { return reader_; }
    // A read past FFmpeg's buffer, at an absolute offset, counted with the others.
    int64_t read_at(int64_t offset, uint8_t* buf, size_t size);
    // Tells a reader that fetches ahead (SourceReader::plan) what the next reads need;
    // nothing for one that reads where it is asked. Throws what the reader throws.
    void plan_reads(const std::vector<ByteRange>& ranges) {
        if (reader_.plan && !ranges.empty()) reader_.plan(ranges);
    }

    // From here to end_packet_heads(), the demuxer reads of the samples the heads list only
    // their heads' bytes, and zeros for the rest (packet_heads.h). Ending discards what
    // FFmpeg's buffer holds of them.
    // From here on the reader is called no more once `*stop` is set: each read fails at
    // once, and the FFmpeg call under way ends at its next read (the session closes).
    void stop_reading_when(const std::atomic<bool>* stop) { stop_ = stop; }

    void begin_packet_heads(std::shared_ptr<const PacketHeads> heads) { heads_ = std::move(heads); }
    void end_packet_heads();

    int64_t bytes_read = 0;  // what the reader has delivered, for tests and benchmarks
    int64_t reads = 0;

private:
    static int read_packet(void* opaque, uint8_t* buf, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);

    SourceReader reader_;
    AVIOContext* ctx_ = nullptr;
    int64_t pos_ = 0;
    std::shared_ptr<const PacketHeads> heads_;
    std::exception_ptr pending_;
    const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace morvane
