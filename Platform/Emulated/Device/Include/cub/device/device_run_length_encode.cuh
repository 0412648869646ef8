// Emulated <cub/device/device_run_length_encode.cuh>: cub::DeviceRunLengthEncode::Encode with CUB's
// interface and two-phase temporary-storage protocol, as one stream operation on the host.
#pragma once

#include <cub/config.cuh>

#include <cub/util_type.cuh>

#include "../../../DeviceCubAlgorithms.h"

CUB_NAMESPACE_BEGIN

struct DeviceRunLengthEncode {
    /// Each maximal run of equal consecutive items becomes one unique item and its length.
    template <typename InputIteratorT, typename UniqueOutputIteratorT, typename LengthsOutputIteratorT,
              typename NumRunsOutputIteratorT, typename NumItemsT>
    static cudaError_t Encode(void *d_temp_storage, size_t &temp_storage_bytes, InputIteratorT d_in,
                              UniqueOutputIteratorT d_unique_out, LengthsOutputIteratorT d_counts_out,
                              NumRunsOutputIteratorT d_num_runs_out, NumItemsT num_items, cudaStream_t stream = 0) {
        const int64_t count = static_cast<int64_t>(num_items);
        return ::VexaEmulation::Device::Cub::storageProtocolCall(d_temp_storage, temp_storage_bytes, stream,
                                                                 "cub::DeviceRunLengthEncode::Encode",
                                                                 [=]() mutable -> cudaError_t {
            int64_t runs = 0;
            for (int64_t first = 0; first < count;) {
                const auto item = d_in[first];
                int64_t next = first + 1;
                while (next < count && d_in[next] == item) ++next;
                *(d_unique_out + runs) = item;
                *(d_counts_out + runs) = next - first;
                ++runs;
                first = next;
            }
            *d_num_runs_out = runs;
            return cudaSuccess;
        });
    }
};

CUB_NAMESPACE_END
