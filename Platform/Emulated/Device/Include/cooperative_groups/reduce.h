// Emulated <cooperative_groups/reduce.h>: cooperative_groups::reduce over a tile of at most 32
// threads; every thread of the tile gets the result.
#pragma once

#include "../cooperative_groups.h"

namespace cooperative_groups {

template <unsigned Size, typename Parent, typename T, typename Op>
T reduce(const thread_block_tile<Size, Parent> &tile, T value, Op op) {
    static_assert(Size <= 32, "cooperative_groups::reduce needs a tile of at most 32 threads");
    for (unsigned offset = Size / 2; offset > 0; offset /= 2) value = op(value, tile.shfl_xor(value, offset));
    return value;
}

template <typename T, typename Op>
T reduce(const coalesced_group &group, T value, Op op) {
    // Gather in rank order through shuffles (sizes need not be powers of two).
    T result = group.shfl(value, 0);
    for (unsigned rank = 1; rank < group.size(); ++rank) result = op(result, group.shfl(value, int(rank)));
    return result;
}

}  // namespace cooperative_groups
