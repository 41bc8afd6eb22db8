// H264DecoderSession's request path (decoder_session.h): from a frame's start point, the
// seek there, the run of the decoder towards the frame with each packet's route, the
// pictures matched to their frames, and the safety net's retries.
#include "decoder_session.h"

#include <algorithm>
#include <stdexcept>

#include "ffmpeg_compat.h"
#include "ffmpeg_owned.h"
#include "interrupt.h"

namespace morvane {

void H264DecoderSession::flush_decoder() {
    avcodec_flush_buffers(codec_ctx);
    last_decoded_index = -1;
}

void H264DecoderSession::seek_to(int32_t ordinal) {
    // A file rewritten in place would give pictures of other content from here on; its
    // size or mtime tells, for the price of an fstat.
    check_file(false);
    ++counters.seeks;
    const AccessPoints& access_points = table_->access_points;
    const AccessPoint& point = access_points[ordinal];
    // A failed seek shows as a wrong landing, which the safety net meets.
    const AccessPoints::Seek how = access_points.seek(ordinal);
    if (how == AccessPoints::Seek::kByByte) {
        av_seek_frame(format_ctx, video_stream_index, point.pos, AVSEEK_FLAG_BYTE);
    } else if (how == AccessPoints::Seek::kByTimestamp) {
        av_seek_frame(format_ctx, video_stream_index, point.timestamp, AVSEEK_FLAG_BACKWARD);
    } else {
        avformat_close_input(&format_ctx);
        try {
            open_demuxer(&fingerprint);
        } catch (...) {
            release_contexts();  // the next request opens both again
            throw;
        }
    }
    check_source();
    if (ordinal == 0 && table_->fresh_decoder_at_start) {
        avcodec_free_context(&codec_ctx);
        picture_pool.release();
        last_decoded_index = -1;
        open_decoder();
    } else {
        flush_decoder();
    }
    run_start = ordinal;
    route.restart(ordinal, how == AccessPoints::Seek::kFromStart);
}

bool H264DecoderSession::receive_pictures(AVFrame* frame, int32_t frame_idx, std::shared_ptr<CachedFrame>& result,
                                          bool stop_at_wanted) {
    bool lost = false;
    while (!(stop_at_wanted && result) && avcodec_receive_frame(codec_ctx, frame) >= 0) {
        // The picture's packet, by the ordinal the route tagged it with (0: untagged).
        const int32_t i = route.frame_of(MORVANE_PICTURE_TAG(frame) - 1);
        if (i < 0) {
            av_frame_unref(frame);
            continue;
        }
        // A picture the decoder concealed errors in, after a decode that did not start where
        // the sequential decode starts, may differ from the sequential decode's: it is
        // neither cached nor returned unless the safety net confirms it.
        const bool damaged = run_start > 0 && (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT));
        if (damaged && i != frame_idx) {
            av_frame_unref(frame);
            continue;
        }
        if (last_decoded_index < i) last_decoded_index = i;
        // Pictures come out in display order: one past the wanted frame means it was lost.
        if (i > frame_idx && !result) lost = true;
        std::shared_ptr<CachedFrame> record;
        try {
            record = build_cached_frame(frame, table_->frame_pts[static_cast<size_t>(i)]);
        } catch (...) {
            av_frame_unref(frame);
            throw;
        }
        av_frame_unref(frame);
        if (damaged && !safety_net.confirms(record)) {
            lost = true;
            continue;
        }
        frame_cache.cache_store(i, record);
        if (i == frame_idx) result = std::move(record);
    }
    return !lost;
}

std::shared_ptr<CachedFrame> H264DecoderSession::decode_towards(int32_t frame_idx, int32_t leave_out_before,
                                                                bool drain) {
    const int32_t drain_after = drain ? table_->last_packet_through[static_cast<size_t>(frame_idx)] : -1;
    const OwnedPacket packet = new_packet();
    const OwnedFrame picture = new_frame();
    AVPacket* pkt = packet.get();
    std::shared_ptr<CachedFrame> result;
    while (!result) {
        poll_interrupt();
        const int read = av_read_frame(format_ctx, pkt);
        check_source();
        if (read < 0) {
            // Where a file changed under the session shows first: its end moved, or the
            // demuxer met what it did not index.
            check_file(true);
            // End of input: drain what the decoder still holds, up to the wanted picture. The
            // ones after it stay in the decoder for the next requests, which go on draining:
            // received all at once they would evict the wanted one from a cache smaller than
            // what frame threads hold (17 pictures at 1080p on 16 threads) before it is read
            // again, and every later call would decode the group anew. A drained decoder
            // takes no more packets until it is flushed, so the next miss seeks.
            // AVERROR_EOF: the decoder was already draining, since an earlier request.
            avcodec_send_packet(codec_ctx, nullptr);
            receive_pictures(picture.get(), frame_idx, result, true);
            if (!result) last_decoded_index = -1;
            return result;
        }
        ++counters.packets_read;
        const PacketRoute::Verdict verdict = route.prepare(pkt, leave_out_before);
        if (drain_after >= 0 && route.ordinal() > drain_after && route.frame_of(route.ordinal()) >= 0) {
            // Every frame up to the wanted one is in the decoder (a second field or a packet
            // without a picture after the last of them still went): the drain puts them out
            // as they would have come. The decoder takes no packet until it is flushed, so
            // the next request seeks.
            av_packet_unref(pkt);
            avcodec_send_packet(codec_ctx, nullptr);
            bool kept = false;
            try {
                kept = receive_pictures(picture.get(), frame_idx, result);
            } catch (...) {
                last_decoded_index = -1;  // drained all the same
                throw;
            }
            last_decoded_index = -1;
            return kept ? result : nullptr;
        }
        if (verdict == PacketRoute::Verdict::kLeaveOut) ++counters.packets_left_out;
        MORVANE_TAG_PACKET(codec_ctx, pkt, route.ordinal() + 1);
        if (verdict != PacketRoute::Verdict::kSend) {
            av_packet_unref(pkt);
            continue;
        }
        // An error here may be an earlier packet's: under frame threads decode.c returns
        // what a worker met when this packet is sent, after taking it. The pictures ready
        // are received whatever it says; a packet the decoder refuses itself was never
        // sent (PacketRoute).
        avcodec_send_packet(codec_ctx, pkt);
        ++counters.packets_sent;
        av_packet_unref(pkt);
        if (!receive_pictures(picture.get(), frame_idx, result)) return nullptr;
    }
    return result;
}

std::shared_ptr<CachedFrame> H264DecoderSession::get_frame_locked(int32_t frame_idx, bool drain, int32_t keep) {
    require_open();
    if (frame_idx < 0 || frame_idx >= table_->num_frames) {
        throw std::out_of_range("Frame index out of bounds: " + std::to_string(frame_idx));
    }
    if (auto hit = frame_cache.cache_lookup(frame_idx)) return hit;
    if (!codec_ctx) reopen();

    safety_net.forget_candidate();
    const std::vector<int32_t>& seek_key = table_->seek_key;
    const int32_t own = seek_key[static_cast<size_t>(frame_idx)];
    int32_t start = safety_net.start_point(own);
    // Going on is sound only from a run that started no later than the frame's start point.
    if (!can_decode_forward(last_decoded_index, frame_idx, seek_key, route.last_key_sent()) || run_start > start) {
        seek_to(start);
    }
    // A picture that no other picture references and that would be evicted before this
    // request returns is not decoded at all: a request deep into a long group decodes about
    // half the pictures on the way. Any retry sends every picture, as the sequential decode.
    const int32_t kept = std::min(keep, static_cast<int32_t>(frame_cache.frames_kept()));
    for (int32_t leave_out_before = frame_idx - kept;; leave_out_before = -1) {
        if (auto result = decode_towards(frame_idx, leave_out_before, drain)) return result;
        start = safety_net.retry_from(own, start, run_start);
        counters.fallbacks = safety_net.fallbacks();
        if (start < 0) throw std::runtime_error("Failed to decode frame " + std::to_string(frame_idx));
        seek_to(start);
    }
}

}  // namespace morvane
