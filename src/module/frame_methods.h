#pragma once

#include <memory>

#include "python_compat.h"

#include <pybind11/pybind11.h>

#include "session/decoder_session.h"

namespace morvane {

using SessionClass = pybind11::class_<H264DecoderSession, std::shared_ptr<H264DecoderSession>>;

// get_qpmap, get_plane_data, get_chroma_qp_offset and copy_plane_to_ptr, in that order.
void register_frame_methods(SessionClass& cls);

}  // namespace morvane
