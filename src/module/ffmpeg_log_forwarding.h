// FFmpeg's log lines, collected by the session library, handed to Python's logging on the
// logger "morvane.ffmpeg" once a call holds the GIL again.
#pragma once

#include "python_compat.h"

#include "ffmpeg/ffmpeg_log.h"

namespace morvane {

// Routes FFmpeg's log into the collector; the module does it when it loads.
void start_ffmpeg_log_forwarding();

// Logs the lines filed under `source` and those of no session. Needs the GIL.
//
// A logging handler may itself make FFmpeg log, by opening a session on the file a record
// names for one: what this thread logs while its lines are being handed to logging is
// counted and dropped, and one line says so at the end, or each line could log again
// without end. A KeyboardInterrupt or SystemExit from a handler is thrown on as
// pybind11::error_already_set, the lines not yet logged counted as dropped; any other
// exception is reported as unraisable, since this runs as calls end.
void forward_ffmpeg_log(const ffmpeg_log::Source* source);

}  // namespace morvane
