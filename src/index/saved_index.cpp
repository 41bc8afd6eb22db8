#include "index/saved_index.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/crc.h>
}

namespace morvane {
namespace {

constexpr char kMagic[8] = {'M', 'V', 'N', 'I', 'D', 'X', '\r', '\n'};

// The fields of one packet, in their order in the index; bools go into the flags word.
template <class Facts, class Visit>
void for_each_field(Facts& f, Visit&& visit) {
    visit(f.pts);
    visit(f.dts);
    visit(f.pos);
    visit(f.key);
    visit(f.discard);
    visit(f.has_slice);
    visit(f.idr);
    visit(f.recovery_point);
    visit(f.parameter_sets);
    visit(f.reference);
    visit(f.picture.structure);
    visit(f.picture.pairs_with_previous);
    visit(f.picture.poc);
    visit(f.snapshot);
    visit(f.rejected);
    visit(f.probed);
}

std::vector<int64_t> integer_fields(const PacketFacts& f) {
    std::vector<int64_t> values;
    for_each_field(f, [&](const auto& field) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(field)>, bool>) values.push_back(static_cast<int64_t>(field));
    });
    return values;
}

// zlib's CRC-32 (zlib.crc32 in Python), so that a stored index can be checked without the module.
uint32_t crc_of(const std::string& bytes, size_t length) {
    return av_crc(av_crc_get_table(AV_CRC_32_IEEE_LE), UINT32_MAX, reinterpret_cast<const uint8_t*>(bytes.data()),
                  length) ^ UINT32_MAX;
}

class Writer {
public:
    void varint(uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<char>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<char>(v));
    }
    void signed_varint(int64_t v) { varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
    void raw(const void* data, size_t size) { out.append(static_cast<const char*>(data), size); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    }
    std::string out;
};

class Reader {
public:
    explicit Reader(const std::string& bytes, size_t end) : in(bytes), end_(end) {}
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const uint8_t b = byte();
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        throw std::invalid_argument("Invalid index: a number runs on");
    }
    int64_t signed_varint() {
        const uint64_t v = varint();
        return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
    }
    // A count of items of at least `min_size` bytes each that the rest of the data can hold.
    size_t count(size_t min_size) {
        const uint64_t n = varint();
        if (n > (end_ - pos) / min_size) throw std::invalid_argument("Invalid index: a count exceeds its data");
        return static_cast<size_t>(n);
    }
    void raw(void* data, size_t size) {
        if (size > end_ - pos) throw std::invalid_argument("Invalid index: cut short");
        std::memcpy(data, in.data() + pos, size);
        pos += size;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
        return v;
    }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
        return v;
    }
    bool at_end() const { return pos == end_; }

private:
    uint8_t byte() {
        if (pos >= end_) throw std::invalid_argument("Invalid index: cut short");
        return static_cast<uint8_t>(in[pos++]);
    }
    const std::string& in;
    size_t end_;
    size_t pos = 0;
};

}  // namespace

std::string save_index(const SavedIndex& index) {
    Writer w;
    w.raw(kMagic, sizeof kMagic);
    w.u32(SavedIndex::kVersion);
    w.varint(static_cast<uint64_t>(index.source.size));
    w.u64(index.source.head);
    w.u64(index.source.tail);
    w.signed_varint(index.video_stream);
    w.signed_varint(index.scan.x264_build);
    w.varint(index.scan.parsed ? 1 : 0);
    w.varint(index.scan.parameter_snapshots.size());
    for (const std::string& blob : index.scan.parameter_snapshots) {
        w.varint(blob.size());
        w.raw(blob.data(), blob.size());
    }
    w.varint(index.scan.facts.size());
    std::vector<int64_t> before = integer_fields(PacketFacts{});
    for (const PacketFacts& f : index.scan.facts) {
        uint64_t flags = 0;
        int bit = 0;
        for_each_field(f, [&](const auto& field) {
            if constexpr (std::is_same_v<std::decay_t<decltype(field)>, bool>) {
                flags |= static_cast<uint64_t>(field) << bit++;
            }
        });
        w.varint(flags);
        // Differences wrap as unsigned numbers, so that a missing timestamp (INT64_MIN) is
        // stored as any other value.
        std::vector<int64_t> now = integer_fields(f);
        for (size_t k = 0; k < now.size(); ++k) {
            w.signed_varint(static_cast<int64_t>(static_cast<uint64_t>(now[k]) - static_cast<uint64_t>(before[k])));
        }
        before = std::move(now);
    }
    w.u32(crc_of(w.out, w.out.size()));
    return std::move(w.out);
}

SavedIndex load_index(const std::string& bytes) {
    if (bytes.size() < sizeof kMagic + 8 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        throw std::invalid_argument("Invalid index: not an index of this module");
    }
    const size_t body = bytes.size() - 4;
    Reader r(bytes, body);
    char magic[sizeof kMagic];
    r.raw(magic, sizeof magic);
    const uint32_t version = r.u32();
    if (version != SavedIndex::kVersion) {
        throw std::invalid_argument("Invalid index: version " + std::to_string(version) + ", this build reads version " +
                                    std::to_string(SavedIndex::kVersion));
    }
    uint32_t stored_crc = 0;
    for (int i = 0; i < 4; ++i) stored_crc |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[body + i])) << (8 * i);
    if (stored_crc != crc_of(bytes, body)) throw std::invalid_argument("Invalid index: its checksum does not match");

    SavedIndex index;
    index.source.size = static_cast<int64_t>(r.varint());
    index.source.head = r.u64();
    index.source.tail = r.u64();
    index.video_stream = static_cast<int32_t>(r.signed_varint());
    index.scan.x264_build = static_cast<int32_t>(r.signed_varint());
    const uint64_t scan_flags = r.varint();
    if (scan_flags > 1) throw std::invalid_argument("Invalid index: the scan's flags are out of range");
    index.scan.parsed = scan_flags == 1;
    const size_t snapshots = r.count(1);
    for (size_t k = 0; k < snapshots; ++k) {
        std::string blob(r.count(1), '\0');
        r.raw(blob.data(), blob.size());
        index.scan.parameter_snapshots.push_back(std::move(blob));
    }
    const size_t packets = r.count(2);
    index.scan.facts.reserve(packets);
    PacketFacts previous;
    for (size_t k = 0; k < packets; ++k) {
        PacketFacts f = previous;
        const uint64_t flags = r.varint();
        int bit = 0;
        for_each_field(f, [&](auto& field) {
            using T = std::decay_t<decltype(field)>;
            if constexpr (std::is_same_v<T, bool>) {
                field = ((flags >> bit++) & 1) != 0;
            } else {
                const auto delta = static_cast<uint64_t>(r.signed_varint());
                field = static_cast<T>(static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(field)) + delta));
            }
        });
        index.scan.facts.push_back(f);
        previous = f;
    }
    if (!r.at_end()) throw std::invalid_argument("Invalid index: data after its end");
    const int32_t snapshot_count = static_cast<int32_t>(index.scan.parameter_snapshots.size());
    for (const PacketFacts& f : index.scan.facts) {
        if (f.snapshot < -1 || f.snapshot >= snapshot_count ||
            static_cast<uint32_t>(f.picture.structure) > static_cast<uint32_t>(PictureStructure::kFrame)) {
            throw std::invalid_argument("Invalid index: a packet's facts are out of range");
        }
    }
    return index;
}

}  // namespace morvane
