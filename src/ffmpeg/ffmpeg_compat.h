// Everything that differs between the FFmpeg releases the session builds against
// (5.1 to 8.x) stays behind the macros of this header.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/video_enc_params.h>
}

#if LIBAVCODEC_VERSION_MAJOR < 59 || LIBAVFORMAT_VERSION_MAJOR < 59
#error "morvane needs FFmpeg 5.1 or later (libavcodec 59, libavformat 59)"
#endif

// A side data entry of the stream (a display matrix, encryption's init info) as a byte
// pointer with its size written to *size, or null: from the codec parameters' side data
// since 6.1, from the stream's before (the stream's accessor is gone in 7.0).
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100)
inline const uint8_t* morvane_stream_side_data(const AVStream* stream, enum AVPacketSideDataType type, size_t* size) {
    const AVPacketSideData* sd = av_packet_side_data_get(stream->codecpar->coded_side_data,
                                                         stream->codecpar->nb_coded_side_data, type);
    *size = sd ? sd->size : 0;
    return sd ? sd->data : nullptr;
}
#else
inline const uint8_t* morvane_stream_side_data(const AVStream* stream, enum AVPacketSideDataType type, size_t* size) {
    *size = 0;
    return av_stream_get_side_data(stream, type, size);
}
#endif
#define MORVANE_STREAM_SIDE_DATA(stream, type, size) morvane_stream_side_data(stream, type, size)

// A tag that the decoder carries from a packet to the picture it puts out (0: none), so
// that pictures are matched to their packets whatever their timestamps: the packet's
// opaque, copied to the frame with AV_CODEC_FLAG_COPY_OPAQUE, since 6.0; before, the
// context's reordered_opaque as it is when the packet is sent (gone in 7.0).
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(59, 63, 100)
#define MORVANE_ENABLE_PACKET_TAGS(ctx) ((ctx)->flags |= AV_CODEC_FLAG_COPY_OPAQUE)
#define MORVANE_TAG_PACKET(ctx, pkt, tag) ((void)(ctx), (pkt)->opaque = reinterpret_cast<void*>(static_cast<intptr_t>(tag)))
#define MORVANE_PICTURE_TAG(frame) static_cast<int64_t>(reinterpret_cast<intptr_t>((frame)->opaque))
#else
#define MORVANE_ENABLE_PACKET_TAGS(ctx) ((void)(ctx))
#define MORVANE_TAG_PACKET(ctx, pkt, tag) ((void)(pkt), (ctx)->reordered_opaque = static_cast<int64_t>(tag))
#define MORVANE_PICTURE_TAG(frame) static_cast<int64_t>((frame)->reordered_opaque)
#endif

// HEVC QPs per minimum coding block as encoding parameters of their own type: only the
// project's build (deps/ffmpeg) exports them, and defines the type's name.
#ifdef AV_VIDEO_ENC_PARAMS_HEVC
#define MORVANE_HAS_HEVC_ENC_PARAMS true
#else
#define MORVANE_HAS_HEVC_ENC_PARAMS false
#endif

// The picture as the H.264 deblocking filter receives it, side data of each picture that
// only the project's build (deps/ffmpeg) attaches, and defines the type of: null elsewhere.
#ifdef AV_FRAME_DATA_BEFORE_DEBLOCK
#define MORVANE_HAS_PICTURE_BEFORE_DEBLOCK true
#define MORVANE_PICTURE_BEFORE_DEBLOCK(frame) av_frame_get_side_data((frame), AV_FRAME_DATA_BEFORE_DEBLOCK)
#else
#define MORVANE_HAS_PICTURE_BEFORE_DEBLOCK false
#define MORVANE_PICTURE_BEFORE_DEBLOCK(frame) (static_cast<void>(frame), static_cast<const AVFrameSideData*>(nullptr))
#endif
