// Emulated <cooperative_groups/scan.h>: inclusive and exclusive scans over a tile of at most 32 threads.
#pragma once

#include "../cooperative_groups.h"

namespace cooperative_groups {

template <unsigned Size, typename Parent, typename T, typename Op = plus<T>>
T inclusive_scan(const thread_block_tile<Size, Parent> &tile, T value, Op op = Op()) {
    static_assert(Size <= 32, "cooperative_groups scans need a tile of at most 32 threads");
    for (unsigned offset = 1; offset < Size; offset *= 2) {
        const T other = tile.shfl_up(value, offset);
        if (tile.thread_rank() >= offset) value = op(other, value);
    }
    return value;
}

/// Rank 0 gets a value-initialised T, as in CUDA (where the result there is unspecified for most ops).
template <unsigned Size, typename Parent, typename T, typename Op = plus<T>>
T exclusive_scan(const thread_block_tile<Size, Parent> &tile, T value, Op op = Op()) {
    const T inclusive = inclusive_scan(tile, value, op);
    const T shifted = tile.shfl_up(inclusive, 1);
    return tile.thread_rank() == 0 ? T{} : shifted;
}

}  // namespace cooperative_groups
