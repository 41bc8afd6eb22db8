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
    EXPECT_EQ(codec.qp_block_size(), 8);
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
