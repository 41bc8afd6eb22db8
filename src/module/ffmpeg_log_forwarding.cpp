#include "ffmpeg_log_forwarding.h"

#include <algorithm>

#include "python_compat.h"

#include <pybind11/pybind11.h>

extern "C" {
#include <libavutil/log.h>
}

namespace py = pybind11;

namespace morvane {
namespace {

// logging's levels for FFmpeg's. What a seek into an open GOP is expected to make the
// decoder say goes at DEBUG whatever FFmpeg calls it: the frames are exact all the same,
// and with logging unconfigured its last-resort handler prints WARNING and above.
int python_level(const ffmpeg_log::Message& m) {
    if (m.expected_at_seek) return 10;
    if (m.level <= AV_LOG_FATAL) return 50;
    if (m.level <= AV_LOG_ERROR) return 40;
    if (m.level <= AV_LOG_WARNING) return 30;
    if (m.level <= AV_LOG_INFO) return 20;
    return 10;  // verbose, debug and trace
}

}  // namespace

void start_ffmpeg_log_forwarding() { ffmpeg_log::install(); }

void forward_ffmpeg_log(const ffmpeg_log::Source* source) {
    // This thread is handing lines to logging, further out, and how many more it dropped
    // meanwhile, with the most severe level among them.
    thread_local bool forwarding = false;
    thread_local size_t dropped = 0;
    thread_local int dropped_level = 0;
    std::vector<ffmpeg_log::Message> lines = ffmpeg_log::take(source);
    if (forwarding) {
        for (const ffmpeg_log::Message& m : lines) dropped_level = std::max(dropped_level, python_level(m));
        dropped += lines.size();
        return;
    }
    if (lines.empty()) return;
    struct Forwarding {
        Forwarding() { forwarding = true; }
        ~Forwarding() { forwarding = false; }
    } scope;
    size_t logged = 0;
    try {
        py::object logger = py::module_::import("logging").attr("getLogger")("morvane.ffmpeg");
        py::object fsdecode = py::module_::import("os").attr("fsdecode");
        py::object basename = py::module_::import("os.path").attr("basename");
        auto log = [&](int level, const std::string& line, const std::string& path, int ffmpeg_level) {
            if (!logger.attr("isEnabledFor")(level).cast<bool>()) return;
            // FFmpeg prints whatever bytes a file holds, in metadata for example.
            py::object text = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace"));
            py::dict extra;
            extra["ffmpeg_level"] = ffmpeg_level;
            extra["video_path"] = path.empty() ? py::object(py::none()) : fsdecode(py::bytes(path));
            // The file's name in the message itself, for formatters that print no extra field.
            if (!path.empty()) text = py::str("[{}] {}").format(basename(extra["video_path"]), text);
            logger.attr("log")(level, text, py::arg("extra") = extra);
        };
        for (; logged < lines.size(); ++logged) {
            const ffmpeg_log::Message& m = lines[logged];
            log(python_level(m), m.text, m.path, m.level);
        }
        if (dropped) {
            const std::string line = std::to_string(dropped) +
                                     " FFmpeg messages were dropped: logged while logging handled earlier ones";
            const int level = dropped_level;
            dropped = 0;
            dropped_level = 0;
            log(level, line, std::string(), AV_LOG_INFO);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            // KeyboardInterrupt, SystemExit: the caller's to have. The lines after the one
            // whose handler raised are reported as dropped by the next call.
            int level = AV_LOG_TRACE;
            for (size_t k = logged + 1; k < lines.size(); ++k) level = std::min(level, lines[k].level);
            if (logged + 1 < lines.size()) ffmpeg_log::count_dropped(lines.size() - logged - 1, level);
            throw;
        }
        e.discard_as_unraisable("forwarding FFmpeg's log to logging");
    }
}

}  // namespace morvane
