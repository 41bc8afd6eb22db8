// Where a session's bytes come from: a file by path, bytes in memory, or anything else that
// can read at an offset (the binding's Python file-likes and URLs). The session reads every
// source through its own AVIOContext (source_io.h), so FFmpeg never opens a file or a URL
// itself.
//
// A reader reads at an absolute offset and keeps no position of its own: a forked child
// shares an open file's offset with its parent, and a reader that relied on it would read
// wherever the other process left it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "source/read_plan.h"

namespace morvane {

// The source could not be opened. `system_error` is the system's error number (ENOENT,
// EACCES, ...), or 0 where FFmpeg gave an error of its own.
class OpenError : public std::runtime_error {
public:
    OpenError(const std::string& what, int system_error) : std::runtime_error(what), system_error(system_error) {}
    int system_error;
};

// One opening of a source.
struct SourceReader {
    // Reads up to `size` bytes at `offset` into `buf`: the count read (0 at the end), or a
    // negative AVERROR code. Throws to abandon the call in progress (a Python exception);
    // the exception reaches the session's caller.
    std::function<int64_t(int64_t offset, uint8_t* buf, size_t size)> read_at;
    int64_t size = -1;  // bytes, -1 when unknown
    int64_t mtime_ns = -1;  // the file's modification time, -1 for a source without one
    // A pipe is read in order, whatever the offset; FFmpeg seeks only within its buffer.
    bool seekable = true;
    // Set by a reader whose requests each cost a latency (planned_reader.h): the reads that
    // follow will lie within these ranges, which it may fetch at once. Throws what the
    // source raises. Files and memory have none: they are read where they are asked.
    std::function<void(const std::vector<ByteRange>& ranges)> plan;
};

// What the binding knows of a source beyond the session's needs (the Python object it came
// from, for pickling); opaque here.
struct SourceOrigin;

struct Source {
    // What messages, log records and repr call the source: the path, the URL, or
    // "<bytes 12.3 MB>".
    std::string name;
    // The file name whose extension FFmpeg may go by when it probes the format; empty for
    // none. Only a path source names a real file.
    std::string probe_name;
    bool is_path = false;
    // Whether readers of separate openings may read at once from several threads: a file
    // or memory, never a Python object, whose reads each seek and read under the GIL.
    bool concurrent_openings = false;
    // A file by path or bytes in memory: what a read past a frame costs is the decoding
    // alone, never a fetch (read_pattern.h).
    bool local = false;
    // Called at each opening of the demuxer (a forked child opens again). Throws
    // OpenError "Cannot open input video: ..." when the source cannot be opened.
    std::function<SourceReader()> open;
    std::shared_ptr<SourceOrigin> origin;
};

// A file by path, read with pread. Throws std::invalid_argument for a NUL byte in it.
Source path_source(const std::string& path);

// A reader of the regular file open on `fd` (not taken: the reader reads a duplicate of it,
// which outlives the caller's closing `fd`), read with pread. One without `read_at` when
// `fd` is no regular file or cannot be duplicated.
SourceReader descriptor_reader(int fd);

// `size` bytes at `data`, read in place; `keep_alive` owns them for as long as the source
// lives.
Source buffer_source(const uint8_t* data, size_t size, std::string name, std::shared_ptr<const void> keep_alive);

// A byte count as people read it: "812 B", "12.3 kB", "12.3 MB", "1.2 GB" (powers of 1000).
std::string size_text(int64_t bytes);

}  // namespace morvane
