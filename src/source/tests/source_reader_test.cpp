/*
 * Checks the way from a source to the bytes FFmpeg sees: a source is opened into a reader, and the
 * reader is handed to an I/O object whose AVIOContext calls it. Errors are followed along the same
 * way, from a path refused at once, through a file that fails only when opened, to an exception
 * thrown in the middle of a read. The rest covers the text form of sizes and the wording that says
 * which part of two fingerprints differs.
 */
#include "source/source_fingerprint.h"
#include "source/source_io.h"
#include "source/source_reader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

extern "C" {
#include <libavformat/avio.h>
}

namespace morvane {
namespace {

TEST(SizeText, PowersOfAThousand) {
    EXPECT_EQ(size_text(0), "0 B");
    EXPECT_EQ(size_text(999), "999 B");
    EXPECT_EQ(size_text(1000), "1.0 kB");
    // 12345678 divided by 1000 twice is 12.345678, shown with one decimal; plain bytes above get
    // none.
    EXPECT_EQ(size_text(12345678), "12.3 MB");
    EXPECT_EQ(size_text(1200000000), "1.2 GB");
}

TEST(PathSource, RefusesANulByte) {
    // The length of 7 is needed: built from the literal alone, the string would end at the NUL and
    // be just "a".
    EXPECT_THROW(path_source(std::string("a\0b.mp4", 7)), std::invalid_argument);
}

TEST(PathSource, AMissingFileFailsAtOpening) {
    // Stands outside the try block because making the source must not throw for a missing file;
    // only `open` looks for it.
    const Source source = path_source("/nonexistent/clip.mp4");
    try {
        source.open();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open input video: /nonexistent/clip.mp4 (No such file or directory)");
    }
}

TEST(SourceIo, ReadsABufferAtEveryOffsetAndSeeks) {
    const std::string data = "0123456789abcdef";
    // No owner is passed, so `data` itself must outlive the source and the reader. It is declared
    // first and therefore destroyed last.
    const Source source = buffer_source(reinterpret_cast<const uint8_t*>(data.data()), data.size(), "<bytes 16 B>", nullptr);
    SourceIo io(source.open());
    AVIOContext* pb = io.context();
    EXPECT_EQ(avio_size(pb), 16);
    unsigned char out[8] = {};
    ASSERT_EQ(avio_seek(pb, 10, SEEK_SET), 10);
    // Only 16 - 10 = 6 of the 8 bytes exist, and a short count is returned rather than an error.
    EXPECT_EQ(avio_read(pb, out, 8), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "abcdef");
    EXPECT_TRUE(avio_feof(pb));
    // Having reached the end must not stop a seek back and a further read.
    ASSERT_EQ(avio_seek(pb, 2, SEEK_SET), 2);
    EXPECT_EQ(avio_read(pb, out, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "234");
}

TEST(SourceIo, AReadersExceptionWaitsForTheCallToReturnThenLeavesItReadable) {
    int calls = 0;
    bool fail = true;
    SourceReader reader;
    reader.size = 4;
    // Captures by reference, so the test can still watch `calls` and switch `fail` after the
    // reader has been moved into `io`.
    reader.read_at = [&](int64_t offset, uint8_t* buf, size_t size) -> int64_t {
        ++calls;
        // FFmpeg is C code, and an exception must not unwind through its frames. It is kept until
        // the call has returned, and the caller then raises it with `rethrow_pending`.
        if (fail) throw std::logic_error("reader failed");
        const std::string data = "wxyz";
        if (offset >= 4) return 0;
        const size_t n = std::min<size_t>(size, 4 - static_cast<size_t>(offset));
        data.copy(reinterpret_cast<char*>(buf), n, static_cast<size_t>(offset));
        return static_cast<int64_t>(n);
    };
    SourceIo io(std::move(reader));
    unsigned char out[4] = {};
    // Below 1 admits both 0 and a negative error code, as either means that no byte was read.
    EXPECT_LT(avio_read(io.context(), out, 4), 1);
    EXPECT_LT(avio_read(io.context(), out, 4), 1);
    EXPECT_EQ(calls, 1) << "no further read once one has thrown";
    ASSERT_TRUE(io.pending());
    EXPECT_THROW(io.rethrow_pending(), std::logic_error);
    // Raising the exception also clears it, which lets the reader be called again below.
    EXPECT_FALSE(io.pending());
    fail = false;
    ASSERT_EQ(avio_seek(io.context(), 0, SEEK_SET), 0);
    EXPECT_EQ(avio_read(io.context(), out, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "wxyz");
}

TEST(SourceFingerprint, TellsWhichPartDiffers) {
    std::string data(200 * 1024, 'a');
    // Captures `data` by reference, so each call fingerprints its contents at that moment.
    auto fingerprint = [&data] {
        const Source source = buffer_source(reinterpret_cast<const uint8_t*>(data.data()), data.size(), "", nullptr);
        const SourceReader reader = source.open();
        return fingerprint_source(reader.size, reader.mtime_ns, reader.read_at, "<bytes>");
    };
    const SourceFingerprint original = fingerprint();
    EXPECT_EQ(content_difference(original, fingerprint()), "");
    // Offset 102400 lies between the head, which ends at 65536, and the tail, which starts at
    // 204800 - 65536 = 139264.
    data[100 * 1024] = 'b';  // the middle is not looked at
    EXPECT_EQ(content_difference(original, fingerprint()), "");
    data[10] = 'b';
    EXPECT_EQ(content_difference(original, fingerprint()), "the first 64 KiB differ");
    // The head is restored so that the tail is the only difference left to report.
    data[10] = 'a';
    data[data.size() - 10] = 'b';
    EXPECT_EQ(content_difference(original, fingerprint()), "the last 64 KiB differ");
    data.pop_back();
    // The tail still differs as well, but the size is reported first, with the new size on the
    // left and the original on the right.
    EXPECT_EQ(content_difference(original, fingerprint()), "size 204799 != 204800");
    data = "tiny";  // shorter than 64 KiB: the whole of it at both ends
    EXPECT_EQ(fingerprint().head, fingerprint().tail);
}

}  // namespace
}  // namespace morvane
