// Sorting a stream's per-packet entries into display order. Decode order is display order
// but for the pictures a group reorders (a B-pyramid holds a few back), so the entries come
// nearly sorted: an insertion sort puts each in place with a few moves, where std::sort
// spends n log n comparisons on them. A stream reordered further (a damaged or hostile
// file) would make the insertion sort quadratic: past a budget of moves per entry it
// hands the rest to the standard sort, so the worst case stays n log n.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace morvane {

// Moves an insertion sort may make per entry before it gives way to the standard sort.
constexpr size_t kNearlySortedMoves = 16;

// Sorts [first, last) by `less`, keeping equal entries in their order (stable).
template <class It, class Less>
void sort_nearly_sorted(It first, It last, Less less) {
    const auto n = static_cast<size_t>(std::distance(first, last));
    size_t budget = kNearlySortedMoves * n;
    for (It i = first; i != last; ++i) {
        if (i == first || !less(*i, *std::prev(i))) continue;
        auto value = std::move(*i);
        It hole = i;
        do {
            if (budget == 0) {
                // The entries before `i` are sorted up to the hole; the standard sort takes
                // it from here, stable as the insertion sort is.
                *hole = std::move(value);
                std::stable_sort(first, last, less);
                return;
            }
            --budget;
            *hole = std::move(*std::prev(hole));
            --hole;
        } while (hole != first && less(value, *std::prev(hole)));
        *hole = std::move(value);
    }
}

}  // namespace morvane
