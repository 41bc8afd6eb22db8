// Access by time, without decoding: the frames' timestamps as arrays, the stream's start and
// duration, and the frame displayed at a time, from the frame index alone.
#pragma once

#include "frame_methods.h"

namespace morvane {

// frame_pts, frame_times, start_time, duration, index_at() and get_frames_at_times().
void register_time_access(SessionClass& cls);

}  // namespace morvane
