// <cub/device/device_segmented_scan.cuh> for the cuda build: cub::DeviceSegmentedScan, which CCCL 3.0
// lacks (newer releases have it). A toolkit that ships the header is used as it is. Otherwise this is
// a plain implementation of the project's own with the same interface and two-phase protocol:
// InclusiveSegmentedScan and ExclusiveSegmentedScan over [begin, end) offset pairs, one block per
// segment scanning its items in tiles with cub::BlockScan and a running prefix between tiles.
#pragma once

#if __has_include_next(<cub/device/device_segmented_scan.cuh>)
#include_next <cub/device/device_segmented_scan.cuh>
#else

#include <cub/config.cuh>

#include <cub/block/block_scan.cuh>
#include <cub/util_type.cuh>

#include <cuda/std/cstdint>
#include <cuda/std/type_traits>
#include <cuda/std/utility>

#include <VexaPlatform/KernelLaunch.h>

CUB_NAMESPACE_BEGIN

namespace detail::vexa_compat {

// Note [Compat segmented scan]: a simple correct scan, not a tuned one. The block's threads load one
// tile of consecutive items, scan it with BlockScan, and carry the tile's aggregate into the next tile
// through a prefix callback; so each result combines earlier positions on the left, as CUB's does.
// Grid-stride over segments, so any signed 64-bit count runs in one launch.
constexpr int segmented_scan_threads = 256;
constexpr ::cuda::std::int64_t segmented_scan_max_blocks = 65535;

template <typename Accumulator, typename ScanOp>
struct RunningPrefix {
    Accumulator running;
    ScanOp op;
    __device__ Accumulator operator()(Accumulator aggregate) {
        const Accumulator before = running;
        running = op(running, aggregate);
        return before;
    }
};

template <bool Exclusive, typename Accumulator, typename InputIteratorT, typename OutputIteratorT,
          typename BeginOffsetIteratorT, typename EndOffsetIteratorT, typename ScanOpT, typename InitValueT>
__global__ void __launch_bounds__(segmented_scan_threads)
    segmentedScanKernel(InputIteratorT d_in, OutputIteratorT d_out, BeginOffsetIteratorT d_begin_offsets,
                        EndOffsetIteratorT d_end_offsets, ::cuda::std::int64_t num_segments, ScanOpT scan_op,
                        InitValueT init_value) {
    using Scan = BlockScan<Accumulator, segmented_scan_threads>;
    __shared__ typename Scan::TempStorage storage;
    for (::cuda::std::int64_t s = blockIdx.x; s < num_segments; s += gridDim.x) {
        const ::cuda::std::int64_t first = static_cast<::cuda::std::int64_t>(d_begin_offsets[s]);
        const ::cuda::std::int64_t last = static_cast<::cuda::std::int64_t>(d_end_offsets[s]);
        if (first >= last) continue;  // uniform across the block, so no barrier is skipped unevenly
        RunningPrefix<Accumulator, ScanOpT> prefix{Accumulator(init_value), scan_op};
        for (::cuda::std::int64_t tile = first; tile < last; tile += segmented_scan_threads) {
            const ::cuda::std::int64_t i = tile + threadIdx.x;
            const bool valid = i < last;
            // Lanes past the end take the segment's first item, so the scan never reads outside it;
            // their results are not written.
            const Accumulator item = Accumulator(d_in[valid ? i : first]);
            Accumulator result;
            if (!Exclusive && tile == first) {
                Accumulator aggregate;
                Scan(storage).InclusiveScan(item, result, scan_op, aggregate);
                prefix.running = aggregate;
            } else if (!Exclusive) {
                Scan(storage).InclusiveScan(item, result, scan_op, prefix);
            } else {
                Scan(storage).ExclusiveScan(item, result, scan_op, prefix);
            }
            __syncthreads();  // the temporary storage is reused by the next tile
            if (valid) d_out[i] = result;
        }
    }
}

template <bool Exclusive, typename Accumulator, typename InputIteratorT, typename OutputIteratorT,
          typename BeginOffsetIteratorT, typename EndOffsetIteratorT, typename ScanOpT, typename InitValueT>
cudaError_t segmentedScan(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in,
                          OutputIteratorT d_out, BeginOffsetIteratorT d_begin_offsets,
                          EndOffsetIteratorT d_end_offsets, ::cuda::std::int64_t num_segments, ScanOpT scan_op,
                          InitValueT init_value, cudaStream_t stream) {
    constexpr size_t required = 1;  // no workspace; one byte, as newer CUB releases report
    if (num_segments < 1) {
        if (!d_temp_storage) temp_storage_bytes = 0;
        return cudaSuccess;
    }
    if (!d_temp_storage) {
        temp_storage_bytes = required;
        return cudaSuccess;
    }
    if (temp_storage_bytes < required) return cudaErrorInvalidValue;
    const unsigned blocks = static_cast<unsigned>(
        num_segments < segmented_scan_max_blocks ? num_segments : segmented_scan_max_blocks);
    vexaLaunch((segmentedScanKernel<Exclusive, Accumulator, InputIteratorT, OutputIteratorT, BeginOffsetIteratorT,
                                    EndOffsetIteratorT, ScanOpT, InitValueT>),
               dim3(blocks), dim3(segmented_scan_threads), 0, stream, d_in, d_out, d_begin_offsets, d_end_offsets,
               num_segments, scan_op, init_value);
    return cudaPeekAtLastError();
}

template <typename Iterator>
using value_of_t = ::cuda::std::remove_cv_t<::cuda::std::remove_reference_t<decltype(*::cuda::std::declval<Iterator>())>>;

}  // namespace detail::vexa_compat

struct DeviceSegmentedScan {
    template <typename InputIteratorT, typename OutputIteratorT, typename BeginOffsetIteratorInputT,
              typename EndOffsetIteratorInputT, typename ScanOpT>
    static cudaError_t InclusiveSegmentedScan(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in,
                                              OutputIteratorT d_out, BeginOffsetIteratorInputT d_in_begin_offsets,
                                              EndOffsetIteratorInputT d_in_end_offsets,
                                              ::cuda::std::int64_t num_segments, ScanOpT scan_op,
                                              cudaStream_t stream = 0) {
        using Value = detail::vexa_compat::value_of_t<InputIteratorT>;
        using Accumulator = ::cuda::std::decay_t<::cuda::std::invoke_result_t<ScanOpT &, Value, Value>>;
        // The initial value is unused by the inclusive form; any accumulator value does.
        return detail::vexa_compat::segmentedScan<false, Accumulator>(
            d_temp_storage, temp_storage_bytes, d_in, d_out, d_in_begin_offsets, d_in_end_offsets, num_segments,
            scan_op, Accumulator{}, stream);
    }

    template <typename InputIteratorT, typename OutputIteratorT, typename BeginOffsetIteratorInputT,
              typename EndOffsetIteratorInputT, typename ScanOpT, typename InitValueT>
    static cudaError_t ExclusiveSegmentedScan(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in,
                                              OutputIteratorT d_out, BeginOffsetIteratorInputT d_in_begin_offsets,
                                              EndOffsetIteratorInputT d_in_end_offsets,
                                              ::cuda::std::int64_t num_segments, ScanOpT scan_op,
                                              InitValueT init_value, cudaStream_t stream = 0) {
        using Value = detail::vexa_compat::value_of_t<InputIteratorT>;
        using Accumulator = ::cuda::std::decay_t<::cuda::std::invoke_result_t<ScanOpT &, InitValueT, Value>>;
        return detail::vexa_compat::segmentedScan<true, Accumulator>(
            d_temp_storage, temp_storage_bytes, d_in, d_out, d_in_begin_offsets, d_in_end_offsets, num_segments,
            scan_op, init_value, stream);
    }
};

CUB_NAMESPACE_END

#endif
