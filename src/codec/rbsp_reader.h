// Reading the start of a NAL unit's payload, as H.264 and HEVC lay it out alike: the RBSP
// with its emulation prevention bytes removed, and an Exp-Golomb bit reader over it.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

namespace morvane {

// The RBSP of a NAL unit's first `limit` bytes: emulation prevention bytes removed.
inline std::string unescape_rbsp(const uint8_t* data, size_t size, size_t limit) {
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
class RbspReader {
public:
    explicit RbspReader(const std::string& bytes) : bytes_(bytes) {}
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
    void skip(size_t n) { pos_ += n; }
    uint32_t ue() {
        int zeros = 0;
        while (bit() == 0) {
            if (++zeros > 31) return UINT32_MAX;
        }
        return ((1u << zeros) - 1) + bits(zeros);
    }
    // Whether the reads so far stayed inside the bytes.
    bool inside() const { return pos_ <= bytes_.size() * 8; }

private:
    const std::string& bytes_;
    size_t pos_ = 0;
};

}  // namespace morvane
