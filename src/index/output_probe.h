// Which pictures of a stream that starts without an access point the sequential decode
// puts out. FFmpeg's H.264 decoder puts a picture out only once it counts the stream as
// "recovered": from an IDR picture, a recovery point SEI, or a heuristic over an I picture
// (h264_refs.c, "Detect unmarked random access points") that depends on the decoder's own
// state: its reference lists, the frames it invents for a gap in frame_num (an I picture's
// type is theirs too), the errors its memory management commands meet, its reordering
// delay. What it decides is only known by decoding: the session decodes the stream's head
// once on one thread at opening and records here which pictures came out.
//
// Once one picture has come out every picture decoded later is recovered and comes out;
// only the pictures decoded until then (`head`) are in question. Each of them comes out
// within the decoder's reordering window (16 pictures) or never.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane {

// The probe's verdict on one packet. kNotProbed: the frame model's own rules decide.
enum class ProbedOutput : uint8_t { kNotProbed, kPutOut, kDropped };

// Whether the decoder's "recovered" rule decides which of the stream's first pictures come
// out: the first packet with a picture (`has_slice`, not refused) is neither an IDR picture
// nor a recovery point.
bool starts_without_access_point(const std::vector<bool>& has_picture, const std::vector<bool>& idr,
                                 const std::vector<bool>& recovery_point);

class OutputProbe {
public:
    // Pictures decoded after the head past which a picture of the head still unseen never
    // comes out: more than the decoder's reordering window.
    static constexpr int32_t kWindow = 17;

    // The packet `ordinal`, holding a picture, was sent to the decoder.
    void sent(int32_t ordinal);
    // The decoder put out the picture of packet `ordinal` (after the last `sent`).
    void put_out(int32_t ordinal);
    // Whether the head is decided: every picture of it came out, or the window has passed.
    bool done() const;
    // Per packet of `packets`: kPutOut for every picture seen coming out, kDropped for the
    // pictures of the head that did not, kNotProbed for the rest. At the end of the stream
    // (the decoder drained) the verdict is final whatever done() says.
    std::vector<ProbedOutput> verdict(size_t packets) const;

private:
    std::vector<int32_t> head_;  // pictures sent before the first came out, with the one it came after
    std::vector<int32_t> out_;
    bool head_closed_ = false;
    int32_t after_head_ = 0;  // pictures sent since
    size_t head_out_ = 0;     // of the head, how many came out
};

}  // namespace morvane
