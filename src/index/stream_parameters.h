// The video stream's parameters as FFmpeg's stream analysis (avformat_find_stream_info)
// leaves them, kept in a saved index: an opening from the index puts them back on the
// demuxer's stream instead of decoding the first pictures again. What the decoder is opened
// with (avcodec_parameters_to_context) and what the session reads of the stream (size,
// pixel format, colour, rates) are then the same as after the analysis.
//
// Side data stays the demuxer's own: it comes from the container's header (a display matrix,
// encryption info), which the demuxer reads either way.
#pragma once

#include <cstdint>
#include <string>

struct AVStream;

namespace morvane {

struct StreamParameters {
    bool known = false;  // false: an index of a stream that was never analysed
    int32_t codec_id = 0;
    uint32_t codec_tag = 0;
    int32_t format = -1;
    int64_t bit_rate = 0;
    int32_t bits_per_coded_sample = 0;
    int32_t bits_per_raw_sample = 0;
    int32_t profile = 0;
    int32_t level = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t sample_aspect_num = 0;
    int32_t sample_aspect_den = 1;
    int32_t field_order = 0;
    int32_t color_range = 0;
    int32_t color_primaries = 0;
    int32_t color_trc = 0;
    int32_t color_space = 0;
    int32_t chroma_location = 0;
    int32_t video_delay = 0;
    int32_t avg_rate_num = 0;
    int32_t avg_rate_den = 0;
    int32_t real_rate_num = 0;  // the stream's r_frame_rate
    int32_t real_rate_den = 0;
    std::string extradata;
};

StreamParameters capture_stream_parameters(const AVStream* stream);

// Whether `stream`, as the demuxer opened it without the analysis, is the one the parameters
// were taken from (a video stream of the same codec); the opening analyses it otherwise.
bool fits_stream(const StreamParameters& parameters, const AVStream* stream);

// Puts the parameters on the stream's codecpar and rates. Throws std::bad_alloc.
void apply_stream_parameters(const StreamParameters& parameters, AVStream* stream);

}  // namespace morvane
