// The session as a sequence of Frames (len, indexing with negative indices and slices,
// iteration), get_frames() for batches, get_plane() and the checked copy_plane_into().
// Every decode runs in call_without_gil, as the four frame methods' do.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "frame_methods.h"
#include "frame_object.h"

namespace morvane {

// A Python index, negative ones counted from the end, as a display index; IndexError
// naming the valid range otherwise.
int32_t display_index(const H264DecoderSession& s, int64_t i);

// The records of the display indices `wanted` (in range, repeats allowed), in that order,
// each distinct one decoded once, ascending, on up to `workers` decoders (none: the
// session's workers); and the same as Frames.
std::vector<std::shared_ptr<CachedFrame>> records_at(H264DecoderSession& s, const std::vector<int32_t>& wanted,
                                                     std::optional<int32_t> workers = std::nullopt);
std::vector<Frame> frames_at(H264DecoderSession& s, const std::vector<int32_t>& wanted,
                             std::optional<int32_t> workers = std::nullopt);

void register_frame_access(SessionClass& cls);

}  // namespace morvane
