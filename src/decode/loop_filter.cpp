/*
 * Converts the loop filter setting between text and mode, refuses 'before' where the FFmpeg in use
 * cannot serve it, and builds the cached record of a decoded picture to suit the mode. In kBefore
 * one decoded frame yields two records: the outer one is built with the picture found in the side
 * data, and the inner one, held as `filtered`, from the frame alone.
 */
#include "decode/loop_filter.h"

#include <stdexcept>

#include "decode/cached_frame.h"
#include "decode/frame_decoder.h"
#include "ffmpeg/ffmpeg_compat.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

namespace morvane {

namespace {

constexpr const char* kAllowed = "'skip', 'apply' or 'before'";

}  // namespace

LoopFilterMode parse_loop_filter_mode(const std::string& name) {
    if (name == "skip") return LoopFilterMode::kSkip;
    if (name == "apply") return LoopFilterMode::kApply;
    if (name == "before") return LoopFilterMode::kBefore;
    throw std::invalid_argument("loop_filter must be " + std::string(kAllowed) + ": '" + name + "'");
}

const char* loop_filter_mode_name(LoopFilterMode mode) {
    switch (mode) {
        case LoopFilterMode::kApply:
            return "apply";
        case LoopFilterMode::kBefore:
            return "before";
        case LoopFilterMode::kSkip:
            break;
    }
    // kSkip leaves the switch and ends here, as would a value outside the enum, so a name is
    // returned in every case.
    return "skip";
}

bool ffmpeg_gives_pictures_before_deblocking() {
    // The headers name the side data type; the version string says the library loaded is
    // the build they came with, which fills it.
    return MORVANE_HAS_PICTURE_BEFORE_DEBLOCK && ffmpeg_exports_qp_safely_under_frame_threads();
}

void require_loop_filter_mode(LoopFilterMode mode) {
    // Only kBefore can be refused; the other modes pass without the build being asked about.
    if (mode == LoopFilterMode::kBefore && !ffmpeg_gives_pictures_before_deblocking()) {
        throw std::invalid_argument(
            "loop_filter='before' needs the project's FFmpeg build, whose H.264 decoder gives the picture as "
            "the deblocking filter receives it; this module runs on another (morvane.build_info() names it). "
            "'apply' and 'skip' work on any FFmpeg.");
    }
}

const AVFrame* picture_before_deblocking(const AVFrame* frame) {
    const AVFrameSideData* sd = MORVANE_PICTURE_BEFORE_DEBLOCK(frame);
    // The side data's bytes are themselves an AVFrame, so the pointer is only reinterpreted:
    // nothing is allocated here and the caller has nothing to free.
    return sd ? reinterpret_cast<const AVFrame*>(sd->data) : nullptr;
}

std::shared_ptr<CachedFrame> build_record(const AVFrame* frame, int64_t pts, int32_t qp_block_size,
                                          LoopFilterMode mode) {
    if (mode != LoopFilterMode::kBefore) return build_cached_frame(frame, pts, qp_block_size);
    const AVFrame* before = picture_before_deblocking(frame);
    if (!before) throw std::runtime_error("The decoder gave a picture without its copy before deblocking");
    // Both calls get the same frame, pts and block size, so the two records describe one picture.
    auto record = build_cached_frame(frame, pts, qp_block_size, before);
    record->filtered = build_cached_frame(frame, pts, qp_block_size);
    return record;
}

}  // namespace morvane
