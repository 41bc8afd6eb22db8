#include "index/frame_index.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <tuple>

#include "index/nearly_sorted.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace morvane {

FrameIndex index_frames(const std::vector<PacketRecord>& packets) {
    FrameIndex index;
    int32_t key = -1;           // ordinal of the access point in force
    int32_t previous_key = -1;  // the one before it, which a leading picture of an open GOP seeks to
    bool key_is_idr = false;
    int64_t key_order = AV_NOPTS_VALUE;
    auto order_of = [](const PacketRecord& rec) { return rec.rank != AV_NOPTS_VALUE ? rec.rank : rec.pts; };
    std::vector<bool> idr, second_field;
    std::vector<int32_t> poc;
    idr.reserve(packets.size());
    second_field.reserve(packets.size());
    poc.reserve(packets.size());
    for (const PacketRecord& rec : packets) {
        idr.push_back(rec.idr);
        second_field.push_back(rec.second_field);
        poc.push_back(rec.poc);
    }
    const std::vector<int64_t> groups = display_groups(idr, poc, second_field);

    struct Candidate { int64_t group; int64_t order; int32_t packet; int32_t key; };
    std::vector<Candidate> frames;
    frames.reserve(packets.size());
    bool some_unordered = false;
    for (size_t k = 0; k < packets.size(); ++k) {
        const PacketRecord& rec = packets[k];
        if (rec.is_key) {
            previous_key = key;
            key = static_cast<int32_t>(index.key_packets.size());
            key_is_idr = rec.idr;
            key_order = order_of(rec);
            index.key_packets.push_back(k);
        }
        // Before the first access point the decoder puts nothing out.
        if (key < 0 || rec.discard || rec.second_field || rec.no_picture || rec.rejected ||
            rec.probed == ProbedOutput::kDropped) {
            continue;
        }
        if (order_of(rec) == AV_NOPTS_VALUE) {
            some_unordered = true;
            continue;
        }
        const bool leading = !rec.is_key && key_order != AV_NOPTS_VALUE && order_of(rec) < key_order;
        if (leading && !key_is_idr && previous_key < 0 && rec.probed != ProbedOutput::kPutOut) continue;
        frames.push_back({groups[k], order_of(rec), static_cast<int32_t>(k),
                          leading && !key_is_idr && previous_key >= 0 ? previous_key : key});
    }

    // The packet's ordinal breaks ties: of several packets sharing a pts, the first in
    // decode order comes out first.
    sort_nearly_sorted(frames.begin(), frames.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.group, a.order, a.packet) < std::tie(b.group, b.order, b.packet);
    });
    index.frame_of_packet.assign(packets.size(), -1);
    index.frame_packet.reserve(frames.size());
    index.frame_pts.reserve(frames.size());
    index.seek_pts.reserve(frames.size());
    index.seek_key.reserve(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const Candidate& f = frames[i];
        if (i > 0 && f.group == frames[i - 1].group && f.order == frames[i - 1].order) index.order_needs_pocs = true;
        index.frame_of_packet[static_cast<size_t>(f.packet)] = static_cast<int32_t>(i);
        index.frame_packet.push_back(f.packet);
        index.frame_pts.push_back(packets[static_cast<size_t>(f.packet)].pts);
        index.seek_pts.push_back(packets[index.key_packets[static_cast<size_t>(f.key)]].pts);
        index.seek_key.push_back(f.key);
    }
    if (some_unordered && !frames.empty()) index.order_needs_pocs = true;
    // An access point whose packet forms no frame of its own (it is never put out) is
    // reached through none.
    for (size_t ordinal = 0; ordinal < index.key_packets.size(); ++ordinal) {
        const int32_t i = index.frame_of_packet[index.key_packets[ordinal]];
        if (i >= 0 && index.seek_key[static_cast<size_t>(i)] == static_cast<int32_t>(ordinal)) {
            index.key_frames.push_back(i);
        }
    }
    std::sort(index.key_frames.begin(), index.key_frames.end());
    return index;
}

std::vector<int64_t> display_groups(const std::vector<bool>& idr, const std::vector<int32_t>& poc,
                                    const std::vector<bool>& second_field) {
    std::vector<int64_t> groups(poc.size(), 0);
    int64_t group = 0;
    // The decoder's window of the last 16 frame POCs, sorted ascending, INT32_MIN-padded.
    std::array<int32_t, 16> last;
    last.fill(INT32_MIN);
    auto window_says_reset = [&last](int32_t cur) {
        size_t i = 0;
        for (;; ++i) {
            if (i == last.size() || cur < last[i]) {
                if (i) last[i - 1] = cur;
                break;
            }
            if (i) last[i - 1] = last[i];
        }
        if (i != 0) return false;
        last.fill(INT32_MIN);
        last[0] = cur;
        return true;
    };
    for (size_t k = 0; k < poc.size(); ++k) {
        // The window sees the first field's POC: close enough, since a reset shows in both.
        const bool reset = poc[k] != INT32_MIN && !second_field[k] && window_says_reset(poc[k]);
        if (idr[k] || reset) ++group;
        groups[k] = group;
    }
    return groups;
}

std::vector<int64_t> rank_by_poc(const std::vector<bool>& idr, const std::vector<int32_t>& poc,
                                 const std::vector<bool>& second_field) {
    const std::vector<int64_t> groups = display_groups(idr, poc, second_field);
    struct Entry { int64_t group; int32_t poc; size_t packet; };
    std::vector<Entry> entries;
    entries.reserve(poc.size());
    for (size_t k = 0; k < poc.size(); ++k) {
        if (poc[k] == INT32_MIN) continue;
        if (second_field[k]) {
            // The frame's POC is the lower of its fields'; the pair was ranked at its first.
            if (!entries.empty()) entries.back().poc = std::min(entries.back().poc, poc[k]);
            continue;
        }
        entries.push_back({groups[k], poc[k], k});
    }
    sort_nearly_sorted(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.group != b.group ? a.group < b.group : a.poc < b.poc;
    });
    std::vector<int64_t> ranks(poc.size(), AV_NOPTS_VALUE);
    for (size_t r = 0; r < entries.size(); ++r) ranks[entries[r].packet] = static_cast<int64_t>(r);
    return ranks;
}

bool can_decode_forward(int32_t last_decoded_index, int32_t frame_idx,
                        const std::vector<int32_t>& seek_key, int32_t last_key_sent) {
    const int32_t L = last_decoded_index;
    // The decoder puts pictures out in display order, so every frame after L is still to
    // come. When the wanted frame's access point is already in the decoder, seeking would
    // only drain and refill a frame-threaded decoder. An access point further on is reached
    // faster by a seek: at 1080p with 16 frame threads, decoding on to a key frame 20
    // pictures ahead took as long as the seek, further ahead longer. The packets the decoder
    // already holds (its threads and reordering delay, 16 to 19 at 1080p) reach about that far.
    return L >= 0 && L < frame_idx && seek_key[L] <= seek_key[frame_idx] && seek_key[frame_idx] <= last_key_sent;
}

std::vector<int32_t> last_packet_through(const std::vector<int32_t>& frame_packet) {
    std::vector<int32_t> last(frame_packet.size());
    int32_t highest = -1;
    for (size_t j = 0; j < frame_packet.size(); ++j) last[j] = highest = std::max(highest, frame_packet[j]);
    return last;
}

std::vector<std::pair<size_t, size_t>> key_frame_groups(const std::vector<int32_t>& ascending,
                                                        const std::vector<int32_t>& seek_key,
                                                        const std::vector<bool>& skip) {
    std::vector<std::pair<size_t, size_t>> groups;
    for (size_t k = 0; k < ascending.size(); ++k) {
        if (k < skip.size() && skip[k]) continue;
        const int32_t key = seek_key[static_cast<size_t>(ascending[k])];
        if (groups.empty() || seek_key[static_cast<size_t>(ascending[groups.back().second - 1])] != key) {
            groups.emplace_back(k, k + 1);
        }
        groups.back().second = k + 1;
    }
    return groups;
}

std::vector<int32_t> group_work(const std::vector<int32_t>& ascending,
                                const std::vector<std::pair<size_t, size_t>>& groups,
                                const std::vector<int32_t>& seek_key) {
    std::vector<int32_t> work(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        const int32_t last = ascending[groups[g].second - 1];
        const int32_t key = seek_key[static_cast<size_t>(last)];
        int32_t first = ascending[groups[g].first];
        while (first > 0 && seek_key[static_cast<size_t>(first - 1)] == key) --first;
        work[g] = last - first;
    }
    return work;
}

std::vector<size_t> groups_by_work(const std::vector<int32_t>& work) {
    std::vector<size_t> order(work.size());
    for (size_t g = 0; g < order.size(); ++g) order[g] = g;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return work[a] > work[b]; });
    return order;
}

std::vector<int32_t> cache_room(const std::vector<int32_t>& work, int32_t cache_frames) {
    std::vector<int32_t> room(work.size());
    int64_t above = 0;  // frames the higher groups decode
    for (size_t g = work.size(); g-- > 0;) {
        room[g] = static_cast<int32_t>(std::max<int64_t>(1, cache_frames - above));
        above += static_cast<int64_t>(work[g]) + 1;
    }
    return room;
}

double time_tolerance(const std::vector<double>& times, double tick, double frame_interval) {
    constexpr double kMicrosecond = 1e-6;
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    double shortest = HUGE_VAL;
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i] > sorted[i - 1]) shortest = std::min(shortest, sorted[i] - sorted[i - 1]);
    }
    if (shortest == HUGE_VAL && frame_interval > 0) shortest = frame_interval;
    return tick > 0 && tick < shortest ? std::max(kMicrosecond, tick / 2) : kMicrosecond;
}

std::vector<int32_t> frames_shown_at(const std::vector<double>& times, const std::vector<double>& seconds,
                                     double tolerance) {
    // Display order is not always time order (a badly muxed file's display follows the
    // pictures' POC): the frames sorted by time, display order kept among equal times.
    std::vector<int32_t> order(times.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
    if (!std::is_sorted(times.begin(), times.end())) {
        std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return times[a] < times[b]; });
    }
    std::vector<int32_t> shown;
    shown.reserve(seconds.size());
    for (const double t : seconds) {
        const auto after = std::upper_bound(order.begin(), order.end(), t + tolerance,
                                            [&](double value, int32_t i) { return value < times[i]; });
        shown.push_back(after == order.begin() ? -1 : *(after - 1));
    }
    return shown;
}

}  // namespace morvane
