#include "index/container_listing.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

extern "C" {
#include <libavformat/avformat.h>
}

namespace morvane {
namespace {

// An AVI chunk's header: its four-character code and its size.
constexpr int64_t kChunkHeader = 8;

std::string packet_text(size_t k) { return "packet " + std::to_string(k); }

std::string key_text(bool key) { return key ? "a key frame" : "no key frame"; }

// A stream that FFmpeg parses as it demuxes (H.264 in every container here) has its packets'
// key flags from the parser, by what the bitstream says (an IDR picture or a recovery
// point), and from the container only where the parser finds no picture. So a container
// may list other sync samples than the demuxer flags: an I picture without a recovery point
// listed as one, or a damaged sample. The flag is compared only where the index's own
// facts do not explain it: a packet whose picture the scan read and whose flag is not what
// its bitstream says, which no scan of the file gives.
bool key_comparable(const PacketFacts& f) { return f.has_slice && !f.rejected && f.key != (f.idr || f.recovery_point); }

std::string every_sample_difference(const std::vector<ListedPacket>& listed, int64_t whole,
                                    const std::vector<PacketFacts>& facts) {
    const size_t at_least = whole < 0 ? listed.size() : std::min(listed.size(), static_cast<size_t>(whole));
    if (facts.size() < at_least || facts.size() > listed.size()) {
        std::string lists = std::to_string(listed.size());
        if (at_least < listed.size()) lists += ", " + std::to_string(at_least) + " of them inside the file";
        return "it has " + std::to_string(facts.size()) + " video packets, the container lists " + lists;
    }
    // The packet a cut goes through is what the demuxer read of it (FFmpeg marks it corrupt
    // and drops its key flag): only the whole ones are compared.
    for (size_t k = 0; k < at_least; ++k) {
        if (facts[k].pos != listed[k].pos) {
            return packet_text(k) + " is at byte " + std::to_string(facts[k].pos) + ", the container lists it at " +
                   std::to_string(listed[k].pos);
        }
        if (key_comparable(facts[k]) && facts[k].key != listed[k].key) {
            return packet_text(k) + " is " + key_text(facts[k].key) + ", the container lists " + key_text(listed[k].key);
        }
    }
    return {};
}

std::string every_chunk_difference(const std::vector<ListedPacket>& listed, int64_t source_size,
                                   const std::vector<PacketFacts>& facts) {
    std::unordered_map<int64_t, size_t> at;  // packet by position
    for (size_t k = 0; k < facts.size(); ++k) at.emplace(facts[k].pos, k);
    for (const ListedPacket& l : listed) {
        // A chunk past the end of a file cut short is not in the scan.
        if (source_size >= 0 && l.pos + kChunkHeader + l.size > source_size) continue;
        const auto found = at.find(l.pos + kChunkHeader);
        if (found == at.end()) {
            return "the container lists a video chunk at byte " + std::to_string(l.pos) + ", it has no packet there";
        }
        const PacketFacts& f = facts[found->second];
        if (key_comparable(f) && f.key != l.key) {
            return packet_text(found->second) + " is " + key_text(f.key) + ", the container lists " + key_text(l.key);
        }
    }
    // Chunks the container does not list are empty ones, which it leaves out: not compared.
    return {};
}

std::string key_frames_difference(const std::vector<ListedPacket>& listed, const std::vector<PacketFacts>& facts) {
    for (const ListedPacket& l : listed) {
        const bool found = std::any_of(facts.begin(), facts.end(), [&](const PacketFacts& f) {
            return (f.key || !key_comparable(f)) && f.pts == l.timestamp && f.pos >= l.pos;
        });
        if (!found) {
            return "the container lists a key frame at pts " + std::to_string(l.timestamp) + " from byte " +
                   std::to_string(l.pos) + ", it has no key packet there";
        }
    }
    return {};
}

}  // namespace

ContainerListing container_listing(const AVFormatContext* format_ctx, int stream, int64_t source_size) {
    ContainerListing listing;
    AVStream* st = format_ctx->streams[stream];
    const char* name = format_ctx->iformat->name;
    const int entries = avformat_index_get_entries_count(st);
    if (entries <= 0) return listing;
    if (std::strncmp(name, "mov,", 4) == 0) {
        // A fragmented file lists the fragments read so far, and an edit list that repeats
        // samples lists them again: the list is every sample only when it has as many entries
        // as the sample table has samples.
        if (st->nb_frames != entries) return listing;
        listing.kind = ContainerListing::Kind::kEverySample;
    } else if (std::strcmp(name, "avi") == 0) {
        listing.kind = ContainerListing::Kind::kEveryChunk;
    } else if (std::strncmp(name, "matroska,", 9) == 0) {
        listing.kind = ContainerListing::Kind::kKeyFramesByTime;
    } else {
        return listing;
    }
    listing.packets.reserve(static_cast<size_t>(entries));
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        listing.packets.push_back({e->pos, e->timestamp, (e->flags & AVINDEX_KEYFRAME) != 0, e->size});
    }
    if (source_size >= 0) {
        listing.source_size = source_size;
        listing.whole = std::count_if(listing.packets.begin(), listing.packets.end(),
                                      [&](const ListedPacket& l) { return l.pos + l.size <= source_size; });
    }
    return listing;
}

std::string listing_difference(const ContainerListing& listing, const std::vector<PacketFacts>& facts) {
    switch (listing.kind) {
        case ContainerListing::Kind::kNone: return {};
        case ContainerListing::Kind::kEverySample: return every_sample_difference(listing.packets, listing.whole, facts);
        case ContainerListing::Kind::kEveryChunk:
            return every_chunk_difference(listing.packets, listing.source_size, facts);
        case ContainerListing::Kind::kKeyFramesByTime: return key_frames_difference(listing.packets, facts);
    }
    return {};
}

}  // namespace morvane
