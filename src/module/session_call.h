// What runs around every call from Python into a session: the GIL released while the
// session works; on the main thread, a check for Python's signals between packets, so that
// Ctrl-C stops a long decode; and afterwards, with the GIL held again, FFmpeg's log lines
// handed to logging.
#pragma once

#include <optional>
#include <utility>

#include "python_compat.h"

#include <pybind11/pybind11.h>

#include "ffmpeg_log_forwarding.h"
#include "session/decoder_session.h"
#include "session/interrupt.h"

namespace morvane {

// The check the main thread runs between packets: every 20 ms it takes the GIL for
// as long as PyErr_CheckSignals runs, and a Python exception from a signal handler
// (KeyboardInterrupt) abandons the call. Other threads get none: Python runs signal
// handlers on the main thread only, and taking the GIL there would only slow them.
std::optional<InterruptCheck> signal_check_for_this_thread();

template <class Work>
auto call_without_gil(const H264DecoderSession& session, Work&& work) {
    ForwardFfmpegLog forward{&session.log_source};
    const std::optional<InterruptCheck> check = signal_check_for_this_thread();
    pybind11::gil_scoped_release release;
    return std::forward<Work>(work)();
}

}  // namespace morvane
