// The frame table: everything opening learns of the video stream, as plain data. The
// stream's facts (size, pixel format, rates, colour, time base), the packet records, the
// display order with each frame's seek target, the access points and the tables a packet
// route reads, with the saved index they were read from or written to.
//
// Lifetime rule: a table is built once, by the scan or from a saved index, and never
// changed after; the session and each of its decoders hold it as shared_ptr<const
// FrameTable>, so an extra decoder reads the owner's table instead of parsing the index
// again, and a forked child keeps it as it was. Nothing in it refers to FFmpeg state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode/access_points.h"
#include "index/frame_index.h"
#include "decode/packet_route.h"
#include "index/stream_analysis.h"
#include "index/stream_parameters.h"

namespace morvane {

class Codec;

// What the stream's parameters say, before any packet is read; the defaults are a closed
// session's that was never told otherwise.
struct StreamFacts {
    // The stream's codec (codec.h), chosen once at opening; null for a closed session that
    // was never opened.
    const Codec* codec = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t mb_cols = 0;  // the QP map's cells: blocks of qp_block_size
    int32_t mb_rows = 0;
    int32_t qp_block_size = 16;  // the codec's for this stream (Codec::qp_block_size)
    double fps = 24.0;
    int32_t fps_num = 24;
    int32_t fps_den = 1;
    std::string pix_fmt = "yuv420p";
    int32_t bytes_per_sample = 1;
    int32_t bit_depth = 8;
    int log2_chroma_w = 1;  // of the pixel format, as pix_fmt
    int log2_chroma_h = 1;
    // What a display matrix says the picture is turned by, counterclockwise, in degrees
    // rounded to the nearest (-180 to 180, as ffprobe prints it); 0 without one.
    int32_t rotation = 0;
    // FFmpeg's names of the stream's colour properties; "unknown" where it gives none.
    std::string color_range = "unknown";
    std::string color_space = "unknown";
    std::string color_primaries = "unknown";
    std::string color_transfer = "unknown";
    // The unit of a frame's pts: the stream's time base, or 1/fps for a stream without pts,
    // whose frames are counted in display order instead.
    int32_t time_base_num = 1;
    int32_t time_base_den = 24;
    // Whether the stream has no pts of its own: the records then carry the synthetic ones,
    // display ranks of packets, which count pictures before the first access point too.
    bool synthetic_pts = false;
    // The stream's parameters as the demuxer's stream had them at opening: a later opening
    // of a demuxer over the same source puts them back instead of FFmpeg's analysis.
    StreamParameters parameters;

    // Rows and bytes per row of plane p as the facts above describe it: all a caller of
    // copy_plane_to_ptr can size a destination from. A picture may be larger (the stream
    // changes its size or format midway, or a damaged header misstates it).
    int32_t promised_rows(int plane) const;
    int32_t promised_row_bytes(int plane) const;
};

// How the demuxer over the stream seeks, which decides each access point's seek target.
struct DemuxerTraits {
    int32_t video_stream = -1;
    bool seeks_by_pts = false;  // its seek takes a presentation time (mov, Matroska)
    bool byte_seek = true;      // it may seek by byte position
    bool indexed = true;        // it keeps an index of the stream
};

struct FrameTable : StreamFacts {
    int32_t num_frames = 0;
    std::vector<int32_t> key_frames;  // display indices, ascending, of the access points' frames
    std::vector<PacketRecord> packets;
    std::vector<int64_t> frame_pts;            // per display frame: its packet's pts
    std::vector<int64_t> seek_pts;             // per display frame: the pts of its access point
    std::vector<int32_t> seek_key;             // per display frame: its access point's ordinal
    std::vector<int32_t> last_packet_through;  // per display frame (frame_index.h)
    AccessPoints access_points;
    std::shared_ptr<const RouteMap> route_map;  // what every decoder's PacketRoute reads
    // The encoder build the stream names (-1: none; ScanResult::x264_build). A sequential
    // decode learns it from the first packets; a decode that starts at a later access point
    // never sees it, so each decoder is told at opening (Codec::configure_decoder).
    int32_t x264_build = -1;
    // The stream starts without an access point, at its first picture: what the decoder puts
    // out from there depends on its state at the start (the frame_num it expects, its
    // "recovered" flags), which only a fresh decoder has; a flushed one keeps some of it.
    bool fresh_decoder_at_start = false;
    // Everything the scan found with the source's fingerprint, as bytes (saved_index.h);
    // empty for a source that cannot be checked against one, or a table never opened.
    std::string index;

    // The pts of each display frame as a Frame gives it: frame_pts, or for a stream without
    // pts of its own the display index.
    std::vector<int64_t> display_pts() const;
};

// The table of the stream `facts` describes from what its scan found (read from a saved
// index or made by scanning), its demuxer seeking as `demuxer` says. The scan is taken, not
// copied: its packet facts are let go as soon as the table's records are made from them, so
// that the vectors made after reuse their memory instead of touching fresh pages.
std::shared_ptr<const FrameTable> build_frame_table(StreamFacts facts, ScanResult scan,
                                                    const DemuxerTraits& demuxer, std::string index);

}  // namespace morvane
