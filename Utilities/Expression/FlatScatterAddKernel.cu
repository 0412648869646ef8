// The flat scatter-add: pair materialisation, radix sort, reduce-by-key and the sparse update; see
// FlatScatterAddKernel.h.
#include "Utilities/Expression/FlatScatterAddKernel.h"

#include "Utilities/Common/CusparseStatus.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Cub/CubTemporaryStorage.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cub/device/device_radix_sort.cuh>
#include <cub/device/device_reduce.cuh>

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {
namespace {

template <typename T>
struct FlatScatterAddPlus {
    __host__ __device__ T operator()(const T &a, const T &b) const { return a + b; }
};

/// A pair per update: its key and value, or (0, 0) when the index names nothing.
template <typename T>
__global__ void materializeFlatScatterAddPairsKernel(const T *updates, const uint32_t *indices, uint32_t *keysOut,
                                                     T *valuesOut, uint64_t numUpdates, uint64_t outputNumel) {
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= numUpdates)
        return;
    const uint32_t k = indices[i];
    if (k == 0xFFFFFFFFu || static_cast<uint64_t>(k) >= outputNumel) {
        keysOut[i] = 0;
        valuesOut[i] = T(0);
    } else {
        keysOut[i] = k;
        valuesOut[i] = updates[i];
    }
}

/// Writes each merged (key, sum) into the zeroed output. The keys are distinct, so no two threads
/// write one element; the count of merged keys is read on the device.
template <typename T>
__global__ void scatterMergedPairsKernel(const uint32_t *uniqueKeys, const T *reducedValues, const uint32_t *numUnique,
                                         T *output, uint64_t capacity) {
    const uint64_t count = *numUnique < capacity ? *numUnique : capacity;
    const uint64_t stride = static_cast<uint64_t>(blockDim.x) * gridDim.x;
    for (uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < count; i += stride)
        output[uniqueKeys[i]] = reducedValues[i];
}

cudaDataType cudaValueTypeFor(DataType type) {
    if (type == DataType::FP32)
        return CUDA_R_32F;
    throw std::runtime_error("Flat scatter-add currently supports only FP32 update/output tensors.");
}

[[noreturn]] void unknownPolicy() { throw std::runtime_error("Unknown flat scatter-add index policy."); }

void requireFp32ReducedValues(DataType type) {
    if (type != DataType::FP32)
        throw std::runtime_error("Flat scatter-add currently supports only FP32 reduced values.");
}

TensorPlacement placementOf(const Tensor &t) { return t.getPlacement(); }

uint64_t querySortPairsTempBytes(const Tensor &keys_in, const Tensor &keys_out, const Tensor &values_in,
                                 const Tensor &values_out, uint64_t items) {
    if (items == 0)
        return 1;
    if (keys_in.getDataType() != DataType::UINT32 || keys_out.getDataType() != DataType::UINT32 ||
        values_in.getDataType() != DataType::FP32 || values_out.getDataType() != DataType::FP32)
        throw std::runtime_error("Flat scatter-add sort expects UINT32 keys and FP32 values.");
    const int cub_items = static_cast<int>(CubDevicePrimitiveSupport::checkedCubNumItems(items));
    size_t bytes = 0;
    VEXA_CHECK_STATUS(cub::DeviceRadixSort::SortPairs(nullptr, bytes, keys_in.getMemPtr<uint32_t>(),
                                                      const_cast<uint32_t *>(keys_out.getMemPtr<uint32_t>()),
                                                      values_in.getMemPtr<float>(),
                                                      const_cast<float *>(values_out.getMemPtr<float>()), cub_items,
                                                      0, static_cast<int>(8 * sizeof(uint32_t))));
    return std::max<uint64_t>(bytes, 1);
}

uint64_t queryReduceByKeyTempBytes(const Tensor &sorted_keys, const Tensor &unique_keys, const Tensor &sorted_values,
                                   const Tensor &reduced_values, const Tensor &num_unique, uint64_t items) {
    if (items == 0)
        return 1;
    requireFp32ReducedValues(sorted_values.getDataType());
    requireFp32ReducedValues(reduced_values.getDataType());
    const int cub_items = static_cast<int>(CubDevicePrimitiveSupport::checkedCubNumItems(items));
    size_t bytes = 0;
    VEXA_CHECK_STATUS(cub::DeviceReduce::ReduceByKey(
        nullptr, bytes, sorted_keys.getMemPtr<uint32_t>(), const_cast<uint32_t *>(unique_keys.getMemPtr<uint32_t>()),
        sorted_values.getMemPtr<float>(), const_cast<float *>(reduced_values.getMemPtr<float>()),
        const_cast<uint32_t *>(num_unique.getMemPtr<uint32_t>()), FlatScatterAddPlus<float>(), cub_items));
    return std::max<uint64_t>(bytes, 1);
}

}  // namespace

BuiltFlatScatterAdd::~BuiltFlatScatterAdd() {
    if (sparse_vec != nullptr)
        VEXA_CHECK_STATUS_NOTHROW(cusparseDestroySpVec(sparse_vec), "BuiltFlatScatterAdd", "cusparseDestroySpVec");
    if (dense_vec != nullptr)
        VEXA_CHECK_STATUS_NOTHROW(cusparseDestroyDnVec(dense_vec), "BuiltFlatScatterAdd", "cusparseDestroyDnVec");
    if (cusparse_handle != nullptr)
        VEXA_CHECK_STATUS_NOTHROW(cusparseDestroy(cusparse_handle), "BuiltFlatScatterAdd", "cusparseDestroy");
}

std::shared_ptr<BuiltFlatScatterAdd> prepareFlatScatterAdd(const Tensor &updates, const Tensor &indices,
                                                           Tensor &output, FlatScatterAddIndexPolicy policy) {
    if (!(placementOf(updates) == placementOf(indices)) || !(placementOf(updates) == placementOf(output)))
        throw std::runtime_error("Flat scatter-add updates, indices, and output must be on the same placement.");
    if (indices.getDataType() != DataType::UINT32)
        throw std::runtime_error("Flat scatter-add indices must be UINT32.");
    if (updates.getDataType() != output.getDataType())
        throw std::runtime_error("Flat scatter-add updates and output must have the same dtype.");
    if (updates.getDataType() != DataType::FP32)
        throw std::runtime_error("Flat scatter-add currently supports only FP32 update/output tensors.");
    if (indices.getDimensions() != updates.getDimensions())
        throw std::runtime_error("Flat scatter-add updates and indices must have the same shape.");
    auto built = std::make_shared<BuiltFlatScatterAdd>();
    built->num_updates = updates.getTotalNumElements();
    built->output_numel = output.getTotalNumElements();
    built->value_dtype = updates.getDataType();
    built->index_policy = policy;
    built->prepared_output = output;
    const TensorPlacement placement = output.getPlacement();
    const uint64_t length = std::max<uint64_t>(built->num_updates, 1);
    const TensorDescriptor keyDescriptor(DataType::UINT32, {length}), valueDescriptor(built->value_dtype, {length});
    const cudaDataType value_type = cudaValueTypeFor(built->value_dtype);
    VEXA_CHECK_STATUS(cusparseCreate(&built->cusparse_handle));
    VEXA_CHECK_STATUS(cusparseSetPointerMode(built->cusparse_handle, CUSPARSE_POINTER_MODE_HOST));
    const Tensor &flat_indices = indices;
    switch (policy) {
        case FlatScatterAddIndexPolicy::Direct:
            if (built->num_updates > 0) {
                built->prepared_indices = indices;
                built->prepared_updates = updates;
                VEXA_CHECK_STATUS(cusparseCreateSpVec(
                    &built->sparse_vec, static_cast<int64_t>(built->output_numel),
                    static_cast<int64_t>(built->num_updates), const_cast<uint32_t *>(flat_indices.getMemPtr<uint32_t>()),
                    const_cast<float *>(updates.getMemPtr<float>()), CUSPARSE_INDEX_32I, CUSPARSE_INDEX_BASE_ZERO,
                    value_type));
            } else {
                built->materialized_keys = Tensor(placement, keyDescriptor);
                built->materialized_values = Tensor(placement, valueDescriptor);
                VEXA_CHECK_STATUS(cusparseCreateSpVec(&built->sparse_vec, static_cast<int64_t>(built->output_numel), 1,
                                                      built->materialized_keys.getMemPtr<uint32_t>(),
                                                      built->materialized_values.getMemPtr<float>(),
                                                      CUSPARSE_INDEX_32I, CUSPARSE_INDEX_BASE_ZERO, value_type));
            }
            break;
        case FlatScatterAddIndexPolicy::SortAndReduce:
            built->materialized_keys = Tensor(placement, keyDescriptor);
            built->materialized_values = Tensor(placement, valueDescriptor);
            built->sorted_keys = Tensor(placement, keyDescriptor);
            built->sorted_values = Tensor(placement, valueDescriptor);
            built->unique_keys = Tensor(placement, keyDescriptor);
            built->reduced_values = Tensor(placement, valueDescriptor);
            built->num_unique = Tensor(placement, TensorDescriptor(DataType::UINT32, {1}));
            built->sort_temp_bytes = querySortPairsTempBytes(built->materialized_keys, built->sorted_keys,
                                                             built->materialized_values, built->sorted_values,
                                                             built->num_updates);
            built->sort_temp_storage = allocateCubTemporaryStorage(placement, built->sort_temp_bytes);
            requireFp32ReducedValues(built->sorted_values.getDataType());
            built->reduce_temp_bytes =
                queryReduceByKeyTempBytes(built->sorted_keys, built->unique_keys, built->sorted_values,
                                          built->reduced_values, built->num_unique, built->num_updates);
            built->reduce_temp_storage = allocateCubTemporaryStorage(placement, built->reduce_temp_bytes);
            // No sparse vector: its max(n, 1) entries would repeat the padding key 0, and a sparse
            // update writes duplicates in no defined order, which could replace the sum of key 0.
            break;
        default: unknownPolicy();
    }
    VEXA_CHECK_STATUS(cusparseCreateDnVec(&built->dense_vec, static_cast<int64_t>(built->output_numel),
                                          output.getMemPtr<float>(), value_type));
    return built;
}

void runFlatScatterAdd(const std::shared_ptr<BuiltFlatScatterAdd> &built, const Tensor &updates,
                       const Tensor &indices, Tensor &output, Stream &stream) {
    if (built == nullptr)
        throw std::runtime_error("runFlatScatterAdd requires a prepared plan.");
    if (updates.getTotalNumElements() != built->num_updates || indices.getTotalNumElements() != built->num_updates ||
        output.getTotalNumElements() != built->output_numel)
        throw std::runtime_error("Flat scatter-add runtime tensors do not match the prepared plan shape.");
    if (updates.getDataType() != built->value_dtype || output.getDataType() != built->value_dtype ||
        indices.getDataType() != DataType::UINT32)
        throw std::runtime_error("Flat scatter-add runtime tensor dtypes do not match the prepared plan.");
    // The cuSPARSE vectors point at the prepared memory: any other tensor would be silently ignored.
    const bool direct = built->index_policy == FlatScatterAddIndexPolicy::Direct && built->num_updates > 0;
    if (output.getMemPtr<void>() != built->prepared_output.getMemPtr<void>() ||
        (direct && (indices.getMemPtr<void>() != built->prepared_indices.getMemPtr<void>() ||
                    updates.getMemPtr<void>() != built->prepared_updates.getMemPtr<void>())))
        throw std::runtime_error("Flat scatter-add runtime tensors must be the tensors the plan was prepared with.");
    if (built->num_updates == 0) {
        output.memsetAsync(stream, 0);
        return;
    }
    switch (built->index_policy) {
        case FlatScatterAddIndexPolicy::SortAndReduce: {
            built->unique_keys.memsetAsync(stream, 0);
            built->reduced_values.memsetAsync(stream, 0);
            built->num_unique.memsetAsync(stream, 0);
            const uint64_t n = built->num_updates;
            if (updates.getDataType() != DataType::FP32)
                throw std::runtime_error("Flat scatter-add currently supports only FP32 update tensors.");
            vexaLaunch((materializeFlatScatterAddPairsKernel<float>), dim3(static_cast<uint32_t>((n + 255) / 256)),
                       dim3(256), 0, stream.getStream(), updates.getMemPtr<float>(), indices.getMemPtr<uint32_t>(),
                       built->materialized_keys.getMemPtr<uint32_t>(), built->materialized_values.getMemPtr<float>(),
                       n, built->output_numel);
            const int cub_items = static_cast<int>(CubDevicePrimitiveSupport::checkedCubNumItems(n));
            {
                void *temp_ptr = CubDevicePrimitiveSupport::mutableCubTempStoragePtr(built->sort_temp_storage);
                size_t temp_bytes = built->sort_temp_bytes;
                const BuiltFlatScatterAdd &plan = *built;
                VEXA_CHECK_STATUS(cub::DeviceRadixSort::SortPairs(
                    temp_ptr, temp_bytes, plan.materialized_keys.getMemPtr<uint32_t>(),
                    const_cast<uint32_t *>(plan.sorted_keys.getMemPtr<uint32_t>()),
                    plan.materialized_values.getMemPtr<float>(), const_cast<float *>(plan.sorted_values.getMemPtr<float>()),
                    cub_items, 0, static_cast<int>(8 * sizeof(uint32_t)), stream.getStream()));
            }
            requireFp32ReducedValues(built->value_dtype);
            {
                void *temp_ptr = CubDevicePrimitiveSupport::mutableCubTempStoragePtr(built->reduce_temp_storage);
                size_t temp_bytes = built->reduce_temp_bytes;
                const BuiltFlatScatterAdd &plan = *built;
                VEXA_CHECK_STATUS(cub::DeviceReduce::ReduceByKey(
                    temp_ptr, temp_bytes, plan.sorted_keys.getMemPtr<uint32_t>(),
                    const_cast<uint32_t *>(plan.unique_keys.getMemPtr<uint32_t>()), plan.sorted_values.getMemPtr<float>(),
                    const_cast<float *>(plan.reduced_values.getMemPtr<float>()),
                    const_cast<uint32_t *>(plan.num_unique.getMemPtr<uint32_t>()), FlatScatterAddPlus<float>(),
                    cub_items, stream.getStream()));
            }
            output.memsetAsync(stream, 0);
            const uint64_t blocks = (n + 255) / 256;
            vexaLaunch((scatterMergedPairsKernel<float>), dim3(static_cast<uint32_t>(blocks < 65535 ? blocks : 65535)),
                       dim3(256), 0, stream.getStream(), built->unique_keys.getMemPtr<uint32_t>(),
                       built->reduced_values.getMemPtr<float>(), built->num_unique.getMemPtr<uint32_t>(),
                       output.getMemPtr<float>(), n);
            VEXA_CHECK_STATUS(cudaGetLastError());
            return;
        }
        case FlatScatterAddIndexPolicy::Direct: break;
        default: unknownPolicy();
    }
    VEXA_CHECK_STATUS(cusparseSetStream(built->cusparse_handle, stream.getStream()));
    const float alpha = 1.0f, beta = 0.0f;
    VEXA_CHECK_STATUS(cusparseAxpby(built->cusparse_handle, &alpha, built->sparse_vec, &beta, built->dense_vec));
}

}  // namespace VexaImplementation
