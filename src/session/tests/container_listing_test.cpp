/*
 * Checks listing_difference, which compares the packets found in a stream with what its container
 * lists and returns the first mismatch as text, or an empty string when they agree. The
 * container's kind decides how entries are matched: by order, by chunk position, or by key-frame
 * time.
 */
#include "session/container_listing.h"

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
    return f;
}

TEST(ListingDifference, WhatEachContainerListsIsComparedWithThePackets) {
    // Positions and pts are chosen so each rule can fail alone. Chunk entry 342 means a packet at
    // 342 + 8 = 350, while 400 points to 408, where there is none. By time, pts 2 belongs to a
    // packet that is no key frame, and the key packet with pts 4 lies at 350, before the listed
    // byte 360. Packet numbers in the messages count from 0.
    const std::vector<PacketFacts> packets = {packet(100, true, 0), packet(300, false, 2), packet(350, true, 4)};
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

}  // namespace
}  // namespace morvane
