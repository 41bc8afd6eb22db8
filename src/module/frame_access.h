// The session as a sequence of Frames (len, indexing with negative indices and slices,
// iteration), get_frames() for batches, get_plane() and the checked copy_plane_into().
// Every decode runs in call_without_gil, as the four frame methods' do.
#pragma once

#include "frame_methods.h"

namespace morvane {

void register_frame_access(SessionClass& cls);

}  // namespace morvane
