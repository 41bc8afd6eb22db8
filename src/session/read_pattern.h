// Whether a call leaves its decoder drained: the decoder is told the caller's pattern of
// reads, from the calls so far.
//
// A frame-threaded decoder puts a picture out only once its threads hold the pictures after
// it (FFmpeg's pthread_frame.c fills every thread first), so a call that stops at frame i
// has read and decoded up to `threads - 1` packets beyond it. A next call that reads on
// takes those as they are; for a random frame they are waste: CPU time, and over a URL the
// bytes of as many pictures, which at 16 threads double what a frame 16 pictures past its
// access point fetches. A drain ends the call at its frame instead, but the decoder's
// references go with it, so a next call that reads on decodes its group again.
//
// Which way is cheaper follows the caller: a call that jumped (did not start a little after
// the call before) after a call that jumped too is taken for random access, and drained. The
// first call counts as after a jump where reads fetch, unless it starts at frame 0 (see the
// constructor). The same frames asked again (a frame's planes after its QP map) change
// nothing. A reader that goes on from where it stopped, a clip at a time or frame by frame,
// decodes each group once, a fetching session's first call aside.
#pragma once

#include <cstdint>

namespace morvane {

class ReadPattern {
public:
    // With `first_call_drains`, a first call not from frame 0 counts as after a jump, and is
    // drained: where reads fetch (a URL, a Python file-like), a fresh session's random frame
    // fetches nothing past its own. Over a path or memory it counts as after reading on, so
    // that a session's first clip read frame by frame decodes its group once.
    explicit ReadPattern(bool first_call_drains = true) : jumped_(first_call_drains) {}

    // A call asking for display frames `first` to `last` (first <= last): whether the
    // decoder is drained after the call's last frame. Records the call.
    bool drain_after(int32_t first, int32_t last);

    // How far after the previous call's last frame a call reads on: the packets FFmpeg's
    // most frame threads (16) hold past it.
    static constexpr int32_t kReadOnReach = 16;

private:
    int32_t first_ = -1;   // the previous call's first frame
    int32_t last_ = -1;    // the previous call's last frame; -1 before the first call
    bool jumped_;          // whether the previous call jumped
};

}  // namespace morvane
