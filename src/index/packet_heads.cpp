/*
 * Reads from each packet only the bytes a scan needs, and later answers file reads from them.
 * read_packet_head() walks a packet's length-prefixed units through a PieceReader, which gathers
 * the bytes as pieces. top_level_boxes() and head_readable_samples() establish that the samples
 * are disjoint and lie inside mdat boxes. PacketHeads then stands in for the file, with zeros for
 * the sample bytes that were not read. A layout that does not fit gives nullopt, not a partial
 * result.
 */
#include "index/packet_heads.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

namespace morvane {
namespace {

constexpr size_t kFirstRead = 64;
// A gap this small is read along with the bytes after it rather than in a read of its own.
constexpr size_t kJoin = 512;
// Bounds the walk: a file made of 8-byte boxes would otherwise cost a read and an entry for every
// 8 bytes.
constexpr size_t kMaxTopBoxes = 4096;

// The packet's pieces as they are read, in increasing offsets.
class PieceReader {
public:
    PieceReader(size_t size, const PacketReader& read) : size_(size), read_(read) {}

    // The bytes [offset, offset + n) of the packet, read if not yet; null if the file ends.
    const uint8_t* at(size_t offset, size_t n) {
        // The pointer returned holds only until the next at(), which may grow a piece or the
        // vector and move the bytes.
        for (const PacketPiece& p : pieces_) {
            if (offset >= p.offset && offset + n <= p.offset + p.bytes.size()) {
                return reinterpret_cast<const uint8_t*>(p.bytes.data()) + (offset - p.offset);
            }
        }
        // The last piece is extended when the request starts in it or shortly after it. With bytes
        // 0 to 64 held, 4 bytes at 500 lie within the 512 allowed, so the 440 bytes from 64 to 504
        // are read; a request at 700 starts a new piece.
        if (!pieces_.empty() && offset >= pieces_.back().offset &&
            offset <= pieces_.back().offset + pieces_.back().bytes.size() + kJoin) {
            PacketPiece& last = pieces_.back();
            const size_t from = last.offset + last.bytes.size();
            if (!append(last, from, offset + n - from)) return nullptr;
            return reinterpret_cast<const uint8_t*>(last.bytes.data()) + (offset - last.offset);
        }
        pieces_.push_back({offset, {}});
        if (!append(pieces_.back(), offset, n)) return nullptr;
        return reinterpret_cast<const uint8_t*>(pieces_.back().bytes.data());
    }

    std::vector<PacketPiece> take() { return std::move(pieces_); }

private:
    bool append(PacketPiece& piece, size_t from, size_t n) {
        // Read a little ahead: the next length field or NAL header is usually near.
        const size_t want = std::min(std::max(n, kFirstRead), size_ - from);
        // The request runs past the end of the packet.
        if (want < n) return false;
        const size_t old = piece.bytes.size();
        piece.bytes.resize(old + want);
        const size_t got = read_(from, reinterpret_cast<uint8_t*>(&piece.bytes[old]), want);
        // Fewer bytes than the read-ahead are fine as long as the n asked for came. After a
        // failure the piece keeps bytes that were never read, so the pieces must be dropped, as
        // read_packet_head() does by returning nullopt.
        if (got < n) return false;
        piece.bytes.resize(old + got);
        return true;
    }

    size_t size_;
    // Held by reference: the reader must outlive this object.
    const PacketReader& read_;
    std::vector<PacketPiece> pieces_;
};

uint64_t big_endian(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Units are read as far as the rule asks until it reports a slice; from then on only the length
// fields are read, to step from unit to unit. With 4-byte fields, a length of 10 at 0 puts the
// next field at 14.
std::optional<std::vector<PacketPiece>> read_packet_head(size_t size, int nal_length_size, const PacketReader& read,
                                                         const HeadRule& rule) {
    if (nal_length_size < 1 || nal_length_size > 4 || !rule.unit_bytes) return std::nullopt;
    const size_t width = static_cast<size_t>(nal_length_size);
    PieceReader pieces(size, read);
    auto whole = [&]() -> std::optional<std::vector<PacketPiece>> {
        // If the last piece does not start at 0, this adds one that overlaps the earlier pieces
        // and comes after them, so the filter below keeps only the piece of full length.
        if (size && !pieces.at(0, size)) return std::nullopt;
        std::vector<PacketPiece> out = pieces.take();
        // One piece of the whole packet.
        out.erase(std::remove_if(out.begin(), out.end(), [&](const PacketPiece& p) { return p.bytes.size() != size; }),
                  out.end());
        out.resize(1);
        return out;
    };
    if (rule.takes_start_codes && size >= rule.first_bytes && rule.first_bytes > 0) {
        const uint8_t* head = pieces.at(0, rule.first_bytes);
        if (!head) return std::nullopt;
        // The scan takes such a packet for start codes, and from it on the stream.
        if (rule.takes_start_codes(head, size, nal_length_size)) return std::nullopt;
    }
    // The walk of the decoder's splitter (a codec's splitter_rejects), reading what it and the scan read.
    size_t pos = 0;
    bool slice = false;
    // `pos` never passes `size`, because a length beyond what is left ends the walk, so the
    // unsigned difference cannot wrap.
    while (size - pos >= 4) {
        const size_t left = size - pos;
        // Only true for a 4-byte field with nothing behind it.
        if (left <= width) return whole();
        const uint8_t* field = pieces.at(pos, width);
        if (!field) return std::nullopt;
        const size_t length = static_cast<size_t>(big_endian(field, width));
        // The lengths cannot be followed any further, so the real bytes are kept throughout
        // instead of zeros in the gaps.
        if (length == 0 || length > left - width) return whole();
        const size_t nal = pos + width;
        if (!slice) {
            const uint8_t* header = pieces.at(nal, std::min(length, rule.header_bytes));
            if (!header) return std::nullopt;
            // A unit shorter than the header is taken whole without asking the rule, which can
            // thus count on `header_bytes` readable bytes.
            const size_t need = length < rule.header_bytes ? length : rule.unit_bytes(header, length, &slice);
            if (!pieces.at(nal, std::min(need, length))) return std::nullopt;
        }
        pos = nal + length;
    }
    // One to three bytes may remain, too few for another round; unread, fill() would give them as
    // zeros.
    if (pos < size && !pieces.at(pos, size - pos)) return std::nullopt;
    return pieces.take();
}

std::optional<std::vector<TopBox>> top_level_boxes(int64_t file_size, const FileReader& read) {
    std::vector<TopBox> boxes;
    int64_t pos = 0;
    while (pos < file_size) {
        if (boxes.size() >= kMaxTopBoxes || file_size - pos < 8) return std::nullopt;
        uint8_t header[16];
        // Sixteen bytes cover the long header too, so no box needs a second read.
        const int64_t want = std::min<int64_t>(16, file_size - pos);
        if (read(pos, header, static_cast<size_t>(want)) < want) return std::nullopt;
        // A box's size includes its header: 24 at position 100 gives a payload from 108 to 124.
        uint64_t size = big_endian(header, 4);
        int64_t payload = pos + 8;
        // A size of 1 means that the real one follows the type as 64 bits; 0 means that the box
        // runs to the end of the file.
        if (size == 1) {
            if (want < 16) return std::nullopt;
            size = big_endian(header + 8, 8);
            payload = pos + 16;
        } else if (size == 0) {
            size = static_cast<uint64_t>(file_size - pos);
        }
        // A size below the header's own would stall the walk or make it step into the header. The
        // upper bound also keeps the casts to int64_t below in range.
        if (size < static_cast<uint64_t>(payload - pos) || size > static_cast<uint64_t>(file_size - pos)) {
            return std::nullopt;
        }
        boxes.push_back({std::string(reinterpret_cast<const char*>(header + 4), 4), payload,
                         pos + static_cast<int64_t>(size)});
        pos += static_cast<int64_t>(size);
    }
    return boxes;
}

std::optional<std::vector<SampleRange>> head_readable_samples(std::vector<SampleRange> samples,
                                                              const std::vector<TopBox>& boxes) {
    std::vector<TopBox> mdat;
    for (const TopBox& box : boxes) {
        // A moof box marks a fragmented file, whose samples the main sample table need not list.
        if (box.type == "moof") return std::nullopt;
        if (box.type == "mdat") mdat.push_back(box);
    }
    samples.erase(std::remove_if(samples.begin(), samples.end(), [](const SampleRange& s) { return s.size <= 0; }),
                  samples.end());
    // Ordering by size as well puts identical entries side by side for unique(). Two samples at
    // 100 with sizes 50 and 60 both stay, and the overlap check below refuses them.
    std::sort(samples.begin(), samples.end(),
              [](const SampleRange& a, const SampleRange& b) { return a.pos != b.pos ? a.pos < b.pos : a.size < b.size; });
    samples.erase(std::unique(samples.begin(), samples.end(),
                              [](const SampleRange& a, const SampleRange& b) { return a.pos == b.pos && a.size == b.size; }),
                  samples.end());
    size_t box = 0;
    for (size_t k = 0; k < samples.size(); ++k) {
        const SampleRange& s = samples[k];
        if (s.pos < 0) return std::nullopt;
        if (k && samples[k - 1].pos + samples[k - 1].size > s.pos) return std::nullopt;
        while (box < mdat.size() && mdat[box].end <= s.pos) ++box;
        if (box == mdat.size() || s.pos < mdat[box].begin || s.pos + s.size > mdat[box].end) return std::nullopt;
    }
    return samples;
}

// The binary searches below need this order. overlaps() and fill() look back at one neighbour
// only, which is enough as long as the samples are disjoint.
PacketHeads::PacketHeads(std::vector<PacketHead> heads) : heads_(std::move(heads)) {
    std::sort(heads_.begin(), heads_.end(), [](const PacketHead& a, const PacketHead& b) { return a.pos < b.pos; });
}

const PacketHead* PacketHeads::find(int64_t pos) const {
    auto it = std::lower_bound(heads_.begin(), heads_.end(), pos,
                               [](const PacketHead& h, int64_t p) { return h.pos < p; });
    return it != heads_.end() && it->pos == pos ? &*it : nullptr;
}

bool PacketHeads::overlaps(int64_t pos, int64_t size) const {
    auto it = std::upper_bound(heads_.begin(), heads_.end(), pos,
                               [](int64_t p, const PacketHead& h) { return p < h.pos; });
    if (it != heads_.begin() && std::prev(it)->pos + std::prev(it)->size > pos) return true;
    // The end is exclusive: with a head at 200, a range of 20 bytes from 180 does not touch it,
    // one of 21 does.
    return it != heads_.end() && it->pos < pos + std::max<int64_t>(size, 1);
}

int64_t PacketHeads::fill(int64_t offset, uint8_t* dst, size_t size, const FileReader& read) const {
    const int64_t end = offset + static_cast<int64_t>(size);
    // The first sample that ends after the offset.
    auto it = std::upper_bound(heads_.begin(), heads_.end(), offset,
                               [](int64_t p, const PacketHead& h) { return p < h.pos; });
    if (it != heads_.begin() && std::prev(it)->pos + std::prev(it)->size > offset) --it;
    int64_t cur = offset;
    while (cur < end) {
        // Up to `stop` the bytes lie between samples and come from `read`; inside a sample `stop`
        // is not after `cur`, and the pieces serve instead.
        const int64_t stop = it == heads_.end() ? end : std::min(end, it->pos);
        if (cur < stop) {
            const int64_t got = read(cur, dst + (cur - offset), static_cast<size_t>(stop - cur));
            // Bytes already placed are returned as a short read; an error is passed on only when
            // nothing came before it.
            if (got < 0) return cur > offset ? cur - offset : got;
            // More than asked: the reader is at fault, and what follows would be placed wrong.
            if (got > stop - cur) return AVERROR(EIO);
            cur += got;
            if (cur < stop) break;  // a short read: the rest comes in the next
            continue;
        }
        // Inside the sample: its pieces, zeros between them.
        const int64_t sample_end = std::min(end, it->pos + it->size);
        std::memset(dst + (cur - offset), 0, static_cast<size_t>(sample_end - cur));
        for (const PacketPiece& piece : it->pieces) {
            // For a sample at 1000 with 64 bytes held from its start, 40 bytes at 1050 get 14 from
            // the piece, starting at its byte 50, and 26 zeros.
            const int64_t from = std::max(cur, it->pos + static_cast<int64_t>(piece.offset));
            const int64_t to = std::min(sample_end, it->pos + static_cast<int64_t>(piece.offset + piece.bytes.size()));
            if (from < to) {
                std::memcpy(dst + (from - offset), piece.bytes.data() + (from - it->pos - static_cast<int64_t>(piece.offset)),
                            static_cast<size_t>(to - from));
            }
        }
        cur = sample_end;
        ++it;
    }
    return cur - offset;
}

}  // namespace morvane
