// Emulated <cub/warp/specializations/warp_scan_shfl.cuh>: CUB's shuffle-based logical-warp scan with
// the toolkit's interface and order of operations (Kogge-Stone steps of 1, 2, 4, ...), on the
// emulation's shuffles instead of the toolkit's per-type inline PTX.
#pragma once

#include <cub/config.cuh>

#include <cub/thread/thread_operators.cuh>
#include <cub/util_type.cuh>
#include <cub/util_ptx.cuh>

#include <cuda/std/type_traits>

CUB_NAMESPACE_BEGIN
namespace detail {

template <typename T, int LOGICAL_WARP_THREADS>
struct WarpScanShfl {
    static constexpr bool IS_ARCH_WARP = LOGICAL_WARP_THREADS == warp_threads;
    static constexpr int STEPS = Log2<LOGICAL_WARP_THREADS>::VALUE;

    struct TempStorage {};

    unsigned int lane_id;
    unsigned int warp_id;
    unsigned int member_mask;

    explicit WarpScanShfl(TempStorage & /*temp_storage*/)
        : lane_id(::cuda::ptx::get_sreg_laneid()),
          warp_id(IS_ARCH_WARP ? 0 : (lane_id / LOGICAL_WARP_THREADS)),
          member_mask(WarpMask<LOGICAL_WARP_THREADS>(warp_id)) {
        if (!IS_ARCH_WARP) lane_id = lane_id % LOGICAL_WARP_THREADS;
    }

    template <typename U, typename ScanOpT>
    U scanStep(U input, ScanOpT scan_op, int first_lane, int offset) {
        const U other = ShuffleUp<LOGICAL_WARP_THREADS>(input, offset, first_lane, member_mask);
        return static_cast<int>(lane_id) < first_lane + offset ? input : scan_op(other, input);
    }

    T Broadcast(T input, int src_lane) { return ShuffleIndex<LOGICAL_WARP_THREADS>(input, src_lane, member_mask); }

    template <typename U, typename ScanOpT>
    void InclusiveScan(U input, U &inclusive_output, ScanOpT scan_op) {
        inclusive_output = input;
        for (int step = 0; step < STEPS; ++step) inclusive_output = scanStep(inclusive_output, scan_op, 0, 1 << step);
    }

    /// Segmented by key: each run of equal keys scans on its own.
    template <typename KeyT, typename ValueT, typename ReductionOpT>
    void InclusiveScan(KeyValuePair<KeyT, ValueT> input, KeyValuePair<KeyT, ValueT> &inclusive_output,
                       ReduceByKeyOp<ReductionOpT> scan_op) {
        inclusive_output = input;
        const KeyT previous_key = ShuffleUp<LOGICAL_WARP_THREADS>(inclusive_output.key, 1, 0, member_mask);
        unsigned ballot = __ballot_sync(member_mask, previous_key != inclusive_output.key);
        ballot &= ::cuda::ptx::get_sreg_lanemask_le();
        const int segment_first_lane = ballot ? 31 - __clz(static_cast<int>(ballot)) : 0;
        for (int step = 0; step < STEPS; ++step)
            inclusive_output.value = scanStep(inclusive_output.value, scan_op.op, segment_first_lane, 1 << step);
    }

    template <typename ScanOpT>
    void InclusiveScan(T input, T &inclusive_output, ScanOpT scan_op, T &warp_aggregate) {
        InclusiveScan(input, inclusive_output, scan_op);
        warp_aggregate = ShuffleIndex<LOGICAL_WARP_THREADS>(inclusive_output, LOGICAL_WARP_THREADS - 1, member_mask);
    }

    template <typename ScanOpT, typename IsIntegerT>
    void Update(T /*input*/, T &inclusive, T &exclusive, ScanOpT /*scan_op*/, IsIntegerT /*is_integer*/) {
        exclusive = ShuffleUp<LOGICAL_WARP_THREADS>(inclusive, 1, 0, member_mask);
    }

    void Update(T input, T &inclusive, T &exclusive, ::cuda::std::plus<> /*scan_op*/, ::cuda::std::true_type) {
        exclusive = inclusive - input;
    }

    template <typename ScanOpT, typename IsIntegerT>
    void Update(T /*input*/, T &inclusive, T &exclusive, ScanOpT scan_op, T initial_value, IsIntegerT /*is_integer*/) {
        inclusive = scan_op(initial_value, inclusive);
        exclusive = ShuffleUp<LOGICAL_WARP_THREADS>(inclusive, 1, 0, member_mask);
        if (lane_id == 0) exclusive = initial_value;
    }

    void Update(T input, T &inclusive, T &exclusive, ::cuda::std::plus<> scan_op, T initial_value,
                ::cuda::std::true_type) {
        inclusive = scan_op(initial_value, inclusive);
        exclusive = inclusive - input;
    }

    template <typename ScanOpT, typename IsIntegerT>
    void Update(T input, T &inclusive, T &exclusive, T &warp_aggregate, ScanOpT scan_op, IsIntegerT is_integer) {
        warp_aggregate = ShuffleIndex<LOGICAL_WARP_THREADS>(inclusive, LOGICAL_WARP_THREADS - 1, member_mask);
        Update(input, inclusive, exclusive, scan_op, is_integer);
    }

    template <typename ScanOpT, typename IsIntegerT>
    void Update(T input, T &inclusive, T &exclusive, T &warp_aggregate, ScanOpT scan_op, T initial_value,
                IsIntegerT is_integer) {
        warp_aggregate = ShuffleIndex<LOGICAL_WARP_THREADS>(inclusive, LOGICAL_WARP_THREADS - 1, member_mask);
        Update(input, inclusive, exclusive, scan_op, initial_value, is_integer);
    }
};

}  // namespace detail
CUB_NAMESPACE_END
