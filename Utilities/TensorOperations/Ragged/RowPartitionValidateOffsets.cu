// The stand-alone device check of row-partition offsets; see RowPartition.h.
#include "Utilities/TensorOperations/Ragged/RowPartition.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/RowPartitionChecks.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime.h>

#include <stdexcept>

namespace VexaImplementation {
namespace {

using namespace RowPartitionDetail;

/// One thread per offset: thread i compares offsets[i] with offsets[i + 1]; thread 0 also checks the
/// first and the last offset. Atomics only for violations.
template <typename Offset>
__global__ void validateOffsetsKernel(const Offset *offsets, uint32_t *errorWord, uint64_t batchSize,
                                      uint64_t maxTotalValues) {
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i == 0 && offsets[0] != 0)
        atomicOr(errorWord, rowPartitionErrorBit(RowPartitionValidationError::FirstOffsetNotZero));
    if (i < batchSize && offsets[i] > offsets[i + 1])
        atomicOr(errorWord, rowPartitionErrorBit(RowPartitionValidationError::OffsetsDecrease));
    if (i == 0 && static_cast<uint64_t>(offsets[batchSize]) > maxTotalValues)
        atomicOr(errorWord, rowPartitionErrorBit(RowPartitionValidationError::OffsetExceedsMaxTotalValues));
}

/// Launches the check of one offset width on `batchSize + 1` threads of 256 per block.
template <typename Offset>
struct ValidateOffsetsFn {
    const Offset *offsets;
    uint32_t *errorWord;
    uint64_t batchSize;
    uint64_t maxTotalValues;
    Stream &stream;

    void operator()() const {
        if (batchSize == UINT64_MAX)
            throw std::invalid_argument("row partition batch_size overflows offsets element count.");
        if (batchSize + 256 >= (1ull << 40))
            throw std::invalid_argument("row partition validateOffsetsDebug grid exceeds CUDA 1D grid limit.");
        const auto blocks = static_cast<unsigned int>((batchSize + 256) / 256);
        vexaLaunch(validateOffsetsKernel<Offset>, dim3(blocks), dim3(256), 0, stream.getStream(), offsets, errorWord,
                   batchSize, maxTotalValues);
        VEXA_CHECK_STATUS(cudaGetLastError());
    }
};

}  // namespace

void rowPartitionValidateOffsetsDebug(const Tensor &offsets, Tensor &validationErrorBits, uint64_t batchSize,
                                      uint64_t maxTotalValues, Stream &stream) {
    validateOffsetsAndErrorBits(offsets, validationErrorBits, batchSize);
    validationErrorBits.fill(0.0, stream);
    auto *errorWord = static_cast<uint32_t *>(validationErrorBits.getMemPtr<void>());
    if (offsets.getDataType() == DataType::UINT32)
        ValidateOffsetsFn<uint32_t>{offsets.getMemPtr<unsigned int>(), errorWord, batchSize, maxTotalValues,
                                    stream}();
    else
        ValidateOffsetsFn<uint64_t>{offsets.getMemPtr<unsigned long>(), errorWord, batchSize, maxTotalValues,
                                    stream}();
}

}  // namespace VexaImplementation
