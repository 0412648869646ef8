// Emulated <cub/device/device_scan.cuh>: cub::DeviceScan with CUB's interface and two-phase
// temporary-storage protocol, each call one stream operation on the host (left to right, so any
// associative operator gives CUB's result; in-place scans are allowed as in CUB). Offered:
// ExclusiveSum, InclusiveSum, ExclusiveScan, InclusiveScan, InclusiveScanInit.
#pragma once

#include <cub/config.cuh>

#include <cub/util_type.cuh>

#include <cuda/std/functional>

#include "../../../DeviceCubAlgorithms.h"

CUB_NAMESPACE_BEGIN

struct DeviceScan {
    template <typename InputIteratorT, typename OutputIteratorT, typename ScanOpT, typename InitValueT,
              typename NumItemsT>
    static cudaError_t ExclusiveScan(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in,
                                     OutputIteratorT d_out, ScanOpT scan_op, InitValueT init_value,
                                     NumItemsT num_items, cudaStream_t stream = 0) {
        using Value = ::VexaEmulation::Device::Cub::ValueOf<InputIteratorT>;
        using Accumulator = ::VexaEmulation::Device::Cub::AccumulatorOf<ScanOpT, InitValueT, Value>;
        const int64_t count = static_cast<int64_t>(num_items);
        return ::VexaEmulation::Device::Cub::storageProtocolCall(d_temp_storage, temp_storage_bytes, stream,
                                                                 "cub::DeviceScan::ExclusiveScan",
                                                                 [=]() mutable -> cudaError_t {
            Accumulator running = static_cast<Accumulator>(init_value);
            for (int64_t i = 0; i < count; ++i) {
                const Accumulator next = scan_op(running, d_in[i]);  // read before the in-place write
                *(d_out + i) = running;
                running = next;
            }
            return cudaSuccess;
        });
    }

    template <typename InputIteratorT, typename OutputIteratorT, typename ScanOpT, typename NumItemsT>
    static cudaError_t InclusiveScan(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in,
                                     OutputIteratorT d_out, ScanOpT scan_op, NumItemsT num_items,
                                     cudaStream_t stream = 0) {
        using Value = ::VexaEmulation::Device::Cub::ValueOf<InputIteratorT>;
        using Accumulator = ::VexaEmulation::Device::Cub::AccumulatorOf<ScanOpT, Value, Value>;
        const int64_t count = static_cast<int64_t>(num_items);
        return ::VexaEmulation::Device::Cub::storageProtocolCall(d_temp_storage, temp_storage_bytes, stream,
                                                                 "cub::DeviceScan::InclusiveScan",
                                                                 [=]() mutable -> cudaError_t {
            if (count <= 0) return cudaSuccess;
            Accumulator running = static_cast<Accumulator>(d_in[0]);
            *(d_out + 0) = running;
            for (int64_t i = 1; i < count; ++i) {
                running = scan_op(running, d_in[i]);
                *(d_out + i) = running;
            }
            return cudaSuccess;
        });
    }

    template <typename InputIteratorT, typename OutputIteratorT, typename ScanOpT, typename InitValueT,
              typename NumItemsT>
    static cudaError_t InclusiveScanInit(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in,
                                         OutputIteratorT d_out, ScanOpT scan_op, InitValueT init_value,
                                         NumItemsT num_items, cudaStream_t stream = 0) {
        using Value = ::VexaEmulation::Device::Cub::ValueOf<InputIteratorT>;
        using Accumulator = ::VexaEmulation::Device::Cub::AccumulatorOf<ScanOpT, InitValueT, Value>;
        const int64_t count = static_cast<int64_t>(num_items);
        return ::VexaEmulation::Device::Cub::storageProtocolCall(d_temp_storage, temp_storage_bytes, stream,
                                                                 "cub::DeviceScan::InclusiveScanInit",
                                                                 [=]() mutable -> cudaError_t {
            Accumulator running = static_cast<Accumulator>(init_value);
            for (int64_t i = 0; i < count; ++i) {
                running = scan_op(running, d_in[i]);
                *(d_out + i) = running;
            }
            return cudaSuccess;
        });
    }

    template <typename InputIteratorT, typename OutputIteratorT, typename NumItemsT>
    static cudaError_t ExclusiveSum(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in,
                                    OutputIteratorT d_out, NumItemsT num_items, cudaStream_t stream = 0) {
        using Value = ::VexaEmulation::Device::Cub::ValueOf<InputIteratorT>;
        return ExclusiveScan(d_temp_storage, temp_storage_bytes, d_in, d_out, ::cuda::std::plus<>{}, Value{}, num_items,
                             stream);
    }

    template <typename InputIteratorT, typename OutputIteratorT, typename NumItemsT>
    static cudaError_t InclusiveSum(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in,
                                    OutputIteratorT d_out, NumItemsT num_items, cudaStream_t stream = 0) {
        return InclusiveScan(d_temp_storage, temp_storage_bytes, d_in, d_out, ::cuda::std::plus<>{}, num_items, stream);
    }
};

CUB_NAMESPACE_END
