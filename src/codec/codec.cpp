/*
 * Turns an FFmpeg codec id into a reference to the matching shared codec object, or throws; the
 * two lookups differ in whether HEVC passes.
 */
#include "codec/codec.h"

#include <stdexcept>

#include "codec/h264.h"
#include "codec/hevc.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace morvane {

const Codec& codec_for(int codec_id, const std::string& path) {
    const auto id = static_cast<AVCodecID>(codec_id);
    if (id == AV_CODEC_ID_H264) return h264_codec();
    // avcodec_get_name returns a string for unknown ids too, never null, so building the message
    // is sound.
    throw std::runtime_error(std::string("Not an H.264 stream: ") + avcodec_get_name(id) + " in: " + path);
}

const Codec& codec_for_any(int codec_id, const std::string& path) {
    const auto id = static_cast<AVCodecID>(codec_id);
    if (id == AV_CODEC_ID_H264) return h264_codec();
    if (id == AV_CODEC_ID_HEVC) return hevc_codec();
    throw std::runtime_error(std::string("No codec for: ") + avcodec_get_name(id) + " in: " + path);
}

}  // namespace morvane
