/*
 * Checks the process-wide collector of FFmpeg's log lines by writing through av_log and reading
 * back what take() hands over. The fixture installs the collector and drains it before each test,
 * then restores FFmpeg's log level, because both are state shared by the whole process. The tests
 * follow a line from its pieces to a whole message, to the Source it is filed under, to the bound
 * on pending lines. The last two tests run without the fixture: one needs a process where nothing
 * was installed, the other only calls a function on strings.
 */
#include "ffmpeg/ffmpeg_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace morvane::ffmpeg_log {
namespace {

// The collector is process-wide: each test starts by taking whatever is left.
class FfmpegLog : public testing::Test {
protected:
    void SetUp() override {
        install();
        take(nullptr);
        level = av_log_get_level();
    }
    void TearDown() override { av_log_set_level(level); }
    int level = AV_LOG_INFO;
};

// av_log takes the context as a pointer to a struct whose first member is an AVClass pointer, so
// cls has to stay first.
struct Context {
    const AVClass* cls;
};
// av_default_item_name reads class_name back through the context, which is how "h264" reaches the
// prefix.
AVClass h264_class() {
    AVClass c{};
    c.class_name = "h264";
    c.item_name = av_default_item_name;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}
const AVClass kClass = h264_class();

TEST_F(FfmpegLog, LinesComeBackWithTheirLevelAndPrefixAndPiecesAreJoined) {
    Context ctx{&kClass};
    av_log(&ctx, AV_LOG_ERROR, "mmco: unref short failure\n");
    // No newline ends this piece, so it stays open until the next call completes it: four calls,
    // one of them below the level, give two messages.
    av_log(&ctx, AV_LOG_WARNING, "first %d, ", 1);
    av_log(&ctx, AV_LOG_WARNING, "second %s\n", "part");
    av_log(nullptr, AV_LOG_VERBOSE, "beyond FFmpeg's level: dropped\n");
    const std::vector<Message> lines = take(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    // The prefix stops before the context's address, which differs from run to run.
    const std::string prefix = "[h264 @ " ;
    EXPECT_EQ(lines[0].level, AV_LOG_ERROR);
    EXPECT_TRUE(lines[0].expected_at_seek);
    EXPECT_EQ(lines[0].text.rfind(prefix, 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find("] mmco: unref short failure"), std::string::npos);
    EXPECT_EQ(lines[1].level, AV_LOG_WARNING);
    EXPECT_FALSE(lines[1].expected_at_seek);
    EXPECT_NE(lines[1].text.find("] first 1, second part"), std::string::npos) << lines[1].text;
    EXPECT_TRUE(take(nullptr).empty());
}

TEST_F(FfmpegLog, FollowsFfmpegsLevel) {
    // A lower number is more severe: ERROR (16) lies beyond FATAL (8) and is dropped.
    av_log_set_level(AV_LOG_FATAL);
    av_log(nullptr, AV_LOG_ERROR, "quiet\n");
    EXPECT_TRUE(take(nullptr).empty());
    av_log_set_level(AV_LOG_DEBUG);
    av_log(nullptr, AV_LOG_DEBUG, "heard\n");
    EXPECT_EQ(take(nullptr).size(), 1u);
}

TEST_F(FfmpegLog, LinesOfACodecContextAreFiledUnderItsSource) {
    Source a("a.mp4"), b("b.mp4");
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    ASSERT_NE(ctx, nullptr);
    ctx->opaque = &a;
    av_log(ctx, AV_LOG_ERROR, "of a\n");
    av_log(nullptr, AV_LOG_ERROR, "of none\n");
    {
        // Taking for b also hands over the line that has no source, while a's line stays pending
        // for a later take(&a).
        const std::vector<Message> for_b = take(&b);  // none of a's
        ASSERT_EQ(for_b.size(), 1u);
        EXPECT_NE(for_b[0].text.find("of none"), std::string::npos);
    }
    const std::vector<Message> for_a = take(&a);
    ASSERT_EQ(for_a.size(), 1u);
    EXPECT_EQ(for_a[0].path, "a.mp4");
    // An opaque that is no live Source (another library's) files under no session.
    int other = 0;
    ctx->opaque = &other;
    av_log(ctx, AV_LOG_ERROR, "of another library\n");
    const std::vector<Message> stray = take(&b);
    ASSERT_EQ(stray.size(), 1u);
    EXPECT_EQ(stray[0].path, "");
    avcodec_free_context(&ctx);
}

TEST_F(FfmpegLog, LinesOfASourceFiledUnderAnotherAreThatOnes) {
    Source session("a.mp4");
    Source extra("a.mp4", &session);
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    ASSERT_NE(ctx, nullptr);
    ctx->opaque = &extra;
    av_log(ctx, AV_LOG_ERROR, "of the extra decoder\n");
    {
        // A line without a context has no opaque to go by, so the thread's source decides where it
        // is filed.
        const ThreadSource on_this_thread(&extra);
        av_log(nullptr, AV_LOG_ERROR, "of its thread\n");
    }
    EXPECT_TRUE(take(&extra).empty());
    const std::vector<Message> lines = take(&session);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].path, "a.mp4");
    avcodec_free_context(&ctx);
}

TEST_F(FfmpegLog, LinesOfASourceThatGoesAwayBelongToNoSession) {
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    {
        Source gone("gone.mp4");
        ctx->opaque = &gone;
        av_log(ctx, AV_LOG_ERROR, "left behind\n");
    }
    // The Source is already destroyed here, yet its path is still reported: a message must not
    // depend on the Source being alive.
    const std::vector<Message> lines = take(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].path, "gone.mp4");
    avcodec_free_context(&ctx);
}

TEST_F(FfmpegLog, IsBoundedAndReportsWhatItDropped) {
    for (size_t i = 0; i < kMaxPending + 250; ++i) av_log(nullptr, i % 2 ? AV_LOG_ERROR : AV_LOG_WARNING, "line %zu\n", i);
    const std::vector<Message> lines = take(nullptr);
    ASSERT_EQ(lines.size(), kMaxPending + 1);
    EXPECT_NE(lines[kMaxPending - 1].text.find("line 999"), std::string::npos);
    EXPECT_EQ(lines.back().text, "250 more FFmpeg messages were dropped");
    EXPECT_EQ(lines.back().level, AV_LOG_ERROR);
    EXPECT_TRUE(take(nullptr).empty());
}

TEST_F(FfmpegLog, ManyThreadsLogAtOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) {
                // Each line is written in two calls, so pieces must be joined per thread. With one
                // shared buffer, a thread's ending could close another's beginning and leave a
                // line without "thread ".
                av_log(nullptr, AV_LOG_ERROR, "thread %d ", t);
                av_log(nullptr, AV_LOG_ERROR, "line %d\n", i);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const std::vector<Message> lines = take(nullptr);
    ASSERT_EQ(lines.size(), 800u);
    for (const Message& m : lines) EXPECT_NE(m.text.find("thread "), std::string::npos) << m.text;  // whole lines
}

TEST_F(FfmpegLog, QuietScopeDropsThisThreadsLinesAndLeavesTheLevelAlone) {
    av_log_set_level(AV_LOG_WARNING);
    {
        QuietScope quiet;
        EXPECT_EQ(av_log_get_level(), AV_LOG_WARNING);
        av_log(nullptr, AV_LOG_ERROR, "probing complains\n");
        av_log(nullptr, AV_LOG_FATAL, "but this is fatal\n");
        // Joined inside the scope, so the quiet is still in force on this thread when the other
        // one logs, and the order of the three lines is fixed.
        std::thread([] { av_log(nullptr, AV_LOG_ERROR, "another thread decodes\n"); }).join();
    }
    av_log(nullptr, AV_LOG_ERROR, "after probing\n");
    const std::vector<Message> lines = take(nullptr);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].text.find("but this is fatal"), std::string::npos);
    EXPECT_NE(lines[1].text.find("another thread decodes"), std::string::npos);
    EXPECT_NE(lines[2].text.find("after probing"), std::string::npos);
}

// Without the collector (a process that never installs it; ctest runs each test in a
// process of its own) the scopes share one lowering of the process-wide level.
TEST(QuietScopeWithoutCollector, OverlappingScopesPutTheLevelBackOnce) {
    // The fixture's SetUp installs the collector, so this test is skipped when it runs after one
    // of those in the same process.
    if (installed()) GTEST_SKIP() << "the collector is installed in this process";
    const int before = av_log_get_level();
    av_log_set_level(AV_LOG_WARNING);
    // Held by pointer so that the scopes can end in the order they began, which plain locals
    // cannot do.
    auto a = std::make_unique<QuietScope>();
    EXPECT_EQ(av_log_get_level(), AV_LOG_FATAL);
    auto b = std::make_unique<QuietScope>();  // B starts while the level is lowered...
    a.reset();                                 // ...A ends first...
    EXPECT_EQ(av_log_get_level(), AV_LOG_FATAL);  // ...and B still probes
    b.reset();
    // Had b put back the level it found at its own start, FATAL would remain here.
    EXPECT_EQ(av_log_get_level(), AV_LOG_WARNING);
    av_log_set_level(before);
}

TEST(ExpectedAtSeek, TheLinesOfLeadingPicturesWithoutTheirReferences) {
    for (const char* line : {"mmco: unref short failure", "Missing reference picture, default is 65556",
                             "reference picture missing during reorder", "co located POCs unavailable",
                             "number of reference frames (3+1) exceeds max (3; probably corrupt input), discarding one"}) {
        EXPECT_TRUE(expected_at_seek(std::string("[h264 @ 0x1] ") + line)) << line;
    }
    // The last of these shares "exceeds max" with an expected line above, so matching on that
    // fragment alone would accept too much.
    for (const char* line : {"error while decoding MB 4 12, bytestream 238", "Invalid NAL unit size (0 > 1741).",
                             "Number of streams exceeds max_streams parameter"}) {
        EXPECT_FALSE(expected_at_seek(std::string("[h264 @ 0x1] ") + line)) << line;
    }
}

}  // namespace
}  // namespace morvane::ffmpeg_log
