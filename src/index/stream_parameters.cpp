/*
 * Copies a video stream's codec parameters and frame rates out of FFmpeg's structures into a plain
 * record, and writes such a record back onto a stream. Both directions walk the same two field
 * lists, so a field added there is captured and applied alike; the codec id and the extradata are
 * handled outside them. fits_stream has to accept a record before it is applied, because applying
 * checks neither codec nor size.
 */
#include "index/stream_parameters.h"

#include <cstring>
#include <new>
#include <type_traits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace morvane {

namespace {

// Each codecpar field the parameters keep, with its place in them: capture and apply visit
// the same list. Enums are kept as their values.
template <class Par, class Parameters, class Visit>
void for_each_pair(Par* par, Parameters& p, Visit&& visit) {
    visit(par->codec_tag, p.codec_tag);
    visit(par->format, p.format);
    visit(par->bit_rate, p.bit_rate);
    visit(par->bits_per_coded_sample, p.bits_per_coded_sample);
    visit(par->bits_per_raw_sample, p.bits_per_raw_sample);
    visit(par->profile, p.profile);
    visit(par->level, p.level);
    visit(par->width, p.width);
    visit(par->height, p.height);
    visit(par->sample_aspect_ratio.num, p.sample_aspect_num);
    visit(par->sample_aspect_ratio.den, p.sample_aspect_den);
    visit(par->field_order, p.field_order);
    visit(par->color_range, p.color_range);
    visit(par->color_primaries, p.color_primaries);
    visit(par->color_trc, p.color_trc);
    visit(par->color_space, p.color_space);
    visit(par->chroma_location, p.chroma_location);
    visit(par->video_delay, p.video_delay);
}

// The rates sit on the AVStream, not on its codecpar. The stream's field is passed first here too,
// so a visitor that reads the stream takes (from, to) and one that writes it (to, from).
template <class Stream, class Parameters, class Visit>
void for_each_rate(Stream* stream, Parameters& p, Visit&& visit) {
    visit(stream->avg_frame_rate.num, p.avg_rate_num);
    visit(stream->avg_frame_rate.den, p.avg_rate_den);
    visit(stream->r_frame_rate.num, p.real_rate_num);
    visit(stream->r_frame_rate.den, p.real_rate_den);
}

}  // namespace

StreamParameters capture_stream_parameters(const AVStream* stream) {
    const AVCodecParameters* par = stream->codecpar;
    StreamParameters p;
    p.known = true;
    // Not in the shared list, so applying never writes it; fits_stream compares it.
    p.codec_id = par->codec_id;
    auto take = [](const auto& from, auto& to) { to = static_cast<std::decay_t<decltype(to)>>(from); };
    for_each_pair(par, p, take);
    for_each_rate(stream, p, take);
    if (par->extradata && par->extradata_size > 0) {
        p.extradata.assign(reinterpret_cast<const char*>(par->extradata), static_cast<size_t>(par->extradata_size));
    }
    return p;
}

bool fits_stream(const StreamParameters& parameters, const AVStream* stream) {
    // A stream the analysis gave no size is one the session cannot open: never applied.
    return parameters.known && parameters.width > 0 && parameters.height > 0 &&
           stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
           stream->codecpar->codec_id == static_cast<AVCodecID>(parameters.codec_id);
}

void apply_stream_parameters(const StreamParameters& p, AVStream* stream) {
    AVCodecParameters* par = stream->codecpar;
    // Allocated before the old buffer is freed, so a bad_alloc leaves the stream unchanged.
    uint8_t* extradata = nullptr;
    if (!p.extradata.empty()) {
        // FFmpeg's readers may read past the end by up to the padding, which must be zeros.
        extradata = static_cast<uint8_t*>(av_mallocz(p.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!extradata) throw std::bad_alloc();
        std::memcpy(extradata, p.extradata.data(), p.extradata.size());
    }
    av_freep(&par->extradata);
    par->extradata = extradata;
    // Excludes the padding: 40 bytes of extradata give a size of 40. An empty string leaves a null
    // pointer and size 0.
    par->extradata_size = static_cast<int>(p.extradata.size());
    // C++ converts no integer to an enum implicitly, hence the cast.
    auto put = [](auto& to, const auto& from) { to = static_cast<std::decay_t<decltype(to)>>(from); };
    for_each_pair(par, p, put);
    for_each_rate(stream, p, put);
}

}  // namespace morvane
