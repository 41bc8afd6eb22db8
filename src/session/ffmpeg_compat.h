// Everything that differs between the FFmpeg releases the session builds against
// (5.1 to 8.x) stays behind the macros of this header.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#if LIBAVCODEC_VERSION_MAJOR < 59 || LIBAVFORMAT_VERSION_MAJOR < 59
#error "morvane needs FFmpeg 5.1 or later (libavcodec 59, libavformat 59)"
#endif

// The display matrix of a stream, as a byte pointer with its size written to *size, or
// null: from the codec parameters' side data since 6.1, from the stream's before (the
// stream's accessor is gone in 7.0).
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100)
inline const uint8_t* morvane_stream_display_matrix(const AVStream* stream, size_t* size) {
    const AVPacketSideData* sd = av_packet_side_data_get(stream->codecpar->coded_side_data,
                                                         stream->codecpar->nb_coded_side_data,
                                                         AV_PKT_DATA_DISPLAYMATRIX);
    *size = sd ? sd->size : 0;
    return sd ? sd->data : nullptr;
}
#else
inline const uint8_t* morvane_stream_display_matrix(const AVStream* stream, size_t* size) {
    *size = 0;
    return av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, size);
}
#endif
#define MORVANE_STREAM_DISPLAY_MATRIX(stream, size) morvane_stream_display_matrix(stream, size)
