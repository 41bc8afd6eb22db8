#include "ffmpeg_log_forwarding.h"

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
    const std::vector<ffmpeg_log::Message> lines = ffmpeg_log::take(source);
    if (lines.empty()) return;
    try {
        py::object logger = py::module_::import("logging").attr("getLogger")("morvane.ffmpeg");
        py::object fsdecode = py::module_::import("os").attr("fsdecode");
        py::object basename = py::module_::import("os.path").attr("basename");
        for (const ffmpeg_log::Message& m : lines) {
            const int level = python_level(m);
            if (!logger.attr("isEnabledFor")(level).cast<bool>()) continue;
            // FFmpeg prints whatever bytes a file holds, in metadata for example.
            py::object text = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(m.text.data(), static_cast<Py_ssize_t>(m.text.size()), "replace"));
            py::dict extra;
            extra["ffmpeg_level"] = m.level;
            extra["video_path"] = m.path.empty() ? py::object(py::none()) : fsdecode(py::bytes(m.path));
            // The file's name in the message itself, for formatters that print no extra field.
            if (!m.path.empty()) text = py::str("[{}] {}").format(basename(extra["video_path"]), text);
            logger.attr("log")(level, text, py::arg("extra") = extra);
        }
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("forwarding FFmpeg's log to logging");
    }
}

}  // namespace morvane
