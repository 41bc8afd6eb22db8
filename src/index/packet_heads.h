// Head reads: the opening scan of an MP4 or MOV file reads of each video packet only the
// bytes the scan and FFmpeg's parsers look at, instead of the whole packet.
//
// The demuxer lists every sample's position and size at opening, so those bytes can be
// read beforehand at each sample's position. While the scan runs, the session's
// AVIOContext gives the demuxer those bytes and zeros for the rest of each sample, and
// reads everything outside the samples from the source as before. The packets the scan
// then sees hold, at every byte anything reads, what the file holds, so the scan's facts
// are those of a full read:
// - every unit length field (the decoder's splitter walks them all),
// - what the codec's rule (HeadRule, codec.h) says of the packet's first bytes and of
//   each unit up to the first slice: the units before it whole (parameter sets, SEI),
//   of the first slice what the codec's parser decodes of it,
// - the few bytes after the last unit.
// A packet whose lengths do not chain (damaged) is read whole, and a stream with start
// codes in a sample has no head reads at all (the scan would then search every byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

// Bytes of one packet that were read, at their offset in the packet.
struct PacketPiece {
    size_t offset = 0;
    std::string bytes;
};

struct PacketHead {
    int64_t pos = 0;   // the sample's byte position in the file
    int64_t size = 0;  // its size
    std::vector<PacketPiece> pieces;  // sorted, disjoint
};

// Reads `size` bytes at `offset` of the packet into `dst`; fewer only at the end of the file.
using PacketReader = std::function<size_t(size_t offset, uint8_t* dst, size_t size)>;

// A codec's part in the head reads: what its scan reads of a length-prefixed packet.
struct HeadRule {
    // Bytes read first, and whether a packet starting with them (`size` bytes in all, unit
    // lengths of `length_size` bytes) is one the decoder takes for start codes; null: none.
    size_t first_bytes = 0;
    bool (*takes_start_codes)(const uint8_t* first, size_t size, int length_size) = nullptr;
    // Bytes of the unit's header that unit_bytes reads.
    size_t header_bytes = 1;
    // What a head usually needs of a picture with one slice (the units before the slice and
    // the slice header): read ahead for every sample, in runs (head_runs.h).
    int64_t run_bytes = 1024;
    // Of a unit of `length` bytes before the packet's first slice, starting with `header`:
    // how many bytes the scan reads (at most `length`), and with `*slice` set whether it is
    // that first slice (the units after it are not read, only their length fields).
    size_t (*unit_bytes)(const uint8_t* header, size_t length, bool* slice) = nullptr;
};

// The pieces of a length-prefixed packet of `size` bytes that the scan reads by `rule`,
// read through `read`; nullopt when the packet carries start codes (the stream has then no
// head reads) or could not be read whole where it had to be.
std::optional<std::vector<PacketPiece>> read_packet_head(size_t size, int nal_length_size, const PacketReader& read,
                                                         const HeadRule& rule);

// A box at the top level of an ISO BMFF file: its type and its payload's range.
struct TopBox {
    std::string type;
    int64_t begin = 0;  // payload
    int64_t end = 0;
};

// The file's top-level boxes, read through `read(offset, dst, n)`; nullopt when they do
// not tile the file (a damaged or unusual layout: no head reads then).
using FileReader = std::function<int64_t(int64_t offset, uint8_t* dst, size_t size)>;
std::optional<std::vector<TopBox>> top_level_boxes(int64_t file_size, const FileReader& read);

// The samples' layout checked for head reads: every sample inside an 'mdat' box, no two
// overlapping (a sample listed twice, as an edit list may, is one), and no 'moof' box (a
// fragmented file lists its later samples only as it reads their fragments). Returns the
// distinct (pos, size) pairs sorted by position, or nullopt.
struct SampleRange {
    int64_t pos = 0;
    int64_t size = 0;
};
std::optional<std::vector<SampleRange>> head_readable_samples(std::vector<SampleRange> samples,
                                                              const std::vector<TopBox>& boxes);

// The packet heads of a scan, looked up by file position. fill() writes what the demuxer
// reads at [offset, offset + size): the heads' bytes and zeros inside samples, and calls
// `read` for every stretch outside them.
class PacketHeads {
public:
    explicit PacketHeads(std::vector<PacketHead> heads);
    const PacketHead* find(int64_t pos) const;  // the head of the sample at `pos`, or null
    bool overlaps(int64_t pos, int64_t size) const;  // whether [pos, pos+size) meets a sample
    // Returns the bytes written (fewer than `size` at the end of the file) or a negative
    // error from `read`.
    int64_t fill(int64_t offset, uint8_t* dst, size_t size, const FileReader& read) const;
    size_t count() const { return heads_.size(); }

private:
    std::vector<PacketHead> heads_;  // sorted by pos, disjoint
};

}  // namespace morvane
