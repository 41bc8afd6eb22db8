// FFmpeg's log lines, collected by the session library, handed to Python's logging on the
// logger "morvane.ffmpeg" once a call holds the GIL again.
#pragma once

#include "python_compat.h"

#include "session/ffmpeg_log.h"

namespace morvane {

// Routes FFmpeg's log into the collector; the module does it when it loads.
void start_ffmpeg_log_forwarding();

// Logs the lines filed under `source` and those of no session. Needs the GIL. A failure
// inside logging is reported as unraisable, never raised: it runs as calls end.
void forward_ffmpeg_log(const ffmpeg_log::Source* source);

// Forwards on destruction, on every way out of a call, with the GIL held by then: all
// but the unwinding that ends a daemon thread at interpreter exit, which never got it.
struct ForwardFfmpegLog {
    const ffmpeg_log::Source* source = nullptr;
    ~ForwardFfmpegLog() {
        if (PyGILState_Check()) forward_ffmpeg_log(source);
    }
};

}  // namespace morvane
