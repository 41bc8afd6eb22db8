// A URL's reads as the session plans them (planned_reader.h): the fsspec file is opened
// without a cache of its own (cache_type="none"), and the planned ranges are fetched with
// the filesystem's cat_ranges, concurrently where the filesystem is asynchronous (http,
// s3), or through the file one range at a time otherwise. Every result is checked: a range
// must come back with exactly its bytes (a server that ignores Range sends the whole file,
// one cut off sends fewer), or the read fails with an OSError naming the URL and the range.
//
// Two storage options are the session's own, taken out before fsspec sees the others:
// "hole_limit" and "range_limit", in bytes (read_plan.h).
//
// Every function needs the GIL; the reader takes it for each fetch.
#pragma once

#include <memory>
#include <string>

#include "python_compat.h"

#include <pybind11/pybind11.h>

#include "source/planned_reader.h"

namespace morvane {

// The coalescing limits a URL session reads by, taken out of `options` (ValueError for a
// value that is not an int in range).
PlannedReads take_read_settings(pybind11::dict& options);

// The planned reader of `file`, fsspec's file of `path` on `fs` opened with no cache, for
// `url`; one without read_at when the file tells no size. The three are held by pointers
// whose deleters take the GIL: the reader may go on any thread.
SourceReader url_reader(const std::shared_ptr<pybind11::object>& file, const std::shared_ptr<pybind11::object>& fs,
                        const std::shared_ptr<pybind11::object>& path, const std::string& url,
                        const PlannedReads& settings);

}  // namespace morvane
