// What a decoder did, counted for tests: they judge a request by packets and seeks, never
// by the clock.
//
// Thread-safety: only the thread inside a call of the decoder's session writes them; they
// are atomics so that a test may read them from another thread while the call runs (and
// signal it at a known packet, not a guessed time), without the session's lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace morvane {

struct DecodeCounters {
    std::atomic<int64_t> packets_read{0};      // packets the demuxer gave while decoding
    std::atomic<int64_t> seeks{0};             // seeks to an access point
    std::atomic<int64_t> packets_sent{0};      // packets the decoder was given
    std::atomic<int64_t> packets_left_out{0};  // disposable pictures a decode towards a later frame left out
    // Access points found not to reproduce the sequential decode (SafetyNet).
    std::atomic<int64_t> fallbacks{0};
};

}  // namespace morvane
