#include "index/nearly_sorted.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace morvane {
namespace {

// Entries as a key and their place before sorting, which shows whether equal keys kept
// their order.
using Entry = std::pair<int, int>;

struct SortCase {
    std::string name;
    std::vector<int> keys;
};

void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }

std::vector<int> pyramid_order(int groups) {
    // Decode order of 3-B-frame pyramids: I P B B B, displayed as I B B B P.
    std::vector<int> keys;
    for (int g = 0; g < groups; ++g) {
        const int base = 5 * g;
        for (int k : {0, 4, 2, 1, 3}) keys.push_back(base + k);
    }
    return keys;
}

std::vector<int> descending(int n) {
    std::vector<int> keys;
    for (int k = n; k-- > 0;) keys.push_back(k);
    return keys;
}

std::vector<int> repeating(int n, int period) {
    std::vector<int> keys;
    for (int k = 0; k < n; ++k) keys.push_back((k * 7) % period);
    return keys;
}

class NearlySorted : public testing::TestWithParam<SortCase> {};

// The result is the standard library's stable sort of the same entries, whether the
// insertion sort finishes or hands over midway.
TEST_P(NearlySorted, SortsAsStableSort) {
    std::vector<Entry> entries;
    for (size_t k = 0; k < GetParam().keys.size(); ++k) entries.emplace_back(GetParam().keys[k], static_cast<int>(k));
    std::vector<Entry> expected = entries;
    auto by_key = [](const Entry& a, const Entry& b) { return a.first < b.first; };
    std::stable_sort(expected.begin(), expected.end(), by_key);
    sort_nearly_sorted(entries.begin(), entries.end(), by_key);
    EXPECT_EQ(entries, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, NearlySorted,
    testing::Values(SortCase{"empty", {}}, SortCase{"one", {3}}, SortCase{"sorted", {1, 2, 3, 4, 5}},
                    SortCase{"b_pyramids", pyramid_order(200)},
                    // Far past the budget of moves: the standard sort takes over.
                    SortCase{"descending", descending(500)},
                    // Equal keys everywhere, most of them out of place.
                    SortCase{"repeating_keys", repeating(1000, 13)},
                    SortCase{"last_entry_first", [] {
                                 std::vector<int> keys;
                                 for (int k = 1; k <= 100; ++k) keys.push_back(k);
                                 keys.push_back(0);
                                 return keys;
                             }()}),
    [](const testing::TestParamInfo<SortCase>& info) { return info.param.name; });

}  // namespace
}  // namespace morvane
