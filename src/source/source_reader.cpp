/*
 * Builds readers over a path, an open descriptor or a block of memory, all behind the same read_at
 * callback. Sources are lazy: each call of open makes a new reader, and a path is opened anew each
 * time. What a reader needs to stay valid, a descriptor or the buffer's owner, is captured in its
 * callback and lives as long as the last copy of it. Read errors come back as negative AVERROR
 * codes, while failures to open a path throw.
 */
#include "source/source_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/error.h>
}

#include "session/interrupt.h"

namespace morvane {
namespace {

// Makes null bytes visible, since an exception's what() is read as a C string and would end at the
// first one.
std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\0') {
            out += "\\x00";
        } else {
            out += c;
        }
    }
    return out;
}

std::string error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof buf);
    return std::string(buf);
}

// The descriptor of one opening, closed when the last reader copy goes.
struct Descriptor {
    int fd;
    explicit Descriptor(int fd_) : fd(fd_) {}
    ~Descriptor() { ::close(fd); }
    // A copy would close the same descriptor number twice, perhaps after another opening had been
    // given it; sharing goes through shared_ptr instead.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// pread: the descriptor's own offset, which a forked child and any other reader of the
// same open file share, is never used.
std::function<int64_t(int64_t, uint8_t*, size_t)> read_at_offsets(const std::shared_ptr<Descriptor>& file) {
    // Capturing the shared_ptr by value keeps the descriptor open for as long as a copy of this
    // callback exists.
    return [file](int64_t offset, uint8_t* buf, size_t size) -> int64_t {
        const ssize_t got = restarting([&] { return ::pread(file->fd, buf, size, static_cast<off_t>(offset)); });
        return got >= 0 ? got : AVERROR(errno);
    };
}

}  // namespace

Source path_source(const std::string& path) {
    // c_str() would end at the null byte, and open() would then take a shorter path than the one
    // named.
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument("Embedded null byte in path: " + printable(path));
    }
    Source source;
    source.name = path;
    source.probe_name = path;
    source.is_path = true;
    source.concurrent_openings = true;
    source.local = true;
    source.open = [path]() {
        // A FIFO's opening waits for a writer, for as long as Ctrl-C lets it.
        const int fd = restarting([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
        if (fd < 0) {
            // Saved first, because building the message may itself change errno.
            const int err = errno;
            throw OpenError("Cannot open input video: " + path + " (" + error_text(AVERROR(err)) + ")", err);
        }
        // Owned from here on, so the throws below close it.
        auto file = std::make_shared<Descriptor>(fd);
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            const int err = errno;
            throw OpenError("Cannot open input video: " + path + " (" + error_text(AVERROR(err)) + ")", err);
        }
        // Opening a directory read-only succeeds, so it has to be refused here rather than at the
        // first read.
        if (S_ISDIR(st.st_mode)) {
            throw OpenError("Cannot open input video: " + path + " (" + error_text(AVERROR(EISDIR)) + ")", EISDIR);
        }
        SourceReader reader;
        // Only a regular file's st_size counts as its length; for anything else the size is -1,
        // unknown.
        reader.size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
        reader.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode)) {
            reader.seekable = false;
            // These have no offsets to read at, so the offset is ignored and each read takes the
            // next bytes. The caller must read in sequence, which seekable = false tells it.
            reader.read_at = [file](int64_t, uint8_t* buf, size_t size) -> int64_t {
                const ssize_t got = restarting([&] { return ::read(file->fd, buf, size); });
                return got >= 0 ? got : AVERROR(errno);
            };
            return reader;
        }
        reader.read_at = read_at_offsets(file);
        return reader;
    };
    return source;
}

SourceReader descriptor_reader(int fd) {
    // The reader owns a duplicate, so the caller may close fd at any time. A duplicate shares its
    // file offset with the original, but pread leaves that offset alone.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return SourceReader{};
    auto file = std::make_shared<Descriptor>(own);
    struct stat st {};
    // An empty reader, rather than an exception, tells the caller that this descriptor cannot be
    // used; the duplicate is closed on return.
    if (fstat(own, &st) != 0 || !S_ISREG(st.st_mode)) return SourceReader{};
    SourceReader reader;
    reader.size = static_cast<int64_t>(st.st_size);
    reader.read_at = read_at_offsets(file);
    return reader;
}

Source buffer_source(const uint8_t* data, size_t size, std::string name, std::shared_ptr<const void> keep_alive) {
    Source source;
    source.name = std::move(name);
    source.concurrent_openings = true;
    source.local = true;
    // The bytes are not copied: data must stay valid and unchanged while keep_alive is held, by
    // the source or by any reader it opened.
    source.open = [data, size, keep_alive]() {
        SourceReader reader;
        reader.size = static_cast<int64_t>(size);
        reader.read_at = [data, size, keep_alive](int64_t offset, uint8_t* buf, size_t want) -> int64_t {
            if (offset < 0) return AVERROR(EINVAL);
            if (static_cast<uint64_t>(offset) >= size) return 0;
            // Cut to what is left: 5 bytes wanted at offset 8 of 10 copies 2. The check above
            // keeps the subtraction from wrapping round.
            const size_t n = std::min(want, size - static_cast<size_t>(offset));
            std::memcpy(buf, data + offset, n);
            return static_cast<int64_t>(n);
        };
        return reader;
    };
    return source;
}

std::string size_text(int64_t bytes) {
    char text[32];
    // Units are decimal, in steps of 1000: 999 gives "999 B", 1536 gives "1.5 kB" and 2500000
    // gives "2.5 MB".
    if (bytes < 1000) {
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    } else if (bytes < 1000 * 1000) {
        std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
    } else if (bytes < 1000LL * 1000 * 1000) {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    }
    return text;
}

}  // namespace morvane
