// The session's index as bytes, to be saved once per file and handed to later openings:
// the scan's result (ScanResult) with the fingerprint of the source it was made from.
//
// Layout, version 3: the magic "MVNIDX\r\n", the version (4 bytes, little-endian), then
// varints: the source's size, its two 64 KiB hashes (8 bytes each, little-endian), the
// video stream's index, the x264 build, whether the scan parsed every picture (0 or 1),
// the parameter snapshots (count, then each as length and bytes), the stream's parameters
// (their length, then each field as a zigzag varint and the extradata as length and
// bytes), the packet count, then the packets; last, the CRC-32 of all before it (4 bytes).
//
// A packet differs from the one before it in a few ways that repeat along a stream (the
// timestamps' steps of a group's B-pyramid, its flags): each distinct way is a "kind",
// stored once, and a packet is its kind's number and its position's step. The packets are
// the position step (the greatest common divisor of the positions' differences: 188 in an
// MPEG-TS), the kind count and the kinds, in the order of their first packets, then per
// packet its kind's number and the zigzag varint of its position's difference divided by
// the step. A kind is the flags as one varint (the bools in the order for_each_field()
// visits them, from bit 0), then the zigzag varint of each other integer field's
// difference from the previous packet's. A field added to PacketFacts gets a line there and
// the version goes up.
#pragma once

#include <cstdint>
#include <string>

#include "source/source_fingerprint.h"
#include "index/stream_parameters.h"
#include "index/stream_analysis.h"

namespace morvane {

struct SavedIndex {
    static constexpr uint32_t kVersion = 3;
    SourceFingerprint source;
    int32_t video_stream = -1;
    StreamParameters stream;
    ScanResult scan;
};

std::string save_index(const SavedIndex& index);

// Throws std::invalid_argument "Invalid index: ..." for bytes that are no index of this
// version: damaged, cut short, or another kind of data.
SavedIndex load_index(const std::string& bytes);

}  // namespace morvane
