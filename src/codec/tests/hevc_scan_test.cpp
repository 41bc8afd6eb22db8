// The HEVC codec behind the seam, and its scan over x265 clips of the test media catalogue
// against FFmpeg's own one-thread decode as ffprobe reports it.
#include "codec/hevc.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/tests/hevc_units.h"
#include "codec/tests/nal_units.h"
#include "index/frame_index.h"
#include "index/stream_analysis.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace morvane {
namespace {

TEST(CodecForAny, PicksHevcWhereTheSessionsChoiceRefusesIt) {
    const Codec& codec = codec_for_any(AV_CODEC_ID_HEVC, "clip.mp4");
    EXPECT_EQ(&codec, &hevc_codec());
    EXPECT_STREQ(codec.name(), "HEVC");
    EXPECT_EQ(codec.qp_block_size(nullptr), 8);  // no SPS to read: the default
    EXPECT_EQ(&codec_for_any(AV_CODEC_ID_H264, "clip.mp4"), &codec_for(AV_CODEC_ID_H264, "clip.mp4"));
    EXPECT_THROW(codec_for(AV_CODEC_ID_HEVC, "clip.mp4"), std::runtime_error);
    try {
        codec_for_any(AV_CODEC_ID_MPEG4, "clip.mkv");
        ADD_FAILURE() << "mpeg4 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No codec for: mpeg4 in: clip.mkv");
    }
}

TEST(HevcCodec, SkipsDeblockingAndSaoTogetherOrApplies) {
    for (const LoopFilterMode mode : {LoopFilterMode::kSkip, LoopFilterMode::kApply}) {
        AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
        ASSERT_NE(ctx, nullptr);
        AVDictionary* options = nullptr;
        hevc_codec().set_loop_filter(ctx, mode, &options);
        EXPECT_EQ(ctx->skip_loop_filter, mode == LoopFilterMode::kSkip ? AVDISCARD_ALL : AVDISCARD_DEFAULT);
        EXPECT_EQ(av_dict_count(options), 0);
        av_dict_free(&options);
        avcodec_free_context(&ctx);
    }
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    EXPECT_THROW(hevc_codec().set_loop_filter(ctx, LoopFilterMode::kBefore, nullptr), std::invalid_argument);
    avcodec_free_context(&ctx);
}

// What the scan records of each packet of a raw stream.
std::vector<PacketFacts> scan_packets(const std::vector<std::vector<hevc::Bytes>>& packets) {
    std::vector<hevc::Bytes> raw;
    for (const std::vector<hevc::Bytes>& units : packets) raw.push_back(annex_b(units));
    return scan_packets(hevc_codec(), AV_CODEC_ID_HEVC, raw);
}

// Which packets give a picture, and which are IDR (or BLA) pictures and recovery points
// (CRA), as FFmpeg's HEVC decoder takes them (hevcdec.c): the RASL pictures of a CRA that
// starts a coded video sequence (the stream's first picture, or after an end of sequence)
// and of a BLA are skipped; a slice segment that is not its picture's first or names a PPS
// not held makes no picture; an SPS naming a VPS not held is refused, and a PPS naming it.
TEST(HevcScan, FindsThePicturesTheDecoderDecodes) {
    using namespace hevc;
    const std::vector<Bytes> sets = {kVpsUnit, kSpsUnit, kPpsUnit};
    auto with_sets = [&](const Bytes& slice_unit) {
        std::vector<Bytes> units = sets;
        units.push_back(slice_unit);
        return units;
    };
    const Bytes eos = {0x48, 0x01};
    struct Case {
        const char* name;
        std::vector<std::vector<Bytes>> packets;
        std::string pictures, idr, recovery;  // per packet, '1' or '0'
    };
    const Case cases[] = {
        {"the first CRA's RASL", {with_sets(slice(kCra, true, 0)), {slice(kRaslN, true, 0)}, {slice(kRadlN, true, 0)},
                                  {slice(kTrailR, true, 0)}}, "1011", "0000", "1000"},
        {"a later CRA's RASL", {with_sets(slice(kIdrWRadl, true, 0)), {slice(kTrailR, true, 0)},
                                {slice(kCra, true, 0)}, {slice(kRaslR, true, 0)}}, "1111", "1000", "0010"},
        {"a CRA after an end of sequence", {with_sets(slice(kIdrNLp, true, 0)), {slice(kTrailR, true, 0)},
                                            {eos, slice(kCra, true, 0)}, {slice(kRaslN, true, 0)}}, "1110", "1000", "0010"},
        {"a BLA's RASL", {with_sets(slice(kIdrWRadl, true, 0)), {slice(kTrailR, true, 0)}, {slice(kBlaWLp, true, 0)},
                          {slice(kRaslN, true, 0)}}, "1110", "1010", "0000"},
        {"a PPS not held", {with_sets(slice(kIdrWRadl, true, 0)), {slice(kTrailR, true, 1)}}, "10", "10", "00"},
        {"not the first slice segment", {with_sets(slice(kIdrWRadl, true, 0)), {slice(kTrailR, false, 0)}}, "10", "10",
         "00"},
        {"an SPS without its VPS", {{kSpsUnit, kPpsUnit, slice(kIdrWRadl, true, 0)}, with_sets(slice(kIdrWRadl, true, 0))},
         "01", "01", "00"},
    };
    for (const Case& c : cases) {
        const std::vector<PacketFacts> facts = scan_packets(c.packets);
        std::string pictures, idr, recovery;
        for (const PacketFacts& f : facts) {
            pictures += f.has_slice ? '1' : '0';
            idr += f.idr ? '1' : '0';
            recovery += f.recovery_point ? '1' : '0';
        }
        EXPECT_EQ(pictures, c.pictures) << c.name;
        EXPECT_EQ(idr, c.idr) << c.name;
        EXPECT_EQ(recovery, c.recovery) << c.name;
    }
}

// A sub-layer non-reference picture of the highest sub-layer (x265's one sub-layer: every
// _N type) is referenced by none; at a lower sub-layer it may be, by pictures above it.
TEST(HevcScan, ReferenceByTypeAndSubLayer) {
    using namespace hevc;
    const std::vector<PacketFacts> facts = scan_packets({{kVpsUnit, kSpsUnit, kPpsUnit, slice(kIdrWRadl, true, 0)},
                                                         {slice(kTrailN, true, 0)},
                                                         {slice(kTrailR, true, 0)}});
    ASSERT_EQ(facts.size(), 3u);
    EXPECT_TRUE(facts[0].reference);
    EXPECT_FALSE(facts[1].reference);
    EXPECT_TRUE(facts[2].reference);
}

std::string clip_path(const std::string& name) {
    const char* dir = std::getenv("MORVANE_MEDIA_DIR");
    if (dir && *dir) return std::string(dir) + "/" + name;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.cache/morvane/media/" + name;
}

// FFmpeg's one-thread decode, as the ffprobe on the PATH reports it: its packets' positions
// in decode order, and its frames in output order, each by the ordinal of its packet.
struct Probed {
    std::vector<int64_t> packet_pos;
    std::vector<int32_t> frame_packet;
    std::vector<bool> frame_key;
};

std::vector<std::string> ffprobe_lines(const std::string& path, const std::string& entries) {
    const std::string command =
        "ffprobe -v error -threads 1 -select_streams v:0 -show_entries " + entries + " -of csv=p=0 '" + path + "'";
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return lines;
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) lines.emplace_back(line);
    pclose(pipe);
    return lines;
}

// A raw stream's packet positions differ by a start code's zero byte from one FFmpeg
// version to another, so frames are matched to packets by ordinal, through this ffprobe's
// own packet positions.
Probed ffprobe(const std::string& path) {
    Probed out;
    std::map<int64_t, int32_t> ordinal;
    for (const std::string& line : ffprobe_lines(path, "packet=pos")) {
        long long pos = -1;
        if (std::sscanf(line.c_str(), "%lld", &pos) != 1) continue;
        ordinal[pos] = static_cast<int32_t>(out.packet_pos.size());
        out.packet_pos.push_back(pos);
    }
    for (const std::string& line : ffprobe_lines(path, "frame=key_frame,pkt_pos")) {
        int key = 0;
        long long pos = -1;
        // Fields in the order ffprobe keeps: key_frame, pkt_pos.
        if (std::sscanf(line.c_str(), "%d,%lld", &key, &pos) != 2) continue;
        const auto it = ordinal.find(pos);
        out.frame_packet.push_back(it == ordinal.end() ? -1 : it->second);
        out.frame_key.push_back(key != 0);
    }
    return out;
}

struct Scanned {
    std::vector<PacketFacts> facts;
    FrameIndex index;
};

Scanned scan_clip(const std::string& path, bool parse_all) {
    Scanned out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) throw std::runtime_error("cannot open " + path);
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        avformat_close_input(&fmt);
        throw std::runtime_error("no stream info in " + path);
    }
    const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) {
        avformat_close_input(&fmt);
        throw std::runtime_error("no video in " + path);
    }
    const AVCodecParameters* par = fmt->streams[stream]->codecpar;
    {
        StreamScanner scanner(codec_for_any(par->codec_id, path), par, parse_all);
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == stream) scanner.add(pkt);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        out.facts = scanner.facts();
    }
    avformat_close_input(&fmt);
    out.index = index_frames(analyse(out.facts).packets);
    return out;
}

struct ClipCase {
    const char* clip;
    bool parse_all;
};

class HevcScanOnClips : public testing::TestWithParam<ClipCase> {};

// The frames in display order, each by its packet's position, and the access points are
// those of FFmpeg's one-thread decode: every IRAP picture it puts out, and no other. With
// every POC from the parser, the POC order gives the same frames.
TEST_P(HevcScanOnClips, FramesAndAccessPointsAreThoseOfTheSequentialDecode) {
    const std::string path = clip_path(GetParam().clip);
    if (!std::filesystem::exists(path)) GTEST_FAIL() << path << " is missing: python tests/media.py makes it";
    const Probed reference = ffprobe(path);
    ASSERT_GT(reference.frame_packet.size(), 50u) << "ffprobe gave too few frames for " << path;
    const Scanned s = scan_clip(path, GetParam().parse_all);
    ASSERT_EQ(s.facts.size(), reference.packet_pos.size());

    EXPECT_EQ(s.index.frame_packet, reference.frame_packet);
    std::set<int32_t> reference_keys, keys;
    for (size_t i = 0; i < reference.frame_packet.size(); ++i) {
        if (reference.frame_key[i]) reference_keys.insert(reference.frame_packet[i]);
    }
    for (const size_t k : s.index.key_packets) keys.insert(static_cast<int32_t>(k));
    EXPECT_EQ(keys, reference_keys);
    ASSERT_GT(reference_keys.size(), 1u);
    if (GetParam().parse_all) {
        for (const PacketFacts& f : s.facts) {
            if (f.has_slice) {
                EXPECT_NE(f.picture.poc, INT32_MIN) << f.pos;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, HevcScanOnClips,
                         testing::Values(ClipCase{"hevc_closed_gop.mp4", false}, ClipCase{"hevc_closed_gop.mp4", true},
                                         ClipCase{"hevc_closed_gop.mkv", false}, ClipCase{"hevc_closed_gop.hevc", false},
                                         ClipCase{"hevc_open_gop.mp4", false}, ClipCase{"hevc_open_gop.mp4", true},
                                         ClipCase{"hevc_open_gop.mkv", false}, ClipCase{"hevc_open_gop.mkv", true},
                                         ClipCase{"hevc_open_gop.hevc", false}, ClipCase{"hevc_open_gop_cut.hevc", false},
                                         ClipCase{"hevc_closed_gop.mov", false}, ClipCase{"hevc_open_gop.mov", false},
                                         ClipCase{"hevc_closed_gop.ts", false}, ClipCase{"hevc_open_gop.ts", false},
                                         ClipCase{"hevc_open_gop.ts", true}),
                         [](const testing::TestParamInfo<ClipCase>& info) {
                             std::string name = info.param.clip;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name + (info.param.parse_all ? "_parsed" : "");
                         });

// The open GOP clips' premise: CRA pictures with RASL pictures after them; the cut one
// starts at a CRA picture, whose RASL pictures the decoder skips, so the scan finds
// packets with no picture.
TEST(HevcScanOnClips, OpenGopPicturesAreCraWithRaslAndTheCutSkipsThem) {
    const std::string open = clip_path("hevc_open_gop.mp4"), cut = clip_path("hevc_open_gop_cut.hevc");
    if (!std::filesystem::exists(open) || !std::filesystem::exists(cut)) GTEST_FAIL() << "clips missing";
    const Scanned s = scan_clip(open, false);
    int cra = 0;
    for (const PacketFacts& f : s.facts) cra += f.recovery_point;
    EXPECT_GE(cra, 3);
    const Scanned c = scan_clip(cut, false);
    ASSERT_FALSE(c.facts.empty());
    EXPECT_TRUE(c.facts[0].recovery_point);
    int skipped = 0;
    for (size_t k = 1; k < 4 && k < c.facts.size(); ++k) skipped += !c.facts[k].has_slice;
    EXPECT_EQ(skipped, 3);
    EXPECT_EQ(ffprobe(cut).frame_packet.size() + 3, c.facts.size());
}

}  // namespace
}  // namespace morvane
