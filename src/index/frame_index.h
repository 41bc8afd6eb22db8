// The display-order frame index, built from the video stream's packet records alone,
// so that it can be computed and tested without a file.
//
// The frame model. A frame is a picture that a sequential decode puts out; its display
// index is its place in the order in which it comes out. A frame is identified by its
// packet's place in decode order (its ordinal), which the session hands the decoder with
// each packet and gets back with each picture (ffmpeg_compat.h): the container's
// timestamps only describe it (`frame_pts`, repeats included), never identify it.
//   - Display order: the display groups (display_groups) follow each other in decode
//     order; within a group, frames are in POC order (`rank`) where the scan's parser found
//     every picture's POC, otherwise in pts order with ties broken by decode order.
//   - A frame is a packet with a picture of its own: not a second field (a field pair is one
//     frame, the first field's), not a packet without a slice, not one discarded by an edit
//     list, not one the decoder rejects (`rejected`: its NAL units overrun it, as in a
//     truncated last packet), and one whose display order is known (a pts or a rank).
//   - Access points (`is_key`) are the key packets from which decoding reproduces the
//     sequential decode: IDR pictures, pictures with a recovery point, and the stream's first
//     key packet; in a stream that starts without one, its first picture (decoding from the
//     start is the sequential decode). Pictures before the first one are never put out and
//     are no frames; of a stream that starts without an access point, the pictures the
//     decoder drops before it counts the stream as recovered are none either (`probed`).
//   - Leading pictures (after an access point in decode order, before it in display order)
//     of an IDR picture reference nothing before it: they are frames, decoded from it. Those
//     of any other access point may reference the group before: they are decoded from the
//     access point before, and those of the stream's first access point are never put out.
//   - Each frame's seek target is the access point in force when its packet comes, or the
//     one before for a leading picture of an open GOP. The session seeks there by byte
//     position or by the key packet's own timestamp (its pts, or dts where the container
//     has no pts), and skips to the key packet's byte position when the demuxer lands earlier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "index/output_probe.h"

namespace morvane {

// One packet of the video stream, in decode order.
struct PacketRecord {
    int64_t pts;           // AV_NOPTS_VALUE when the packet has none
    bool is_key;           // an access point: decoding may start here
    bool discard = false;  // AV_PKT_FLAG_DISCARD: decoded but never displayed (before an edit list)
    int64_t pos = -1;      // byte position in the file, -1 when unknown
    bool idr = false;           // starts a group put out after every picture before it
    bool second_field = false;  // completes the field pair of an earlier packet
    bool no_picture = false;    // holds no slice, so the decoder puts nothing out for it
    bool rejected = false;      // the decoder's NAL splitter refuses it: never sent, no frame
    // The packet's display rank from the picture order counts (rank_by_poc), or
    // AV_NOPTS_VALUE. Where known, it orders the frames instead of the pts: the decoder puts
    // pictures out in POC order, whatever the container's timestamps say.
    int64_t rank = INT64_MIN;
    int32_t poc = INT32_MIN;  // the picture's (the field's) POC where the scan's parser found one
    // In a stream that starts without an access point, what the decode of its head saw
    // (output_probe.h): a picture it dropped is no frame, one it put out is, leading or not.
    ProbedOutput probed = ProbedOutput::kNotProbed;
};

struct FrameIndex {
    std::vector<int32_t> frame_packet;       // per display frame: its packet's ordinal
    std::vector<int32_t> frame_of_packet;    // per packet: the display index of its frame, or -1
    std::vector<int64_t> frame_pts;          // per display frame: its packet's pts
    std::vector<int64_t> seek_pts;           // per display frame: the pts of its access point
    std::vector<int32_t> seek_key;           // per display frame: its access point's ordinal
    std::vector<size_t> key_packets;         // per access point ordinal: its place in `packets`
    // Display indices, ascending, of the access points' own frames: where a seek lands.
    std::vector<int32_t> key_frames;
    // Frames of one group whose order neither a rank nor distinct timestamps decide (every
    // pts 0, or some missing): only the POCs of the scan's parser can.
    bool order_needs_pocs = false;
};

FrameIndex index_frames(const std::vector<PacketRecord>& packets);

// The display group of each packet, in decode order: a group is put out after every picture
// decoded before it, whatever the timestamps say. A group starts at an IDR picture, and at
// a POC reset (memory_management_control_operation 5, or a stream cut and joined): a
// frame's POC below each of the last 16 frame POCs, the decoder's own rule. Packets without
// a known POC (`poc` INT32_MIN) and second fields (`second_field`) leave the POC window alone.
std::vector<int64_t> display_groups(const std::vector<bool>& idr, const std::vector<int32_t>& poc,
                                    const std::vector<bool>& second_field);

// Display ranks for a stream whose pictures' POCs the scan's parser found, in the order
// FFmpeg's decoder puts them out: groups (display_groups) in decode order, each sorted by
// POC. A second field adds its POC to its frame (the frame's POC is the lower one) and gets
// no rank; so does a packet without a POC. Ranks count from 0; AV_NOPTS_VALUE elsewhere.
std::vector<int64_t> rank_by_poc(const std::vector<bool>& idr, const std::vector<int32_t>& poc,
                                 const std::vector<bool>& second_field);

// Whether a request for display frame `frame_idx` may go on decoding from where the last
// request left off (`last_decoded_index`, -1 right after a seek) instead of seeking: the
// frame lies ahead, and its access point is the last one decoded or a later one whose packet
// the decoder already has (`last_key_sent`, the ordinal of the last access point sent since
// the seek). Ordinals count access points in decode order. However far ahead the frame lies
// in the group: going on decodes no more pictures than a seek to the group's key frame, and
// the pictures decoded on the way are cached without a copy.
bool can_decode_forward(int32_t last_decoded_index, int32_t frame_idx,
                        const std::vector<int32_t>& seek_key, int32_t last_key_sent);

// Per display frame j, the last packet in decode order (the highest ordinal) of the frames
// 0 to j (`frame_packet`: per display frame, its packet's ordinal). Once a decode has sent it
// and no frame's packet after it, every frame up to j is in the decoder, and a drain puts
// them out: the pictures after it in decode order are only what the decoder's reordering
// and frame threads would have waited for.
std::vector<int32_t> last_packet_through(const std::vector<int32_t>& frame_packet);

// A batch's key-frame groups: ranges of positions in `ascending` (display indices in
// ascending order) whose frames share an access point by `seek_key`. Positions marked in
// `skip` (frames taken from the cache) start no group and lie inside the one around them.
std::vector<std::pair<size_t, size_t>> key_frame_groups(const std::vector<int32_t>& ascending,
                                                        const std::vector<int32_t>& seek_key,
                                                        const std::vector<bool>& skip = {});

// The decoding work of each key-frame group of a batch (`groups`: ranges of positions in
// `ascending`, display indices in ascending order, each range within one access point's
// frames by `seek_key`): the display frames from its access point's first one to its last
// wanted frame.
std::vector<int32_t> group_work(const std::vector<int32_t>& ascending,
                                const std::vector<std::pair<size_t, size_t>>& groups,
                                const std::vector<int32_t>& seek_key);

// The order in which decoders working at once take the groups: most work first, so that
// the last group any decoder takes is a short one and they finish together; equal work
// keeps ascending order. Returns the groups' positions.
std::vector<size_t> groups_by_work(const std::vector<int32_t>& work);

// How many of the frames each group decodes can stay in a cache of `cache_frames` that
// receives the groups' frames in ascending order: what the groups above it leave, and at
// least the one frame a request needs.
std::vector<int32_t> cache_room(const std::vector<int32_t>& work, int32_t cache_frames);

// How far before a frame's time a time may lie and still select that frame: a time that was
// printed and read back (six decimals, as ffprobe prints them) or computed another way
// lands a little off the frame's own. 1 µs, or half a tick of the time base (`tick`
// seconds) where ticks are finer than the frames, so that a time rounded to the stream's
// clock finds its frame too; where a tick spans a frame (a time base of 1/fps), half a tick
// would be half a frame, and 1 µs alone holds. `frame_interval` stands for the interval of
// a single frame.
double time_tolerance(const std::vector<double>& times, double tick, double frame_interval);

// For each of `seconds`, the display index of the frame shown at that time: of the frames
// whose time (`times`, by display index) is not after it by more than `tolerance`, the one
// with the latest time, and the last in display order among equal times; -1 before the
// first frame. One sort of the frames for the whole list, none where `times` ascend. NaN is
// no time: the caller refuses it.
std::vector<int32_t> frames_shown_at(const std::vector<double>& times, const std::vector<double>& seconds,
                                     double tolerance = 0.0);

}  // namespace morvane
