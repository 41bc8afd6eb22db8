// ReadPattern (read_pattern.h).
#include "session/read_pattern.h"

namespace morvane {

bool ReadPattern::drain_after(int32_t first, int32_t last) {
    // The same frames again (a frame's planes after its QP map): nothing learnt.
    if (first == first_ && last == last_) return false;
    // Reading on: the first call from frame 0, or a call from a little after the previous
    // one's frames, as far as an undrained decoder has read past them at most.
    const bool reading_on = last_ < 0 ? first == 0 : first > last_ && first - last_ <= kReadOnReach;
    const bool drain = !reading_on && jumped_;
    jumped_ = !reading_on;
    first_ = first;
    last_ = last;
    return drain;
}

}  // namespace morvane
