#include "session/decoder_session.h"

#include <gtest/gtest.h>

#include "session/interrupt.h"
#include "session/process_fork.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace morvane {

struct SessionProbe {
    static int32_t last_decoded_index(const H264DecoderSession& s) { return s.decoder_.last_decoded_index(); }
    static bool cached(const H264DecoderSession& s, int32_t i) { return s.frame_cache.cache_lookup(i) != nullptr; }
    static size_t cache_size(const H264DecoderSession& s) { return s.frame_cache.size(); }
    static size_t extra_decoders(const H264DecoderSession& s) {
        size_t n = 0;
        for (const auto& extra : s.extra_decoders) n += extra != nullptr;
        return n;
    }
    // Whether every extra decoder reads the session's own frame table, not a copy.
    static bool extras_share_table(const H264DecoderSession& s) {
        for (const auto& extra : s.extra_decoders) {
            if (extra && &extra->decoder.table() != &s.table()) return false;
        }
        return true;
    }
    static const AccessPoints& access_points(const H264DecoderSession& s) { return s.table().access_points; }
    // The luma plane of every cached record: where in the decoder's buffers each lies.
    static std::vector<const uint8_t*> cached_luma(const H264DecoderSession& s) {
        std::vector<const uint8_t*> out;
        for (int32_t i : s.frame_cache.order()) out.push_back(s.frame_cache.cache_lookup(i)->planes[0].data);
        return out;
    }
};

namespace {

using Probe = SessionProbe;

// Clips of the test media catalogue (tests/media.py), which makes them before ctest runs.
std::string clip_path(const std::string& name) {
    const char* dir = std::getenv("MORVANE_MEDIA_DIR");
    if (dir && *dir) return std::string(dir) + "/" + name;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.cache/morvane/media/" + name;
}

// A missing clip fails the test: skipped, every decoding test would pass on an empty folder.
#define REQUIRE_CLIP(var, name)              \
    const std::string var = clip_path(name); \
    if (!std::filesystem::exists(var))       \
        GTEST_FAIL() << var << " is missing: python tests/media.py makes it (make test-cpp runs it first)"

// Frame threads, as the default gives them, but as many on every machine: the default
// follows the cores (3 threads on 2 cores, 16 on 15), and what a test sees must not.
constexpr int kFrameThreads = 8;

// The NAL unit types of a raw H.264 (Annex B) file, in file order.
std::vector<int> nal_unit_types(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int> types;
    for (size_t at = data.find(std::string("\0\0\1", 3)); at != std::string::npos && at + 3 < data.size();
         at = data.find(std::string("\0\0\1", 3), at + 3)) {
        types.push_back(data[at + 3] & 0x1F);
    }
    return types;
}

template <class E, class F>
std::string message_of(F&& call) {
    try {
        call();
    } catch (const E& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// Every picture of the file from a plain sequential decode on one thread with the loop
// filter skipped, keyed by pts: what any request in any order must give back. `flagged`,
// if given, receives the place in display order of each picture FFmpeg reports as decoded
// with errors (a raw stream's pictures have no pts).
std::map<int64_t, std::shared_ptr<CachedFrame>> sequential_decode(const std::string& path,
                                                                  std::set<int32_t>* flagged = nullptr) {
    std::map<int64_t, std::shared_ptr<CachedFrame>> out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(fmt, nullptr);
    const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar);
    ctx->thread_count = 1;
    ctx->skip_loop_filter = AVDISCARD_ALL;
    ctx->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
    avcodec_open2(ctx, codec, nullptr);

    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int32_t shown = 0;
    auto receive = [&] {
        for (; avcodec_receive_frame(ctx, frame) == 0; ++shown) {
            if (flagged && (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT))) {
                flagged->insert(shown);
            }
            out[frame->pts] = build_cached_frame(frame, frame->pts, 16);
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream && avcodec_send_packet(ctx, pkt) == 0) receive();
        av_packet_unref(pkt);
    }
    avcodec_send_packet(ctx, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return out;
}

// Same picture: visible samples of every plane (row padding may differ) and the QP map.
testing::AssertionResult is_picture(const CachedFrame& got, const CachedFrame& want) {
    if (got.pts != want.pts) return testing::AssertionFailure() << "pts " << got.pts << " != " << want.pts;
    if (got.nb_planes != want.nb_planes || got.plane_height != want.plane_height ||
        got.plane_width != want.plane_width) {
        return testing::AssertionFailure() << "geometry differs at pts " << got.pts;
    }
    for (int p = 0; p < got.nb_planes; ++p) {
        const size_t row_bytes = static_cast<size_t>(got.plane_width[p]) * got.bytes_per_sample;
        std::vector<uint8_t> a(row_bytes), b(row_bytes);
        for (int y = 0; y < got.plane_height[p]; ++y) {
            got.planes[p].copy_to(static_cast<size_t>(y) * got.linesize[p], a.data(), row_bytes);
            want.planes[p].copy_to(static_cast<size_t>(y) * want.linesize[p], b.data(), row_bytes);
            if (a != b) {
                return testing::AssertionFailure() << "plane " << p << " row " << y << " differs at pts " << got.pts;
            }
        }
    }
    if (got.qp_map != want.qp_map) return testing::AssertionFailure() << "QP map differs at pts " << got.pts;
    return testing::AssertionSuccess();
}

// --- Every index gives its own picture, in any order, with any thread count ----------

struct ReadCase { const char* clip; int threads; };

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.clip << ", " << c.threads << " threads"; }

class ReadAll : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadAll, EveryIndexGivesItsOwnPicture) {
    REQUIRE_CLIP(file, GetParam().clip);
    const auto reference = sequential_decode(file);
    H264DecoderSession s(file, GetParam().threads);
    ASSERT_EQ(static_cast<size_t>(s.table().num_frames), reference.size());

    auto check = [&](int32_t i) {
        const auto rec = s.get_frame(i);
        ASSERT_NE(rec, nullptr);
        ASSERT_EQ(rec->pts, s.table().frame_pts[i]) << "frame " << i;
        ASSERT_TRUE(is_picture(*rec, *reference.at(s.table().frame_pts[i]))) << "frame " << i;
    };
    // The last frames come out only when the decoder is drained at the end of the input;
    // a drained decoder takes nothing more, so the next miss has to seek.
    check(s.table().num_frames - 1);
    const int64_t seeks = s.counters().seeks;
    check(0);
    EXPECT_EQ(s.counters().seeks, seeks + 1);
    for (int32_t i = 0; i < s.table().num_frames; ++i) check(i);
    for (int32_t i = s.table().num_frames - 1; i >= 0; --i) check(i);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, ReadAll,
    testing::Values(ReadCase{"closed_gop.mp4", 0}, ReadCase{"closed_gop.mp4", 32},
                    ReadCase{"open_gop.mp4", 0}, ReadCase{"open_gop.mp4", 32}),
    [](const testing::TestParamInfo<ReadCase>& info) {
        std::string name = info.param.clip;
        name = name.substr(0, name.find('.'));
        return name + "_threads" + std::to_string(info.param.threads);
    });

// --- Records hold the decoder's pictures ------------------------------------------------

class HeldRecords : public testing::TestWithParam<int> {};

// A record references the decoder's own buffer: the picture must stay as it was while the
// session evicts it, seeks, flushes and decodes on into other buffers, and after the
// session is gone. Under AddressSanitizer a buffer handed back too early is a use after free.
TEST_P(HeldRecords, StayThePictureAfterEvictionSeeksAndTheSessionsEnd) {
    REQUIRE_CLIP(file, "closed_gop.mp4");
    const auto reference = sequential_decode(file);
    std::vector<std::shared_ptr<CachedFrame>> held;
    {
        H264DecoderSession s(file, GetParam());
        // More records than the cache holds, gathered out of order: seeks, evictions.
        for (int32_t i = 0; i < s.table().num_frames; ++i) held.push_back(s.get_frame((i * 37) % s.table().num_frames));
        for (int32_t i = s.table().num_frames - 1; i >= 0; --i) s.get_frame(i);
        EXPECT_GT(s.counters().seeks, 1);
        for (const auto& rec : held) ASSERT_TRUE(is_picture(*rec, *reference.at(rec->pts)));
    }
    for (const auto& rec : held) ASSERT_TRUE(is_picture(*rec, *reference.at(rec->pts)));
}

INSTANTIATE_TEST_SUITE_P(Threads, HeldRecords, testing::Values(1, 0),
                         [](const testing::TestParamInfo<int>& info) { return "threads" + std::to_string(info.param); });

// The decoder's buffer pool holds the cached pictures besides its own: once the cache is
// full it stops growing, however many more pictures are decoded. On one decoder thread:
// with frame threads, how many pictures are out at once follows the threads' timing, and a
// picture that comes back while more than the pool keeps are out is unmapped, its
// successor mapped at an address of the kernel's choosing, so that counting addresses
// would measure the machine's load.
TEST(Session, DecoderBuffersStopGrowingOnceTheCacheIsFull) {
    REQUIRE_CLIP(path, "closed_gop.mp4");
    H264DecoderSession s(path, 1);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> pick(0, s.table().num_frames - 1);
    std::set<const uint8_t*> buffers;
    size_t at_half = 0;
    for (int k = 0; k < 1000; ++k) {
        s.get_frame(pick(rng));
        for (const uint8_t* luma : Probe::cached_luma(s)) buffers.insert(luma);
        if (k == 499) at_half = buffers.size();
    }
    ASSERT_EQ(Probe::cache_size(s), FrameCache::kDefaultCapacity);
    EXPECT_EQ(buffers.size(), at_half);
    // At most the cache's pictures and those the decoder holds for reference, reordering
    // and its threads (16 each at most).
    EXPECT_LE(buffers.size(), FrameCache::kDefaultCapacity + 48);
}

// --- When a request seeks ------------------------------------------------------------
// One decoder thread keeps the pictures handed out with each request few and predictable.

TEST(Session, CachedIndexReadsNoPackets) {
    REQUIRE_CLIP(path, "closed_gop.mp4");
    H264DecoderSession s(path, 1);
    const auto first = s.get_frame(10);
    const int64_t packets = s.counters().packets_read, seeks = s.counters().seeks;
    EXPECT_EQ(s.get_frame(10), first);
    EXPECT_EQ(s.get_frame(5)->pts, s.table().frame_pts[5]);  // decoded on the way to 10
    EXPECT_EQ(s.counters().packets_read, packets);
    EXPECT_EQ(s.counters().seeks, seeks);
}

TEST(Session, ForwardRequestsInOneGroupSeekOnce) {
    REQUIRE_CLIP(path, "long_gop.mp4");
    H264DecoderSession s(path, kFrameThreads);
    for (int32_t i = 0; i < 100; ++i) ASSERT_EQ(s.get_frame(i)->pts, s.table().frame_pts[i]);
    EXPECT_EQ(s.counters().seeks, 1);
}

TEST(Session, ReadingOnIntoTheNextGroupDecodesOn) {
    REQUIRE_CLIP(path, "closed_gop.mp4");  // key frames at 0, 25, 50, 75
    for (int threads : {1, kFrameThreads}) {
        SCOPED_TRACE(threads);
        H264DecoderSession s(path, threads);
        for (int32_t i = 0; i < s.table().num_frames; ++i) ASSERT_EQ(s.get_frame(i)->pts, s.table().frame_pts[i]);
        EXPECT_EQ(s.counters().seeks, 1);
    }
}

TEST(Session, KeyFrameNotYetReachedSeeks) {
    REQUIRE_CLIP(path, "closed_gop.mp4");
    H264DecoderSession s(path, 1);
    s.get_frame(10);
    ASSERT_FALSE(Probe::cached(s, 90));
    EXPECT_EQ(s.get_frame(90)->pts, s.table().frame_pts[90]);
    EXPECT_EQ(s.counters().seeks, 2);
}

TEST(Session, MissAtOrBelowLastDecodedSeeks) {
    REQUIRE_CLIP(path, "long_gop.mp4");
    H264DecoderSession s(path, 1);
    s.get_frame(100);  // frame 5 is decoded on the way, then evicted
    ASSERT_GE(Probe::last_decoded_index(s), 100);
    ASSERT_FALSE(Probe::cached(s, 5));
    EXPECT_EQ(s.get_frame(5)->pts, s.table().frame_pts[5]);
    EXPECT_EQ(s.counters().seeks, 2);
}

TEST(Session, DecodesOnThroughAGroupHoweverFar) {
    REQUIRE_CLIP(path, "long_gop.mp4");  // one key-frame group of 425 frames
    for (int32_t ahead : {351, 400}) {
        SCOPED_TRACE(ahead);
        H264DecoderSession s(path, 1);
        s.get_frame(10);
        const int32_t last = Probe::last_decoded_index(s);
        ASSERT_GE(last, 10);
        ASSERT_LT(last + ahead, s.table().num_frames);
        EXPECT_EQ(s.get_frame(last + ahead)->pts, s.table().frame_pts[last + ahead]);
        EXPECT_EQ(s.counters().seeks, 1);
    }
}

TEST(Session, BatchesDecodeEachGroupOnceAtAnyDistance) {
    REQUIRE_CLIP(path, "long_gop.mp4");  // one key-frame group of 425 frames
    H264DecoderSession single(path, 1);
    H264DecoderSession s(path, 1);
    const std::vector<int32_t> wanted{10, 400, 420};
    const auto records = s.get_frames(wanted);
    EXPECT_EQ(s.counters().seeks, 1);
    ASSERT_EQ(records.size(), wanted.size());
    for (size_t k = 0; k < wanted.size(); ++k) {
        EXPECT_EQ(records[k]->pts, s.table().frame_pts[static_cast<size_t>(wanted[k])]);
        EXPECT_TRUE(same_picture(*records[k], *single.get_frame(wanted[k])));
    }
}

// Groups on several decoders: the same pictures, the session's own decoder seeking only for
// the groups it took, what every decoder decoded in the cache, extra decoders opened once
// over the session's own frame table.
TEST(Session, ParallelBatchesGiveTheSamePicturesAndFillTheCache) {
    REQUIRE_CLIP(path, "closed_gop.mp4");  // groups of 25
    H264DecoderSession single(path, 1);
    H264DecoderSession s(path, 1);
    // Four groups of 11 frames to decode: worth a decoder each (batch_plan.h).
    const std::vector<int32_t> wanted{3, 10, 30, 35, 55, 56, 60, 80, 85};
    for (int32_t workers : {4, 3}) {
        const auto records = s.get_frames(wanted, workers);
        ASSERT_EQ(records.size(), wanted.size());
        for (size_t k = 0; k < wanted.size(); ++k) EXPECT_TRUE(same_picture(*records[k], *single.get_frame(wanted[k])));
        EXPECT_EQ(Probe::extra_decoders(s), 3u);  // four groups; opened once
        EXPECT_TRUE(Probe::extras_share_table(s));
        EXPECT_LE(s.counters().seeks, 4);
        for (int32_t i : {0, 10, 25, 30, 50, 56, 75, 85}) EXPECT_TRUE(Probe::cached(s, i)) << i;
    }
    // One group, or workers 1: the session's decoder alone, as before.
    H264DecoderSession alone(path, 1);
    alone.get_frames({1, 2, 20}, 4);
    alone.get_frames({30, 60}, 1);
    EXPECT_EQ(Probe::extra_decoders(alone), 0u);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { alone.get_frames({1}, 0); }), "workers must be at least 1: 0");
    s.close();
    EXPECT_EQ(Probe::extra_decoders(s), 0u);
}

// A batch wants nothing more of a group than its last frame there: the decoder is drained
// once every frame up to it is in, instead of fed the pictures its reordering and frame
// threads hold it back for, and puts out the same pictures. A later miss in that group seeks,
// since a drained decoder takes no packet; the batch's last group is not drained, so that a
// next call may read on.
TEST(Session, ABatchDrainsTheDecoderAfterEachGroupButItsLast) {
    REQUIRE_CLIP(path, "closed_gop.mp4");  // key frames at 0, 25, 50, 75; 3 B-frames, pyramid
    const std::vector<int32_t> wanted{10, 60, 61};
    for (int threads : {1, kFrameThreads}) {
        SCOPED_TRACE(threads);
        for (int32_t workers : {1, 2}) {
            SCOPED_TRACE(workers);
            H264DecoderSession single(path, threads);
            H264DecoderSession s(path, threads);
            const auto records = s.get_frames(wanted, workers);
            for (size_t k = 0; k < wanted.size(); ++k) {
                EXPECT_TRUE(same_picture(*records[k], *single.get_frame(wanted[k]))) << wanted[k];
            }
            if (workers == 1) {
                // One by one, the decoder is sent the packets after frame 10's until it puts
                // frame 10 out: at least one more, and one per frame thread.
                H264DecoderSession one_by_one(path, threads);
                for (int32_t i : wanted) one_by_one.get_frame(i);
                EXPECT_LT(s.counters().packets_sent, one_by_one.counters().packets_sent);
                if (threads > 1) {
                    EXPECT_LE(s.counters().packets_sent + threads - 1, one_by_one.counters().packets_sent);
                }
            }
            // Frame 20 was never sent: whichever decoder took the first group seeks to it,
            // and the session's, if drained, feeds no packet to a decoder that takes none.
            ASSERT_FALSE(Probe::cached(s, 20));
            const int64_t packets = s.counters().packets_read;
            EXPECT_TRUE(same_picture(*s.get_frame(20), *single.get_frame(20)));
            EXPECT_LE(s.counters().packets_read - packets, 25 + threads);
        }
        // The batch's last group reads on into the next call, after a call it reads on from
        // (or as a path session's first call); after a jump it is drained too
        // (read_pattern.h).
        for (int32_t before : {-1, 9, 90}) {
            SCOPED_TRACE(before);
            H264DecoderSession s(path, threads);
            if (before >= 0) s.get_frame(before);
            s.get_frames({10, 60}, 1);
            const int64_t seeks = s.counters().seeks;
            EXPECT_EQ(s.get_frame(62)->pts, s.table().frame_pts[62]);
            EXPECT_EQ(s.counters().seeks, before == 90 ? seeks + 1 : seeks);
        }
    }
}

// A batch over several groups fills the cache in ascending order, so a group below the ones
// that fill it leaves out the pictures nothing references, on one decoder as on several;
// the pictures come out the same, and the top groups' frames are cached.
TEST(Session, ABatchLeavesOutWhatTheGroupsAboveWouldEvict) {
    REQUIRE_CLIP(path, "closed_gop.mp4");  // key frames at 0, 25, 50, 75; 3 B-frames, pyramid
    const std::vector<int32_t> wanted{22, 47, 72, 97};  // 23 frames each: the cache keeps 64
    for (int32_t workers : {1, 3}) {
        SCOPED_TRACE(workers);
        H264DecoderSession single(path, 1);
        H264DecoderSession s(path, 1);
        const auto records = s.get_frames(wanted, workers);
        for (size_t k = 0; k < wanted.size(); ++k) EXPECT_TRUE(same_picture(*records[k], *single.get_frame(wanted[k])));
        for (int32_t i = 75; i <= 97; ++i) EXPECT_TRUE(Probe::cached(s, i)) << i;
        if (workers == 1) {
            EXPECT_GT(s.counters().packets_left_out, 0);
            for (int32_t i : wanted) single.get_frame(i);
            // One by one, each request may be followed by its neighbours'.
            EXPECT_EQ(single.counters().packets_left_out, 0);
        }
    }
}

// At the end of the input the decoder hands out every picture it still holds, more than a
// small cache keeps: the wanted one must stay cached, or every later call decodes its group
// again.
TEST(Session, ReadingToTheEndWithASmallCacheSeeksOnce) {
    REQUIRE_CLIP(path, "closed_gop.mp4");
    for (int threads : {kFrameThreads, 1}) {
        SCOPED_TRACE(threads);
        H264DecoderSession s(path, SessionOptions{threads, 1});
        for (int32_t i = 0; i < s.table().num_frames; ++i) {
            ASSERT_EQ(s.get_frame(i)->pts, s.table().frame_pts[i]) << i;
            ASSERT_EQ(s.get_frame(i)->pts, s.table().frame_pts[i]) << i;  // the qp map, then the planes
        }
        EXPECT_EQ(s.counters().seeks, 1);
        EXPECT_EQ(s.get_frame(3)->pts, s.table().frame_pts[3]);  // a drained decoder seeks
        EXPECT_EQ(s.counters().seeks, 2);
    }
}

// Random frames one after the other: the decoder is drained at each, so that it is sent no
// packet past the frame's last (frame threads would hold as many more as they have threads).
// A reader that goes on from a frame is not. (A path session's first call is not drained:
// read_pattern.h.)
TEST(Session, RandomFramesSendNoPacketPastTheirOwn) {
    REQUIRE_CLIP(path, "closed_gop.mp4");  // key frames at 0, 25, 50, 75; 3 B-frames, pyramid
    for (int threads : {1, kFrameThreads, 16}) {
        SCOPED_TRACE(threads);
        H264DecoderSession s(path, SessionOptions{threads, 1});
        const FrameTable& table = s.table();
        s.get_frame(30);
        for (int32_t i : {60, 12, 93, 40, 3, 70}) {
            const int64_t read = s.counters().packets_read;
            EXPECT_EQ(s.get_frame(i)->pts, table.frame_pts[i]);
            // From the access point's packet to the frame's last, and at most the one after,
            // which is read but not sent.
            const int32_t key = table.access_points[table.seek_key[i]].packet;
            EXPECT_LE(s.counters().packets_read - read, table.last_packet_through[i] - key + 2) << i;
        }
        s.get_frame(71);  // reading on from 70, which was drained: a seek
        const int64_t seeks = s.counters().seeks;
        EXPECT_EQ(s.get_frame(72)->pts, table.frame_pts[72]);  // and on, undrained
        EXPECT_EQ(s.counters().seeks, seeks);
    }
}

// A request leaves out the pictures that no other picture references and that the cache
// would have evicted before it returns; they decode, and the wanted one comes out, as in a
// sequential read, which leaves nothing out.
TEST(Session, DisposablePicturesBeyondTheCacheAreLeftOut) {
    REQUIRE_CLIP(path, "closed_gop.mp4");  // key frames at 0, 25, 50, 75; 3 B-frames, pyramid
    for (int threads : {1, kFrameThreads}) {
        SCOPED_TRACE(threads);
        const SessionOptions options{threads, 4};
        H264DecoderSession sequential(path, options);
        std::vector<std::shared_ptr<CachedFrame>> expected;
        for (int32_t i = 0; i < 25; ++i) expected.push_back(sequential.get_frame(i));
        EXPECT_EQ(sequential.counters().packets_left_out, 0);

        H264DecoderSession s(path, options);
        EXPECT_TRUE(same_picture(*s.get_frame(22), *expected[22]));
        EXPECT_GT(s.counters().packets_left_out, 0);
        const int64_t packets = s.counters().packets_read;
        for (int32_t i = 19; i < 22; ++i) EXPECT_TRUE(same_picture(*s.get_frame(i), *expected[i])) << i;
        EXPECT_EQ(s.counters().packets_read, packets);  // the cache's window was decoded in full
        for (int32_t i : {1, 2, 3, 5, 17}) EXPECT_TRUE(same_picture(*s.get_frame(i), *expected[i])) << i;
    }
}

// --- Errors ---------------------------------------------------------------------------

TEST(Session, IndexOutOfRangeThrowsAndChangesNothing) {
    REQUIRE_CLIP(path, "closed_gop.mp4");
    H264DecoderSession s(path);
    ASSERT_EQ(s.table().num_frames, 100);
    s.get_frame(50);
    const int64_t packets = s.counters().packets_read, seeks = s.counters().seeks;
    const int32_t last = Probe::last_decoded_index(s);
    EXPECT_EQ(message_of<std::out_of_range>([&] { s.get_frame(100); }), "Frame index out of bounds: 100");
    EXPECT_EQ(message_of<std::out_of_range>([&] { s.get_frame(-1); }), "Frame index out of bounds: -1");
    EXPECT_EQ(s.counters().packets_read, packets);
    EXPECT_EQ(s.counters().seeks, seeks);
    EXPECT_EQ(Probe::last_decoded_index(s), last);
    EXPECT_EQ(s.get_frame(99)->pts, s.table().frame_pts[99]);
}

TEST(Session, PacketsWithoutSlicesAreNoFrames) {
    // Only the IDR pictures (display 0 and 25) have slices; the other packets are empty, and
    // no decoder puts out a picture for them.
    REQUIRE_CLIP(path, "idr_slices_only.mp4");
    H264DecoderSession s(path, 1);
    ASSERT_EQ(s.table().num_frames, 2);
    EXPECT_EQ(s.get_frame(1)->pts, s.table().frame_pts[1]);
    EXPECT_EQ(s.get_frame(0)->pts, s.table().frame_pts[0]);
}

TEST(Session, LeadingPicturesWithoutReferencesAreNoFrames) {
    // Cut at an open-GOP key frame: the leading pictures that follow it reference pictures
    // the cut removed, and no decoder outputs them.
    REQUIRE_CLIP(path, "open_gop_leading_cut.mkv");
    H264DecoderSession s(path, 1);
    ASSERT_TRUE(s.table().packets.front().is_key);
    EXPECT_EQ(s.table().frame_pts[0], s.table().packets.front().pts);
    for (int32_t i = s.table().num_frames - 1; i >= 0; --i) EXPECT_EQ(s.get_frame(i)->pts, s.table().frame_pts[i]);
}

TEST(Session, ParameterSetsInForceGoAgainAfterASeek) {
    // A fresh session's first request lies in the second stream's second group, whose IDR
    // carries no parameter sets: the decoder is given those the scan found in force there.
    REQUIRE_CLIP(path, "param_sets_change.h264");
    const std::vector<int> types = nal_unit_types(path);
    ASSERT_EQ(std::count(types.begin(), types.end(), 7), 2) << "the clip's premise: one SPS for each joined stream";
    ASSERT_EQ(std::count(types.begin(), types.end(), 8), 2) << "the clip's premise: one PPS for each joined stream";
    H264DecoderSession fresh(path, 1);
    const auto picture = fresh.get_frame(55);
    EXPECT_EQ(fresh.counters().seeks, 1);
    EXPECT_EQ(fresh.counters().fallbacks, 0);
    H264DecoderSession in_order(path, 1);
    for (int32_t i = 0; i < 55; ++i) in_order.get_frame(i);
    EXPECT_TRUE(is_picture(*picture, *in_order.get_frame(55)));
}

TEST(Session, DamagedPictureIsTakenFromAnEarlierAccessPoint) {
    // Frame 59 is concealed by the decoder from any start. After the seek to its own access
    // point (display 50) it comes out flagged and is decoded again from an earlier one (an
    // earlier start that gives the same damaged picture, or the stream's first), and the
    // session keeps starting there for that group.
    REQUIRE_CLIP(path, "damaged_p.h264");
    std::set<int32_t> flagged;
    sequential_decode(path, &flagged);
    ASSERT_EQ(flagged, std::set<int32_t>{59})
        << "the clip's premise: a sequential decode flags frame 59 alone as decoded with errors";
    H264DecoderSession fresh(path, 1);
    const auto picture = fresh.get_frame(59);
    EXPECT_GE(fresh.counters().fallbacks, 1);
    H264DecoderSession in_order(path, 1);
    for (int32_t i = 0; i < 59; ++i) in_order.get_frame(i);
    EXPECT_TRUE(is_picture(*picture, *in_order.get_frame(59)));
    fresh.get_frame(99);  // another group, so that the next request seeks
    const int64_t seeks = fresh.counters().seeks, fallbacks = fresh.counters().fallbacks;
    fresh.get_frame(70);
    EXPECT_EQ(fresh.counters().seeks, seeks + 1);
    EXPECT_EQ(fresh.counters().fallbacks, fallbacks);
}

TEST(Session, OptionsOutOfRangeAndNulBytesAreRefused) {
    REQUIRE_CLIP(path, "closed_gop.mp4");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { H264DecoderSession s(path, SessionOptions{-1, 64}); }),
              "threads must be 0 or more: -1");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { H264DecoderSession s(path, SessionOptions{0, 0}); }),
              "cache_frames must be at least 1: 0");
    // Cut at the NUL, the name would open the clip.
    const std::string nul = path + std::string("\0.mp4", 5);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { H264DecoderSession s(nul); }),
              "Embedded null byte in path: " + path + "\\x00.mp4");
}

TEST(Session, NotAnH264StreamIsRefusedByItsCodec) {
    REQUIRE_CLIP(path, "hevc.mp4");
    EXPECT_EQ(message_of<std::runtime_error>([&] { H264DecoderSession s(path); }),
              "Not an H.264 stream: hevc in: " + path);
}

// --- Cache capacity, closing, interrupting ----------------------------------------------

TEST(Session, CacheFramesBoundsTheCache) {
    REQUIRE_CLIP(path, "long_gop.mp4");
    H264DecoderSession s(path, SessionOptions{1, 3});
    s.get_frame(20);
    for (int32_t i = 0; i < 18; ++i) EXPECT_FALSE(Probe::cached(s, i)) << i;
    for (int32_t i = 18; i <= 20; ++i) EXPECT_TRUE(Probe::cached(s, i)) << i;
}

TEST(Session, ClosedSessionRefusesEveryFrameAndClosesOnce) {
    REQUIRE_CLIP(path, "closed_gop.mp4");
    H264DecoderSession s(path, 1);
    const auto kept = s.get_frame(3);
    s.close();
    EXPECT_TRUE(s.closed());
    EXPECT_FALSE(Probe::cached(s, 3));
    EXPECT_EQ(message_of<std::invalid_argument>([&] { s.get_frame(3); }), "Session is closed");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { s.get_frame(1000); }), "Session is closed");
    s.close();
    EXPECT_EQ(s.table().num_frames, 100);                    // the stream facts stay
    EXPECT_EQ(s.table().width, 320);
    EXPECT_EQ(kept->pts, s.table().frame_pts[3]);            // a record handed out before stays too
    H264DecoderSession never_opened(H264DecoderSession::Closed{}, path_source("/nonexistent.mp4"), SessionOptions{});
    EXPECT_TRUE(never_opened.closed());
    EXPECT_EQ(message_of<std::invalid_argument>([&] { never_opened.get_frame(0); }), "Session is closed");
}

// A seek lands on the wanted access point's key packet, not on one before it: the request
// for the first frame of a group reads its own group's packets only. mov and Matroska take
// a presentation time where the others take the key packet's lower timestamp.
TEST(Session, ASeekReadsFromItsOwnAccessPoint) {
    for (const char* name : {"closed_gop.mp4", "closed_gop.mov", "open_gop.mov", "closed_gop.mkv",
                             "closed_gop.flv", "closed_gop.avi", "closed_gop.ts"}) {
        SCOPED_TRACE(name);
        REQUIRE_CLIP(path, name);
        H264DecoderSession s(path, 1);
        const AccessPoints& points = Probe::access_points(s);
        ASSERT_GE(points.size(), 3u);
        const auto first = std::find(s.table().seek_key.begin(), s.table().seek_key.end(), 2);
        ASSERT_NE(first, s.table().seek_key.end());
        s.get_frame(static_cast<int32_t>(first - s.table().seek_key.begin()));
        // The group before has this many packets; a landing on its key would read them all.
        const int32_t group_before = points[2].packet - points[1].packet;
        EXPECT_LT(s.counters().packets_read, group_before / 2) << "the seek landed before access point 2";
    }
}

struct Abandon {};

TEST(Session, InterruptCheckAbandonsTheCallAndTheNextOneSeeks) {
    REQUIRE_CLIP(path, "long_gop.mp4");
    const auto reference = sequential_decode(path);
    H264DecoderSession s(path, 1);
    int polls = 0;
    {
        InterruptCheck check([&] {
            if (++polls == 30) throw Abandon{};
        });
        EXPECT_THROW(s.get_frame(300), Abandon);
    }
    EXPECT_EQ(polls, 30);
    EXPECT_LE(s.counters().packets_read, 30);  // it stopped there, not at frame 300
    EXPECT_EQ(Probe::last_decoded_index(s), -1);
    const int64_t seeks = s.counters().seeks;
    EXPECT_TRUE(same_picture(*s.get_frame(300), *reference.at(s.table().frame_pts[300])));
    EXPECT_EQ(s.counters().seeks, seeks + 1);
    EXPECT_EQ(polls, 30);  // the check went with its scope
}

// The calling thread's check abandons the whole batch: every decoder stops at its next
// packet, and the next batch is exact.
TEST(Session, InterruptCheckAbandonsAParallelBatch) {
    REQUIRE_CLIP(path, "groups_1080.mp4");  // three groups of 50
    H264DecoderSession reference(path, 1);
    H264DecoderSession s(path, 1);
    const std::vector<int32_t> wanted{49, 99, 149};
    int polls = 0;
    {
        InterruptCheck check([&] {
            if (++polls == 10) throw Abandon{};
        });
        EXPECT_THROW(s.get_frames(wanted, 3), Abandon);
    }
    EXPECT_EQ(polls, 10);
    const auto records = s.get_frames(wanted, 3);
    for (size_t k = 0; k < wanted.size(); ++k) EXPECT_TRUE(same_picture(*records[k], *reference.get_frame(wanted[k])));
}

// What the check runs may call the session whose call it interrupted, on the same thread,
// with that call holding the lock: a read is refused at once and the call goes on; a close
// ends the call at its next packet, and everything is released when it has unwound.
TEST(Session, ACheckThatReadsOrClosesItsOwnSessionNeitherWaitsNorBreaksIt) {
    REQUIRE_CLIP(path, "long_gop.mp4");
    const auto reference = sequential_decode(path);
    H264DecoderSession s(path, 1);
    H264DecoderSession other(path, 1);
    std::vector<std::string> refused;
    int polls = 0;
    {
        InterruptCheck check([&] {
            if (++polls != 10) return;
            refused.push_back(message_of<std::runtime_error>([&] { s.get_frame(0); }));
            other.get_frame(1);  // another session is free
        });
        EXPECT_TRUE(same_picture(*s.get_frame(300), *reference.at(s.table().frame_pts[300])));
    }
    EXPECT_EQ(refused, std::vector<std::string>{"Session is busy: called from a handler inside its own call"});
    polls = 0;
    {
        InterruptCheck check([&] {
            if (++polls == 10) s.close();
        });
        EXPECT_EQ(message_of<std::invalid_argument>([&] { s.get_frame(200); }), "Session is closed");
    }
    EXPECT_EQ(polls, 10);  // it ended at the next packet
    EXPECT_TRUE(s.closed());
    EXPECT_EQ(Probe::cache_size(s), 0u);
    s.close();  // closing again does nothing
}

// Whether the page holding `p` is mapped in this process.
bool mapped(const uint8_t* p) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    unsigned char resident = 0;
    return mincore(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1)), 1, &resident) == 0;
}

// A picture's buffer goes back to its decoder's pool when the last record holding it goes
// in the process that decoded it; in a forked child, whose copy of the pool's lock a frame
// thread may hold for good, it is unmapped there and the pool left alone. So a child
// never waits, whatever the parent's threads were doing at the fork.
TEST(Session, RecordsReleasedInAForkedChildLeaveThePoolAlone) {
    REQUIRE_CLIP(path, "closed_gop.mp4");
    H264DecoderSession s(path, SessionOptions{1, 1});  // one frame cached: frame 0 is evicted below
    std::shared_ptr<CachedFrame> first = s.get_frame(0);
    const uint8_t* luma = first->planes[0].data;
    s.get_frame(s.table().num_frames - 1);  // evicts frame 0, whose picture the decoder dropped long since
    const uint64_t generation = process_fork::generation();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = process_fork::generation() == generation + 1 ? 0 : 10;
        s.close();  // forgets the inherited decoder, cache and pool
        if (!mapped(luma)) code += 1;
        first.reset();
        if (mapped(luma)) code += 2;
        _exit(code);
    }
    int status = 0;
    for (int k = 0; k < 600 && waitpid(pid, &status, WNOHANG) == 0; ++k) usleep(50000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child hung";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not mapped before, 2: still mapped after, 10: wrong generation";
    first.reset();
    EXPECT_TRUE(mapped(luma));  // back in the pool, for the pictures to come
    EXPECT_EQ(process_fork::generation(), generation);
}

TEST(Session, MissingFileThrows) {
    const std::string path = "/nonexistent/morvane-test.mp4";
    const std::string message = message_of<std::runtime_error>([&] { H264DecoderSession s(path); });
    EXPECT_EQ(message.rfind("Cannot open input video: " + path, 0), 0u) << message;
}

}  // namespace
}  // namespace morvane
