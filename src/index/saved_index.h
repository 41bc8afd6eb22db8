// The session's index as bytes, to be saved once per file and handed to later openings:
// the scan's result (ScanResult) with the fingerprint of the source it was made from.
//
// Layout, version 1: the magic "MVNIDX\r\n", the version (4 bytes, little-endian), then
// varints: the source's size, its two 64 KiB hashes (8 bytes each, little-endian), the
// video stream's index, the x264 build, whether the scan parsed every picture (0 or 1),
// the parameter snapshots (count, then each as length and
// bytes), the packet count and the packets; last, the CRC-32 of all before it (4 bytes).
// A packet is its fields in the order for_each_field() visits them: each integer field as
// the zigzag varint of its difference from the previous packet's, the flags as one varint.
// A field added to PacketFacts gets a line there and the version goes up.
#pragma once

#include <cstdint>
#include <string>

#include "source/source_fingerprint.h"
#include "index/stream_analysis.h"

namespace morvane {

struct SavedIndex {
    static constexpr uint32_t kVersion = 2;
    SourceFingerprint source;
    int32_t video_stream = -1;
    ScanResult scan;
};

std::string save_index(const SavedIndex& index);

// Throws std::invalid_argument "Invalid index: ..." for bytes that are no index of this
// version: damaged, cut short, or another kind of data.
SavedIndex load_index(const std::string& bytes);

}  // namespace morvane
