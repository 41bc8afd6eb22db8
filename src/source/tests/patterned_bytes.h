// A test source's bytes: each byte's value follows from its offset, with a period (251, a
// prime) that no read size or alignment in the tests shares, so a read that returns the
// right count from the wrong place shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvane {

inline char byte_at(int64_t k) { return static_cast<char>(k * 7 % 251); }

inline std::string expected(int64_t offset, int64_t n) {
    std::string out;
    for (int64_t k = offset; k < offset + n; ++k) out += byte_at(k);
    return out;
}

// What `read(offset, dst, n)` gives as a string: its bytes, or "error" for a negative count.
template <class Read>
std::string read_string(Read&& read, int64_t offset, size_t n) {
    std::string out(n, '?');
    const int64_t got = read(offset, reinterpret_cast<uint8_t*>(out.data()), n);
    return got < 0 ? "error" : out.substr(0, static_cast<size_t>(got));
}

}  // namespace morvane
