// H.264, the one codec the session decodes (codec.h): its bitstream (h264_bitstream.h),
// FFmpeg's H.264 parser for picture structure and POC, the parameter sets its decoder
// holds, the head reads of its slices, its 16 x 16 macroblock QP grid, and its decoder's
// configuration (the x264 build, the loop-filter switch).
#pragma once

#include "codec/codec.h"

namespace morvane {

// The H.264 codec; stateless, one for the process.
const Codec& h264_codec();

namespace h264 {
// What the H.264 scan reads of a length-prefixed packet (packet_heads.h): the first 9
// bytes (an avcC stream's packet may carry start codes instead, which the decoder then
// reads as Annex B), every unit before the first slice whole (parameter sets, SEI, AUD), and
// of the first slice what FFmpeg's H.264 parser decodes of it: at most 60 bytes of an IDR
// or non-reference slice, 1000 of another (up to its MMCOs); the scan's own slice header
// reader needs less.
HeadRule head_rule();
}  // namespace h264

}  // namespace morvane
