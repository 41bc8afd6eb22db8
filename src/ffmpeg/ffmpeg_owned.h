// One idiom for the FFmpeg objects that a call or a scan owns for a while: each is freed
// with FFmpeg's own free function on every path out of its scope. The session's long-lived
// contexts are plain pointers released in its close() instead.
#pragma once

#include <new>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

namespace morvane {

template <class T, void (*Free)(T**)>
class Owned {
public:
    Owned() = default;
    explicit Owned(T* object) : object_(object) {}
    ~Owned() { reset(); }
    Owned(Owned&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // For FFmpeg's functions that fill a T** (av_dict_set on an empty dictionary).
    T** out() { return &object_; }
    void reset() {
        if (object_) Free(&object_);
        object_ = nullptr;
    }

private:
    T* object_ = nullptr;
};

inline void close_parser(AVCodecParserContext** parser) {
    av_parser_close(*parser);
    *parser = nullptr;
}

using OwnedPacket = Owned<AVPacket, av_packet_free>;
using OwnedFrame = Owned<AVFrame, av_frame_free>;
using OwnedDictionary = Owned<AVDictionary, av_dict_free>;
using OwnedCodecContext = Owned<AVCodecContext, avcodec_free_context>;
using OwnedParser = Owned<AVCodecParserContext, close_parser>;

// A packet or a frame for a call's reading and receiving, or std::bad_alloc.
inline OwnedPacket new_packet() {
    OwnedPacket pkt(av_packet_alloc());
    if (!pkt) throw std::bad_alloc();
    return pkt;
}

inline OwnedFrame new_frame() {
    OwnedFrame frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    return frame;
}

}  // namespace morvane
