#include "index/container_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane {
namespace {

using Kind = ContainerListing::Kind;

PacketFacts packet(int64_t pos, bool key, int64_t pts = 0) {
    PacketFacts f;
    f.pos = pos;
    f.key = key;
    f.pts = pts;
    f.has_slice = true;
    return f;
}

// A packet whose key flag is not what its bitstream says (an IDR picture not flagged, or a
// flag on another picture): what an edited index holds, and what is compared.
PacketFacts edited(PacketFacts f) {
    f.idr = !f.key;
    return f;
}

// A packet whose picture the decoder refuses whole (damage): its key flag is the parser's.
PacketFacts damaged(PacketFacts f) {
    f.rejected = true;
    return f;
}

TEST(ListingDifference, WhatEachContainerListsIsComparedWithThePackets) {
    const std::vector<PacketFacts> packets = {edited(packet(100, true, 0)), edited(packet(300, false, 2)),
                                              edited(packet(350, true, 4))};
    struct Case { Kind kind; std::vector<ListedPacket> listed; std::string difference; };
    const Case cases[] = {
        {Kind::kNone, {}, ""},
        {Kind::kNone, {{1, 0, false}}, ""},
        // Every sample, in order.
        {Kind::kEverySample, {{100, 0, true}, {300, 0, false}, {350, 0, true}}, ""},
        {Kind::kEverySample, {{100, 0, true}, {300, 0, false}}, "it has 3 video packets, the container lists 2"},
        {Kind::kEverySample, {{100, 0, true}, {301, 0, false}, {350, 0, true}},
         "packet 1 is at byte 300, the container lists it at 301"},
        {Kind::kEverySample, {{100, 0, true}, {300, 0, false}, {350, 0, false}},
         "packet 2 is a key frame, the container lists no key frame"},
        // Every non-empty chunk, by its header 8 bytes before the packet; an unlisted packet
        // (an empty chunk) is not compared.
        {Kind::kEveryChunk, {{92, 0, true}, {342, 0, true}}, ""},
        {Kind::kEveryChunk, {{92, 0, true}, {292, 0, true}},
         "packet 1 is no key frame, the container lists a key frame"},
        {Kind::kEveryChunk, {{92, 0, true}, {400, 0, false}},
         "the container lists a video chunk at byte 400, it has no packet there"},
        // Key frames by pts, in their cluster or after it.
        {Kind::kKeyFramesByTime, {{50, 0, true}, {340, 4, true}}, ""},
        {Kind::kKeyFramesByTime, {{50, 2, true}},
         "the container lists a key frame at pts 2 from byte 50, it has no key packet there"},
        {Kind::kKeyFramesByTime, {{360, 4, true}},
         "the container lists a key frame at pts 4 from byte 360, it has no key packet there"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(listing_difference({c.kind, c.listed}, packets), c.difference) << static_cast<int>(c.kind);
    }
}

TEST(ListingDifference, AKeyFlagThatTheBitstreamExplainsIsNotCompared) {
    // The parser's flags: the IDR pictures are key frames, the I picture at 300 (no recovery
    // point) is not, though the container lists it as a sync sample, or lists none at all.
    PacketFacts idr = packet(100, true, 0), intra = packet(300, false, 2), recovery = packet(350, true, 4);
    idr.idr = true;
    recovery.recovery_point = true;
    const std::vector<PacketFacts> packets = {idr, intra, recovery};
    struct Case { Kind kind; std::vector<ListedPacket> listed; };
    const Case cases[] = {
        {Kind::kEverySample, {{100, 0, true}, {300, 0, true}, {350, 0, true}}},
        {Kind::kEverySample, {{100, 0, true}, {300, 0, false}, {350, 0, false}}},
        {Kind::kEveryChunk, {{92, 0, true}, {292, 0, true}, {342, 0, true}}},
        {Kind::kKeyFramesByTime, {{50, 0, true}, {290, 2, true}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(listing_difference({c.kind, c.listed}, packets), "") << static_cast<int>(c.kind);
    }
}

TEST(ListingDifference, ADamagedPacketsKeyFlagIsNotCompared) {
    const std::vector<PacketFacts> packets = {packet(100, true, 0), damaged(packet(300, false, 2)),
                                              packet(350, true, 4)};
    struct Case { Kind kind; std::vector<ListedPacket> listed; std::string difference; };
    const Case cases[] = {
        {Kind::kEverySample, {{100, 0, true}, {300, 0, true}, {350, 0, true}}, ""},
        {Kind::kEverySample, {{100, 0, true}, {301, 0, true}, {350, 0, true}},
         "packet 1 is at byte 300, the container lists it at 301"},
        {Kind::kEverySample, {{100, 0, true}, {300, 0, true}, {350, 0, false}},
         "packet 2 is a key frame, the container lists no key frame"},
        {Kind::kEveryChunk, {{92, 0, true}, {292, 0, true}}, ""},
        {Kind::kKeyFramesByTime, {{50, 0, true}, {290, 2, true}}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(listing_difference({c.kind, c.listed}, packets), c.difference) << static_cast<int>(c.kind);
    }
}

TEST(ListingDifference, AFileCutShortListsWhatItLost) {
    // Three packets found: two whole and the one the cut at byte 380 goes through.
    const std::vector<PacketFacts> packets = {packet(100, true), packet(300, false), packet(350, true)};
    const std::vector<ListedPacket> samples = {{100, 0, true, 200}, {300, 0, false, 50}, {350, 0, true, 100},
                                               {450, 0, false, 100}};
    struct Case { std::vector<PacketFacts> found; int64_t source_size; std::string difference; };
    const Case cases[] = {
        {packets, 380, ""},
        {{packets[0], packets[1]}, 380, ""},  // the packet cut through left out
        {{packets[0], packets[1], packet(350, false)}, 380, ""},  // read without its key flag
        {{packets[0], packet(301, false), packets[2]}, 380, "packet 1 is at byte 301, the container lists it at 300"},
        {{packets[0]}, 380, "it has 1 video packets, the container lists 4, 2 of them inside the file"},
        {packets, -1, "it has 3 video packets, the container lists 4"},
        {packets, 550, "it has 3 video packets, the container lists 4"},
    };
    for (const Case& c : cases) {
        ContainerListing listing{Kind::kEverySample, samples};
        listing.source_size = c.source_size;
        if (c.source_size >= 0) listing.whole = c.source_size >= 550 ? 4 : 2;
        EXPECT_EQ(listing_difference(listing, c.found), c.difference) << c.source_size;
    }
    // AVI: a chunk past the end is not looked for.
    ContainerListing chunks{Kind::kEveryChunk, {{92, 0, true, 200}, {442, 0, false, 100}}};
    chunks.source_size = 500;
    EXPECT_EQ(listing_difference(chunks, packets), "");
    chunks.source_size = -1;
    EXPECT_EQ(listing_difference(chunks, packets), "the container lists a video chunk at byte 442, it has no packet there");
}

}  // namespace
}  // namespace morvane
