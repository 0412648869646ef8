// Emulated <cub/warp/specializations/warp_reduce_shfl.cuh>: CUB's shuffle-based logical-warp
// reduction with the toolkit's interface and order of operations (offsets 1, 2, 4, ...; lane i
// combines itself with lane i + offset while that lane is within the valid range), on the
// emulation's shuffles instead of the toolkit's per-type inline PTX.
#pragma once

#include <cub/config.cuh>

#include <cub/thread/thread_operators.cuh>
#include <cub/util_ptx.cuh>
#include <cub/util_type.cuh>

#include <cuda/std/cstdint>
#include <cuda/std/type_traits>

CUB_NAMESPACE_BEGIN
namespace detail {

template <typename T, int LOGICAL_WARP_THREADS>
struct WarpReduceShfl {
    static_assert(PowerOfTwo<LOGICAL_WARP_THREADS>::VALUE, "LOGICAL_WARP_THREADS must be a power of two");
    static_assert(LOGICAL_WARP_THREADS > 0 && LOGICAL_WARP_THREADS <= warp_threads,
                  "LOGICAL_WARP_THREADS must be in the range [1, 32]");

    static constexpr bool IS_ARCH_WARP = LOGICAL_WARP_THREADS == warp_threads;
    static constexpr int STEPS = Log2<LOGICAL_WARP_THREADS>::VALUE;

    using TempStorage = NullType;

    int lane_id;
    int warp_id;
    ::cuda::std::uint32_t member_mask;

    explicit WarpReduceShfl(TempStorage & /*temp_storage*/)
        : lane_id(static_cast<int>(::cuda::ptx::get_sreg_laneid())),
          warp_id(IS_ARCH_WARP ? 0 : (lane_id / LOGICAL_WARP_THREADS)),
          member_mask(WarpMask<LOGICAL_WARP_THREADS>(warp_id)) {
        if (!IS_ARCH_WARP) lane_id = lane_id % LOGICAL_WARP_THREADS;
    }

    template <typename ReductionOp>
    T reduceUpTo(T input, int last_lane, ReductionOp reduction_op) {
        T output = input;
        for (int step = 0; step < STEPS; ++step) {
            const int offset = 1 << step;
            const T other = ShuffleDown<LOGICAL_WARP_THREADS>(output, offset, last_lane, member_mask);
            if (offset + lane_id <= last_lane) output = reduction_op(output, other);
        }
        return output;
    }

    template <bool ALL_LANES_VALID, typename ReductionOp>
    T Reduce(T input, int valid_items, ReductionOp reduction_op) {
        return reduceUpTo(input, ALL_LANES_VALID ? LOGICAL_WARP_THREADS - 1 : valid_items - 1, reduction_op);
    }

    template <bool HEAD_SEGMENTED, typename FlagT, typename ReductionOp>
    T SegmentedReduce(T input, FlagT flag, ReductionOp reduction_op) {
        unsigned warp_flags = __ballot_sync(member_mask, flag);
        if (HEAD_SEGMENTED) warp_flags >>= 1;
        warp_flags &= ::cuda::ptx::get_sreg_lanemask_ge();
        if (!IS_ARCH_WARP) warp_flags = (warp_flags & member_mask) >> (warp_id * LOGICAL_WARP_THREADS);
        warp_flags |= 1u << (LOGICAL_WARP_THREADS - 1);
        const int last_lane = __clz(static_cast<int>(__brev(warp_flags)));
        return reduceUpTo(input, last_lane, reduction_op);
    }
};

}  // namespace detail
CUB_NAMESPACE_END
