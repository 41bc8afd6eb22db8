// The seam's choice of codec, and the H.264 scan over packets as StreamScanner drives it.
#include "codec/codec.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/h264.h"
#include "codec/tests/nal_units.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace morvane {
namespace {

TEST(CodecFor, PicksTheImplementationByCodecId) {
    const Codec& codec = codec_for(AV_CODEC_ID_H264, "clip.mp4");
    EXPECT_EQ(&codec, &h264_codec());
    EXPECT_STREQ(codec.name(), "H.264");
    EXPECT_EQ(codec.qp_block_size(nullptr), 16);
}

// Any other codec is refused with the session's message, naming the codec and the source.
TEST(CodecFor, RefusesAnyOtherCodec) {
    struct Case { AVCodecID id; const char* message; };
    const Case cases[] = {
        {AV_CODEC_ID_HEVC, "Not an H.264 stream: hevc in: clip.mkv"},
        {AV_CODEC_ID_MPEG4, "Not an H.264 stream: mpeg4 in: clip.mkv"},
        {AV_CODEC_ID_NONE, "Not an H.264 stream: none in: clip.mkv"},
    };
    for (const Case& c : cases) {
        try {
            codec_for(c.id, "clip.mkv");
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace morvane


namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Annex B packets: an IDR slice naming PPS 0 (first_mb 0, slice_type 7, pps_id 0), and the
// SPS 0 and PPS 0 (naming SPS 0) it needs.
const Bytes kIdrPps0 = {0, 0, 0, 1, 0x65, 0x88, 0x80, 0x10};
const Bytes kSps0 = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0x80};
const Bytes kPps0 = {0, 0, 0, 1, 0x68, 0xc0};

std::vector<bool> pictures_of(const std::vector<Bytes>& packets) {
    std::vector<bool> out;
    for (const PacketFacts& f : scan_packets(h264_codec(), AV_CODEC_ID_H264, packets)) out.push_back(f.has_slice);
    return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The decoder refuses a slice whose PPS it does not hold, and a PPS whose SPS it does not:
// a capture that starts before the stream repeats its parameter sets puts nothing out.
TEST(StreamScanner, SlicesBeforeTheirParameterSetsFormNoPicture) {
    EXPECT_EQ(pictures_of({kIdrPps0, joined({kSps0, kPps0, kIdrPps0}), kIdrPps0}), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(pictures_of({joined({kPps0, kIdrPps0}), joined({kSps0, kIdrPps0}), joined({kPps0, kIdrPps0})}),
              (std::vector<bool>{false, false, true}));
}

}  // namespace
}  // namespace morvane
