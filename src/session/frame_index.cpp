#include "frame_index.h"

#include <algorithm>
#include <utility>

extern "C" {
#include <libavutil/avutil.h>
}

namespace morvane {

FrameIndex index_frames(const std::vector<PacketRecord>& packets) {
    FrameIndex index;
    if (packets.empty()) return index;

    const int64_t start = packets.front().pts == AV_NOPTS_VALUE ? 0 : packets.front().pts;
    int64_t key_pts = start;
    // The key pts in force before the current key packet. A leading picture of an open
    // GOP follows its key packet in decode order but is displayed before it and references
    // the previous group, so only a seek to that earlier key frame reproduces it.
    int64_t previous_key_pts = start;

    // Whether the current key packet is the file's first packet. Its leading pictures then
    // reference pictures that are not in the file at all (a stream cut at an open-GOP key
    // frame without an edit list): no decoder outputs them, so they are no frames.
    bool key_opens_file = false;

    std::vector<std::pair<int64_t, int64_t>> pairs;  // (pts, key pts)
    pairs.reserve(packets.size());
    for (size_t k = 0; k < packets.size(); ++k) {
        const PacketRecord& rec = packets[k];
        if (rec.is_key) {
            previous_key_pts = key_pts;
            key_pts = rec.pts;
            key_opens_file = k == 0;
        }
        if (rec.pts == AV_NOPTS_VALUE || rec.discard) continue;
        const bool leading = !rec.is_key && key_pts != AV_NOPTS_VALUE && rec.pts < key_pts;
        if (leading && key_opens_file) continue;
        pairs.emplace_back(rec.pts, leading ? previous_key_pts : key_pts);
    }

    // Stable, so that of several packets sharing a pts the first in decode order decides.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [pts, key] : pairs) {
        if (!index.frame_pts.empty() && index.frame_pts.back() == pts) continue;
        index.pts_to_index[pts] = static_cast<int32_t>(index.frame_pts.size());
        index.frame_pts.push_back(pts);
        index.seek_pts.push_back(key);
    }
    return index;
}

std::vector<int64_t> rank_by_poc(const std::vector<bool>& is_key, const std::vector<int32_t>& poc) {
    struct Entry { int64_t group; int32_t poc; size_t packet; };
    std::vector<Entry> entries;
    int64_t group = -1;
    int32_t group_max = INT32_MIN;
    for (size_t k = 0; k < poc.size(); ++k) {
        if (poc[k] == INT32_MIN) continue;
        if (group < 0 || (is_key[k] && poc[k] <= group_max)) {
            ++group;
            group_max = INT32_MIN;
        }
        group_max = std::max(group_max, poc[k]);
        entries.push_back({group, poc[k], k});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.group != b.group ? a.group < b.group : a.poc < b.poc;
    });
    std::vector<int64_t> ranks(poc.size(), AV_NOPTS_VALUE);
    for (size_t r = 0; r < entries.size(); ++r) ranks[entries[r].packet] = static_cast<int64_t>(r);
    return ranks;
}

bool can_decode_forward(int32_t last_decoded_index, int32_t frame_idx,
                        const std::vector<int64_t>& seek_pts, int64_t last_key_sent) {
    const int32_t L = last_decoded_index;
    // The decoder puts pictures out in display order, so every frame after L is still to
    // come. When the wanted frame's key packet is already in the decoder, the frame lies
    // just ahead: seeking would only drain and refill a frame-threaded decoder. A key frame
    // further on is reached faster by a seek than by decoding the groups before it.
    return L >= 0 && L < frame_idx && seek_pts[L] <= seek_pts[frame_idx] &&
           seek_pts[frame_idx] <= last_key_sent &&
           static_cast<int64_t>(frame_idx) - L <= kMaxForwardFrames;
}

}  // namespace morvane
