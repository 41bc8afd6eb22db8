// Opens and destroys sessions in a loop, for leak checking (scripts/leaks.sh runs it under
// LeakSanitizer):
//
//   session_cycles CYCLES FILE...
//
// Each cycle opens a session on the next file, round robin, with the decoder's default
// thread count as the module uses it; fetches a few frames (the first, a middle one, the
// last, and the second, which seeks back); keeps one record past the session's end; and
// destroys both. Files that fail to open and frames that fail to decode are part of the
// exercise: their error paths must free everything too. Prints the resident set size
// every CYCLES / 10 cycles.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "session/decoder_session.h"

namespace {

long rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

void cycle(const char* path) {
    std::shared_ptr<morvane::CachedFrame> kept;
    try {
        morvane::H264DecoderSession session(path);
        const int32_t n = session.table().num_frames;
        for (int32_t idx : {0, n / 2, n - 1, 1}) {
            try {
                kept = session.get_frame(idx);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CYCLES FILE...\n", argv[0]);
        return 2;
    }
    av_log_set_level(AV_LOG_QUIET);
    const long cycles = std::strtol(argv[1], nullptr, 10);
    const long every = cycles >= 10 ? cycles / 10 : 1;
    for (long c = 1; c <= cycles; ++c) {
        cycle(argv[2 + (c - 1) % (argc - 2)]);
        if (c % every == 0) std::printf("cycle %ld: rss %ld kB\n", c, rss_kb());
    }
    return 0;
}
