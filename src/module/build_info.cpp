/*
 * Builds the dictionary that Python gets from build_info(), and sets the module's __version__ from
 * the same macro, so the two agree. Nothing is cached: each call queries the FFmpeg libraries and
 * the capability checks again and returns a new dictionary.
 */
#include "build_info.h"

#include <string>

#include <pybind11/typing.h>

#include "codec/hevc.h"
#include "session/decoder_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#ifndef MORVANE_VERSION
#define MORVANE_VERSION "0+unknown"
#endif

namespace py = pybind11;

namespace morvane {
namespace {

// FFmpeg packs a version as major << 16 | minor << 8 | micro, so 0x3C1F66 gives "60.31.102".
std::string library_version(unsigned v) {
    return std::to_string(AV_VERSION_MAJOR(v)) + "." + std::to_string(AV_VERSION_MINOR(v)) + "." +
           std::to_string(AV_VERSION_MICRO(v));
}

// The libraries loaded, which RUNPATH ties to those the module was built against.
py::typing::Dict<py::str, py::typing::Union<py::str, py::bool_>> build_info() {
    py::dict info;
    info["version"] = MORVANE_VERSION;
    // The series of the headers the module was compiled with; CPython loads it only into
    // that series.
    info["python"] = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    info["ffmpeg"] = av_version_info();
    // Asked of the library at run time: the LIBAV*_VERSION macros would give the version of the
    // headers compiled against.
    info["libavformat"] = library_version(avformat_version());
    info["libavcodec"] = library_version(avcodec_version());
    info["libavutil"] = library_version(avutil_version());
    info["ffmpeg_license"] = avcodec_license();
    // From here on the values are bools, hence the Union in the return type.
    info["frame_threads"] = ffmpeg_exports_qp_safely_under_frame_threads();
    info["loop_filter_before"] = ffmpeg_gives_pictures_before_deblocking();
    info["hevc_qp"] = hevc_codec().exports_qp();
    return info;
}

}  // namespace

void register_build_info(py::module_& m) {
    m.attr("__version__") = MORVANE_VERSION;
    m.def("build_info", &build_info,
          "Versions of morvane, of the Python it was compiled for and of the FFmpeg it runs on, FFmpeg's licence, whether frame threads are used, whether loop_filter='before' is available, and whether HEVC streams open (their QP maps need the project's FFmpeg)");
}

}  // namespace morvane
