/*
 * Turns what a scan found into the table the decoders share, and answers size and pts questions
 * from it. The packet facts are analysed into records, index_frames() orders the records into
 * display frames, and the access points and routing tables are derived from both. Many steps move
 * a vector out of its source, so whatever is still needed from the source has to be read first.
 */
#include "index/frame_table.h"

#include <algorithm>

#include "decode/cached_frame.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace morvane {

int32_t StreamFacts::promised_rows(int plane) const {
    return plane == 0 ? height : ceil_rshift(height, log2_chroma_h);
}

int32_t StreamFacts::promised_row_bytes(int plane) const {
    const int32_t samples = plane == 0 ? width : ceil_rshift(width, log2_chroma_w);
    return samples * bytes_per_sample;
}

std::vector<int64_t> FrameTable::display_pts() const {
    if (!synthetic_pts) return frame_pts;
    std::vector<int64_t> pts(static_cast<size_t>(num_frames));
    for (size_t i = 0; i < pts.size(); ++i) pts[i] = static_cast<int64_t>(i);
    return pts;
}

std::shared_ptr<const FrameTable> build_frame_table(StreamFacts facts, ScanResult scan,
                                                    const DemuxerTraits& demuxer, std::string index) {
    auto table = std::make_shared<FrameTable>();
    static_cast<StreamFacts&>(*table) = std::move(facts);
    table->index = std::move(index);
    table->x264_build = scan.x264_build;
    StreamAnalysis analysis = analyse(scan.facts);
    // One packet with a probe verdict marks the whole stream. The facts are released right after,
    // so this cannot move down.
    table->fresh_decoder_at_start = std::any_of(scan.facts.begin(), scan.facts.end(), [](const PacketFacts& f) {
        return f.probed != ProbedOutput::kNotProbed;
    });
    // Swapping with an empty temporary gives the memory back at once, where clear() would keep the
    // capacity.
    std::vector<PacketFacts>().swap(scan.facts);
    FrameIndex frames = index_frames(analysis.packets);
    table->packets = std::move(analysis.packets);
    const std::vector<PacketRecord>& packets = table->packets;
    // The synthetic pts count frames, so their unit is one frame's duration: 30000/1001 fps gives
    // a time base of 1001/30000.
    if (analysis.synthetic_pts) {
        table->synthetic_pts = true;
        table->time_base_num = table->fps_den;
        table->time_base_den = table->fps_num;
    }

    std::vector<AccessPoint> points;
    for (size_t k : frames.key_packets) {
        const int64_t timestamp =
            demuxer.seeks_by_pts && packets[k].pts != AV_NOPTS_VALUE ? packets[k].pts : analysis.seek_timestamps[k];
        // Points are added in the order of `key_packets`, whose positions are the ordinals that
        // `seek_key` holds.
        points.push_back({packets[k].pos, timestamp, analysis.snapshots[k], static_cast<int32_t>(k)});
    }
    table->access_points = AccessPoints(std::move(points), demuxer.byte_seek, demuxer.indexed);

    PacketTables tables;
    tables.video_stream = demuxer.video_stream;
    for (const PacketRecord& rec : packets) tables.pos.push_back(rec.pos);
    tables.never_sent = std::move(analysis.never_sent);
    tables.disposable = std::move(analysis.disposable);
    tables.frame_of_packet = std::move(frames.frame_of_packet);
    tables.parameter_snapshots = std::move(scan.parameter_snapshots);
    table->route_map = std::make_shared<const RouteMap>(std::move(tables));

    table->frame_pts = std::move(frames.frame_pts);
    table->seek_pts = std::move(frames.seek_pts);
    table->seek_key = std::move(frames.seek_key);
    table->last_packet_through = last_packet_through(frames.frame_packet);
    table->key_frames = std::move(frames.key_frames);
    // Counted from the table's own vector, because the one in `frames` has been moved from.
    table->num_frames = static_cast<int32_t>(table->frame_pts.size());
    return table;
}

}  // namespace morvane
