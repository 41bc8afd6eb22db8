// libFuzzer target over the decoding session. An input is a video file followed by a
// trailer that chooses the frame requests:
//
//   [file bytes] [k little-endian uint16 requests] [one byte: k in its low 3 bits, the
//   loop filter's mode in the next 2: 0 or 3 skip, 1 apply, 2 before]
//
// A request v asks for display index v % (num_frames + 2) - 1, so -1 and num_frames (out
// of range) come up too. The file reaches the session as a path into a memfd, the way a
// caller hands it a file. The trailer sits at the end because a container's offsets count
// from the start of the file: a whole clip with a trailer appended (the seeds of
// scripts/fuzz.sh) is still that clip, read with those requests.
//
// Beyond the sanitizers, every outcome is checked against what the binding relies on: a
// returned record is the frame asked for, its planes and QP map have the sizes the copies
// out of them assume, and the only exceptions are the documented ones.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "session/decoder_session.h"

namespace {

volatile uint8_t sink;  // keeps the reads of plane bytes from being optimised away

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "session_fuzzer: %s %s\n", what, detail.c_str());
    std::abort();
}

// `beside`: the filtered picture that a "before" record holds.
void check_record(const morvane::H264DecoderSession& session, int32_t idx, const morvane::CachedFrame& f,
                  bool beside = false) {
    if (f.pts != session.table().frame_pts[idx]) {
        fail("returned another frame than the one asked for", std::to_string(idx));
    }
    if (f.nb_planes < 1 || f.nb_planes > 3) fail("nb_planes", std::to_string(f.nb_planes));
    if (f.qp_map.size() != static_cast<size_t>(f.mb_rows) * f.mb_cols) fail("QP map size");
    for (int8_t qp : f.qp_map) {
        if (qp < -1 || qp > 63) fail("QP out of range", std::to_string(qp));
    }
    if (f.filtered) {
        // "before": the filtered picture of the same decode, the same shape and QPs.
        if (session.options.loop_filter != morvane::LoopFilterMode::kBefore) fail("a filtered picture outside before");
        if (f.filtered->nb_planes != f.nb_planes || f.filtered->plane_width != f.plane_width ||
            f.filtered->plane_height != f.plane_height || f.filtered->qp_map != f.qp_map) {
            fail("the filtered picture's shape or QPs differ");
        }
        if (beside) fail("a filtered picture beside a filtered picture");
        check_record(session, idx, *f.filtered, true);
    } else if (session.options.loop_filter == morvane::LoopFilterMode::kBefore && !beside) {
        fail("no filtered picture in before");
    }
    for (int p = 0; p < f.nb_planes; ++p) {
        const int64_t rows = f.plane_height[p];
        const int64_t linesize = f.linesize[p];
        if (static_cast<int64_t>(f.planes[p].size()) != rows * linesize) fail("plane size", std::to_string(p));
        if (static_cast<int64_t>(f.plane_width[p]) * f.bytes_per_sample > linesize) fail("row wider than its stride");
        // Touch the first and the last byte of each row, as the copies out of it do.
        for (int64_t r = 0; r < rows && linesize > 0; ++r) {
            uint8_t first = 0, last = 0;
            f.planes[p].copy_to(static_cast<size_t>(r * linesize), &first, 1);
            f.planes[p].copy_to(static_cast<size_t>(r * linesize + linesize - 1), &last, 1);
            sink = first ^ last;
        }
    }
}

// Each request of the trailer, every outcome checked.
void run_requests(morvane::H264DecoderSession& session, const std::vector<uint16_t>& requests) {
    const int64_t n = session.table().num_frames;
    for (uint16_t v : requests) {
        const auto idx = static_cast<int32_t>(v % (n + 2) - 1);
        try {
            const auto frame = session.get_frame(idx);
            if (!frame) fail("null record");
            check_record(session, idx, *frame);
        } catch (const std::out_of_range& e) {
            if (idx >= 0 && idx < n) fail("out_of_range for a valid index:", e.what());
            if (std::string(e.what()) != "Frame index out of bounds: " + std::to_string(idx)) fail(e.what());
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()) != "Failed to decode frame " + std::to_string(idx)) fail(e.what());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t k = size ? data[size - 1] & 7 : 0;
    const int mode_bits = size ? (data[size - 1] >> 3) & 3 : 0;
    if (size < 1 + 2 * k) k = 0;
    const size_t file_size = size ? size - 1 - 2 * k : 0;
    std::vector<uint16_t> requests(k);
    for (size_t i = 0; i < k; ++i) requests[i] = data[file_size + 2 * i] | data[file_size + 2 * i + 1] << 8;

    const int fd = memfd_create("fuzz-input", 0);
    if (fd < 0) fail("memfd_create");
    for (size_t done = 0; done < file_size;) {
        const ssize_t n = write(fd, data + done, file_size - done);
        if (n <= 0) fail("write");
        done += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    try {
        // One decoding thread: the same input must take the same path every time.
        morvane::SessionOptions options;
        options.threads = 1;
        // "before" where this FFmpeg gives it, else "apply".
        options.loop_filter = mode_bits == 1 ? morvane::LoopFilterMode::kApply
                              : mode_bits == 2
                                  ? (morvane::ffmpeg_gives_pictures_before_deblocking() ? morvane::LoopFilterMode::kBefore
                                                                                         : morvane::LoopFilterMode::kApply)
                                  : morvane::LoopFilterMode::kSkip;
        morvane::H264DecoderSession session(path, options);
        run_requests(session, requests);
        const int64_t n = session.table().num_frames;
        // The same file from its own index: with the stream's parameters and the packets as
        // the index holds them, FFmpeg's analysis left out. Only the check against the
        // container's listing may refuse it (a mutated sample table can list what no demuxer
        // read gives); any other refusal is a fault.
        if (!session.table().index.empty()) {
            try {
                morvane::H264DecoderSession again(morvane::path_source(path), options, session.table().index);
                if (again.table().num_frames != n || again.table().key_frames != session.table().key_frames) {
                    fail("the session from its own index has other frames");
                }
                run_requests(again, requests);
            } catch (const std::invalid_argument& e) {
                if (std::string(e.what()).rfind("Index does not match the source: ", 0) != 0) fail(e.what());
            }
        }
    } catch (const std::runtime_error&) {
        // Opening failed, with one of the opening messages; the Python tests check their text.
    }
    // Anything else (std::bad_alloc, std::length_error, ...) leaves this function and
    // libFuzzer reports it as a crash.
    close(fd);
    return 0;
}
