/*
 * Answers questions about time from the frame table's timestamps. The display-order pts become
 * seconds, the seconds give the span the video covers, and a requested time is checked against
 * that span before it is mapped to a display index; only get_frames_at_times goes on to decode.
 * Nothing is kept between calls: each property read or lookup converts the timestamps again, so
 * one call with a list of times costs a single conversion where repeated index_at calls cost one
 * apiece.
 */
#include "time_access.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "frame_access.h"
#include "frame_object.h"
#include "index/frame_index.h"

namespace py = pybind11;

namespace morvane {
namespace {

using Session = std::shared_ptr<H264DecoderSession>;

std::vector<double> frame_times(const H264DecoderSession& s) {
    const std::vector<int64_t> pts = s.table().display_pts();
    std::vector<double> times(pts.size());
    const morvane::FrameTable& t = s.table();
    for (size_t i = 0; i < pts.size(); ++i) times[i] = pts_seconds(pts[i], t.time_base_num, t.time_base_den);
    return times;
}

// The span from the first frame's time to the end of the last: the last frame lasts as
// long as the interval before it (1/fps for a single frame).
struct Span {
    double start = 0.0;
    double end = 0.0;
};

Span span(const std::vector<double>& times, double fps) {
    // Without frames both bounds are 0.0, which start_time and duration then report.
    if (times.empty()) return {};
    // Display order is not taken to be ascending in time, so the bounds come from a sorted copy;
    // the caller's vector keeps its mapping from position to display index.
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const double last = sorted.back();
    // Times 0, 0.04 and 0.08 end at 0.12. If the two latest times are equal, their difference
    // would be zero, so 1/fps stands: 0, 0.04 and 0.04 at 25 fps end at 0.08.
    double interval = fps > 0 ? 1.0 / fps : 0.0;
    if (sorted.size() > 1 && last > sorted[sorted.size() - 2]) interval = last - sorted[sorted.size() - 2];
    return {sorted.front(), last + interval};
}

// The shortest text that reads back as the same double, as Python's repr(): a time just
// outside the video differs from the bound it is shown beside.
std::string seconds_text(double t) {
    // The shortest form of a double takes at most 24 characters, so the buffer cannot run out and
    // the error code needs no check. to_chars writes no terminator, hence the end pointer.
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, t).ptr;
    return std::string(text, end);
}

// The display indices shown at `seconds`; IndexError for a time outside the video, before
// anything is decoded, ValueError for NaN. A time a little before a frame's (time_tolerance)
// is that frame's, the first frame's too.
std::vector<int32_t> indices_at(const H264DecoderSession& s, const std::vector<double>& seconds) {
    const std::vector<double> times = frame_times(s);
    const Span video = span(times, s.table().fps);
    // The tolerance is worked out from the times, the length of one tick (a pts of 1 in seconds)
    // and the nominal frame interval, 0 when fps is not positive.
    const double tolerance = time_tolerance(times, pts_seconds(1, s.table().time_base_num, s.table().time_base_den),
                                            s.table().fps > 0 ? 1.0 / s.table().fps : 0.0);
    for (const double t : seconds) {
        // NaN compares false with both bounds and would slip through the range test below, so it
        // is refused first.
        if (std::isnan(t)) throw py::value_error("Time nan is no time");
        // Only the start is widened by the tolerance; the end is exclusive. With frames spanning 0
        // to 0.12 s, 0.12 is already outside. One bad time fails the whole list.
        if (times.empty() || t < video.start - tolerance || t >= video.end) {
            throw py::index_error("Time " + seconds_text(t) + " s outside the video: its frames are displayed from " +
                                  seconds_text(video.start) + " s until " + seconds_text(video.end) + " s");
        }
    }
    return frames_shown_at(times, seconds, tolerance);
}

// The values are copied into an array of its own, so a caller can write to it without changing the
// table.
py::array_t<int64_t> frame_pts_array(const H264DecoderSession& s) {
    const std::vector<int64_t> pts = s.table().display_pts();
    py::array_t<int64_t> out(static_cast<py::ssize_t>(pts.size()));
    std::copy(pts.begin(), pts.end(), out.mutable_data());
    return out;
}

py::array_t<double> frame_times_array(const H264DecoderSession& s) {
    const std::vector<double> times = frame_times(s);
    py::array_t<double> out(static_cast<py::ssize_t>(times.size()));
    std::copy(times.begin(), times.end(), out.mutable_data());
    return out;
}

// front() relies on frames_shown_at giving an index for the one time passed.
int32_t index_at(const H264DecoderSession& s, double seconds) { return indices_at(s, {seconds}).front(); }

std::vector<Frame> get_frames_at_times(const Session& s, const std::vector<double>& seconds) {
    return frames_at(*s, indices_at(*s, seconds));
}

}  // namespace

void register_time_access(SessionClass& cls) {
    cls.def_property_readonly(
           "frame_pts", &frame_pts_array,
           "Each frame's pts (Frame.pts), in display order, as a new int64 array; read from the index, "
           "without decoding")
        .def_property_readonly(
            "frame_times", &frame_times_array,
            "Each frame's time in seconds (Frame.time), in display order, as a new float64 array; read from "
            "the index, without decoding")
        .def_property_readonly(
            "start_time", [](const H264DecoderSession& s) { return span(frame_times(s), s.table().fps).start; },
            "Seconds at which the first frame is displayed: the earliest of frame_times (0.0 without frames)")
        .def_property_readonly(
            "duration",
            [](const H264DecoderSession& s) {
                // Both ends come from one span, and a late start is not counted: frames shown from
                // 1.0 s until 1.12 s last 0.12 s.
                const Span video = span(frame_times(s), s.table().fps);
                return video.end - video.start;
            },
            "Seconds from start_time to the end of the last frame, which lasts as long as the interval "
            "before it (1/fps for a single frame)")
        .def("index_at", &index_at, py::arg("seconds"),
             "The display index of the frame displayed at `seconds` (on the scale of frame_times): the last "
             "frame whose time is not after it. A time within 1 µs before a frame's, or within half a tick of "
             "time_base where ticks are finer than frames, is that frame's: times printed and read back "
             "(ffprobe's six decimals) find their frames. Needs no decoding.\n\n"
             "Raises IndexError before start_time (less that margin) or from start_time + duration on, "
             "ValueError for NaN.")
        .def("get_frames_at_times", &get_frames_at_times, py::arg("seconds"),
             "The Frames displayed at each of `seconds`, as index_at() finds them, in the order given, "
             "decoded as get_frames() decodes them.\n\n"
             "Raises IndexError for a time outside the video (before decoding anything), ValueError once "
             "closed or for NaN, RuntimeError when a frame cannot be decoded.");
}

}  // namespace morvane
