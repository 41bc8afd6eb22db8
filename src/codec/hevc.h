// HEVC behind the codec seam (codec.h): its bitstream (hevc_bitstream.h), FFmpeg's HEVC
// parser for POC, the parameter sets its decoder holds and the pictures it skips, the head
// reads of its slices, its QP grid, and its decoder's loop-filter switch.
//
// Sessions do not open HEVC yet: codec_for refuses it, and codec_for_any (codec.h) is the
// way in for the scan's tests and the work towards an HEVC session.
#pragma once

#include "codec/codec.h"

namespace morvane {

// The HEVC codec; stateless, one for the process.
const Codec& hevc_codec();

namespace hevc {
// What the HEVC scan reads of a length-prefixed packet (packet_heads.h): every unit before
// the first slice segment whole (parameter sets, SEI, AUD), and of that slice segment what
// FFmpeg's HEVC parser decodes of it, up to slice_pic_order_cnt_lsb: at most 64 bytes. The
// decoder has no start-code fallback for hvcC streams (hevcdec.c), so no packet is taken
// for start codes.
HeadRule head_rule();
}  // namespace hevc

}  // namespace morvane
