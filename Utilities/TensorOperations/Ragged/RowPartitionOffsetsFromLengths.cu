// Filling row-partition offsets: from an authoritative host vector (an asynchronous upload through
// an owned staging copy) or from per-row lengths on the GPU (offsets[0] = 0, then the device-wide
// inclusive sum of the lengths); see RowPartition.h.
#include "Utilities/TensorOperations/Ragged/RowPartition.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/HostFunction.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Ragged/RowPartitionChecks.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cub/device/device_scan.cuh>
#include <cuda_runtime.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace VexaImplementation {
namespace {

using namespace RowPartitionDetail;

/// The staging copy of one upload; the stream's cleanup queue destroys it once the copy has run.
struct HostOffsetsUploadArgs : HostFunctionArgsBase {
    std::vector<uint32_t> uint32Offsets;
    std::vector<uint64_t> uint64Offsets;
};

void releaseHostOffsetsUpload(void *) {}

template <typename Offset>
__global__ void setFirstOffsetZeroKernel(Offset *offsets) {
    offsets[0] = 0;
}

template <typename Offset>
uint64_t queryInclusiveSum(uint64_t batchSize) {
    if (batchSize == 0)
        return 0;
    if (batchSize > 2147483647ull)
        throw std::invalid_argument("row partition batch_size exceeds CUB's int item-count limit.");
    size_t queried_bytes = 0;
    const Offset *input = nullptr;
    Offset *output = nullptr;
    const uint64_t batch_size = batchSize;
    VEXA_CHECK_STATUS(cub::DeviceScan::InclusiveSum(nullptr, queried_bytes, input, output, static_cast<int>(batch_size)));
    return queried_bytes;
}

uint64_t queryInclusiveSumFor(DataType dataType, uint64_t batchSize) {
    return dataType == DataType::UINT32 ? queryInclusiveSum<uint32_t>(batchSize) : queryInclusiveSum<uint64_t>(batchSize);
}

template <typename Offset>
Offset *mutableOffsets(Tensor &offsets) {
    return static_cast<Offset *>(offsets.getMemPtr<void>());
}

struct SetFirstOffsetZeroFn {
    Tensor &offsets;
    Stream &stream;

    template <typename Offset>
    void operator()() const {
        vexaLaunch(setFirstOffsetZeroKernel<Offset>, dim3(1), dim3(1), 0, stream.getStream(), mutableOffsets<Offset>(offsets));
        VEXA_CHECK_STATUS(cudaGetLastError());
    }
};

template <typename Offset>
void launchInclusiveSum(const RowPartitionLengthsToOffsetsPlan &plan, const Tensor &tempStorage,
                        const Tensor &lengths, Tensor &offsets, Stream &stream) {
    if (plan.batch_size == 0)
        return;
    void *temp_ptr = CubDevicePrimitiveSupport::mutableCubTempStoragePtr(tempStorage);
    size_t temp_bytes = plan.temp_storage_bytes;
    const Offset *lengths_ptr = static_cast<const Offset *>(lengths.getMemPtr<void>());
    Offset *offsets_ptr = mutableOffsets<Offset>(offsets);
    VEXA_CHECK_STATUS(cub::DeviceScan::InclusiveSum(temp_ptr, temp_bytes, lengths_ptr, offsets_ptr + 1,
                                                    static_cast<int>(plan.batch_size), stream.getStream()));
}

}  // namespace

void rowPartitionUploadHostOffsets(const std::vector<uint64_t> &hostOffsets, Tensor &offsets, uint64_t batchSize,
                                   Stream &stream) {
    requireRowPartitionVectorGpuTensor(offsets, kOffsetsName);
    CubDevicePrimitiveSupport::requireStorageForNumItems(offsets, kOffsetsName, checkedOffsetsElements(batchSize));
    requireRowPartitionOffsetDType(offsets.getDataType(), kOffsetsName);
    if (offsets.getPlacement().getDeviceNum() != stream.getGpuNum())
        throw std::invalid_argument("row partition offsets upload stream must target the offsets GPU.");
    if (hostOffsets.size() != batchSize + 1)
        throw std::invalid_argument("authoritative host row partition size must equal batch_size + 1.");
    if (hostOffsets[0] != 0)
        throw std::invalid_argument("authoritative host row partition must start at zero.");
    for (uint64_t i = 0; i < batchSize; ++i)
        if (hostOffsets[i + 1] < hostOffsets[i])
            throw std::invalid_argument("authoritative host row partition must be monotonic.");

    auto upload = std::make_unique<HostOffsetsUploadArgs>();
    const void *source;
    size_t bytes;
    if (offsets.getDataType() == DataType::UINT32) {
        upload->uint32Offsets.reserve(batchSize + 1);
        for (uint64_t value : hostOffsets) {
            if (value > 0xFFFFFFFFull)
                throw std::overflow_error("authoritative host row partition does not fit UINT32 offsets storage.");
            upload->uint32Offsets.push_back(static_cast<uint32_t>(value));
        }
        source = upload->uint32Offsets.data();
        bytes = upload->uint32Offsets.size() * sizeof(uint32_t);
    } else {
        upload->uint64Offsets = hostOffsets;
        source = upload->uint64Offsets.data();
        bytes = upload->uint64Offsets.size() * sizeof(uint64_t);
    }
    // The copy is issued from the offsets' GPU; the caller's device is restored on every way out.
    ScopedGpu offsetsGpu(offsets.getPlacement().getDeviceNum());
    VEXA_CHECK_STATUS(cudaMemcpyAsync(offsets.getMemPtr<void>(), source, bytes, cudaMemcpyHostToDevice, stream.getStream()));
    stream.enqueueHostFunction(releaseHostOffsetsUpload, upload);
}

RowPartitionLengthsToOffsetsPlan prepareRowPartitionLengthsToOffsets(const Tensor &lengths, const Tensor &offsets,
                                                                     uint64_t batchSize) {
    validateLengthsAndOffsets(lengths, offsets, batchSize);
    return {lengths.getPlacement(), lengths.getDataType(), batchSize,
            queryInclusiveSumFor(lengths.getDataType(), batchSize)};
}

uint64_t rowPartitionLengthsToOffsetsTempBytes(const Tensor &lengths, const Tensor &offsets, uint64_t batchSize) {
    validateLengthsAndOffsets(lengths, offsets, batchSize);
    return queryInclusiveSumFor(lengths.getDataType(), batchSize);
}

void rowPartitionLengthsToOffsets(const RowPartitionLengthsToOffsetsPlan &plan, const Tensor &tempStorage,
                                  const Tensor &lengths, Tensor &offsets, Stream &stream) {
    validateLengthsAndOffsets(lengths, offsets, plan.batch_size);
    const TensorPlacement placement = lengths.getPlacement();
    if (placement.getMemDevice() != plan.placement.getMemDevice() ||
        placement.getDeviceNum() != plan.placement.getDeviceNum() || lengths.getDataType() != plan.dtype)
        throw std::invalid_argument("row partition lengthsToOffsets tensors do not match prepared plan.");
    if (plan.temp_storage_bytes != 0)
        CubDevicePrimitiveSupport::requireTempStorage(tempStorage, plan.placement, plan.temp_storage_bytes);
    const SetFirstOffsetZeroFn setFirstOffsetZero{offsets, stream};
    if (plan.dtype == DataType::UINT32) {
        setFirstOffsetZero.operator()<uint32_t>();
        launchInclusiveSum<uint32_t>(plan, tempStorage, lengths, offsets, stream);
    } else {
        setFirstOffsetZero.operator()<uint64_t>();
        launchInclusiveSum<uint64_t>(plan, tempStorage, lengths, offsets, stream);
    }
}

void rowPartitionLengthsToOffsets(const Tensor &tempStorage, uint64_t tempStorageBytes, const Tensor &lengths,
                                  Tensor &offsets, uint64_t batchSize, Stream &stream) {
    validateLengthsAndOffsets(lengths, offsets, batchSize);
    const uint64_t required = queryInclusiveSumFor(lengths.getDataType(), batchSize);
    if (tempStorageBytes < required)
        throw std::invalid_argument(
            "row partition lengthsToOffsets temp_storage_bytes is smaller than the prepared requirement.");
    const RowPartitionLengthsToOffsetsPlan plan{lengths.getPlacement(), lengths.getDataType(), batchSize,
                                                tempStorageBytes};
    rowPartitionLengthsToOffsets(plan, tempStorage, lengths, offsets, stream);
}

}  // namespace VexaImplementation
