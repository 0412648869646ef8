// Emulated <cub/device/device_reduce.cuh>: cub::DeviceReduce with CUB's interface and two-phase
// temporary-storage protocol, each call one stream operation on the host (see
// Device/DeviceCubAlgorithms.h). Offered: Reduce, Sum, Min, Max, TransformReduce, ReduceByKey.
#pragma once

#include <cub/config.cuh>

#include <cub/util_type.cuh>

#include <cuda/functional>
#include <cuda/std/functional>

#include "../../../DeviceCubAlgorithms.h"

CUB_NAMESPACE_BEGIN

struct DeviceReduce {
    template <typename InputIteratorT, typename OutputIteratorT, typename ReductionOpT, typename T, typename NumItemsT>
    static cudaError_t Reduce(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in,
                              OutputIteratorT d_out, NumItemsT num_items, ReductionOpT reduction_op, T init,
                              cudaStream_t stream = 0) {
        using Value = ::VexaEmulation::Device::Cub::ValueOf<InputIteratorT>;
        using Accumulator = ::VexaEmulation::Device::Cub::AccumulatorOf<ReductionOpT, T, Value>;
        const int64_t count = static_cast<int64_t>(num_items);
        return ::VexaEmulation::Device::Cub::storageProtocolCall(d_temp_storage, temp_storage_bytes, stream,
                                                                 "cub::DeviceReduce::Reduce",
                                                                 [=]() mutable -> cudaError_t {
            *d_out = ::VexaEmulation::Device::Cub::pairwiseReduce<Accumulator>(
                count, ::VexaEmulation::Device::Cub::itemReader(d_in, 0), reduction_op, Accumulator(init));
            return cudaSuccess;
        });
    }

    template <typename InputIteratorT, typename OutputIteratorT, typename ReductionOpT, typename TransformOpT,
              typename T, typename NumItemsT>
    static cudaError_t TransformReduce(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in,
                                       OutputIteratorT d_out, NumItemsT num_items, ReductionOpT reduction_op,
                                       TransformOpT transform_op, T init, cudaStream_t stream = 0) {
        using Value = std::decay_t<std::invoke_result_t<TransformOpT &, ::VexaEmulation::Device::Cub::ValueOf<InputIteratorT>>>;
        using Accumulator = ::VexaEmulation::Device::Cub::AccumulatorOf<ReductionOpT, T, Value>;
        const int64_t count = static_cast<int64_t>(num_items);
        return ::VexaEmulation::Device::Cub::storageProtocolCall(d_temp_storage, temp_storage_bytes, stream,
                                                                 "cub::DeviceReduce::TransformReduce",
                                                                 [=]() mutable -> cudaError_t {
            *d_out = ::VexaEmulation::Device::Cub::pairwiseReduce<Accumulator>(
                count, ::VexaEmulation::Device::Cub::itemReader(d_in, 0, transform_op), reduction_op, Accumulator(init));
            return cudaSuccess;
        });
    }

    template <typename InputIteratorT, typename OutputIteratorT, typename NumItemsT>
    static cudaError_t Sum(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in, OutputIteratorT d_out,
                           NumItemsT num_items, cudaStream_t stream = 0) {
        using Value = ::VexaEmulation::Device::Cub::ValueOf<InputIteratorT>;
        return Reduce(d_temp_storage, temp_storage_bytes, d_in, d_out, num_items, ::cuda::std::plus<>{}, Value{}, stream);
    }

    template <typename InputIteratorT, typename OutputIteratorT, typename NumItemsT>
    static cudaError_t Min(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in, OutputIteratorT d_out,
                           NumItemsT num_items, cudaStream_t stream = 0) {
        using Value = ::VexaEmulation::Device::Cub::ValueOf<InputIteratorT>;
        return Reduce(d_temp_storage, temp_storage_bytes, d_in, d_out, num_items, ::cuda::minimum<>{},
                      ::cuda::std::numeric_limits<Value>::max(), stream);
    }

    template <typename InputIteratorT, typename OutputIteratorT, typename NumItemsT>
    static cudaError_t Max(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in, OutputIteratorT d_out,
                           NumItemsT num_items, cudaStream_t stream = 0) {
        using Value = ::VexaEmulation::Device::Cub::ValueOf<InputIteratorT>;
        return Reduce(d_temp_storage, temp_storage_bytes, d_in, d_out, num_items, ::cuda::maximum<>{},
                      ::cuda::std::numeric_limits<Value>::lowest(), stream);
    }

    /// Runs of equal consecutive keys reduce to one (key, aggregate) each; *d_num_runs_out gets the count.
    template <typename KeysInputIteratorT, typename UniqueOutputIteratorT, typename ValuesInputIteratorT,
              typename AggregatesOutputIteratorT, typename NumRunsOutputIteratorT, typename ReductionOpT,
              typename NumItemsT>
    static cudaError_t ReduceByKey(void *d_temp_storage, size_t &temp_storage_bytes, KeysInputIteratorT d_keys_in,
                                   UniqueOutputIteratorT d_unique_out, ValuesInputIteratorT d_values_in,
                                   AggregatesOutputIteratorT d_aggregates_out, NumRunsOutputIteratorT d_num_runs_out,
                                   ReductionOpT reduction_op, NumItemsT num_items, cudaStream_t stream = 0) {
        using Value = ::VexaEmulation::Device::Cub::ValueOf<ValuesInputIteratorT>;
        using Accumulator = ::VexaEmulation::Device::Cub::AccumulatorOf<ReductionOpT, Value, Value>;
        const int64_t count = static_cast<int64_t>(num_items);
        return ::VexaEmulation::Device::Cub::storageProtocolCall(d_temp_storage, temp_storage_bytes, stream,
                                                                 "cub::DeviceReduce::ReduceByKey",
                                                                 [=]() mutable -> cudaError_t {
            int64_t runs = 0;
            for (int64_t first = 0; first < count;) {
                const auto key = d_keys_in[first];
                Accumulator aggregate = static_cast<Accumulator>(d_values_in[first]);
                int64_t next = first + 1;
                for (; next < count && d_keys_in[next] == key; ++next) aggregate = reduction_op(aggregate, d_values_in[next]);
                *(d_unique_out + runs) = key;
                *(d_aggregates_out + runs) = aggregate;
                ++runs;
                first = next;
            }
            *d_num_runs_out = runs;
            return cudaSuccess;
        });
    }
};

CUB_NAMESPACE_END
