// HEVC behind the codec seam (codec.h): its bitstream (hevc_bitstream.h), FFmpeg's HEVC
// parser for POC, the parameter sets its decoder holds and the pictures it skips, the head
// reads of its slices, its QP grid, and its decoder's loop-filter switch.
//
// H264DecoderSession refuses HEVC (codec_for); the codec-neutral session opens it through
// codec_for_any (codec.h).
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

// x265's and HM's default MinCbSizeY, taken when the stream's parameters hold no SPS.
constexpr int32_t kDefaultMinCbSize = 8;
// MinCbSizeY of the first SPS in the stream's extradata (hvcC or Annex B; the probe puts a
// stream's in-band one there), else kDefaultMinCbSize.
int32_t min_cb_size(const AVCodecParameters* par);
}  // namespace hevc

}  // namespace morvane
