// Emulated <cub/device/device_segmented_reduce.cuh>: cub::DeviceSegmentedReduce with CUB's interface
// and two-phase temporary-storage protocol, each call one stream operation on the host. Offered:
// Reduce over [begin, end) offset pairs, Reduce with a fixed segment size (the overload newer CCCL
// releases add), Sum, Min, Max. An empty segment gets the initial value.
#pragma once

#include <cub/config.cuh>

#include <cub/util_type.cuh>

#include <cuda/functional>
#include <cuda/std/functional>

#include "../../../DeviceCubAlgorithms.h"

CUB_NAMESPACE_BEGIN

struct DeviceSegmentedReduce {
    template <typename InputIteratorT, typename OutputIteratorT, typename BeginOffsetIteratorT,
              typename EndOffsetIteratorT, typename ReductionOpT, typename T>
        requires(!std::is_integral_v<BeginOffsetIteratorT>)
    static cudaError_t Reduce(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in,
                              OutputIteratorT d_out, ::cuda::std::int64_t num_segments,
                              BeginOffsetIteratorT d_begin_offsets, EndOffsetIteratorT d_end_offsets,
                              ReductionOpT reduction_op, T initial_value, cudaStream_t stream = 0) {
        using Value = ::VexaEmulation::Device::Cub::ValueOf<InputIteratorT>;
        using Accumulator = ::VexaEmulation::Device::Cub::AccumulatorOf<ReductionOpT, T, Value>;
        return ::VexaEmulation::Device::Cub::storageProtocolCall(
            d_temp_storage, temp_storage_bytes, stream, "cub::DeviceSegmentedReduce::Reduce", true,
            [=]() mutable -> cudaError_t {
                // Segments are independent: they share out over the kernel workers.
                ::VexaEmulation::runLibraryHostLoop(num_segments, 1, [&](int64_t begin, int64_t end) {
                    for (int64_t s = begin; s < end; ++s) {
                        const int64_t first = static_cast<int64_t>(d_begin_offsets[s]);
                        const int64_t last = static_cast<int64_t>(d_end_offsets[s]);
                        *(d_out + s) = ::VexaEmulation::Device::Cub::pairwiseReduce<Accumulator>(
                            last - first, ::VexaEmulation::Device::Cub::itemReader(d_in, first), reduction_op,
                            Accumulator(initial_value));
                    }
                });
                return cudaSuccess;
            },
            ::VexaEmulation::Device::Cub::segmentedReductionStorageBytes);
    }

    /// Every segment has `segment_size` consecutive items; segment s starts at s * segment_size.
    template <typename InputIteratorT, typename OutputIteratorT, typename ReductionOpT, typename T>
    static cudaError_t Reduce(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in,
                              OutputIteratorT d_out, ::cuda::std::int64_t num_segments, int segment_size,
                              ReductionOpT reduction_op, T initial_value, cudaStream_t stream = 0) {
        using Value = ::VexaEmulation::Device::Cub::ValueOf<InputIteratorT>;
        using Accumulator = ::VexaEmulation::Device::Cub::AccumulatorOf<ReductionOpT, T, Value>;
        return ::VexaEmulation::Device::Cub::storageProtocolCall(d_temp_storage, temp_storage_bytes, stream,
                                                                 "cub::DeviceSegmentedReduce::Reduce",
                                                                 segment_size >= 0 && num_segments >= 0,
                                                                 [=]() mutable -> cudaError_t {
            // Segments are independent: they share out over the kernel workers, some ten thousand
            // items to a range.
            const int64_t grain = segment_size >= 16384 ? 1 : 16384 / (segment_size < 1 ? 1 : segment_size);
            ::VexaEmulation::runLibraryHostLoop(num_segments, grain, [&](int64_t begin, int64_t end) {
                for (int64_t s = begin; s < end; ++s) {
                    const int64_t first = s * int64_t(segment_size);
                    *(d_out + s) = ::VexaEmulation::Device::Cub::pairwiseReduce<Accumulator>(
                        segment_size, ::VexaEmulation::Device::Cub::itemReader(d_in, first), reduction_op,
                        Accumulator(initial_value));
                }
            });
            return cudaSuccess;
        }, ::VexaEmulation::Device::Cub::segmentedReductionStorageBytes);
    }

    template <typename InputIteratorT, typename OutputIteratorT, typename BeginOffsetIteratorT,
              typename EndOffsetIteratorT>
    static cudaError_t Sum(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in, OutputIteratorT d_out,
                           ::cuda::std::int64_t num_segments, BeginOffsetIteratorT d_begin_offsets,
                           EndOffsetIteratorT d_end_offsets, cudaStream_t stream = 0) {
        using Value = ::VexaEmulation::Device::Cub::ValueOf<InputIteratorT>;
        return Reduce(d_temp_storage, temp_storage_bytes, d_in, d_out, num_segments, d_begin_offsets, d_end_offsets,
                      ::cuda::std::plus<>{}, Value{}, stream);
    }

    template <typename InputIteratorT, typename OutputIteratorT, typename BeginOffsetIteratorT,
              typename EndOffsetIteratorT>
    static cudaError_t Min(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in, OutputIteratorT d_out,
                           ::cuda::std::int64_t num_segments, BeginOffsetIteratorT d_begin_offsets,
                           EndOffsetIteratorT d_end_offsets, cudaStream_t stream = 0) {
        using Value = ::VexaEmulation::Device::Cub::ValueOf<InputIteratorT>;
        return Reduce(d_temp_storage, temp_storage_bytes, d_in, d_out, num_segments, d_begin_offsets, d_end_offsets,
                      ::cuda::minimum<>{}, ::cuda::std::numeric_limits<Value>::max(), stream);
    }

    template <typename InputIteratorT, typename OutputIteratorT, typename BeginOffsetIteratorT,
              typename EndOffsetIteratorT>
    static cudaError_t Max(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in, OutputIteratorT d_out,
                           ::cuda::std::int64_t num_segments, BeginOffsetIteratorT d_begin_offsets,
                           EndOffsetIteratorT d_end_offsets, cudaStream_t stream = 0) {
        using Value = ::VexaEmulation::Device::Cub::ValueOf<InputIteratorT>;
        return Reduce(d_temp_storage, temp_storage_bytes, d_in, d_out, num_segments, d_begin_offsets, d_end_offsets,
                      ::cuda::maximum<>{}, ::cuda::std::numeric_limits<Value>::lowest(), stream);
    }
};

CUB_NAMESPACE_END
