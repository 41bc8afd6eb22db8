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

#include "stream_analysis.h"

struct AVFormatContext;

namespace morvane {

struct ListedPacket {
    int64_t pos = -1;       // where the container says the packet is (AVI: its chunk header)
    int64_t timestamp = 0;  // MP4: dts; Matroska: pts; AVI: the chunk's count
    bool key = false;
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
};

// The listing of stream `stream` of a demuxer just opened.
ContainerListing container_listing(const AVFormatContext* format_ctx, int stream);

// "" when `facts` agree with `listing`, else what differs first, as the end of "Index does
// not match the source: ...".
std::string listing_difference(const ContainerListing& listing, const std::vector<PacketFacts>& facts);

}  // namespace morvane
