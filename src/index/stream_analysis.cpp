#include "index/stream_analysis.h"

#include "ffmpeg/ffmpeg_owned.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
}

namespace morvane {
namespace {

enum NalType : uint8_t { kSlice = 1, kIdrSlice = 5, kSei = 6, kSps = 7, kPps = 8 };
enum SeiType : uint32_t { kUserDataUnregistered = 5, kRecoveryPoint = 6 };

// The RBSP of a NAL unit's first `limit` bytes: emulation prevention bytes removed.
std::string unescape(const uint8_t* data, size_t size, size_t limit) {
    std::string out;
    out.reserve(std::min(size, limit));
    int zeros = 0;
    for (size_t i = 0; i < size && out.size() < limit; ++i) {
        if (zeros >= 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = data[i] == 0 ? zeros + 1 : 0;
        out.push_back(static_cast<char>(data[i]));
    }
    return out;
}

// Exp-Golomb reader over an RBSP; reads past the end give zero bits.
class BitReader {
public:
    explicit BitReader(const std::string& bytes) : bytes_(bytes) {}
    uint32_t bit() {
        const size_t byte = pos_ >> 3;
        const uint32_t b = byte < bytes_.size() ? (static_cast<uint8_t>(bytes_[byte]) >> (7 - (pos_ & 7))) & 1 : 0;
        ++pos_;
        return b;
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        while (n-- > 0) v = (v << 1) | bit();
        return v;
    }
    uint32_t ue() {
        int zeros = 0;
        while (bit() == 0) {
            if (++zeros > 31) return UINT32_MAX;
        }
        return ((1u << zeros) - 1) + bits(zeros);
    }

private:
    const std::string& bytes_;
    size_t pos_ = 0;
};

int32_t x264_build_of(const std::string& payload) {
    // A 16-byte UUID, then x264's option string. The rule is FFmpeg's decoder's own, so that
    // the build recorded here is the one the decoder would have picked up.
    if (payload.size() <= 16) return -1;
    const std::string text = payload.substr(16, 64);
    int build = -1;
    if (std::sscanf(text.c_str(), "x264 - core %d", &build) != 1) return -1;
    if (build == 1 && text.compare(0, 16, "x264 - core 0000") == 0) return 67;
    return build > 0 ? build : -1;
}

void scan_sei(const uint8_t* data, size_t size, PacketNals& out) {
    const std::string rbsp = unescape(data + 1, size - 1, 4096);
    size_t i = 0;
    // A message needs at least its type, its size and the RBSP trailing bits after it.
    while (i + 2 < rbsp.size()) {
        uint32_t type = 0, length = 0;
        while (i < rbsp.size() && static_cast<uint8_t>(rbsp[i]) == 0xFF) type += 255, ++i;
        if (i >= rbsp.size()) return;
        type += static_cast<uint8_t>(rbsp[i++]);
        while (i < rbsp.size() && static_cast<uint8_t>(rbsp[i]) == 0xFF) length += 255, ++i;
        if (i >= rbsp.size()) return;
        length += static_cast<uint8_t>(rbsp[i++]);
        const size_t available = std::min<size_t>(length, rbsp.size() - i);
        if (type == kRecoveryPoint) out.recovery_point = true;
        if (type == kUserDataUnregistered) {
            const int32_t build = x264_build_of(rbsp.substr(i, available));
            if (build > 0) out.x264_build = build;
        }
        i += length;
    }
}

void scan_nal(const uint8_t* data, size_t size, PacketNals& out) {
    if (size < 1) return;
    const uint8_t type = data[0] & 0x1F;
    if (type == kSlice || type == kIdrSlice) {
        if (!out.has_slice) {
            out.reference = (data[0] & 0x60) != 0;
            const std::string head = unescape(data + 1, size - 1, 16);
            BitReader reader(head);
            reader.ue();  // first_mb_in_slice
            reader.ue();  // slice_type
            const uint32_t pps = reader.ue();
            if (head.size() >= 2 && pps < 256) out.slice_pps = static_cast<int32_t>(pps);
        }
        out.has_slice = true;
        out.idr = out.idr || type == kIdrSlice;
    } else if (type == kSei) {
        scan_sei(data, size, out);
    } else if (type == kSps || type == kPps) {
        const std::string head = unescape(data + 1, size - 1, 16);
        BitReader reader(head);
        if (type == kSps) reader.bits(24);  // profile_idc, constraint flags, level_idc
        const uint32_t id = reader.ue();
        if (id < 256) {
            out.parameter_sets[(type << 8) | static_cast<int32_t>(id)] = std::string(reinterpret_cast<const char*>(data), size);
            if (type == kPps) out.pps_sps[static_cast<int32_t>(id)] = static_cast<int32_t>(reader.ue());
        }
    }
}

}  // namespace

int nal_length_size_of(const uint8_t* extradata, size_t size) {
    if (!extradata || size < 7 || extradata[0] != 1) return 0;
    return (extradata[4] & 0x03) + 1;
}

bool splitter_rejects(const uint8_t* data, size_t size, int nal_length_size) {
    if (!data || nal_length_size <= 0) return false;
    const size_t width = static_cast<size_t>(nal_length_size);
    size_t pos = 0;
    while (size - pos >= 4) {
        const size_t left = size - pos;
        if (left <= width) return true;
        size_t length = 0;
        for (size_t b = 0; b < width; ++b) length = (length << 8) | data[pos + b];
        if (length == 0 || length > left - width) return true;
        pos += width + length;
    }
    return false;
}

PacketNals scan_nal_units(const uint8_t* data, size_t size, int nal_length_size) {
    PacketNals out;
    if (!data) return out;
    if (nal_length_size > 0) {
        size_t pos = 0;
        while (!out.has_slice && pos + static_cast<size_t>(nal_length_size) <= size) {
            size_t length = 0;
            for (int b = 0; b < nal_length_size; ++b) length = (length << 8) | data[pos + b];
            pos += static_cast<size_t>(nal_length_size);
            if (length > size - pos) length = size - pos;
            scan_nal(data + pos, length, out);
            pos += length;
        }
        return out;
    }
    // Annex B: a unit runs from its start code to the next one.
    auto next_start = [&](size_t from) {
        for (size_t i = from; i + 2 < size; ++i) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
        }
        return size;
    };
    size_t start = next_start(0);
    while (!out.has_slice && start < size) {
        const size_t begin = start + 3;
        if (begin >= size) break;
        // A slice ends the scan: its end is not looked for, so the scan reads the packet's
        // headers only, not its slice data.
        const uint8_t type = data[begin] & 0x1F;
        if (type == kSlice || type == kIdrSlice) {
            scan_nal(data + begin, std::min<size_t>(size - begin, 16), out);
            break;
        }
        size_t end = next_start(begin);
        start = end;
        // The zero byte of a four-byte start code belongs to the next one.
        while (end > begin && data[end - 1] == 0) --end;
        scan_nal(data + begin, end - begin, out);
    }
    return out;
}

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
    for (size_t k = 0; k < n; ++k) {
        const PacketFacts& f = facts[k];
        const bool start = probed_start && f.has_slice && !f.rejected;
        const bool key = (f.key && !f.rejected) || start;
        PacketRecord rec{f.pts, key && (first_key || !slices_seen || f.idr || f.recovery_point), f.discard, f.pos};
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
        out.packets.push_back(rec);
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

// FFmpeg's H.264 parser over whole packets, for each picture's structure (frame or field,
// and whether a field completes the one before) and picture order count.
class StreamScanner::Parser {
public:
    Parser(const AVCodecParameters* par, void* log_opaque)
        : parser(av_parser_init(par->codec_id)), ctx(avcodec_alloc_context3(nullptr)) {
        if (!ctx) throw std::bad_alloc();
        ctx->opaque = log_opaque;  // the parser logs through this context
        if (parser) {
            parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
            // Failing, it leaves the parser without extradata: in-band parameter sets still serve.
            avcodec_parameters_to_context(ctx.get(), par);
        }
    }

    ParsedPicture parse(const AVPacket* pkt) {
        ParsedPicture picture;
        if (!parser) return picture;
        // The parser leaves these alone when it finds no slice.
        parser->output_picture_number = INT32_MIN;
        parser->picture_structure = AV_PICTURE_STRUCTURE_UNKNOWN;
        uint8_t* out = nullptr;
        int out_size = 0;
        // With PARSER_FLAG_COMPLETE_FRAMES the packet is one whole unit: what it consumed
        // and put out says nothing the fields below do not.
        av_parser_parse2(parser.get(), ctx.get(), &out, &out_size, pkt->data, pkt->size, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                         pkt->pos);
        picture.poc = parser->output_picture_number;
        switch (parser->picture_structure) {
            case AV_PICTURE_STRUCTURE_TOP_FIELD: picture.structure = PictureStructure::kTopField; break;
            case AV_PICTURE_STRUCTURE_BOTTOM_FIELD: picture.structure = PictureStructure::kBottomField; break;
            case AV_PICTURE_STRUCTURE_FRAME: picture.structure = PictureStructure::kFrame; break;
            default: break;
        }
        // For a field the parser sets a field order only when the field before it had the
        // same frame_num and the other parity.
        picture.pairs_with_previous = parser->field_order == AV_FIELD_TT || parser->field_order == AV_FIELD_BB;
        return picture;
    }

private:
    OwnedParser parser;
    OwnedCodecContext ctx;
};

StreamScanner::StreamScanner(const AVCodecParameters* par, bool parse_all, void* log_opaque)
    : par_(par),
      parse_all_(parse_all),
      log_opaque_(log_opaque),
      nal_length_size_(nal_length_size_of(par->extradata, static_cast<size_t>(std::max(par->extradata_size, 0)))),
      length_prefixed_(nal_length_size_ > 0) {
    // The decoder's parameter sets from the extradata: an avcC box's lists, or Annex B.
    const uint8_t* extra = par->extradata;
    const size_t size = static_cast<size_t>(std::max(par->extradata_size, 0));
    if (!extra) return;
    if (nal_length_size_ == 0) {
        hold(scan_nal_units(extra, size, 0));
        return;
    }
    size_t pos = 5;
    for (int list = 0; list < 2 && pos < size; ++list) {
        const int count = list == 0 ? extra[pos++] & 0x1F : extra[pos++];
        for (int k = 0; k < count && pos + 2 <= size; ++k) {
            const size_t length = static_cast<size_t>(extra[pos]) << 8 | extra[pos + 1];
            pos += 2;
            if (length > size - pos) return;
            PacketNals nals;
            scan_nal(extra + pos, length, nals);
            hold(nals);
            pos += length;
        }
    }
}

StreamScanner::~StreamScanner() = default;

void StreamScanner::hold(const PacketNals& nals) {
    for (const auto& [key, unit] : nals.parameter_sets) {
        if ((key >> 8) == kSps) sps_held_.insert(key & 0xFF);
    }
    // A PPS naming an SPS not held is refused, and the one held before under its id stays.
    for (const auto& [pps, sps] : nals.pps_sps) {
        if (sps_held_.count(sps)) pps_held_.insert(pps);
    }
}

void StreamScanner::add(const AVPacket* pkt) {
    const uint8_t* data = pkt->data;
    const size_t size = static_cast<size_t>(std::max(pkt->size, 0));
    if (nal_length_size_ == 4 && data) {
        const auto be32 = [data](size_t at) {
            return static_cast<uint32_t>(data[at]) << 24 | static_cast<uint32_t>(data[at + 1]) << 16 |
                   static_cast<uint32_t>(data[at + 2]) << 8 | data[at + 3];
        };
        if (size > 8 && be32(0) == 1 && be32(5) > size) {
            length_prefixed_ = false;
        } else if (size > 3 && be32(0) > 1 && be32(0) <= size) {
            length_prefixed_ = true;
        }
    }
    const int length_size = length_prefixed_ ? nal_length_size_ : 0;
    const bool rejected = splitter_rejects(data, size, length_size);
    // A refused packet is nothing to the decoder: neither its parameter sets nor its SEI.
    const PacketNals nals = rejected ? PacketNals{} : scan_nal_units(data, size, length_size);
    if (av_packet_get_side_data(pkt, AV_PKT_DATA_ENCRYPTION_INFO, nullptr)) encrypted_ = true;
    PacketFacts f;
    f.pts = pkt->pts;
    f.dts = pkt->dts;
    f.pos = pkt->pos;
    f.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    f.discard = (pkt->flags & AV_PKT_FLAG_DISCARD) != 0;
    hold(nals);
    f.has_slice = nals.has_slice && (nals.slice_pps < 0 || pps_held_.count(nals.slice_pps));
    f.idr = nals.idr;
    f.rejected = rejected;
    f.recovery_point = nals.recovery_point;
    f.parameter_sets = !nals.parameter_sets.empty();
    f.reference = !nals.has_slice || nals.reference;
    // FFmpeg's parser runs where the container cannot tell the display order (no pts) or a
    // packet may hold a single field. A progressive stream with timestamps is ordered by them
    // within its IDR groups, at the cost of the NAL units' headers alone: the parser would
    // add a third to the opening of a long low-resolution file.
    if (facts_.empty() && (parse_all_ || pkt->pts == AV_NOPTS_VALUE || par_->field_order != AV_FIELD_PROGRESSIVE)) {
        parser_ = std::make_unique<Parser>(par_, log_opaque_);
    }
    if (parser_) f.picture = parser_->parse(pkt);
    if (x264_build_ < 0) x264_build_ = nals.x264_build;
    // A key packet's snapshot is what was in force before it: its own sets go with it.
    if (f.key && changed_) {
        std::string blob;
        for (const auto& [id, unit] : in_force_) blob += std::string("\0\0\0\1", 4) + unit;
        snapshots_.push_back(std::move(blob));
        changed_ = false;
    }
    f.snapshot = static_cast<int32_t>(snapshots_.size()) - 1;
    for (const auto& [id, unit] : nals.parameter_sets) {
        std::string& slot = in_force_[id];
        if (slot != unit) {
            slot = unit;
            changed_ = true;
        }
    }
    facts_.push_back(std::move(f));
}

}  // namespace morvane
