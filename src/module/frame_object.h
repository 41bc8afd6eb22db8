// morvane.Frame: an immutable view of one decoded picture. It holds the picture's cached
// record and a few facts copied from its session, never the session itself.
#pragma once

#include <cstdint>
#include <memory>

#include "python_compat.h"

#include <pybind11/pybind11.h>

#include "session/decoder_session.h"

namespace morvane {

struct Frame {
    std::shared_ptr<const CachedFrame> record;
    int32_t index = 0;
    int64_t pts = 0;
    bool key_frame = false;
    int32_t time_base_num = 1;
    int32_t time_base_den = 1;
};

// A pts in seconds, computed as Frame.time computes it, so that a Frame's time is found
// again among the session's frame_times.
inline double pts_seconds(int64_t pts, int32_t time_base_num, int32_t time_base_den) {
    return static_cast<double>(pts) * time_base_num / time_base_den;
}

// The Frame of display frame `index`, whose record `session` gave.
Frame make_frame(const H264DecoderSession& session, int32_t index, std::shared_ptr<const CachedFrame> record);

void register_frame_class(pybind11::module_& m);

// Gives each property of a class its attribute name, as a class body would (__set_name__):
// pybind11 adds them after the class exists, so that Python's error for setting one would
// say "property ''". Where property has no __set_name__ (before CPython 3.13), nothing.
void name_properties(const pybind11::handle& cls);

}  // namespace morvane
