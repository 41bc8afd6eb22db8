// FFmpeg's log, collected instead of printed, for the binding to hand to Python's logging.
//
// FFmpeg logs from whichever thread it runs on, its frame and slice threads included, and
// those never hold the GIL. So the collector calls nothing back: it only files each line
// under a lock of its own, and the binding takes the lines when a call holds the GIL
// again. The collector is process-wide, as FFmpeg's log callback is.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace morvane::ffmpeg_log {

// What a session's FFmpeg contexts point at through their `opaque` field, so that their
// lines, those of the decoder's frame threads included, are filed under that session. A
// pointer counts only while its Source lives: another library may set `opaque` on
// contexts of the same FFmpeg for its own ends.
class Source {
public:
    // With `files_under`, which must outlive it, its lines are filed under that one: a
    // session's extra decoders each have contexts of their own, and their lines are the
    // session's.
    explicit Source(std::string path, const Source* files_under = nullptr);
    ~Source();  // what is still filed under it belongs to no session from then on
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    const std::string path;
    const Source* const files_under;
};

// While one lives, the lines this thread logs that no context names a Source for are
// filed under `source`: those of the parsers that a demuxer and a scan make for
// themselves, whose contexts nobody can point at a session. One per call into a session.
class ThreadSource {
public:
    explicit ThreadSource(const Source* source);
    ~ThreadSource();
    ThreadSource(const ThreadSource&) = delete;
    ThreadSource& operator=(const ThreadSource&) = delete;

private:
    const Source* outer;
};

struct Message {
    int level;              // FFmpeg's AV_LOG_* level
    bool expected_at_seek;  // a line that decoding from a key frame of an open GOP causes
    std::string text;       // the line as FFmpeg prints it, "[h264 @ 0x...] ...", no newline
    std::string path;       // the path of the session it is filed under; empty for none
};

// Most lines held at once; further ones are counted and reported as one line.
constexpr size_t kMaxPending = 1000;

// Routes FFmpeg's log into the collector for the rest of the process. Safe to call again.
void install();

// Removes and returns, oldest first, the lines filed under `source` and those of no
// session. Cheap when there are none.
std::vector<Message> take(const Source* source);

// Counts `count` lines at `level` as dropped: the next take() reports them in one line.
void count_dropped(size_t count, int level);

// Whether a line is one that decoding from a key frame that is no IDR picture is expected
// to log: the leading pictures of an open GOP reference pictures before the key frame,
// which a decoder that starts there never had.
bool expected_at_seek(const std::string& text);

// Whether install() has run: the lines go to the collector rather than to stderr.
bool installed();

// While one lives, FFmpeg's complaints about what is being probed are silenced, all but
// fatal lines. With the collector installed only this thread's lines are dropped, so
// openings on other threads, and the level the user set, are left alone. Without it the
// process-wide level is lowered, once for all openings that overlap, and put back when the
// last of them ends.
class QuietScope {
public:
    QuietScope();
    ~QuietScope();
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;

private:
    bool lowered_level;
};

}  // namespace morvane::ffmpeg_log
