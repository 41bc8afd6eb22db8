#include "index/stream_analysis.h"

#include "codec/codec.h"

#include <algorithm>
#include <climits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
}

namespace morvane {

std::vector<bool> second_fields(const std::vector<ParsedPicture>& pictures) {
    std::vector<bool> second(pictures.size(), false);
    PictureStructure waiting = PictureStructure::kUnknown;  // a first field without its partner
    for (size_t k = 0; k < pictures.size(); ++k) {
        const ParsedPicture& p = pictures[k];
        const bool field = p.structure == PictureStructure::kTopField || p.structure == PictureStructure::kBottomField;
        if (!field) {
            // A packet without a picture leaves a waiting field waiting.
            if (p.structure != PictureStructure::kUnknown) waiting = PictureStructure::kUnknown;
            continue;
        }
        if (waiting != PictureStructure::kUnknown && waiting != p.structure && p.pairs_with_previous) {
            second[k] = true;
            waiting = PictureStructure::kUnknown;
        } else {
            waiting = p.structure;
        }
    }
    return second;
}

StreamAnalysis analyse(const std::vector<PacketFacts>& facts) {
    StreamAnalysis out;
    const size_t n = facts.size();
    bool slices_seen = false;
    std::vector<ParsedPicture> pictures;
    std::vector<bool> idr;
    std::vector<int32_t> poc;
    bool fields_seen = false;
    pictures.reserve(n);
    idr.reserve(n);
    poc.reserve(n);
    for (const PacketFacts& f : facts) {
        slices_seen = slices_seen || f.has_slice;
        fields_seen = fields_seen || f.picture.structure == PictureStructure::kTopField ||
                      f.picture.structure == PictureStructure::kBottomField;
        pictures.push_back(f.picture);
        idr.push_back(f.idr);
        poc.push_back(f.picture.poc);
    }
    const std::vector<bool> second = second_fields(pictures);

    // Access points: a key frame that is neither an IDR picture nor a recovery point may be
    // followed by pictures that reference pictures before it (an open GOP with several
    // references). The stream's first key packet is taken as it is: the sequential decode
    // starts there too.
    // A stream whose head the session probed starts at its first picture: decoding from
    // there is the sequential decode.
    bool first_key = true;
    bool probed_start = false;
    for (const PacketFacts& f : facts) probed_start = probed_start || f.probed != ProbedOutput::kNotProbed;
    out.packets.reserve(n);
    out.never_sent.reserve(n);
    out.disposable.reserve(n);
    out.seek_timestamps.reserve(n);
    out.snapshots.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        const PacketFacts& f = facts[k];
        const bool start = probed_start && f.has_slice && !f.rejected;
        const bool key = (f.key && !f.rejected) || start;
        // Filled in place: a record built aside would be copied by wide loads of its narrow
        // stores, which wait for the stores to land, record after record.
        PacketRecord& rec = out.packets.emplace_back();
        rec.pts = f.pts;
        rec.is_key = key && (first_key || !slices_seen || f.idr || f.recovery_point);
        rec.discard = f.discard;
        rec.pos = f.pos;
        if (key) first_key = false;
        if (start) probed_start = false;
        rec.probed = f.probed;
        rec.rejected = f.rejected;
        rec.idr = f.idr;
        rec.poc = f.picture.poc;
        rec.second_field = second[k];
        rec.no_picture = slices_seen && !f.has_slice;
        out.never_sent.push_back(f.rejected || (rec.no_picture && !f.parameter_sets));
        // A field leaves its frame half decoded without its partner: fields are never left out.
        out.disposable.push_back(f.has_slice && !f.reference && !f.parameter_sets && !rec.is_key && !f.idr &&
                                 !f.recovery_point && !fields_seen);
        const bool both = f.pts != AV_NOPTS_VALUE && f.dts != AV_NOPTS_VALUE;
        out.seek_timestamps.push_back(both ? std::min(f.pts, f.dts) : f.pts != AV_NOPTS_VALUE ? f.pts : f.dts);
        out.snapshots.push_back(f.snapshot);
    }

    // Display ranks: the display order of a stream without pts, and of one whose every
    // picture has a POC.
    const std::vector<int64_t> ranks = rank_by_poc(idr, poc, second);
    if (n && facts.front().pts == AV_NOPTS_VALUE) {
        out.synthetic_pts = true;
        for (size_t k = 0; k < n; ++k) out.packets[k].rank = ranks[k];
        return out;
    }
    for (size_t k = 0; k < n; ++k) {
        const PacketRecord& rec = out.packets[k];
        if (!rec.second_field && !rec.no_picture && !rec.rejected && ranks[k] == AV_NOPTS_VALUE) return out;
    }
    for (size_t k = 0; k < n; ++k) out.packets[k].rank = ranks[k];
    return out;
}

StreamScanner::StreamScanner(const Codec& codec, const AVCodecParameters* par, bool parse_all, void* log_opaque)
    : bits_(codec.packet_scan(par, parse_all, log_opaque)) {}

StreamScanner::~StreamScanner() = default;

bool StreamScanner::parsed() const { return bits_->parsed(); }

void StreamScanner::add(const AVPacket* pkt) {
    const PacketBits bits = bits_->scan(pkt);
    if (av_packet_get_side_data(pkt, AV_PKT_DATA_ENCRYPTION_INFO, nullptr)) encrypted_ = true;
    PacketFacts f;
    f.pts = pkt->pts;
    f.dts = pkt->dts;
    f.pos = pkt->pos;
    f.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    f.discard = (pkt->flags & AV_PKT_FLAG_DISCARD) != 0;
    f.has_slice = bits.has_slice;
    f.idr = bits.idr;
    f.rejected = bits.rejected;
    f.recovery_point = bits.recovery_point;
    f.parameter_sets = !bits.parameter_sets.empty();
    f.reference = bits.reference;
    f.picture = bits.picture;
    if (x264_build_ < 0) x264_build_ = bits.encoder_build;
    // A key packet's snapshot is what was in force before it: its own sets go with it.
    if (f.key && changed_) {
        std::string blob;
        for (const auto& [id, unit] : in_force_) blob += std::string("\0\0\0\1", 4) + unit;
        snapshots_.push_back(std::move(blob));
        changed_ = false;
    }
    f.snapshot = static_cast<int32_t>(snapshots_.size()) - 1;
    for (const auto& [id, unit] : bits.parameter_sets) {
        std::string& slot = in_force_[id];
        if (slot != unit) {
            slot = unit;
            changed_ = true;
        }
    }
    facts_.push_back(std::move(f));
}

}  // namespace morvane
