// The `morvane` extension module: the H264DecoderSession class, its constructor, its
// read-only properties, closing and pickling. The frame methods are registered by
// frame_methods.cpp, build_info() by build_info.cpp.
#include "python_compat.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "build_info.h"
#include "frame_access.h"
#include "frame_object.h"
#include "ffmpeg_log_forwarding.h"
#include "frame_methods.h"
#include "path_argument.h"
#include "session/decoder_session.h"
#include "session_call.h"

namespace py = pybind11;
using morvane::H264DecoderSession;
using morvane::SessionOptions;

// A fractions.Fraction, so named in the signatures.
class Fraction : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(Fraction, object, PyObject_Type)
};

namespace pybind11::detail {
template <>
struct handle_type_name<Fraction> {
    static constexpr auto name = const_name("fractions.Fraction");
};
}  // namespace pybind11::detail


namespace {

// The stream facts that Python reads as properties, in the order they are registered,
// with their docstrings (none for the first ten, whose names say it); a closed session
// keeps them, and pickles them along.
template <class Visit>
void for_each_property(Visit&& visit) {
    visit("width", &H264DecoderSession::width, "");
    visit("height", &H264DecoderSession::height, "");
    visit("mb_cols", &H264DecoderSession::mb_cols, "");
    visit("mb_rows", &H264DecoderSession::mb_rows, "");
    visit("num_frames", &H264DecoderSession::num_frames, "");
    visit("fps", &H264DecoderSession::fps, "");
    visit("fps_num", &H264DecoderSession::fps_num, "");
    visit("fps_den", &H264DecoderSession::fps_den, "");
    visit("pix_fmt", &H264DecoderSession::pix_fmt, "");
    visit("bytes_per_sample", &H264DecoderSession::bytes_per_sample, "");
    visit("bit_depth", &H264DecoderSession::bit_depth, "Bits per sample of the luma plane");
    visit("rotation", &H264DecoderSession::rotation,
          "Degrees the display matrix turns the picture counterclockwise (-180 to 180, as ffprobe's "
          "rotation); 0 without one. Planes are never rotated");
    visit("color_range", &H264DecoderSession::color_range,
          "FFmpeg's name of the colour range: 'tv' (limited), 'pc' (full) or 'unknown'");
    visit("color_space", &H264DecoderSession::color_space,
          "FFmpeg's name of the YUV matrix, e.g. 'bt709', 'smpte170m', or 'unknown'");
    visit("color_primaries", &H264DecoderSession::color_primaries,
          "FFmpeg's name of the colour primaries, e.g. 'bt709', or 'unknown'");
    visit("color_transfer", &H264DecoderSession::color_transfer,
          "FFmpeg's name of the transfer characteristic, e.g. 'bt709', or 'unknown'");
}

// Stream facts that Python reads in another form (time_base, key_frames), pickled as they are.
template <class Visit>
void for_each_derived_fact(Visit&& visit) {
    visit("time_base_num", &H264DecoderSession::time_base_num, "");
    visit("time_base_den", &H264DecoderSession::time_base_den, "");
    visit("key_frames", &H264DecoderSession::key_frames, "");
}

template <class Visit>
void for_each_fact(Visit&& visit) {
    for_each_property(visit);
    for_each_derived_fact(visit);
}

std::string session_repr(const H264DecoderSession& s) {
    const py::object name = py::module_::import("os").attr("fsdecode")(py::bytes(s.path));
    const auto path = py::repr(name).cast<std::string>();
    return "<morvane.H264DecoderSession " + path + " " + std::to_string(s.width) + "x" + std::to_string(s.height) +
           " " + s.pix_fmt + " " + std::to_string(s.num_frames) + " frames" + (s.closed() ? " closed" : "") + ">";
}

// Opening probes the file and reads every packet of it, with the GIL released: the
// session is not Python's until this returns, so nothing else can reach it meanwhile. The
// path was converted, and an exception is translated, with the GIL held.
std::shared_ptr<H264DecoderSession> open_session(const std::string& path, const SessionOptions& options,
                                                 const morvane::SourceFingerprint* expected = nullptr) {
    // A failed opening's lines belong to no session once it is gone: they go out here too.
    std::shared_ptr<H264DecoderSession> session;
    morvane::forwarding_ffmpeg_log([&] { return session ? &session->log_source : nullptr; }, [&] {
        session = morvane::without_gil([&] { return std::make_shared<H264DecoderSession>(path, options, expected); });
    });
    return session;
}

// A session pickles as its path and keyword arguments, and a closed one with its
// properties too, since it never opens its file again; an open one with the fingerprint of
// its file (size, mtime ns, hashes of the ends), which the unpickled copy's opening must
// match. States of three items, without one, are taken as they were.
using Fingerprint = py::typing::Tuple<int64_t, int64_t, uint64_t, uint64_t>;
using State = py::typing::Tuple<py::bytes, py::typing::Dict<py::str, int>,
                                py::typing::Optional<py::typing::Dict<py::str, py::object>>,
                                py::typing::Optional<Fingerprint>>;

State get_state(const H264DecoderSession& s) {
    py::dict kwargs;
    kwargs["threads"] = s.options.threads;
    kwargs["cache_frames"] = s.options.cache_frames;
    py::object closed_properties = py::none();
    py::object fingerprint = py::none();
    if (s.closed()) {
        py::dict properties;
        for_each_fact([&](const char* name, auto member, const char*) { properties[name] = s.*member; });
        closed_properties = properties;
    } else {
        const morvane::SourceFingerprint& f = s.fingerprint;
        fingerprint = py::make_tuple(f.size, f.mtime_ns, f.head, f.tail);
    }
    return py::make_tuple(py::bytes(s.path), kwargs, closed_properties, fingerprint);
}

std::shared_ptr<H264DecoderSession> from_state(const State& state) {
    if (state.size() != 3 && state.size() != 4) throw std::invalid_argument("Invalid pickled session state");
    const auto path = state[0].cast<std::string>();
    const auto kwargs = state[1].cast<py::dict>();
    const SessionOptions options{kwargs["threads"].cast<int>(), kwargs["cache_frames"].cast<int32_t>()};
    if (state[2].is_none()) {
        if (state.size() == 3 || state[3].is_none()) return open_session(path, options);
        const auto f = state[3].cast<py::tuple>();
        if (f.size() != 4) throw std::invalid_argument("Invalid pickled session state");
        const morvane::SourceFingerprint expected{f[0].cast<int64_t>(), f[1].cast<int64_t>(), f[2].cast<uint64_t>(),
                                                  f[3].cast<uint64_t>()};
        return open_session(path, options, &expected);
    }
    auto session = std::make_shared<H264DecoderSession>(H264DecoderSession::Closed{}, path, options);
    const auto properties = state[2].cast<py::dict>();
    for_each_fact([&](const char* name, auto member, const char*) {
        using T = std::remove_reference_t<decltype(session.get()->*member)>;
        session.get()->*member = properties[name].cast<T>();
    });
    return session;
}

void close_session(H264DecoderSession& self) {
    morvane::call_without_gil(self, [&] { self.close(); });
}

}  // namespace

PYBIND11_MODULE(morvane, m) {
    m.doc() = "Native in-memory H.264 decoder & QP/Macroblock extractor";
    // pybind11 looks NumPy's API up on first use, in a std::call_once that releases the GIL
    // and takes it back. A daemon thread doing that while the interpreter exits is ended
    // there, inside the once and inside a destructor, on a thread state that finalising
    // frees: here, on the importing thread, no call ever does it.
    try {
        py::detail::npy_api::get();
    } catch (py::error_already_set&) {
        // No NumPy: only the array methods need it, and they say so when called.
    }
    morvane::start_ffmpeg_log_forwarding();

    morvane::register_frame_class(m);
    py::class_<H264DecoderSession, std::shared_ptr<H264DecoderSession>> cls(
        m, "H264DecoderSession",
        "A decoding session over one H.264 video file: random access by display index to its pictures "
        "decoded without the deblocking filter, with their QP maps.\n\n"
        "A sequence of Frames (len, s[i], s[a:b:c], iteration) with get_frames() for batches, get_plane() "
        "and copy_plane_into() for visible planes, and the four array methods below them. path: str, bytes "
        "or os.PathLike; threads: the decoder's threads (0: FFmpeg's choice); cache_frames: decoded frames "
        "kept (at least 1). Raises RuntimeError when the file is no readable H.264 stream, ValueError for "
        "bad options.");
    cls.def(py::init([](const morvane::PathArgument& path, int threads, int32_t cache_frames) {
                return open_session(path.bytes, SessionOptions{threads, cache_frames});
            }),
            py::arg("path"), py::kw_only(), py::arg("threads") = 0,
            py::arg("cache_frames") = static_cast<int32_t>(SessionOptions{}.cache_frames));
    for_each_property([&](const char* name, auto member, const char* doc) {
        if (*doc) {
            cls.def_readonly(name, member, doc);
        } else {
            cls.def_readonly(name, member);
        }
    });
    cls.def_property_readonly(
           "time_base",
           [](const H264DecoderSession& s) {
               return Fraction(py::module_::import("fractions").attr("Fraction")(s.time_base_num, s.time_base_den));
           },
           "The unit of Frame.pts: the stream's time base, or 1/fps for a stream without timestamps")
        .def_property_readonly(
            "key_frames", [](const H264DecoderSession& s) { return s.key_frames; },
            "Display indices, ascending, where a seek lands: the frames of the access points (IDR pictures, "
            "recovery points, the stream's first key picture)");
    cls.def("__repr__", &session_repr);
    cls.def_property_readonly("closed", py::cpp_function(&H264DecoderSession::closed, py::is_method(cls)))
        .def("close", &close_session,
             "Release the decoder, the file and the cached frames now; later calls raise ValueError")
        .def("__enter__",
             [](std::shared_ptr<H264DecoderSession> self) {
                 self->require_open();
                 return self;
             })
        .def(
            "__exit__",
            [](H264DecoderSession& self, const py::object&, const py::object&, const py::object&) {
                close_session(self);
            },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"))
        .def(py::pickle(&get_state, &from_state));
    morvane::register_frame_access(cls);
    morvane::register_frame_methods(cls);
    morvane::register_build_info(m);
}
