// Emulated <cub/device/device_radix_sort.cuh>: cub::DeviceRadixSort with CUB's interface and
// two-phase temporary-storage protocol, each call one stream operation on the host: a stable sort by
// the key bits [begin_bit, end_bit) with CUB's key ordering (signed and floating keys by value, -0.0
// equal to +0.0). Offered: SortPairs, SortPairsDescending, SortKeys, SortKeysDescending (pointer forms).
#pragma once

#include <cub/config.cuh>

#include <cub/util_type.cuh>

#include "../../../DeviceCubAlgorithms.h"

CUB_NAMESPACE_BEGIN

struct DeviceRadixSort {
    template <typename KeyT, typename ValueT, typename NumItemsT>
    static cudaError_t SortPairs(void *d_temp_storage, size_t &temp_storage_bytes, const KeyT *d_keys_in,
                                 KeyT *d_keys_out, const ValueT *d_values_in, ValueT *d_values_out, NumItemsT num_items,
                                 int begin_bit = 0, int end_bit = sizeof(KeyT) * 8, cudaStream_t stream = 0) {
        return ::VexaEmulation::Device::Cub::sortPairs(d_temp_storage, temp_storage_bytes, d_keys_in, d_keys_out,
                                                       d_values_in, d_values_out, static_cast<int64_t>(num_items),
                                                       begin_bit, end_bit, false, stream, "cub::DeviceRadixSort::SortPairs");
    }

    template <typename KeyT, typename ValueT, typename NumItemsT>
    static cudaError_t SortPairsDescending(void *d_temp_storage, size_t &temp_storage_bytes, const KeyT *d_keys_in,
                                           KeyT *d_keys_out, const ValueT *d_values_in, ValueT *d_values_out,
                                           NumItemsT num_items, int begin_bit = 0, int end_bit = sizeof(KeyT) * 8,
                                           cudaStream_t stream = 0) {
        return ::VexaEmulation::Device::Cub::sortPairs(d_temp_storage, temp_storage_bytes, d_keys_in, d_keys_out,
                                                       d_values_in, d_values_out, static_cast<int64_t>(num_items),
                                                       begin_bit, end_bit, true, stream,
                                                       "cub::DeviceRadixSort::SortPairsDescending");
    }

    template <typename KeyT, typename NumItemsT>
    static cudaError_t SortKeys(void *d_temp_storage, size_t &temp_storage_bytes, const KeyT *d_keys_in, KeyT *d_keys_out,
                                NumItemsT num_items, int begin_bit = 0, int end_bit = sizeof(KeyT) * 8,
                                cudaStream_t stream = 0) {
        return ::VexaEmulation::Device::Cub::sortPairs<KeyT, NullType>(
            d_temp_storage, temp_storage_bytes, d_keys_in, d_keys_out, nullptr, nullptr,
            static_cast<int64_t>(num_items), begin_bit, end_bit, false, stream, "cub::DeviceRadixSort::SortKeys");
    }

    template <typename KeyT, typename NumItemsT>
    static cudaError_t SortKeysDescending(void *d_temp_storage, size_t &temp_storage_bytes, const KeyT *d_keys_in,
                                          KeyT *d_keys_out, NumItemsT num_items, int begin_bit = 0,
                                          int end_bit = sizeof(KeyT) * 8, cudaStream_t stream = 0) {
        return ::VexaEmulation::Device::Cub::sortPairs<KeyT, NullType>(
            d_temp_storage, temp_storage_bytes, d_keys_in, d_keys_out, nullptr, nullptr,
            static_cast<int64_t>(num_items), begin_bit, end_bit, true, stream,
            "cub::DeviceRadixSort::SortKeysDescending");
    }
};

CUB_NAMESPACE_END
