/*
 * Pins the three loop filter modes at three levels: their names, the options they set on a decoder
 * context, and the pictures that whole sessions give back. The first tests need no media and open
 * no session. The last one decodes one clip in up to three sessions, one per mode, and compares
 * their frames with each other, so no expected pictures are stored. It needs the clip on disk and
 * an FFmpeg that can hand out unfiltered pictures; otherwise it is skipped or checks only the
 * refusal.
 */
#include "decode/loop_filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "codec/h264.h"
#include "decode/cached_frame.h"
#include "session/decoder_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

namespace morvane {
namespace {

TEST(LoopFilterMode, NamesParseToTheirModesAndBack) {
    for (const LoopFilterMode mode : {LoopFilterMode::kSkip, LoopFilterMode::kApply, LoopFilterMode::kBefore}) {
        EXPECT_EQ(parse_loop_filter_mode(loop_filter_mode_name(mode)), mode);
    }
    EXPECT_STREQ(loop_filter_mode_name(LoopFilterMode::kSkip), "skip");
    EXPECT_STREQ(loop_filter_mode_name(LoopFilterMode::kApply), "apply");
    EXPECT_STREQ(loop_filter_mode_name(LoopFilterMode::kBefore), "before");
}

TEST(LoopFilterMode, OtherNamesAreRefusedWithTheAllowedOnes) {
    for (const char* name : {"", "Skip", "none", "apply ", "after", "deblock"}) {
        try {
            parse_loop_filter_mode(name);
            ADD_FAILURE() << "accepted '" << name << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("'skip', 'apply' or 'before'"), std::string::npos) << e.what();
            // The quotes are part of the search: 'apply ' with its space is not in the list of
            // allowed names, so the message has to repeat the input itself.
            EXPECT_NE(std::string(e.what()).find("'" + std::string(name) + "'"), std::string::npos) << e.what();
        }
    }
}

TEST(LoopFilterMode, SetsTheDecodersFilterOptions) {
    struct Case {
        LoopFilterMode mode;
        AVDiscard skip;
        const char* before_deblock;  // the option given to avcodec_open2, or null
    };
    for (const Case& c : {Case{LoopFilterMode::kSkip, AVDISCARD_ALL, nullptr},
                          Case{LoopFilterMode::kApply, AVDISCARD_DEFAULT, nullptr},
                          Case{LoopFilterMode::kBefore, AVDISCARD_DEFAULT, "1"}}) {
        AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
        ASSERT_NE(ctx, nullptr);
        // Stays null unless a mode adds an option, since libavutil allocates a dictionary with its
        // first entry; av_dict_get and av_dict_free both accept the null one.
        AVDictionary* options = nullptr;
        h264_codec().set_loop_filter(ctx, c.mode, &options);
        EXPECT_EQ(ctx->skip_loop_filter, c.skip) << loop_filter_mode_name(c.mode);
        const AVDictionaryEntry* e = av_dict_get(options, "before_deblock", nullptr, 0);
        if (c.before_deblock) {
            ASSERT_NE(e, nullptr);
            EXPECT_STREQ(e->value, c.before_deblock);
        } else {
            EXPECT_EQ(e, nullptr);
        }
        av_dict_free(&options);
        avcodec_free_context(&ctx);
    }
}

std::string clip(const char* name) {
    const char* dir = std::getenv("MORVANE_MEDIA_DIR");
    // With the variable unset the name alone remains, a path relative to the working directory;
    // with /media it is /media/closed_gop.mp4.
    return (std::filesystem::path(dir ? dir : "") / name).string();
}

// "before" on the project's FFmpeg: each record holds the picture before the filter with
// the filtered one beside it, which is the "apply" picture; the first picture, an IDR that
// references nothing, is the "skip" picture. Elsewhere the mode is refused at opening.
TEST(LoopFilterMode, BeforeGivesThePictureBeforeTheFilterWithTheFilteredOne) {
    const std::string path = clip("closed_gop.mp4");
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path << " (make media)";
    SessionOptions before_options;
    before_options.threads = 1;
    before_options.loop_filter = LoopFilterMode::kBefore;
    if (!ffmpeg_gives_pictures_before_deblocking()) {
        EXPECT_THROW(H264DecoderSession(path, before_options), std::invalid_argument);
        return;
    }
    // A copy, so that these two sessions differ in the loop filter alone.
    SessionOptions apply_options = before_options;
    apply_options.loop_filter = LoopFilterMode::kApply;
    H264DecoderSession before(path, before_options);
    H264DecoderSession apply(path, apply_options);
    H264DecoderSession skip(path, SessionOptions{1});
    for (const int32_t i : {0, 1, 7, 30}) {
        const auto b = before.get_frame(i);
        const auto a = apply.get_frame(i);
        ASSERT_NE(b->filtered, nullptr) << i;
        EXPECT_EQ(a->filtered, nullptr) << i;
        EXPECT_TRUE(same_picture(*b->filtered, *a)) << i;
        EXPECT_EQ(b->qp_map, a->qp_map) << i;
        // The filter changed the picture: the planes are not the filtered ones.
        EXPECT_FALSE(same_picture(*b, *a)) << i;
    }
    // Only frame 0 is compared: later pictures may be predicted from references, which the skip
    // session leaves unfiltered while the other two use filtered ones, so their samples drift
    // apart.
    EXPECT_TRUE(same_picture(*before.get_frame(0), *skip.get_frame(0)));
    EXPECT_FALSE(same_picture(*apply.get_frame(0), *skip.get_frame(0)));
}

}  // namespace
}  // namespace morvane
