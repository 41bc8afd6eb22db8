// Where decoding may start, and where it starts for each frame.
//
// `AccessPoints` is the table of the stream's access points (see frame_index.h) in decode
// order, by ordinal: how the demuxer is sent to each, and which parameter sets go with the
// first packet after a seek there.
//
// `SafetyNet` is the one rule for a decode that did not reproduce the sequential decode: the
// wanted picture came out damaged (decode_error_flags, AV_FRAME_FLAG_CORRUPT) after a seek,
// or not at all. The request decodes again from where it meant to start, then from the
// access point before, then from the stream's first, and the session keeps to that start
// for the frames of that access point for the rest of its life. A picture damaged the same
// way from two starts is the sequential decode's own (a file damaged in that spot).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "decode/cached_frame.h"

namespace morvane {

struct AccessPoint {
    // Demuxers that keep no index of their own (MPEG-TS, raw H.264) land past the key packet
    // when asked for a timestamp, so they are sought by byte position; the others by the key
    // packet's own timestamp: its pts where the demuxer seeks by presentation time (mov,
    // Matroska), the lower of its pts and dts for the others (FLV indexes by dts).
    int64_t pos;        // byte position of the key packet, -1 when unknown
    int64_t timestamp;  // AV_NOPTS_VALUE when the packet has neither
    // The parameter sets sent in-band before it, which the decoder is given again after a
    // seek there (an index into the scan's snapshots; -1: none).
    int32_t parameter_snapshot;
    int32_t packet = -1;  // the key packet's ordinal in decode order
};

class AccessPoints {
public:
    // How the demuxer is sent to an access point.
    enum class Seek {
        kByTimestamp,  // the demuxer's index finds the key packet by its timestamp
        kByByte,       // a demuxer without an index, sent to the key packet's position
        // Timestamps that do not name the access points (some missing, repeated or going
        // back, as in clips joined with their clocks restarting) in a demuxer with an index
        // that seeks by them alone: the demuxer is opened again at the start, and the
        // packets before the key packet are read and skipped.
        kFromStart,
    };

    AccessPoints() = default;
    // `byte_seek`: the demuxer may seek by byte position; `indexed`: it keeps an index.
    AccessPoints(std::vector<AccessPoint> points, bool byte_seek, bool indexed);

    size_t size() const { return points_.size(); }
    const AccessPoint& operator[](int32_t ordinal) const { return points_[static_cast<size_t>(ordinal)]; }
    // The ordinal of the access point whose key packet is packet `packet` (in decode order), or -1.
    int32_t of_packet(int32_t packet) const;
    Seek seek(int32_t ordinal) const;

private:
    std::vector<AccessPoint> points_;
    bool byte_seek_ = false;
    bool timestamps_name_them_ = true;  // known and strictly increasing in decode order
    bool indexed_ = true;
};

class SafetyNet {
public:
    // The access point a decode for the frames of access point `own` starts from: itself,
    // or the earlier one a failure moved it to.
    int32_t start_point(int32_t own) const;

    // After the wanted frame of access point `own` failed in a run of the decoder that
    // started at `run_start`, where the request meant to start at `start`: the access point
    // to decode from next, or -1 when the run started at the stream's first and the frame is
    // lost. A run that went on from an earlier request starts again at `start`; one that
    // started there moves to the access point before, then to the first, for good.
    int32_t retry_from(int32_t own, int32_t start, int32_t run_start);

    // A damaged picture of the wanted frame, from a decode that did not start at the
    // stream's first access point: whether it confirms the candidate an earlier start gave
    // (the same picture, byte for byte). Either way it becomes the candidate; confirmed,
    // `record` is the candidate.
    bool confirms(std::shared_ptr<CachedFrame>& record);
    // A new request compares only what its own runs give.
    void forget_candidate() { candidate_.reset(); }

    int64_t fallbacks() const { return fallbacks_; }

private:
    // Access points that did not reproduce the sequential decode, each with the earlier
    // one to start from instead.
    std::map<int32_t, int32_t> fallback_;
    std::shared_ptr<CachedFrame> candidate_;
    int64_t fallbacks_ = 0;
};

}  // namespace morvane
