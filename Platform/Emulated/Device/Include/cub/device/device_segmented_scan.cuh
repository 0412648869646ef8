// Emulated <cub/device/device_segmented_scan.cuh>: cub::DeviceSegmentedScan with CUB's interface and
// two-phase temporary-storage protocol, each call one stream operation on the host. Offered:
// InclusiveSegmentedScan and ExclusiveSegmentedScan over [begin, end) offset pairs, with the signed
// 64-bit segment count. Each segment is scanned left to right (any associative operator gives CUB's
// result); in-place scans are allowed as in CUB. Positions outside every segment are not written, and
// an empty segment writes nothing.
#pragma once

#include <cub/config.cuh>

#include <cub/util_type.cuh>

#include <cuda/std/cstdint>

#include "../../../DeviceCubAlgorithms.h"

CUB_NAMESPACE_BEGIN

struct DeviceSegmentedScan {
    template <typename InputIteratorT, typename OutputIteratorT, typename BeginOffsetIteratorInputT,
              typename EndOffsetIteratorInputT, typename ScanOpT>
    static cudaError_t InclusiveSegmentedScan(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in,
                                              OutputIteratorT d_out, BeginOffsetIteratorInputT d_in_begin_offsets,
                                              EndOffsetIteratorInputT d_in_end_offsets,
                                              ::cuda::std::int64_t num_segments, ScanOpT scan_op,
                                              cudaStream_t stream = 0) {
        using Value = ::VexaEmulation::Device::Cub::ValueOf<InputIteratorT>;
        using Accumulator = ::VexaEmulation::Device::Cub::AccumulatorOf<ScanOpT, Value, Value>;
        cudaError_t status;
        if (answerEmptyOrQuery(d_temp_storage, temp_storage_bytes, num_segments, status)) return status;
        return ::VexaEmulation::submitLibraryCall(stream, "cub::DeviceSegmentedScan::InclusiveSegmentedScan",
                                                  [=]() mutable -> cudaError_t {
            for (int64_t s = 0; s < num_segments; ++s) {
                const int64_t first = static_cast<int64_t>(d_in_begin_offsets[s]);
                const int64_t last = static_cast<int64_t>(d_in_end_offsets[s]);
                if (first >= last) continue;
                Accumulator running = static_cast<Accumulator>(d_in[first]);
                *(d_out + first) = running;
                for (int64_t i = first + 1; i < last; ++i) {
                    running = scan_op(running, d_in[i]);
                    *(d_out + i) = running;
                }
            }
            return cudaSuccess;
        });
    }

    template <typename InputIteratorT, typename OutputIteratorT, typename BeginOffsetIteratorInputT,
              typename EndOffsetIteratorInputT, typename ScanOpT, typename InitValueT>
    static cudaError_t ExclusiveSegmentedScan(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in,
                                              OutputIteratorT d_out, BeginOffsetIteratorInputT d_in_begin_offsets,
                                              EndOffsetIteratorInputT d_in_end_offsets,
                                              ::cuda::std::int64_t num_segments, ScanOpT scan_op,
                                              InitValueT init_value, cudaStream_t stream = 0) {
        using Value = ::VexaEmulation::Device::Cub::ValueOf<InputIteratorT>;
        using Accumulator = ::VexaEmulation::Device::Cub::AccumulatorOf<ScanOpT, InitValueT, Value>;
        cudaError_t status;
        if (answerEmptyOrQuery(d_temp_storage, temp_storage_bytes, num_segments, status)) return status;
        return ::VexaEmulation::submitLibraryCall(stream, "cub::DeviceSegmentedScan::ExclusiveSegmentedScan",
                                                  [=]() mutable -> cudaError_t {
            for (int64_t s = 0; s < num_segments; ++s) {
                const int64_t first = static_cast<int64_t>(d_in_begin_offsets[s]);
                const int64_t last = static_cast<int64_t>(d_in_end_offsets[s]);
                Accumulator running = static_cast<Accumulator>(init_value);
                for (int64_t i = first; i < last; ++i) {
                    const Accumulator next = scan_op(running, d_in[i]);  // read before the in-place write
                    *(d_out + i) = running;
                    running = next;
                }
            }
            return cudaSuccess;
        });
    }

private:
    // The bytes these scans ask for, as the CUB release the library targets reports them (callers
    // record the figure in their plans, so it is kept rather than the emulation's usual token).
    static constexpr size_t temporary_storage_bytes = 1;

    // No segments: success at once, with nothing enqueued (a size query learns that no storage is
    // needed). Otherwise the usual storage protocol.
    static bool answerEmptyOrQuery(void *d_temp_storage, size_t &temp_storage_bytes, ::cuda::std::int64_t num_segments,
                                   cudaError_t &status) {
        if (num_segments < 1) {
            if (!d_temp_storage) temp_storage_bytes = 0;
            status = cudaSuccess;
            return true;
        }
        return ::VexaEmulation::answerTemporaryStorageQuery(d_temp_storage, temp_storage_bytes, temporary_storage_bytes,
                                                            status);
    }
};

CUB_NAMESPACE_END
