/*
 * Turns an fsspec file into a reader that fetches lists of byte ranges. take_read_settings removes
 * the session's two limits from the options; url_reader then builds a fetch callback and hands it
 * to planned_reader with those limits, and plans the first ranges. The callback asks cat_ranges
 * for the whole list at once, or seeks and reads one range after another; either way it returns
 * one string for each range, in the order asked, once its length has been checked. Failures leave
 * it as Python exceptions.
 */
#include "url_reads.h"

#include <vector>

#include "file_like_calls.h"

namespace py = pybind11;

namespace morvane {
namespace {

// Arrow's own defaults for object stores: a hole below 8 KiB costs less than a request,
// and a request of 32 MiB keeps the link busy; a frame's range comes in one request.
constexpr int64_t kDefaultHole = 8 * 1024;
constexpr int64_t kDefaultRange = 32 * 1024 * 1024;
// Both opening ranges are clamped to the file: 10 MiB gives 0-524288 and 10420224-10485760, while
// a file of 40000 bytes gives 0-40000 twice.
constexpr int64_t kOpeningHead = 512 * 1024;
constexpr int64_t kOpeningTail = 64 * 1024;

// Returns the option as a byte count and deletes it from the dict, even when its value is then
// refused; `value` holds its own reference, so the error text can still show it.
int64_t take_limit(py::dict& options, const char* key, int64_t fallback, int64_t least) {
    if (!options.contains(key)) return fallback;
    const py::object value = options[key];
    PyDict_DelItemString(options.ptr(), key);
    // bool is a subclass of int in Python, so True would otherwise pass as 1 byte.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        throw py::value_error(std::string("storage option ") + key + " must be an int number of bytes, not " +
                              py::repr(value).cast<std::string>());
    }
    // An int too large for 64 bits sets `overflow` rather than raising, so it gets the same range
    // message. Both bounds are inclusive: with a least of 65536, 65535 is refused.
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || n < least || n > (int64_t{1} << 40)) {
        throw py::value_error(std::string("storage option ") + key + " must be between " + std::to_string(least) +
                              " and 2**40 bytes: " + py::repr(value).cast<std::string>());
    }
    return n;
}

// Sets the Python error first, because error_already_set takes over whichever error is pending
// when it is constructed.
[[noreturn]] void raise_read_error(const std::string& url, const ByteRange& range, const std::string& why) {
    const std::string text = "Cannot read " + url + " bytes " + std::to_string(range.begin) + "-" +
                             std::to_string(range.end) + ": " + why;
    PyErr_SetString(PyExc_OSError, text.c_str());
    throw py::error_already_set();
}

// The bytes of `got` as a std::string, checked to be exactly `range`'s.
std::string exactly(const py::handle& got, const ByteRange& range, const std::string& url) {
    if (!PyBytes_Check(got.ptr())) {
        raise_read_error(url, range, "the filesystem returned " + type_name(got) + ", not bytes");
    }
    const auto n = static_cast<int64_t>(PyBytes_GET_SIZE(got.ptr()));
    // For a range of 100 bytes, 5000 received bytes suggest the whole file was sent, and 60 a
    // transfer that ended early. Either would put wrong data at the range's offsets.
    if (n != range.size()) {
        raise_read_error(url, range,
                         "the server sent " + std::to_string(n) + " bytes for " + std::to_string(range.size()) +
                             (n > range.size() ? " (it may not serve byte ranges)" : " (cut short)"));
    }
    // Copied by length, so zero bytes inside the data survive and the result no longer depends on
    // the Python object.
    return std::string(PyBytes_AS_STRING(got.ptr()), static_cast<size_t>(n));
}

}  // namespace

PlannedReads take_read_settings(py::dict& options) {
    PlannedReads settings;
    settings.limits.hole = take_limit(options, "hole_limit", kDefaultHole, 0);
    settings.limits.range = take_limit(options, "range_limit", kDefaultRange, 64 * 1024);
    // range_limit sets held_limit too, so one option moves both.
    settings.held_limit = settings.limits.range;
    return settings;
}

SourceReader url_reader(const std::shared_ptr<py::object>& file, const std::shared_ptr<py::object>& filesystem,
                        const std::shared_ptr<py::object>& name, const std::string& url, const PlannedReads& settings) {
    // A missing size reads as None, which fails the int test and gives the empty reader, just as a
    // negative size does.
    const py::object size = py::getattr(*file, "size", py::none());
    if (!PyLong_Check(size.ptr()) || size.cast<int64_t>() < 0) return SourceReader{};
    const bool concurrent = py::getattr(*filesystem, "async_impl", py::bool_(false)).cast<bool>() &&
                            py::hasattr(*filesystem, "cat_ranges");
    // The callback captures the shared pointers by value, which keeps the Python objects alive as
    // long as the reader holds it. The GIL is taken before anything in it touches Python.
    FetchRanges fetch = [file, filesystem, name, url, concurrent](const std::vector<ByteRange>& ranges) {
        py::gil_scoped_acquire gil;
        std::vector<std::string> out;
        out.reserve(ranges.size());
        // Whatever fsspec or the client raises becomes an OSError naming the URL and the
        // range, from the original; one of Python's own OSErrors (FileNotFoundError,
        // ConnectionResetError) keeps its type. Ctrl-C and the like pass as they are.
        auto failed = [&](py::error_already_set& e, const ByteRange& range) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they are rethrown
            // unchanged.
            if (!e.matches(PyExc_Exception)) throw e;
            const py::object cause = e.value();
            const bool own = e.matches(PyExc_OSError) &&
                             py::str(e.type().attr("__module__")).cast<std::string>() == "builtins";
            // A builtin OSError type can be built from one message string; a library's own
            // subclass might need other arguments, so it becomes a plain OSError.
            PyObject* type = own ? e.type().ptr() : PyExc_OSError;
            const py::object error = py::reinterpret_borrow<py::object>(type)(
                py::str("Cannot read " + url + " bytes " + std::to_string(range.begin) + "-" +
                        std::to_string(range.end) + ": " + py::str(cause).cast<std::string>()));
            // PyException_SetCause steals a reference, so one is added for it; without that
            // `cause` would be released twice.
            PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
            PyErr_SetObject(type, error.ptr());
            throw py::error_already_set();
        };
        if (concurrent) {
            py::list paths, starts, ends;
            for (const ByteRange& r : ranges) {
                paths.append(*name);
                starts.append(r.begin);
                ends.append(r.end);
            }
            py::object got;
            try {
                // With on_error="return" a failed range comes back as an exception in its place in
                // the list, so the error can name that very range.
                got = filesystem->attr("cat_ranges")(paths, starts, ends, py::arg("on_error") = "return");
            } catch (py::error_already_set& e) {
                // An exception from the call as a whole belongs to no single range, so the first
                // one is named. failed() always throws, so `got` is set whenever the code below
                // runs.
                failed(e, ranges.front());
            }
            const py::list results = py::list(got);
            if (results.size() != ranges.size()) raise_read_error(url, ranges.front(), "the filesystem lost ranges");
            for (size_t k = 0; k < ranges.size(); ++k) {
                const py::handle one = results[k];
                if (PyExceptionInstance_Check(one.ptr())) {
                    // The returned exception is made the pending error and caught up again, so
                    // that failed() treats it like a raised one.
                    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(one.ptr())), one.ptr());
                    py::error_already_set e;
                    failed(e, ranges[k]);
                }
                out.push_back(exactly(one, ranges[k], url));
            }
            return out;
        }
        for (const ByteRange& r : ranges) {
            py::object got;
            try {
                (void)call_seek(*file, r.begin, SEEK_SET);
                // The read continues from the seek just before it, so the two must stay paired for
                // each range.
                got = (*file).attr("read")(r.size());
            } catch (py::error_already_set& e) {
                failed(e, r);
            }
            out.push_back(exactly(got, r, url));
        }
        return out;
    };
    const auto bytes = size.cast<int64_t>();
    SourceReader reader = planned_reader(bytes, -1, std::move(fetch), settings);
    // Every opening reads the head (the container's header, a faststart MP4's sample table,
    // the first pictures FFmpeg probes) and the tail (the fingerprint, an MP4's moov at the
    // end): both at once, in one call.
    reader.plan({{0, std::min(bytes, kOpeningHead)}, {std::max<int64_t>(0, bytes - kOpeningTail), bytes}});
    return reader;
}

}  // namespace morvane
