// What the session's pictures are with respect to the codec's in-loop deblocking filter
// (each codec sets its decoder's options for a mode: Codec::set_loop_filter, codec.h).
//
// - kSkip: the filter skipped in every picture, references included: "nodeblock" pictures,
//   which drift from the stream along a key-frame group, since later pictures are predicted
//   from unfiltered references.
// - kApply: the stream's normal decode.
// - kBefore: from a normal decode, each picture as the filter receives it (after prediction
//   and residual, before any deblocking of that picture), with the filtered picture beside
//   it. Only the project's FFmpeg build exports it (deps/ffmpeg's before-deblock patch:
//   the decoder's "before_deblock" option, the picture as AV_FRAME_DATA_BEFORE_DEBLOCK side
//   data); a session asking for it elsewhere fails at opening.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct AVFrame;

namespace morvane {

struct CachedFrame;

enum class LoopFilterMode { kSkip, kApply, kBefore };

// "skip", "apply" or "before". Throws std::invalid_argument naming the allowed values.
LoopFilterMode parse_loop_filter_mode(const std::string& name);
const char* loop_filter_mode_name(LoopFilterMode mode);

// Whether the FFmpeg the module runs on gives the pictures of kBefore: the module was built
// against the project's build, and that build is the one loaded.
bool ffmpeg_gives_pictures_before_deblocking();

// Throws std::invalid_argument, naming build_info(), when this FFmpeg cannot give `mode`'s
// pictures.
void require_loop_filter_mode(LoopFilterMode mode);

// The picture as the filter received it, which a kBefore decoder attached to `frame`, or
// null. It lives as long as `frame`'s reference to it (its side data).
const AVFrame* picture_before_deblocking(const AVFrame* frame);

// The record of a picture the decoder just returned (build_cached_frame): in kBefore, its
// samples as the filter received them, with the filtered picture as `filtered`. Throws
// std::runtime_error for a kBefore picture without its copy, besides build_cached_frame's.
std::shared_ptr<CachedFrame> build_record(const AVFrame* frame, int64_t pts, int32_t qp_block_size,
                                          LoopFilterMode mode);

}  // namespace morvane
