/*
 * Serves small reads at increasing offsets out of larger runs that are read once. The constructor
 * cuts each sample to its head and merges the heads into runs; read() looks for the run around a
 * request, has load() fetch it if it is not the one held, and copies from it. One run is held at a
 * time and the search only goes forward from it, so a request before it bypasses the runs.
 */
#include "index/head_runs.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace morvane {
namespace {

// A remote source is told the runs of this many bytes of the file at a time: what it holds
// at once.
constexpr int64_t kPlanSpan = 16 * 1024 * 1024;

}  // namespace

HeadRuns::HeadRuns(const std::vector<SampleRange>& samples, int64_t size, int64_t head_bytes, FileReader read,
                   std::function<void(const std::vector<ByteRange>&)> plan)
    : read_(std::move(read)), plan_(std::move(plan)) {
    std::vector<ByteRange> heads;
    heads.reserve(samples.size());
    for (const SampleRange& s : samples) heads.push_back({s.pos, s.pos + std::min(s.size, head_bytes)});
    runs_ = coalesce(std::move(heads), local_limits(), size);
    current_ = runs_.size();
}

bool HeadRuns::load(size_t run) {
    if (plan_ && run >= planned_until_) {
        // The first run is taken whatever its length, so planning always advances. With runs
        // ending 10, 15 and 20 MiB after the first one's start, the first two are planned together
        // and the third waits.
        size_t end = run;
        while (end < runs_.size() && (end == run || runs_[end].end - runs_[run].begin <= kPlanSpan)) ++end;
        plan_(std::vector<ByteRange>(runs_.begin() + static_cast<std::ptrdiff_t>(run),
                                     runs_.begin() + static_cast<std::ptrdiff_t>(end)));
        planned_until_ = end;
    }
    const ByteRange& r = runs_[run];
    bytes_.resize(static_cast<size_t>(r.size()));
    int64_t done = 0;
    while (done < r.size()) {
        const int64_t got = read_(r.begin + done, reinterpret_cast<uint8_t*>(&bytes_[static_cast<size_t>(done)]),
                                  static_cast<size_t>(r.size() - done));
        if (got <= 0) break;
        done += std::min(got, r.size() - done);
    }
    bytes_.resize(static_cast<size_t>(done));
    // Set even when nothing could be read: the run is then not tried again, and its heads are read
    // directly.
    current_ = run;
    return done > 0;
}

int64_t HeadRuns::read(int64_t offset, uint8_t* dst, size_t n) {
    const auto end = offset + static_cast<int64_t>(n);
    // The run that ends after the offset; the samples are asked about in order.
    size_t run = current_ < runs_.size() ? current_ : 0;
    while (run < runs_.size() && runs_[run].end <= offset) ++run;
    if (run < runs_.size() && runs_[run].begin <= offset && end <= runs_[run].end) {
        if (run != current_ && !load(run)) return read_(offset, dst, n);
        const ByteRange& r = runs_[run];
        // A run cut short may hold part of the request or none. With 100 bytes held from 1000, a
        // request for 8 at 1096 finds 4, and all 8 are read directly.
        const int64_t held = std::min<int64_t>(end, r.begin + static_cast<int64_t>(bytes_.size())) - offset;
        if (held == static_cast<int64_t>(n)) {
            std::memcpy(dst, bytes_.data() + (offset - r.begin), n);
            return held;
        }
    }
    return read_(offset, dst, n);
}

}  // namespace morvane
