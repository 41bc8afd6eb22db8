// The `morvane` extension module: the H264DecoderSession class, its constructor and its
// read-only properties. The frame methods are registered by frame_methods.cpp.
#include "python_compat.h"

#include <pybind11/pybind11.h>

#include "frame_methods.h"
#include "session/decoder_session.h"

namespace py = pybind11;
using morvane::H264DecoderSession;

PYBIND11_MODULE(morvane, m) {
    m.doc() = "Native in-memory H.264 decoder & QP/Macroblock extractor";

    py::class_<H264DecoderSession, std::shared_ptr<H264DecoderSession>> cls(m, "H264DecoderSession");
    // The constructor opens and scans the whole file with the GIL held.
    cls.def(py::init<const std::string&>(), py::arg("path"))
        .def_readonly("width", &H264DecoderSession::width)
        .def_readonly("height", &H264DecoderSession::height)
        .def_readonly("mb_cols", &H264DecoderSession::mb_cols)
        .def_readonly("mb_rows", &H264DecoderSession::mb_rows)
        .def_readonly("num_frames", &H264DecoderSession::num_frames)
        .def_readonly("fps", &H264DecoderSession::fps)
        .def_readonly("fps_num", &H264DecoderSession::fps_num)
        .def_readonly("fps_den", &H264DecoderSession::fps_den)
        .def_readonly("pix_fmt", &H264DecoderSession::pix_fmt)
        .def_readonly("bytes_per_sample", &H264DecoderSession::bytes_per_sample);
    morvane::register_frame_methods(cls);
}
