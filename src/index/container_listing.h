// What the container itself lists of the video stream's packets at opening, and a saved
// index's packets compared with it: an index that was edited (its checksum made to fit)
// and disagrees with the file is refused before it is used.
//
// The lists are the demuxer's index entries, read before any packet: MP4 and MOV list
// every sample (position, key flag), AVI's index lists every chunk by its header, and
// Matroska's demuxer lists the key frames it has met so far, by cluster and time (its cues
// are read on the first seek only). Other containers list nothing, and nothing is compared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index/stream_analysis.h"

struct AVFormatContext;

namespace morvane {

struct ListedPacket {
    int64_t pos = -1;       // where the container says the packet is (AVI: its chunk header)
    int64_t timestamp = 0;  // MP4: dts; Matroska: pts; AVI: the chunk's count
    bool key = false;
    int64_t size = 0;       // bytes (AVI: the chunk's, without its header)
};

struct ContainerListing {
    enum class Kind {
        kNone,
        kEverySample,      // MP4, MOV without fragments: the packets, one for one, in order
        kEveryChunk,       // AVI: each listed chunk is a packet 8 bytes (its header) further on
        kKeyFramesByTime,  // Matroska: each listed key frame is a key packet of that pts in that cluster or later
    };
    Kind kind = Kind::kNone;
    std::vector<ListedPacket> packets;
    // How many of the listed packets lie wholly inside the source; -1: all. A file cut short
    // still lists the samples it lost, and its scan found only those before the cut (and
    // perhaps the one cut through): its packets are at least these and at most all listed.
    int64_t whole = -1;
    int64_t source_size = -1;  // bytes, -1: unknown
};

// The listing of stream `stream` of a demuxer just opened on a source of `source_size`
// bytes (-1: unknown).
ContainerListing container_listing(const AVFormatContext* format_ctx, int stream, int64_t source_size);

// "" when `facts` agree with `listing`, else what differs first, as the end of "Index does
// not match the source: ...".
std::string listing_difference(const ContainerListing& listing, const std::vector<PacketFacts>& facts);

}  // namespace morvane
