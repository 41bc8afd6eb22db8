/*
 * Stacks the planes, QP maps and per-frame values of a list of frames into arrays whose first axis
 * is the frame, and rebuilds such a Batch from its pickled state. get_batch resolves the indices,
 * takes the records from records_at, refuses mixed geometries, allocates the arrays under the GIL
 * and passes their raw pointers to fill_batch, which copies without it. The geometry check has to
 * come before the fill, because fill_batch computes its offsets from the records' sizes and checks
 * none of them. batch_state and batch_from_state share one positional layout of eight or nine
 * items and have to change together.
 */
#include "frame_batch.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "frame_access.h"
#include "frame_object.h"
#include "plane_arrays.h"
#include "session_call.h"

namespace py = pybind11;

namespace morvane {
namespace {

using Session = std::shared_ptr<H264DecoderSession>;

// Bytes per sample in the destination. It has to agree with the item size of numpy_dtype:
// get_batch allocates with that one and fill_batch steps through the memory with this one.
size_t sample_size(SampleType type) {
    switch (type) {
        case SampleType::kUint8: return 1;
        case SampleType::kUint16:
        case SampleType::kInt16: return 2;
        case SampleType::kFloat32: return 4;
    }
    // Reached only by a value outside the enumerators; it gives every path a return.
    return 1;
}

// Converts `width` samples one at a time through local variables. Because memcpy moves the bytes,
// neither pointer has to be aligned for its sample type. A row of 4 uint8 samples converted to
// float reads 4 bytes and writes 16, so source and destination must not overlap.
template <class From, class To>
void convert_row(const uint8_t* src, uint8_t* dst, int32_t width) {
    From in;
    To out;
    for (int32_t x = 0; x < width; ++x) {
        std::memcpy(&in, src + static_cast<size_t>(x) * sizeof(From), sizeof(From));
        // The value is kept, not rescaled: 200 becomes 200.0f. A float represents every 16-bit
        // integer exactly.
        out = static_cast<To>(in);
        std::memcpy(dst + static_cast<size_t>(x) * sizeof(To), &out, sizeof(To));
    }
}

// Writes one row without padding. `type` must be the planes' own type or one of the two wider
// ones, which is what sample_type lets through.
void copy_row(const uint8_t* src, uint8_t* dst, int32_t width, int32_t bytes_per_sample, SampleType type) {
    const bool wide = bytes_per_sample == 2;
    switch (type) {
        case SampleType::kUint8:
        case SampleType::kUint16:
            // The length comes from the source's sample size, so this is right only where source
            // and destination samples are equally wide: 1920 samples of 2 bytes copy 3840 bytes.
            std::memcpy(dst, src, static_cast<size_t>(width) * static_cast<size_t>(bytes_per_sample));
            return;
        case SampleType::kInt16:
            // H.264's samples have at most 14 bits: every one fits a signed 16-bit sample.
            if (wide) convert_row<uint16_t, int16_t>(src, dst, width);
            else convert_row<uint8_t, int16_t>(src, dst, width);
            return;
        case SampleType::kFloat32:
            if (wide) convert_row<uint16_t, float>(src, dst, width);
            else convert_row<uint8_t, float>(src, dst, width);
            return;
    }
}

// The shape every frame of a batch shares.
struct Geometry {
    // How many planes the frame has, and so how many arrays a batch of such frames gets.
    int32_t nb_planes;
    // Part of the comparison because frames of equal width and height can still differ in sample
    // size, and one array has a single dtype.
    int32_t bytes_per_sample;
    std::array<int32_t, 3> plane_width;
    std::array<int32_t, 3> plane_height;
    // Rows and columns of the QP map, which is stacked like the planes and so has to match as
    // well.
    int32_t mb_rows;
    int32_t mb_cols;

    explicit Geometry(const CachedFrame& r)
        : nb_planes(r.nb_planes), bytes_per_sample(r.bytes_per_sample), plane_width(r.plane_width),
          plane_height(r.plane_height), mb_rows(r.mb_rows), mb_cols(r.mb_cols) {}
    // Every field has to agree, since one frame's sizes are used to allocate room for all of them.
    bool operator==(const Geometry& o) const {
        return nb_planes == o.nb_planes && bytes_per_sample == o.bytes_per_sample && plane_width == o.plane_width &&
               plane_height == o.plane_height && mb_rows == o.mb_rows && mb_cols == o.mb_cols;
    }
};

// Size and pixel format for the message about mixed frames, in the form "1920x1080 yuv420p".
std::string describe(const CachedFrame& r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height) + " " + r.pix_fmt;
}

// What dtype asks for, given the planes' own sample size; ValueError for what would narrow
// or is none of them.
SampleType sample_type(const py::object& dtype, int32_t bytes_per_sample) {
    // Two bytes per sample mean uint16; anything else is taken as uint8.
    const SampleType own = bytes_per_sample == 2 ? SampleType::kUint16 : SampleType::kUint8;
    if (dtype.is_none()) return own;
    // NumPy normalises the request first, so "int16", numpy.int16 and a dtype object all arrive
    // here as the name "int16". The name carries no byte order, and the arrays are made in the
    // native one.
    const std::string name = py::dtype::from_args(dtype).attr("name").cast<std::string>();
    const std::string own_name = bytes_per_sample == 2 ? "uint16" : "uint8";
    if (name == "int16") return SampleType::kInt16;
    if (name == "float32") return SampleType::kFloat32;
    // Only the planes' own unsigned type passes: "uint8" is refused for 16-bit samples, and
    // "uint16" for 8-bit ones.
    if (name == own_name) return own;
    throw py::value_error("dtype " + name + " is not one a batch of " + own_name +
                          " samples is given as: None (its own), int16 or float32");
}

// The sample types accepted in a pickled Batch. A type added to SampleType has to be listed here
// too, or batches of it could be pickled but not restored.
constexpr SampleType kSampleTypes[] = {SampleType::kUint8, SampleType::kUint16, SampleType::kInt16,
                                       SampleType::kFloat32};

// The array type for each sample type, used both to allocate planes and to recognise them in a
// pickled state.
py::dtype numpy_dtype(SampleType type) {
    switch (type) {
        case SampleType::kUint8: return py::dtype::of<uint8_t>();
        case SampleType::kUint16: return py::dtype::of<uint16_t>();
        case SampleType::kInt16: return py::dtype::of<int16_t>();
        case SampleType::kFloat32: return py::dtype::of<float>();
    }
    return py::dtype::of<uint8_t>();
}

// Owns references to its arrays and none to the session. All members have the same length N along
// their first axis, and the length Python sees is taken from `pict_type`.
struct Batch {
    py::tuple planes;
    py::array_t<int8_t> qp;
    // Column 0 holds the cb offset, column 1 the cr offset.
    py::array_t<int32_t> chroma_qp_offset;
    py::array_t<int32_t> index;
    py::array_t<int64_t> pts;
    py::array_t<double> time;
    py::array_t<bool> key_frame;
    // One single-character string per frame, as get_batch fills it.
    py::typing::List<py::str> pict_type;
    py::object filtered_planes = py::none();  // loop_filter "before": a tuple like `planes`
};

// A Batch pickles as its arrays and picture types, so that it comes back from a DataLoader's
// or a pool's worker process as it left. The state is checked as a whole: every array of
// its type and rank, all with the same first axis, as get_batch() makes them.
using BatchState = py::tuple;

// The position of each item is the format: batch_from_state reads them by number, so reordering
// them would break states already pickled. The tuple refers to the Batch's arrays without copying
// them.
BatchState batch_state(const Batch& b) {
    // A ninth item only where there are filtered planes: other states stay as they were.
    if (!b.filtered_planes.is_none()) {
        return py::make_tuple(b.planes, b.qp, b.chroma_qp_offset, b.index, b.pts, b.time, b.key_frame, b.pict_type,
                              b.filtered_planes);
    }
    return py::make_tuple(b.planes, b.qp, b.chroma_qp_offset, b.index, b.pts, b.time, b.key_frame, b.pict_type);
}

// pybind11 turns std::invalid_argument into ValueError. As it never returns, the code after each
// check can rely on what was checked.
[[noreturn]] void invalid_batch_state() { throw std::invalid_argument("Invalid pickled Batch state"); }

// `value` as an array of exactly `dtype` and `ndim` axes whose first is `n` long (-1: any),
// made C-contiguous.
py::array state_array(const py::handle& value, const py::dtype& dtype, py::ssize_t ndim, py::ssize_t n) {
    // The type test has to come first, because reinterpret_borrow takes any object for an array
    // without looking.
    if (!py::isinstance<py::array>(value)) invalid_batch_state();
    const auto a = py::reinterpret_borrow<py::array>(value);
    // The number of axes is compared before shape(0) is read, so an array without axes is refused
    // before its missing first axis is asked for.
    if (!a.dtype().equal(dtype) || a.ndim() != ndim || (n >= 0 && a.shape(0) != n)) invalid_batch_state();
    // An array that is already C-contiguous is used as it is; another layout is copied into one
    // that is.
    return py::array::ensure(a, py::array::c_style);
}

// The inner call has already insisted on exactly T, so ensure() only adds the static type and
// converts no values.
template <class T>
py::array_t<T> state_array(const py::handle& value, py::ssize_t ndim, py::ssize_t n) {
    return py::array_t<T>::ensure(state_array(value, py::dtype::of<T>(), ndim, n));
}

// Rebuilds a Batch step by step, each check preparing the next: the container types, then the
// sample type and length from the first plane, then everything else against those two.
Batch batch_from_state(const BatchState& state) {
    // The size is tested first, so items 0 and 7 exist by the time they are looked at.
    if ((state.size() != 8 && state.size() != 9) || !py::isinstance<py::tuple>(state[0]) ||
        !py::isinstance<py::list>(state[7])) {
        invalid_batch_state();
    }
    const auto planes = state[0].cast<py::tuple>();
    if (planes.empty() || planes.size() > 3 || !py::isinstance<py::array>(planes[0])) invalid_batch_state();
    // The first plane decides the sample type, and all other planes, filtered ones included, must
    // have the same.
    const py::dtype samples = py::reinterpret_borrow<py::array>(planes[0]).dtype();
    const bool known = std::any_of(std::begin(kSampleTypes), std::end(kSampleTypes),
                                   [&](SampleType t) { return numpy_dtype(t).equal(samples); });
    if (!known) invalid_batch_state();
    Batch b;
    b.planes = py::tuple(planes.size());
    // Passing -1 accepts any length here, which then becomes the N every other array is held to.
    // The loop below checks plane 0 again and stores it with the others.
    const py::ssize_t n = state_array(planes[0], samples, 3, -1).shape(0);
    // get_batch refuses an empty list of indices, so a state without frames cannot have come from
    // it.
    if (n < 1) invalid_batch_state();
    for (size_t p = 0; p < planes.size(); ++p) b.planes[p] = state_array(planes[p], samples, 3, n);
    // The ninth item is present only for batches with filtered planes; with eight,
    // `filtered_planes` keeps its default None.
    if (state.size() == 9) {
        if (!py::isinstance<py::tuple>(state[8])) invalid_batch_state();
        const auto filtered = state[8].cast<py::tuple>();
        if (filtered.size() != planes.size()) invalid_batch_state();
        py::tuple arrays(filtered.size());
        for (size_t p = 0; p < filtered.size(); ++p) {
            const py::array a = state_array(filtered[p], samples, 3, n);
            const auto plane = py::reinterpret_borrow<py::array>(b.planes[p]);
            // The type, rank and N are checked by state_array; this adds that filtered plane p has
            // the rows and columns of plane p.
            if (a.shape(1) != plane.shape(1) || a.shape(2) != plane.shape(2)) invalid_batch_state();
            arrays[p] = a;
        }
        b.filtered_planes = arrays;
    }
    b.qp = state_array<int8_t>(state[1], 3, n);
    b.chroma_qp_offset = state_array<int32_t>(state[2], 2, n);
    // state_array has ensured two axes, so the second can be read; it holds cb and cr.
    if (b.chroma_qp_offset.shape(1) != 2) invalid_batch_state();
    b.index = state_array<int32_t>(state[3], 1, n);
    b.pts = state_array<int64_t>(state[4], 1, n);
    b.time = state_array<double>(state[5], 1, n);
    b.key_frame = state_array<bool>(state[6], 1, n);
    // The list must have N entries, each a str. They are appended to the new Batch's own list, so
    // later changes to the state's list do not reach it.
    const auto pict_type = state[7].cast<py::list>();
    if (static_cast<py::ssize_t>(pict_type.size()) != n) invalid_batch_state();
    for (const py::handle t : pict_type) {
        if (!py::isinstance<py::str>(t)) invalid_batch_state();
        b.pict_type.append(t);
    }
    return b;
}

// A new one-dimensional array with its own copy of the values, so the vector may go away
// afterwards.
template <class T>
py::array_t<T> vector_array(const std::vector<T>& values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// For a session of 10 frames, indices {-1, 0} become {9, 0}, and row 0 of each array describes
// frame 9. All indices are resolved before anything is decoded.
Batch get_batch(const Session& session, const std::vector<int64_t>& indices, const py::object& dtype,
                std::optional<int32_t> workers) {
    H264DecoderSession& s = *session;
    std::vector<int32_t> wanted;
    wanted.reserve(indices.size());
    for (const int64_t i : indices) wanted.push_back(display_index(s, i));
    // Has to precede the decode and records.front(), which needs at least one record.
    if (wanted.empty()) throw py::value_error("A batch needs at least one index");
    const std::vector<std::shared_ptr<CachedFrame>> records = records_at(s, wanted, workers);
    const CachedFrame& first = *records.front();
    const Geometry geometry(first);
    // The comparison is always with the first frame, so the error names the earliest position that
    // differs from it.
    for (size_t k = 1; k < records.size(); ++k) {
        if (!(Geometry(*records[k]) == geometry)) {
            throw py::value_error("Frame " + std::to_string(wanted[k]) + " is " + describe(*records[k]) +
                                  ", the batch's first frame (" + std::to_string(wanted[0]) + ") " + describe(first) +
                                  ": a batch holds frames of one size");
        }
    }
    // The dtype can be judged only now, because which types are allowed depends on the sample size
    // of the decoded frames.
    const SampleType type = sample_type(dtype, geometry.bytes_per_sample);
    const auto n = static_cast<py::ssize_t>(records.size());

    Batch batch;
    BatchDestination dst;
    dst.type = type;
    // Allocates one (N, height, width) array per plane and notes its data pointer in `to`. It
    // creates Python objects, so it has to run before the GIL is released.
    const auto new_planes = [&](BatchDestination& to) {
        py::tuple planes(static_cast<size_t>(geometry.nb_planes));
        for (int32_t p = 0; p < geometry.nb_planes; ++p) {
            py::array plane(numpy_dtype(type),
                            std::vector<py::ssize_t>{n, geometry.plane_height[p], geometry.plane_width[p]});
            // The pointer stays valid after the move below: only the reference moves into the
            // tuple, not the array's memory.
            to.planes[p] = static_cast<uint8_t*>(plane.mutable_data());
            planes[static_cast<size_t>(p)] = std::move(plane);
        }
        return planes;
    };
    batch.planes = new_planes(dst);
    batch.qp = py::array_t<int8_t>(std::vector<py::ssize_t>{n, geometry.mb_rows, geometry.mb_cols});
    batch.chroma_qp_offset = py::array_t<int32_t>(std::vector<py::ssize_t>{n, 2});
    // Setting these two pointers is what makes fill_batch copy the QP data along with the planes.
    dst.qp = batch.qp.mutable_data();
    dst.chroma_qp_offset = batch.chroma_qp_offset.mutable_data();
    // loop_filter "before": the filtered pictures of the same decode beside them (a session
    // gives every record its filtered one, or none).
    std::vector<std::shared_ptr<CachedFrame>> filtered;
    // Its `qp` stays null, so the second fill writes planes alone and the QP data is stored once.
    BatchDestination filtered_dst;
    filtered_dst.type = type;
    if (first.filtered) {
        // The filtered records follow the order of `records`, so row k of both sets of planes
        // shows the same frame.
        for (const auto& r : records) filtered.push_back(r->filtered);
        batch.filtered_planes = new_planes(filtered_dst);
    }
    // Inside this call only raw memory is touched. The arrays are kept alive by `batch` and the
    // sources by the two record vectors, all of which outlive it.
    without_gil([&] {
        fill_batch(records, 0, records.size(), dst);
        if (!filtered.empty()) fill_batch(filtered, 0, filtered.size(), filtered_dst);
    });

    std::vector<int32_t> index(records.size());
    std::vector<int64_t> pts(records.size());
    std::vector<double> time(records.size());
    std::vector<bool> key(records.size());
    for (size_t k = 0; k < records.size(); ++k) {
        // The per-frame values are taken from a Frame built for the purpose, so that they equal
        // what indexing the session would report for the same index.
        const Frame f = make_frame(s, wanted[k], records[k]);
        index[k] = f.index;
        pts[k] = f.pts;
        time[k] = pts_seconds(f.pts, f.time_base_num, f.time_base_den);
        key[k] = f.key_frame;
        // The record holds the picture type as one character, which becomes a string of length 1.
        batch.pict_type.append(py::str(std::string(1, records[k]->pict_type)));
    }
    batch.index = vector_array(index);
    batch.pts = vector_array(pts);
    batch.time = vector_array(time);
    // std::vector<bool> need not store its elements as separate bools, so they are copied through
    // its iterators, one array element each.
    batch.key_frame = py::array_t<bool>(static_cast<py::ssize_t>(key.size()));
    std::copy(key.begin(), key.end(), batch.key_frame.mutable_data());
    return batch;
}

}  // namespace

// k numbers both the record and its place in the destination. That is why calls on disjoint ranges
// write to disjoint memory, and why `dst` must point at the start of the whole batch, not of the
// range.
void fill_batch(const std::vector<std::shared_ptr<CachedFrame>>& records, size_t first, size_t count,
                const BatchDestination& dst) {
    // Needs at least one record, even for a count of 0. The macroblock dimensions of this one are
    // used for all of them.
    const CachedFrame& shape = *records.front();
    const size_t out_sample = sample_size(dst.type);
    // One byte per macroblock: a map of 68 rows by 120 columns takes 8160 bytes per frame.
    const auto qp_cells = static_cast<size_t>(shape.mb_rows) * static_cast<size_t>(shape.mb_cols);
    for (size_t k = first; k < first + count; ++k) {
        const CachedFrame& r = *records[k];
        for (int32_t p = 0; p < r.nb_planes; ++p) {
            const PlaneRows rows = plane_rows(r, p);
            // Destination rows are packed without padding. A 1920x1080 plane as float32 has rows
            // of 7680 bytes and takes 8294400 bytes, so record 2 begins at byte 16588800.
            const size_t out_row = static_cast<size_t>(rows.width) * out_sample;
            uint8_t* to = dst.planes[static_cast<size_t>(p)] + k * out_row * static_cast<size_t>(rows.rows);
            for (int32_t y = 0; y < rows.rows; ++y) {
                // The source advances by its own stride, which may exceed the visible width, and
                // the destination by the packed row; this is where padding is dropped.
                copy_row(rows.data + y * rows.stride, to + static_cast<size_t>(y) * out_row, rows.width,
                         rows.bytes_per_sample, dst.type);
            }
        }
        // Without a QP destination the offsets are skipped as well, so `chroma_qp_offset` may be
        // null whenever `qp` is.
        if (!dst.qp) continue;
        // An empty map is skipped because memcpy requires valid pointers even for a length of 0,
        // and an empty vector may have none.
        if (qp_cells) std::memcpy(dst.qp + k * qp_cells, r.qp_map.data(), qp_cells);
        // The (N, 2) array is written as flat memory: record 3 fills elements 6 and 7.
        dst.chroma_qp_offset[2 * k] = r.cb_offset;
        dst.chroma_qp_offset[2 * k + 1] = r.cr_offset;
    }
}

// Batch is registered before get_batch is defined, so that pybind11 already knows the return type
// when it writes the method's signature.
void register_frame_batch(py::module_& m, SessionClass& cls) {
    py::class_<Batch> batch(m, "Batch",
                            "Frames of one size as stacked arrays, as get_batch() gives them: no Python object per "
                            "frame. Each array's first axis is the batch's, in the order the indices were given. "
                            "A Batch pickles as its arrays, valid without its session.");
    batch
        .def_property_readonly(
            "planes",
            [](const Batch& b) {
                // Hands out the stored tuple itself; the typed wrapper only makes the generated
                // signature more precise.
                return py::typing::Tuple<py::array, py::ellipsis>(b.planes);
            },
            "The visible planes (Y, U, V; Y alone for monochrome), each a C-contiguous array of shape (N, "
            "plane height, plane width): uint8, uint16 above 8 bits, or the dtype get_batch() was asked for")
        .def_property_readonly(
            "filtered_planes",
            [](const Batch& b) {
                return py::typing::Optional<py::typing::Tuple<py::array, py::ellipsis>>(b.filtered_planes);
            },
            "loop_filter='before' only (else None): the normally filtered pictures of the same decode, as planes")
        .def_readonly("qp", &Batch::qp, "QP maps, (N, mb_rows, mb_cols) int8, -1 where the decoder gave none")
        .def_readonly("chroma_qp_offset", &Batch::chroma_qp_offset, "PPS chroma QP offsets, (N, 2) int32: cb, cr")
        .def_readonly("index", &Batch::index, "Display indices, (N,) int32")
        .def_readonly("pts", &Batch::pts, "Frame.pts of each frame, (N,) int64")
        .def_readonly("time", &Batch::time, "Frame.time of each frame, (N,) float64 seconds")
        .def_readonly("key_frame", &Batch::key_frame, "Frame.key_frame of each frame, (N,) bool")
        .def_readonly("pict_type", &Batch::pict_type, "Frame.pict_type of each frame, a list of N str")
        .def("__len__", [](const Batch& b) { return py::len(b.pict_type); }, "N: the frames of the batch")
        .def("__repr__", [](const Batch& b) {
            // The text is built from the first plane and includes the batch axis: four 8-bit
            // 1920x1080 frames give "<morvane.Batch 4 frames, Y 4x1080x1920 uint8>".
            const py::array y = b.planes[0];
            std::string shape;
            for (py::ssize_t d = 0; d < y.ndim(); ++d) shape += (d ? "x" : "") + std::to_string(y.shape(d));
            return "<morvane.Batch " + std::to_string(py::len(b.pict_type)) + " frames, Y " + shape + " " +
                   py::str(y.dtype()).cast<std::string>() + ">";
        })
        .def(py::pickle(&batch_state, &batch_from_state));
    name_properties(batch);
    cls.def("get_batch", &get_batch, py::arg("indices"), py::kw_only(), py::arg("dtype") = py::none(),
            py::arg("workers") = py::none(),
            "The frames at the display indices `indices` (negative: counted from the end), in the order given, "
            "repeats included, as one Batch of stacked arrays, decoded as get_frames() decodes them and copied "
            "in one pass.\n\n"
            "dtype: None for the planes' own samples (uint8, or uint16 above 8 bits), or \"int16\" or "
            "\"float32\", to which the samples are widened during the copy (values unchanged), for "
            "frameworks without unsigned 16-bit arithmetic. workers: as get_frames() takes it.\n\n"
            "Raises IndexError for an index out of range (before decoding anything); ValueError for no "
            "indices, another dtype, workers below 1, once closed, or when a frame's size or format differs from the first's "
            "(naming the first such index); RuntimeError when a frame cannot be decoded.");
}

}  // namespace morvane
