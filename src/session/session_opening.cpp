// H264DecoderSession's opening (decoder_session.h): the stream's facts and its frame table,
// read from a saved index or made by the scan over every packet through the session's own
// decoder's demuxer (with the head reads of an MP4's samples and the output probe of a
// stream that starts without an access point). The demuxer's and the decoder's own
// openings are FrameDecoder's (frame_decoder.h); an extra decoder runs only those, over
// the session's table.
#include "session/decoder_session.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <unistd.h>

#include "codec/codec.h"
#include "index/container_listing.h"
#include "index/head_runs.h"
#include "ffmpeg/ffmpeg_compat.h"
#include "ffmpeg/ffmpeg_owned.h"
#include "session/interrupt.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

namespace morvane {

namespace {

// The demuxer of MP4 and MOV ("mov,mp4,m4a,3gp,3g2,mj2").
bool is_mov(const AVFormatContext* format_ctx) {
    return std::strncmp(format_ctx->iformat->name, "mov,", 4) == 0;
}

// Whether the demuxer's seek takes a presentation time: mov's looks the sample up on the
// decode-time line shifted by the composition offset (mov_seek_stream), Matroska's cues
// are by pts. Asked for the key packet's dts, earlier than its pts by the reordering
// delay, they land on the access point before, and a whole group is read for nothing.
bool seeks_by_pts(const AVFormatContext* format_ctx) {
    return is_mov(format_ctx) || std::strncmp(format_ctx->iformat->name, "matroska,", 9) == 0;
}

}  // namespace

void H264DecoderSession::open(const SourceFingerprint* expected, std::string saved_index) {
    // An index is read before the demuxer opens: its stream parameters stand in for FFmpeg's
    // analysis of the first pictures. One that is refused is refused where it is checked
    // against the source, after what the source's own opening has to say.
    std::optional<SavedIndex> given;
    std::exception_ptr refused;
    if (!saved_index.empty()) {
        try {
            given = load_index(saved_index);
        } catch (const std::invalid_argument&) {
            refused = std::current_exception();
        }
    }
    decoder_.open_demuxer(expected, given ? &given->stream : nullptr, given ? given->video_stream : -1);
    StreamFacts facts = read_stream_facts(decoder_.format_ctx->streams[decoder_.video_stream_index]);
    // The scan comes before the decoder opens: what it learns of the stream is decoder
    // configuration (the x264 build).
    table_ = build_table(std::move(facts), std::move(saved_index), std::move(given), refused);
    decoder_.attach(table_);
    decoder_.open_decoder();
    decoder_.rewind();
}

StreamFacts H264DecoderSession::read_stream_facts(const AVStream* stream) const {
    StreamFacts facts;
    AVRational rate = stream->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
        facts.fps_num = rate.num;
        facts.fps_den = rate.den;
        facts.fps = static_cast<double>(rate.num) / static_cast<double>(rate.den);
    }

    const AVCodecParameters* par = stream->codecpar;
    facts.width = par->width;
    facts.height = par->height;
    // The probe found no picture size when FFmpeg's decoder could not take the stream's
    // parameter sets (flexible macroblock ordering, for one); it decodes none of it then.
    if (facts.width <= 0 || facts.height <= 0) throw std::runtime_error("Cannot find stream info in: " + path);

    if (const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format))) {
        facts.pix_fmt = desc->name;
        if (desc->comp[0].depth > 8) facts.bytes_per_sample = 2;
        facts.bit_depth = desc->comp[0].depth;
        facts.log2_chroma_w = desc->log2_chroma_w;
        facts.log2_chroma_h = desc->log2_chroma_h;
    }

    // Another codec's decoder would decode, but the QP maps are read the way the codecs
    // here lay them out.
    const Codec& codec = options.any_codec ? codec_for_any(par->codec_id, path) : codec_for(par->codec_id, path);
    if (!avcodec_find_decoder(par->codec_id)) {
        throw std::runtime_error(std::string(codec.name()) + " decoder not found");
    }
    if (!codec.exports_qp()) {
        throw std::runtime_error(std::string(codec.name()) +
                                 " QP maps need the project's FFmpeg build, whose decoder exports them; this module "
                                 "runs on another (morvane.build_info() names it): " + path);
    }
    if (options.loop_filter == LoopFilterMode::kBefore && !codec.gives_picture_before_loop_filter()) {
        throw std::invalid_argument("loop_filter='before' is not available for " + std::string(codec.name()) +
                                    " streams; 'apply' and 'skip' are: " + path);
    }
    facts.codec = &codec;
    const int32_t block = codec.qp_block_size(par);
    facts.qp_block_size = block;
    facts.mb_cols = (facts.width + block - 1) / block;
    facts.mb_rows = (facts.height + block - 1) / block;
    size_t init_info_size = 0;
    if (MORVANE_STREAM_SIDE_DATA(stream, AV_PKT_DATA_ENCRYPTION_INIT_INFO, &init_info_size)) {
        throw std::runtime_error("Encrypted stream: " + path);
    }

    // FFmpeg's J formats are full range whatever the container says: the decoder picks one
    // for a full-range stream, and its pictures come out marked so, where a container's
    // colour box may claim limited range.
    const AVColorRange range = facts.pix_fmt.rfind("yuvj", 0) == 0 ? AVCOL_RANGE_JPEG : par->color_range;
    auto named = [](const char* name) { return std::string(name ? name : "unknown"); };
    facts.color_range = named(av_color_range_name(range));
    facts.color_space = named(av_color_space_name(par->color_space));
    facts.color_primaries = named(av_color_primaries_name(par->color_primaries));
    facts.color_transfer = named(av_color_transfer_name(par->color_trc));
    facts.time_base_num = stream->time_base.num;
    facts.time_base_den = stream->time_base.den;
    facts.parameters = capture_stream_parameters(stream);
    size_t matrix_size = 0;
    const uint8_t* matrix = MORVANE_STREAM_SIDE_DATA(stream, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
    if (matrix && matrix_size >= 9 * sizeof(int32_t)) {
        const double degrees = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
        if (std::isfinite(degrees)) facts.rotation = static_cast<int32_t>(std::lround(degrees));
    }
    return facts;
}

std::shared_ptr<const FrameTable> H264DecoderSession::build_table(StreamFacts facts, std::string index,
                                                                  std::optional<SavedIndex> given,
                                                                  std::exception_ptr refused) {
    SavedIndex saved;
    const SourceReader& reader = decoder_.source_io->reader();
    // A pipe cannot be checked against an index, nor read twice at its head.
    const bool indexable = reader.seekable && reader.size >= 0;
    if (!indexable && !index.empty()) {
        throw std::invalid_argument("An index needs a source that can seek and tell its size: " + path);
    }
    if (indexable) {
        // A path's was taken on its own descriptor as the demuxer opened.
        saved.source = source.is_path && decoder_.fingerprint.size >= 0
                           ? decoder_.fingerprint
                           : fingerprint_source(
                                 reader.size, reader.mtime_ns,
                                 [this](int64_t offset, uint8_t* dst, size_t n) {
                                     return decoder_.source_io->read_at(offset, dst, n);
                                 },
                                 path);
    }
    saved.video_stream = decoder_.video_stream_index;
    if (index.empty()) {
        saved.stream = facts.parameters;
        saved.scan = scan_stream(*facts.codec);
        if (indexable) index = save_index(saved);
    } else {
        if (refused) std::rethrow_exception(refused);
        std::string mismatch = content_difference(given->source, saved.source);
        if (mismatch.empty() && given->video_stream != decoder_.video_stream_index) {
            mismatch = "made for stream " + std::to_string(given->video_stream) + ", the video is stream " +
                       std::to_string(decoder_.video_stream_index);
        }
        // The checksum catches damage, not edits: what the container lists must agree too.
        if (mismatch.empty()) {
            const int32_t stream = decoder_.video_stream_index;
            mismatch = listing_difference(container_listing(decoder_.format_ctx, stream, saved.source.size),
                                          given->scan.facts);
        }
        if (!mismatch.empty()) {
            throw std::invalid_argument("Index does not match the source: " + mismatch + ", in " + path);
        }
        saved.scan = std::move(given->scan);
        if (saved.scan.facts.empty()) throw std::runtime_error("No video packets found in: " + path);
    }
    const AVFormatContext* demuxer_ctx = decoder_.format_ctx;
    const int32_t stream = decoder_.video_stream_index;
    const DemuxerTraits demuxer{stream, seeks_by_pts(demuxer_ctx), !(demuxer_ctx->iformat->flags & AVFMT_NO_BYTE_SEEK),
                                avformat_index_get_entries_count(demuxer_ctx->streams[stream]) > 0};
    return build_frame_table(std::move(facts), std::move(saved.scan), demuxer, std::move(index));
}

ScanResult H264DecoderSession::scan_stream(const Codec& codec) {
    const std::shared_ptr<const PacketHeads> heads = read_packet_heads(codec);
    // Opening the demuxer again is the one sure way back to the first packet.
    auto rewind = [this] {
        decoder_.reopen_demuxer();
    };
    auto scan = [&](bool parse_all, bool from_start) {
        if (from_start) rewind();
        auto codecpar = [this] { return decoder_.format_ctx->streams[decoder_.video_stream_index]->codecpar; };
        auto scanner = std::make_unique<StreamScanner>(codec, codecpar(), parse_all, &log_source);
        if (!scan_packets(*scanner, heads)) {
            rewind();
            scanner = std::make_unique<StreamScanner>(codec, codecpar(), parse_all, &log_source);
            scan_packets(*scanner, nullptr);
        }
        return scanner;
    };
    std::unique_ptr<StreamScanner> scanner = scan(false, false);
    if (!scanner->parsed() && index_frames(analyse(scanner->facts()).packets).order_needs_pocs) {
        // Timestamps that do not order the pictures (every pts 0, clips joined with their
        // clocks restarting inside one group, some missing): once more from the start, with
        // the codec's parser for every picture's POC.
        scanner = scan(true, true);
    }
    ScanResult result = scanner->take_result();
    std::vector<bool> has_picture, idr, recovery_point;
    for (const PacketFacts& f : result.facts) {
        has_picture.push_back(f.has_slice && !f.rejected);
        idr.push_back(f.idr);
        recovery_point.push_back(f.recovery_point);
    }
    if (starts_without_access_point(has_picture, idr, recovery_point)) probe_head(result, codec);
    return result;
}

void H264DecoderSession::probe_head(ScanResult& scan, const Codec& codec) {
    decoder_.reopen_demuxer();  // the one sure way back to the first packet
    const AVStream* stream = decoder_.format_ctx->streams[decoder_.video_stream_index];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder) return;  // opening the session's own decoder says so
    OwnedCodecContext ctx(avcodec_alloc_context3(decoder));
    if (!ctx) throw std::bad_alloc();
    ctx->opaque = &log_source;
    avcodec_parameters_to_context(ctx.get(), stream->codecpar);
    ctx->thread_count = 1;
    // Which pictures come out does not depend on the filter.
    codec.set_loop_filter(ctx.get(), LoopFilterMode::kSkip, nullptr);
    MORVANE_ENABLE_PACKET_TAGS(ctx.get());
    OwnedDictionary decoder_options;
    codec.configure_decoder(ctx.get(), scan.x264_build, decoder_options.out());
    if (avcodec_open2(ctx.get(), decoder, decoder_options.out()) < 0) return;

    // Sent as the session sends them: a packet it never sends would change the decoder's state.
    const StreamAnalysis analysis = analyse(scan.facts);
    const int32_t n = static_cast<int32_t>(scan.facts.size());
    OutputProbe probe;
    const OwnedPacket pkt = new_packet();
    const OwnedFrame picture = new_frame();
    auto receive = [&] {
        while (avcodec_receive_frame(ctx.get(), picture.get()) >= 0) {
            probe.put_out(static_cast<int32_t>(MORVANE_PICTURE_TAG(picture.get()) - 1));
            av_frame_unref(picture.get());
        }
    };
    int32_t ordinal = -1;
    while (!probe.done()) {
        const int read = av_read_frame(decoder_.format_ctx, pkt.get());
        decoder_.check_source();
        if (read < 0) {
            avcodec_send_packet(ctx.get(), nullptr);
            receive();
            break;
        }
        if (pkt->stream_index == decoder_.video_stream_index && ++ordinal < n &&
            !analysis.never_sent[static_cast<size_t>(ordinal)]) {
            const PacketRecord& rec = analysis.packets[static_cast<size_t>(ordinal)];
            if (!rec.no_picture && !rec.second_field && !rec.rejected) probe.sent(ordinal);
            MORVANE_TAG_PACKET(ctx.get(), pkt.get(), ordinal + 1);
            avcodec_send_packet(ctx.get(), pkt.get());
            receive();
        }
        av_packet_unref(pkt.get());
    }
    const std::vector<ProbedOutput> verdict = probe.verdict(scan.facts.size());
    for (size_t k = 0; k < verdict.size(); ++k) scan.facts[k].probed = verdict[k];
    // The session's demuxer reads on from the start, as after a scan.
    decoder_.reopen_demuxer();
}

std::shared_ptr<const PacketHeads> H264DecoderSession::read_packet_heads(const Codec& codec) {
    const SourceReader& reader = decoder_.source_io->reader();
    const AVStream* stream = decoder_.format_ctx->streams[decoder_.video_stream_index];
    const int nal_length_size = codec.unit_length_size(stream->codecpar);
    // Only the mov demuxer is known to list every sample at opening and to give each packet
    // exactly its sample's bytes. Matroska lists its cues, AVI's index names chunk headers
    // the demuxer reads, FLV and MPEG-TS list nothing.
    if (std::getenv("MORVANE_READ_WHOLE_PACKETS") || !reader.seekable || reader.size < 0 || nal_length_size == 0 ||
        !is_mov(decoder_.format_ctx)) {
        return nullptr;
    }
    const int entries = avformat_index_get_entries_count(stream);
    if (entries <= 0) return nullptr;
    std::vector<SampleRange> samples;
    samples.reserve(static_cast<size_t>(entries));
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(const_cast<AVStream*>(stream), i);
        samples.push_back({e->pos, e->size});
    }
    const FileReader read = [this](int64_t offset, uint8_t* dst, size_t n) {
        return decoder_.source_io->read_at(offset, dst, n);
    };
    const std::optional<std::vector<TopBox>> boxes = top_level_boxes(reader.size, read);
    decoder_.check_source();
    if (!boxes) return nullptr;
    const std::optional<std::vector<SampleRange>> layout = head_readable_samples(std::move(samples), *boxes);
    if (!layout) return nullptr;
    std::vector<PacketHead> heads;
    heads.reserve(layout->size());
    const HeadRule rule = codec.head_rule();
    HeadRuns runs(*layout, reader.size, rule.run_bytes, read, reader.plan);
    for (const SampleRange& sample : *layout) {
        std::optional<std::vector<PacketPiece>> pieces = read_packet_head(
            static_cast<size_t>(sample.size), nal_length_size,
            [&](size_t offset, uint8_t* dst, size_t n) {
                const int64_t got = runs.read(sample.pos + static_cast<int64_t>(offset), dst, n);
                return got > 0 ? static_cast<size_t>(got) : 0;
            },
            rule);
        decoder_.check_source();
        if (!pieces) return nullptr;
        heads.push_back({sample.pos, sample.size, std::move(*pieces)});
    }
    return std::make_shared<const PacketHeads>(std::move(heads));
}

bool H264DecoderSession::scan_packets(StreamScanner& scanner, const std::shared_ptr<const PacketHeads>& heads) {
    const OwnedPacket pkt = new_packet();
    // On every path out, the demuxer's reads are whole reads again.
    struct HeadReads {
        SourceIo* io;
        ~HeadReads() {
            if (io) io->end_packet_heads();
        }
    } head_reads{heads ? decoder_.source_io.get() : nullptr};
    if (heads) decoder_.source_io->begin_packet_heads(heads);
    // A packet whose bytes the heads may have left out is one the demuxer did not give as
    // its sample whole: its facts could differ from a full read's.
    auto as_listed = [&heads](const AVPacket* p) {
        if (const PacketHead* head = heads->find(p->pos)) return head->size == p->size;
        return p->pos >= 0 && !heads->overlaps(p->pos, p->size);
    };
    for (;;) {
        const int read = av_read_frame(decoder_.format_ctx, pkt.get());
        decoder_.check_source();
        if (read < 0) break;
        if (pkt->stream_index == decoder_.video_stream_index) {
            if (heads && !as_listed(pkt.get())) return false;
            scanner.add(pkt.get());
        }
        av_packet_unref(pkt.get());
    }
    if (scanner.facts().empty()) throw std::runtime_error("No video packets found in: " + path);
    // Without the key every slice is noise, and noise that differs with the access order.
    if (scanner.encrypted()) throw std::runtime_error("Encrypted stream: " + path);
    return true;
}

}  // namespace morvane
