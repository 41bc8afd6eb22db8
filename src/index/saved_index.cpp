#include "index/saved_index.h"

#include <cstring>
#include <limits>
#include <map>
#include <tuple>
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
// Given several packets, each visit has the same field of each.
template <class Visit, class... Facts>
void for_each_field(Visit&& visit, Facts&... f) {
    visit(f.pts...);
    visit(f.dts...);
    visit(f.pos...);
    visit(f.key...);
    visit(f.discard...);
    visit(f.has_slice...);
    visit(f.idr...);
    visit(f.recovery_point...);
    visit(f.parameter_sets...);
    visit(f.reference...);
    visit(f.picture.structure...);
    visit(f.picture.pairs_with_previous...);
    visit(f.picture.poc...);
    visit(f.snapshot...);
    visit(f.rejected...);
    visit(f.probed...);
}

// A packet's integer fields other than its position, and its bools as one flags word.
struct Kind {
    uint64_t flags = 0;
    std::vector<int64_t> values;
    bool operator<(const Kind& other) const { return std::tie(flags, values) < std::tie(other.flags, other.values); }
};

template <class Facts>
bool is_position(const Facts& f, const void* field) {
    return field == static_cast<const void*>(&f.pos);
}

Kind kind_of(const PacketFacts& f) {
    Kind kind;
    int bit = 0;
    for_each_field([&](const auto& field) {
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, bool>) {
            kind.flags |= static_cast<uint64_t>(field) << bit++;
        } else if (!is_position(f, &field)) {
            kind.values.push_back(static_cast<int64_t>(field));
        }
    }, f);
    return kind;
}

// How many bools for_each_field() visits.
int flag_bits() {
    int bits = 0;
    PacketFacts f;
    for_each_field([&](const auto& field) { bits += std::is_same_v<std::decay_t<decltype(field)>, bool>; }, f);
    return bits;
}

// Differences wrap as unsigned numbers, so that a missing timestamp (INT64_MIN) is stored as
// any other value.
int64_t wrapping_difference(int64_t now, int64_t before) {
    return static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(before));
}

// A packet's position follows from the one before it by that packet's size (and what other
// streams lie between them), which is much like the size of the last packet of its kind:
// each difference is stored against that one's (in steps).
class PositionSteps {
public:
    explicit PositionSteps(size_t kinds) : last_(kinds, 0) {}
    int64_t expected(uint64_t kind) const { return last_[static_cast<size_t>(kind)]; }
    void seen(uint64_t kind, int64_t steps) { last_[static_cast<size_t>(kind)] = steps; }

private:
    std::vector<int64_t> last_;
};

uint64_t magnitude(int64_t v) { return v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v); }

uint64_t gcd(uint64_t a, uint64_t b) {
    while (b) a = std::exchange(b, a % b);
    return a;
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
    size_t position() const { return pos; }

private:
    uint8_t byte() {
        if (pos >= end_) throw std::invalid_argument("Invalid index: cut short");
        return static_cast<uint8_t>(in[pos++]);
    }
    const std::string& in;
    size_t end_;
    size_t pos = 0;
};

// The fields of the stream's parameters, in their order in the index, but the extradata.
template <class Parameters, class Visit>
void for_each_parameter(Parameters& p, Visit&& visit) {
    visit(p.codec_id);
    visit(p.codec_tag);
    visit(p.format);
    visit(p.bit_rate);
    visit(p.bits_per_coded_sample);
    visit(p.bits_per_raw_sample);
    visit(p.profile);
    visit(p.level);
    visit(p.width);
    visit(p.height);
    visit(p.sample_aspect_num);
    visit(p.sample_aspect_den);
    visit(p.field_order);
    visit(p.color_range);
    visit(p.color_primaries);
    visit(p.color_trc);
    visit(p.color_space);
    visit(p.chroma_location);
    visit(p.video_delay);
    visit(p.avg_rate_num);
    visit(p.avg_rate_den);
    visit(p.real_rate_num);
    visit(p.real_rate_den);
}

// As their length and the fields, so that a reader of the index that has no use for them
// can step over them; none at all (length 0) for a stream that was never analysed.
void write_stream_parameters(Writer& w, const StreamParameters& p) {
    Writer fields;
    if (p.known) {
        for_each_parameter(p, [&](const auto& field) { fields.signed_varint(static_cast<int64_t>(field)); });
        fields.varint(p.extradata.size());
        fields.raw(p.extradata.data(), p.extradata.size());
    }
    w.varint(fields.out.size());
    w.raw(fields.out.data(), fields.out.size());
}

StreamParameters read_stream_parameters(Reader& r) {
    StreamParameters p;
    const size_t length = r.count(1);
    const size_t end = r.position() + length;
    if (length == 0) return p;
    p.known = true;
    for_each_parameter(p, [&](auto& field) {
        using T = std::decay_t<decltype(field)>;
        const int64_t v = r.signed_varint();
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
            throw std::invalid_argument("Invalid index: the stream's parameters are out of range");
        }
        field = static_cast<T>(v);
    });
    p.extradata.resize(r.count(1));
    r.raw(p.extradata.data(), p.extradata.size());
    if (r.position() != end) throw std::invalid_argument("Invalid index: the stream's parameters are out of range");
    return p;
}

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
    write_stream_parameters(w, index.stream);
    const std::vector<PacketFacts>& facts = index.scan.facts;
    w.varint(facts.size());
    // The position step divides every difference exactly; a step beyond int64's range
    // (positions INT64_MIN apart) would not divide the signed differences, so it is 1 then.
    uint64_t step = 0;
    for (size_t k = 1; k < facts.size(); ++k) {
        step = gcd(step, magnitude(wrapping_difference(facts[k].pos, facts[k - 1].pos)));
    }
    if (step == 0 || step > static_cast<uint64_t>(INT64_MAX)) step = 1;
    std::map<Kind, uint64_t> numbers;
    std::vector<const Kind*> kinds;
    std::vector<uint64_t> packet_kinds;
    packet_kinds.reserve(facts.size());
    Kind before = kind_of(PacketFacts{});
    for (const PacketFacts& f : facts) {
        Kind now = kind_of(f);
        Kind change{now.flags, {}};
        for (size_t k = 0; k < now.values.size(); ++k) {
            change.values.push_back(wrapping_difference(now.values[k], before.values[k]));
        }
        const auto [at, added] = numbers.emplace(std::move(change), numbers.size());
        if (added) kinds.push_back(&at->first);
        packet_kinds.push_back(at->second);
        before = std::move(now);
    }
    w.varint(step);
    w.varint(kinds.size());
    for (const Kind* kind : kinds) {
        w.varint(kind->flags);
        for (int64_t v : kind->values) w.signed_varint(v);
    }
    int64_t pos = PacketFacts{}.pos;
    PositionSteps steps(kinds.size());
    for (size_t k = 0; k < facts.size(); ++k) {
        w.varint(packet_kinds[k]);
        // The first packet's from the default, undivided: the step is that of the differences.
        const int64_t difference = wrapping_difference(facts[k].pos, pos);
        if (k == 0) {
            w.signed_varint(difference);
        } else {
            const int64_t steps_on = difference / static_cast<int64_t>(step);
            w.signed_varint(wrapping_difference(steps_on, steps.expected(packet_kinds[k - 1])));
            steps.seen(packet_kinds[k - 1], steps_on);
        }
        pos = facts[k].pos;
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
    index.stream = read_stream_parameters(r);
    const size_t packets = r.count(2);
    const uint64_t step = r.varint();
    if (step == 0 || step > static_cast<uint64_t>(INT64_MAX)) {
        throw std::invalid_argument("Invalid index: its position step is out of range");
    }
    // Every kind is some packet's: at most one per packet, each at least its flags and values.
    const size_t kind_count = r.count(1 + kind_of(PacketFacts{}).values.size());
    if (kind_count > packets) throw std::invalid_argument("Invalid index: a count exceeds its data");
    // Each kind as a packet with its bools set, and its values' differences: a packet is
    // its kind's copy with the integer fields filled in place. (Built field by field in a
    // local and then copied, the packet's narrow stores would stall the wide loads of its
    // copy, packet after packet.)
    const size_t value_count = kind_of(PacketFacts{}).values.size();
    std::vector<PacketFacts> kind_packets(kind_count);
    std::vector<uint64_t> kind_values(kind_count * value_count);
    for (size_t number = 0; number < kind_count; ++number) {
        const uint64_t flags = r.varint();
        if (flags >> flag_bits()) throw std::invalid_argument("Invalid index: a packet's flags are out of range");
        int bit = 0;
        for_each_field([&](auto& field) {
            if constexpr (std::is_same_v<std::decay_t<decltype(field)>, bool>) field = ((flags >> bit++) & 1) != 0;
        }, kind_packets[number]);
        for (size_t v = 0; v < value_count; ++v) {
            kind_values[number * value_count + v] = static_cast<uint64_t>(r.signed_varint());
        }
    }
    index.scan.facts.reserve(packets);
    const PacketFacts origin;
    PositionSteps steps(kind_count);
    uint64_t previous_kind = 0;
    for (size_t k = 0; k < packets; ++k) {
        const uint64_t number = r.varint();
        if (number >= kind_count) throw std::invalid_argument("Invalid index: a packet's kind is out of range");
        index.scan.facts.push_back(kind_packets[static_cast<size_t>(number)]);
        PacketFacts& f = index.scan.facts.back();
        const PacketFacts& previous = k == 0 ? origin : index.scan.facts[k - 1];
        const uint64_t* delta = &kind_values[static_cast<size_t>(number) * value_count];
        for_each_field([&](auto& field, const auto& before) {
            using T = std::decay_t<decltype(field)>;
            if constexpr (!std::is_same_v<T, bool>) {
                if (!is_position(f, &field)) {
                    field = static_cast<T>(
                        static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(before)) + *delta++));
                }
            }
        }, f, previous);
        if (k == 0) {
            f.pos = static_cast<int64_t>(static_cast<uint64_t>(origin.pos) + static_cast<uint64_t>(r.signed_varint()));
        } else {
            const auto steps_on = static_cast<int64_t>(static_cast<uint64_t>(steps.expected(previous_kind)) +
                                                       static_cast<uint64_t>(r.signed_varint()));
            steps.seen(previous_kind, steps_on);
            f.pos = static_cast<int64_t>(static_cast<uint64_t>(previous.pos) + static_cast<uint64_t>(steps_on) * step);
        }
        previous_kind = number;
    }
    if (!r.at_end()) throw std::invalid_argument("Invalid index: data after its end");
    const int32_t snapshot_count = static_cast<int32_t>(index.scan.parameter_snapshots.size());
    for (const PacketFacts& f : index.scan.facts) {
        if (f.snapshot < -1 || f.snapshot >= snapshot_count ||
            static_cast<uint32_t>(f.picture.structure) > static_cast<uint32_t>(PictureStructure::kFrame) ||
            static_cast<uint32_t>(f.probed) > static_cast<uint32_t>(ProbedOutput::kDropped)) {
            throw std::invalid_argument("Invalid index: a packet's facts are out of range");
        }
    }
    return index;
}

}  // namespace morvane
