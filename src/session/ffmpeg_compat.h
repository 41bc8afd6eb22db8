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
