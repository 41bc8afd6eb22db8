// The `morvane` extension module: the session classes, their constructors, their read-only
// properties, closing and pickling. The frame methods are registered by frame_methods.cpp,
// build_info() by build_info.cpp.
//
// H264DecoderSession and the codec-neutral DecoderSession are one binding: every method is
// registered once, on H264DecoderSession, which DecoderSession derives from in Python; each
// has its own constructor, pickling and `__enter__` (add_constructors) and the codec rule it
// opens with (SessionOptions::any_codec).
#include "python_compat.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "build_info.h"
#include "codec/codec.h"
#include "codec/hevc.h"
#include "decode/picture_store.h"
#include "frame_access.h"
#include "frame_batch.h"
#include "frame_object.h"
#include "ffmpeg_log_forwarding.h"
#include "frame_methods.h"
#include "index_argument.h"
#include "open_errors.h"
#include "source_argument.h"
#include "session/decoder_session.h"
#include "session_call.h"
#include "time_access.h"

namespace py = pybind11;
using morvane::FrameTable;
using morvane::H264DecoderSession;
using morvane::SessionOptions;

namespace morvane {
// DecoderSession's C++ type: the core's session, opening every codec of codec_for_any. No
// state of its own; a type of its own so that Python tells the two classes apart.
class AnyCodecSession final : public H264DecoderSession {
public:
    using H264DecoderSession::H264DecoderSession;
};
}  // namespace morvane
using morvane::AnyCodecSession;

template <class Session>
constexpr bool opens_any_codec = std::is_same_v<Session, AnyCodecSession>;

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
    visit("width", &FrameTable::width, "");
    visit("height", &FrameTable::height, "");
    visit("mb_cols", &FrameTable::mb_cols, "");
    visit("mb_rows", &FrameTable::mb_rows, "");
    visit("num_frames", &FrameTable::num_frames, "");
    visit("fps", &FrameTable::fps, "");
    visit("fps_num", &FrameTable::fps_num, "");
    visit("fps_den", &FrameTable::fps_den, "");
    visit("pix_fmt", &FrameTable::pix_fmt, "");
    visit("bytes_per_sample", &FrameTable::bytes_per_sample, "");
    visit("bit_depth", &FrameTable::bit_depth, "Bits per sample of the luma plane");
    visit("rotation", &FrameTable::rotation,
          "Degrees the display matrix turns the picture counterclockwise (-180 to 180, as ffprobe's "
          "rotation); 0 without one. Planes are never rotated");
    visit("color_range", &FrameTable::color_range,
          "FFmpeg's name of the colour range: 'tv' (limited), 'pc' (full) or 'unknown'");
    visit("color_space", &FrameTable::color_space,
          "FFmpeg's name of the YUV matrix, e.g. 'bt709', 'smpte170m', or 'unknown'");
    visit("color_primaries", &FrameTable::color_primaries,
          "FFmpeg's name of the colour primaries, e.g. 'bt709', or 'unknown'");
    visit("color_transfer", &FrameTable::color_transfer,
          "FFmpeg's name of the transfer characteristic, e.g. 'bt709', or 'unknown'");
}

// Stream facts that Python reads in another form (time_base, key_frames, frame_pts and
// frame_times), pickled as they are.
template <class Visit>
void for_each_derived_fact(Visit&& visit) {
    visit("time_base_num", &FrameTable::time_base_num, "");
    visit("time_base_den", &FrameTable::time_base_den, "");
    visit("key_frames", &FrameTable::key_frames, "");
    visit("frame_pts", &FrameTable::frame_pts, "");
    visit("synthetic_pts", &FrameTable::synthetic_pts, "");
}

template <class Visit>
void for_each_fact(Visit&& visit) {
    for_each_property(visit);
    for_each_derived_fact(visit);
}

// "h264" or "hevc": the codec a session opened, or a closed one's pickled properties name.
const char* codec_id_name(const H264DecoderSession& s) {
    return s.table().codec == &morvane::hevc_codec() ? "hevc" : "h264";
}

std::string session_repr(const py::object& self) {
    const auto& s = self.cast<const H264DecoderSession&>();
    const FrameTable& t = s.table();
    const std::string type = py::str(py::type::handle_of(self).attr("__name__"));
    const std::string codec = type == "H264DecoderSession" ? std::string() : std::string(codec_id_name(s)) + " ";
    return "<morvane." + type + " " + codec + morvane::source_repr(s.source) + " " + std::to_string(t.width) + "x" +
           std::to_string(t.height) + " " + t.pix_fmt + " " + std::to_string(t.num_frames) + " frames" +
           (s.options.loop_filter == morvane::LoopFilterMode::kSkip
                ? std::string()
                : std::string(" loop_filter=") + morvane::loop_filter_mode_name(s.options.loop_filter)) +
           (s.closed() ? " closed" : "") + ">";
}

// Opening probes the source and indexes it, with the GIL released: the session is not
// Python's until this returns, so nothing else can reach it meanwhile. The source was
// converted, and an exception is translated, with the GIL held; a Python source's reader
// takes the GIL while it calls Python.
template <class Session>
std::shared_ptr<Session> open_session(const morvane::SourceArgument& argument, SessionOptions options,
                                      const std::optional<morvane::IndexArgument>& index,
                                      const py::object& storage_options,
                                      const morvane::SourceFingerprint* expected = nullptr) {
    options.any_codec = opens_any_codec<Session>;
    morvane::Source source = morvane::make_source(argument, storage_options);
    std::string saved_index = index ? index->bytes : std::string();
    if (index && saved_index.empty()) throw std::invalid_argument("Invalid index: empty");
    // A failed opening's lines belong to no session once it is gone: they go out here too.
    std::shared_ptr<Session> session;
    morvane::forwarding_ffmpeg_log([&] { return session ? &session->log_source : nullptr; }, [&] {
        // Ctrl-C ends an opening that blocks (a FIFO no writer opens, a stalled read).
        const std::optional<morvane::InterruptCheck> check = morvane::signal_check_for_this_thread();
        session = morvane::without_gil([&] {
            return std::make_shared<Session>(std::move(source), options, std::move(saved_index), expected);
        });
    });
    return session;
}

// A session pickles as its source (see source_argument.h), its keyword arguments and its
// index, so that it opens again without scanning; a closed one with its properties instead,
// since it never opens its source again. An open session over a path adds the fingerprint
// of its file (size, mtime ns, hashes of the ends), which the unpickled copy's opening must
// match. States of three or four items, (path, kwargs, properties[, fingerprint]), from
// before sources other than paths, are taken as they were.
using Fingerprint = py::typing::Tuple<int64_t, int64_t, uint64_t, uint64_t>;
using State = py::typing::Tuple<py::str, py::object, py::typing::Dict<py::str, py::typing::Union<int, py::str>>, py::typing::Optional<py::bytes>,
                                py::typing::Optional<py::typing::Dict<py::str, py::object>>,
                                py::typing::Optional<Fingerprint>>;

State get_state(const H264DecoderSession& s) {
    const py::tuple source = morvane::source_state(s.source);
    py::dict kwargs;
    kwargs["threads"] = s.options.threads;
    kwargs["cache_frames"] = s.options.cache_frames;
    // Only where it is not the default: the state of a session without it stays as it was.
    if (s.options.workers != 1) kwargs["workers"] = s.options.workers;
    if (s.options.loop_filter != morvane::LoopFilterMode::kSkip) {
        kwargs["loop_filter"] = morvane::loop_filter_mode_name(s.options.loop_filter);
    }
    py::object index = py::none();
    py::object closed_properties = py::none();
    py::object fingerprint = py::none();
    if (s.closed()) {
        py::dict properties;
        for_each_fact([&](const char* name, auto member, const char*) { properties[name] = s.table().*member; });
        // Only for another codec than H.264: H.264 sessions' states stay as they were.
        if (s.table().codec == &morvane::hevc_codec()) {
            properties["codec"] = codec_id_name(s);
            properties["qp_block_size"] = s.table().qp_block_size;
        }
        closed_properties = properties;
    } else {
        if (!s.table().index.empty()) index = py::bytes(s.table().index);
        const morvane::SourceFingerprint& f = s.fingerprint();
        if (s.source.is_path && f.size >= 0) fingerprint = py::make_tuple(f.size, f.mtime_ns, f.head, f.tail);
    }
    return py::make_tuple(source[0], source[1], kwargs, index, closed_properties, fingerprint);
}

template <class Session>
std::shared_ptr<Session> from_state(const State& state) {
    const size_t n = state.size();
    if (n != 3 && n != 4 && n != 6) throw std::invalid_argument("Invalid pickled session state");
    const bool legacy = n < 6;  // (path, kwargs, properties[, fingerprint])
    py::object storage_options;
    const morvane::SourceArgument argument =
        legacy ? morvane::source_from_state(py::str("path"), state[0], storage_options)
               : morvane::source_from_state(state[0], state[1], storage_options);
    const auto kwargs = state[legacy ? 1 : 2].cast<py::dict>();
    // States from before parallel batches have no workers, and those from before the loop
    // filter's modes none.
    const SessionOptions options{
        kwargs["threads"].cast<int>(), kwargs["cache_frames"].cast<int32_t>(),
        kwargs.contains("workers") ? kwargs["workers"].cast<int32_t>() : 1,
        kwargs.contains("loop_filter") ? morvane::parse_loop_filter_mode(kwargs["loop_filter"].cast<std::string>())
                                       : morvane::LoopFilterMode::kSkip};
    const py::object closed_properties = state[legacy ? 2 : 4];
    const py::object fingerprint = n == 3 ? py::object(py::none()) : py::object(state[legacy ? 3 : 5]);
    if (closed_properties.is_none()) {
        const auto index = legacy || state[3].is_none() ? std::optional<morvane::IndexArgument>()
                                                        : state[3].cast<morvane::IndexArgument>();
        if (fingerprint.is_none()) return open_session<Session>(argument, options, index, storage_options);
        const auto f = fingerprint.cast<py::tuple>();
        if (f.size() != 4) throw std::invalid_argument("Invalid pickled session state");
        const morvane::SourceFingerprint expected{f[0].cast<int64_t>(), f[1].cast<int64_t>(), f[2].cast<uint64_t>(),
                                                  f[3].cast<uint64_t>()};
        return open_session<Session>(argument, options, index, storage_options, &expected);
    }
    const auto properties = closed_properties.cast<py::dict>();
    auto table = std::make_shared<FrameTable>();
    for_each_fact([&](const char* name, auto member, const char*) {
        using T = std::remove_reference_t<decltype(table.get()->*member)>;
        table.get()->*member = properties[name].cast<T>();
    });
    if (properties.contains("codec")) {
        table->codec = &morvane::codec_for_any(properties["codec"].cast<std::string>() == "hevc" ? AV_CODEC_ID_HEVC
                                                                                               : AV_CODEC_ID_H264,
                                               "");
        table->qp_block_size = properties["qp_block_size"].cast<int32_t>();
    }
    SessionOptions closed_options = options;
    closed_options.any_codec = opens_any_codec<Session>;
    return std::make_shared<Session>(H264DecoderSession::Closed{}, morvane::make_source(argument, storage_options),
                                     closed_options, std::move(table));
}

void close_session(H264DecoderSession& self) {
    morvane::call_without_gil(self, [&] { self.close(); });
}

// A session class's constructor, with the source's argument under its old name `path=` too,
// its pickling and `__enter__`: what each class has of its own.
template <class Session, class Class>
void add_constructors(Class& cls) {
    const auto init = [](const morvane::SourceArgument& source, int threads, int32_t cache_frames, int32_t workers,
                         const std::optional<morvane::IndexArgument>& index,
                         const std::optional<py::typing::Dict<py::str, py::object>>& storage_options,
                         const py::str& loop_filter) {
        const SessionOptions options{threads, cache_frames, workers,
                                     morvane::parse_loop_filter_mode(loop_filter.cast<std::string>())};
        return open_session<Session>(source, options, index,
                                     storage_options ? py::object(*storage_options) : py::object(py::none()));
    };
    const int32_t default_cache = SessionOptions{}.cache_frames;
    cls.def(py::init(init), py::arg("source"), py::kw_only(), py::arg("threads") = 0,
            py::arg("cache_frames") = default_cache, py::arg("workers") = 1, py::arg("index") = py::none(),
            py::arg("storage_options") = py::none(), py::arg("loop_filter") = "skip");
    // The argument's name before sources other than paths: `path=` still works.
    cls.def(py::init(init), py::kw_only(), py::arg("path"), py::arg("threads") = 0,
            py::arg("cache_frames") = default_cache, py::arg("workers") = 1, py::arg("index") = py::none(),
            py::arg("storage_options") = py::none(), py::arg("loop_filter") = "skip");
    // Its own class, so that a `with` block's target is typed as the session it opened.
    cls.def("__enter__",
            [](std::shared_ptr<Session> self) {
                self->require_open();
                return self;
            })
        .def(py::pickle([](const Session& s) { return get_state(s); }, &from_state<Session>));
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
    morvane::register_open_errors(m);

    morvane::register_frame_class(m);
    morvane::SessionClass cls(
        m, "H264DecoderSession",
        "A decoding session over one H.264 video file: random access by display index to its pictures "
        "decoded without the deblocking filter (by default), with their QP maps.\n\n"
        "A sequence of Frames (len, s[i], s[a:b:c], iteration) with get_frames() for batches, get_plane() "
        "and copy_plane_into() for visible planes, and the four array methods below them. source: a path "
        "(str, bytes or os.PathLike), a URL (a str with '://', opened with fsspec.open(url, 'rb', "
        "**storage_options), but for hole_limit and range_limit, the session's own: how far apart, and up to "
        "what size, the byte ranges it fetches are joined), a buffer read in place (memoryview(data), a NumPy array, an mmap) or a binary "
        "file-like with read and seek, which nothing else may use meanwhile; threads: the decoder's threads "
        "(0: FFmpeg's choice); cache_frames: decoded frames kept (at least 1); workers: how many decoders get_frames() and get_batch() "
        "decode key-frame groups on at once by default (at least 1; each one beyond the first is opened on first need, "
        "with one decoder thread, and only over a path, a buffer or a URL: a file-like decodes on one); index: what the index property "
        "gave for the same source, to open without scanning it; loop_filter: 'skip' (the pictures without the deblocking "
        "filter, in references too), 'apply' (the stream's normal decode) or 'before' (from a normal decode, each picture "
        "as the deblocking filter receives it, with Frame.filtered_planes the filtered one; only on the project's FFmpeg). Raises RuntimeError when the "
        "source is no readable H.264 stream, ValueError for bad options or an index that does not match, and what a Python source raises.");
    add_constructors<H264DecoderSession>(cls);
    cls.def_property_readonly(
        "index",
        [](const H264DecoderSession& s) {
            if (s.table().index.empty()) {
                s.require_open();
                throw std::invalid_argument("No index for a source that cannot seek or tell its size: " + s.path);
            }
            return py::bytes(s.table().index);
        },
        "Everything the opening scan found, as bytes, with the source's size and a hash of its first and last "
        "64 KiB: index= takes it to open the same source again without scanning it");
    // Not the users' surface: the tests watch a call's progress by these counts from another
    // thread (they are atomics, read without the session's lock), so that they can interrupt
    // a call at a known packet and judge it by packets, never by the clock.
    cls.def_property_readonly(
        "_counters",
        [](const H264DecoderSession& s) {
            py::dict counts;
            counts["packets_read"] = s.counters().packets_read.load();
            counts["packets_sent"] = s.counters().packets_sent.load();
            counts["packets_left_out"] = s.counters().packets_left_out.load();
            counts["seeks"] = s.counters().seeks.load();
            return counts;
        },
        "For tests: packets read, sent and left out, and seeks, of the session's own decoder");
    for_each_property([&](const char* name, auto member, const char* doc) {
        const py::cpp_function get([member](const H264DecoderSession& s) { return s.table().*member; },
                                   py::is_method(cls));
        if (*doc) {
            cls.def_property_readonly(name, get, doc);
        } else {
            cls.def_property_readonly(name, get);
        }
    });
    cls.def_property_readonly(
           "time_base",
           [](const H264DecoderSession& s) {
               const FrameTable& t = s.table();
               return Fraction(py::module_::import("fractions").attr("Fraction")(t.time_base_num, t.time_base_den));
           },
           "The unit of Frame.pts: the stream's time base, or 1/fps for a stream without timestamps")
        .def_property_readonly(
            "key_frames", [](const H264DecoderSession& s) { return s.table().key_frames; },
            "Display indices, ascending, where a seek lands: the frames of the access points (IDR pictures, "
            "recovery points, the stream's first key picture)");
    cls.def("__repr__", &session_repr);
    cls.def_property_readonly("closed", py::cpp_function(&H264DecoderSession::closed, py::is_method(cls)))
        .def("close", &close_session,
             "Release the decoder, the file and the cached frames now; later calls raise ValueError, and so "
             "does a call under way on another thread, at its next packet or read")
        .def(
            "__exit__",
            [](H264DecoderSession& self, const py::object&, const py::object&, const py::object&) {
                close_session(self);
            },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
    morvane::register_frame_access(cls);
    morvane::register_frame_methods(cls);
    morvane::register_time_access(cls);
    morvane::register_frame_batch(m, cls);
    morvane::name_properties(cls);
    py::class_<AnyCodecSession, H264DecoderSession, std::shared_ptr<AnyCodecSession>> any(m, "DecoderSession",
        "A decoding session over one H.264 or HEVC video file, as H264DecoderSession is over H.264: the same "
        "arguments, methods and properties, with codec ('h264' or 'hevc') and qp_block_size (the side of the QP "
        "map's square blocks: 16 for H.264, the stream's minimum coding block for HEVC, usually 8). On HEVC, "
        "loop_filter 'skip' skips deblocking and SAO, 'apply' is the normal decode, and 'before' raises "
        "ValueError. HEVC needs the project's FFmpeg, which exports its QPs (build_info()['hevc_qp']); "
        "elsewhere opening an HEVC stream raises RuntimeError. It derives from H264DecoderSession, whose methods "
        "it shares: an isinstance check does not tell the codec, codec does.");
    add_constructors<AnyCodecSession>(any);
    any.def_property_readonly(
           "codec", [](const AnyCodecSession& s) { return std::string(codec_id_name(s)); },
           "The stream's codec: 'h264' or 'hevc'")
        .def_property_readonly(
            "qp_block_size", [](const AnyCodecSession& s) { return s.table().qp_block_size; },
            "The side, in luma samples, of the square blocks of the QP maps (mb_rows x mb_cols of them): 16 "
            "for H.264, MinCbSizeY of the stream's SPS for HEVC");
    morvane::name_properties(any);
    morvane::register_build_info(m);
    // Not the users' surface: the tests and the benchmark count the picture buffers mapped
    // fresh and taken again from the process's spares (picture_store.h), and a test holds
    // the spares longer than the idle time so that its verdict never follows the clock.
    m.def(
        "_picture_memory",
        [](std::optional<double> idle_seconds) {
            if (idle_seconds) {
                if (!(*idle_seconds >= 0 && *idle_seconds <= 86400)) {
                    throw std::invalid_argument("idle_seconds must be from 0 to 86400, not " +
                                                std::to_string(*idle_seconds));
                }
                morvane::picture_store::set_idle(
                    std::chrono::milliseconds(static_cast<int64_t>(*idle_seconds * 1000)));
            }
            const morvane::picture_store::Counts c = morvane::picture_store::counts();
            py::dict counts;
            counts["mapped"] = c.mapped;
            counts["reused"] = c.reused;
            counts["spare"] = c.spare;
            counts["spare_bytes"] = c.spare_bytes;
            return counts;
        },
        py::kw_only(), py::arg("idle_seconds") = py::none(),
        "For tests: picture buffers mapped fresh and taken from the process's spares, ever, and the spares kept "
        "now; idle_seconds sets how long a spare buffer is kept unused");
    if (!morvane::ffmpeg_exports_qp_safely_under_frame_threads()) {
        // pip shows CMake's warning about such a build only with -v: said here once, where
        // the user sees it.
        if (PyErr_WarnEx(PyExc_RuntimeWarning,
                         "morvane runs on an FFmpeg without the project's patch (morvane.build_info() names it): "
                         "frame threads are off, and 1080p decodes several times slower. The README's section "
                         "\"FFmpeg compatibility\" tells how to build against the project's FFmpeg.",
                         1) < 0) {
            throw py::error_already_set();
        }
    }
}
