#include "source/planned_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavutil/error.h>
}

namespace morvane {
namespace {

struct Held {
    ByteRange range;
    std::string bytes;
    uint64_t stamp = 0;    // when it was fetched, for letting the oldest go
    bool planned = false;  // of the current plan
};

class Planned {
public:
    Planned(int64_t size, FetchRanges fetch, PlannedReads settings)
        : size_(size), fetch_(std::move(fetch)), settings_(settings), read_ahead_(settings.first_read) {
        if (settings_.held_limit <= 0) settings_.held_limit = 4 * std::max<int64_t>(settings_.limits.range, 1);
    }

    void plan(const std::vector<ByteRange>& wanted) {
        const std::vector<ByteRange> ranges = coalesce(wanted, settings_.limits, size_);
        for (Held& h : held_) {
            h.planned = false;
            for (const ByteRange& r : ranges) h.planned = h.planned || (h.range.begin < r.end && r.begin < h.range.end);
        }
        // What the last plan held stays until the bytes held beyond the plan pass the limit.
        // What is missing between small pieces held (a head scan's) is fetched as one
        // range where the pieces are holes worth filling: they are fetched again.
        std::vector<ByteRange> missing = coalesce(not_held(ranges, held_ranges()), settings_.limits, size_);
        held_.erase(std::remove_if(held_.begin(), held_.end(),
                                   [&missing](const Held& h) {
                                       for (const ByteRange& r : missing) {
                                           if (h.range.begin < r.end && r.begin < h.range.end) return true;
                                       }
                                       return false;
                                   }),
                    held_.end());
        if (!missing.empty()) fetch_into(missing, true);
        let_go();
    }

    int64_t read_at(int64_t offset, uint8_t* buf, size_t want) {
        if (offset < 0) return AVERROR(EINVAL);
        if (offset >= size_) return 0;
        const auto n = static_cast<int64_t>(std::min<uint64_t>(want, static_cast<uint64_t>(size_ - offset)));
        if (n == 0) return 0;
        if (const int64_t got = copy_held(offset, buf, n)) return got;
        // A read that goes on where the last fetch outside the plan ended reads on in
        // sequence: each such fetch is twice the last, up to the range limit.
        const int64_t range_limit = std::max<int64_t>(settings_.limits.range, 1);
        read_ahead_ = offset == sequential_end_ ? std::min(read_ahead_ * 2, range_limit) : settings_.first_read;
        int64_t end = std::min(size_, offset + std::max(n, read_ahead_));
        // Up to what is held after it: ranges held stay disjoint.
        auto next = std::upper_bound(held_.begin(), held_.end(), offset,
                                     [](int64_t at, const Held& h) { return at < h.range.begin; });
        if (next != held_.end()) end = std::min(end, next->range.begin);
        fetch_into({{offset, end}}, false);
        sequential_end_ = end;
        return copy_held(offset, buf, n);
    }

private:
    std::vector<ByteRange> held_ranges() const {
        std::vector<ByteRange> ranges;
        ranges.reserve(held_.size());
        for (const Held& h : held_) ranges.push_back(h.range);
        return ranges;
    }

    // The bytes from `offset` on that are held, up to `n`: the count copied (0: none held).
    int64_t copy_held(int64_t offset, uint8_t* buf, int64_t n) const {
        int64_t done = 0;
        // The first range that ends after the offset; held ranges are sorted and disjoint.
        auto it = std::upper_bound(held_.begin(), held_.end(), offset,
                                   [](int64_t at, const Held& h) { return at < h.range.end; });
        for (; done < n && it != held_.end() && it->range.begin <= offset + done; ++it) {
            const int64_t at = offset + done;
            const int64_t k = std::min(n - done, it->range.end - at);
            std::memcpy(buf + done, it->bytes.data() + (at - it->range.begin), static_cast<size_t>(k));
            done += k;
        }
        return done;
    }

    void fetch_into(const std::vector<ByteRange>& ranges, bool planned) {
        std::vector<std::string> got = fetch_(ranges);
        if (got.size() != ranges.size()) throw std::runtime_error("The source gave " + std::to_string(got.size()) +
                                                                  " ranges for " + std::to_string(ranges.size()) + " asked");
        for (size_t k = 0; k < ranges.size(); ++k) {
            if (static_cast<int64_t>(got[k].size()) != ranges[k].size()) {
                throw std::runtime_error("The source gave " + std::to_string(got[k].size()) + " bytes for the " +
                                         std::to_string(ranges[k].size()) + " at offset " +
                                         std::to_string(ranges[k].begin));
            }
        }
        for (size_t k = 0; k < ranges.size(); ++k) held_.push_back({ranges[k], std::move(got[k]), ++stamp_, planned});
        std::sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.range.begin < b.range.begin; });
        let_go();
    }

    // Beyond the plan, the oldest fetches go once the held bytes pass the limit; the latest
    // stays, being read. Small fetches, no larger than a first read (a container's header
    // and sample tables, which each opening of the demuxer reads again; the pieces a head
    // scan leaves), go after the bulk, and once they pass a limit of their own.
    void let_go() {
        const int64_t kSmall = std::max<int64_t>(settings_.first_read, 1);
        constexpr int64_t kSmallHeld = 8 * 1024 * 1024;
        for (;;) {
            int64_t unplanned = 0;
            int64_t small = 0;
            auto bulk_oldest = held_.end();
            auto small_oldest = held_.end();
            for (auto it = held_.begin(); it != held_.end(); ++it) {
                if (it->planned) continue;
                unplanned += it->range.size();
                auto& oldest = it->range.size() <= kSmall ? small_oldest : bulk_oldest;
                if (it->range.size() <= kSmall) small += it->range.size();
                if (oldest == held_.end() || it->stamp < oldest->stamp) oldest = it;
            }
            auto gone = held_.end();
            if (unplanned > settings_.held_limit) {
                gone = bulk_oldest != held_.end() ? bulk_oldest : small_oldest;
            } else if (small > kSmallHeld) {
                gone = small_oldest;
            }
            if (gone == held_.end() || gone->stamp == stamp_) break;
            held_.erase(gone);
        }
    }

    const int64_t size_;
    FetchRanges fetch_;
    PlannedReads settings_;
    std::vector<Held> held_;
    uint64_t stamp_ = 0;
    int64_t read_ahead_;
    int64_t sequential_end_ = -1;
};

}  // namespace

SourceReader planned_reader(int64_t size, int64_t mtime_ns, FetchRanges fetch, PlannedReads settings) {
    if (size < 0 || !fetch) return SourceReader{};
    auto planned = std::make_shared<Planned>(size, std::move(fetch), settings);
    SourceReader reader;
    reader.size = size;
    reader.mtime_ns = mtime_ns;
    reader.read_at = [planned](int64_t offset, uint8_t* buf, size_t want) { return planned->read_at(offset, buf, want); };
    reader.plan = [planned](const std::vector<ByteRange>& ranges) { planned->plan(ranges); };
    return reader;
}

}  // namespace morvane
