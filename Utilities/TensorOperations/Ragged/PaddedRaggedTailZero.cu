// Entry point, index-width dispatch and launch of the padded ragged tail zeroing; see
// PaddedRaggedSequenceKernel.h.
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceKernel.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceChecks.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime.h>

namespace VexaImplementation {
namespace {

using namespace PaddedRaggedDetail;

/// Extent, index and byte-count widths each 32-bit when the plan's flag says the values fit.
template <typename Offset>
void dispatchPaddedTailZeroIndex(Tensor &paddedValues, const Tensor &rowOffsets,
                                 const PaddedRaggedTailZeroLaunchPlan &plan, Stream &stream, uint32_t *errorWord) {
    auto *padded = static_cast<unsigned char *>(paddedValues.getMemPtr<void>());
    const Offset *offsets = nullptr;
    if constexpr (sizeof(Offset) == 4)
        offsets = rowOffsets.getMemPtr<unsigned int>();
    else
        offsets = rowOffsets.getMemPtr<unsigned long>();
    const dim3 grid(plan.channelBlockCount, plan.rowGridDimension, 1), block(plan.threadsPerBlock, 1, 1);
    const cudaStream_t cudaStream = stream.getStream();
    auto launch = [&]<typename Extent, typename Index, typename ByteCount>() {
        vexaLaunch((zeroPaddedRaggedSequenceTailKernel<Offset, Extent, Index, ByteCount>), grid, block, 0, cudaStream,
                   padded, offsets, static_cast<Extent>(plan.rows), static_cast<Extent>(plan.channels),
                   static_cast<Extent>(plan.maxLength), plan.elementShift, plan.laneShift, plan.channelsPerBlock,
                   errorWord);
    };
    auto withByteCount = [&]<typename Extent, typename Index>() {
        if (plan.stripeBytesFitUint32)
            launch.template operator()<Extent, Index, uint32_t>();
        else
            launch.template operator()<Extent, Index, uint64_t>();
    };
    if (!plan.extentsFitUint32)
        withByteCount.template operator()<uint64_t, uint64_t>();
    else if (!plan.elementCountsFitUint32)
        withByteCount.template operator()<uint32_t, uint64_t>();
    else
        withByteCount.template operator()<uint32_t, uint32_t>();
}

}  // namespace

void launchZeroPaddedRaggedSequenceTail(Tensor &paddedValues, const Tensor &rowOffsets,
                                        const PaddedRaggedTailZeroLaunchPlan &plan, Stream &stream,
                                        Tensor *errorWord) {
    if (plan.maxLength == 0)
        return;
    validatePaddedTailZeroTensors(paddedValues, rowOffsets, plan, stream);
    // Launches must come from the stream's device; the caller's active device is restored on return.
    ScopedGpu streamGpu(stream.getGpuNum());
    uint32_t *errorWordAddress = checkedErrorWord(errorWord, stream);
    if (plan.offsetsDataType == DataType::UINT32)
        dispatchPaddedTailZeroIndex<uint32_t>(paddedValues, rowOffsets, plan, stream, errorWordAddress);
    else
        dispatchPaddedTailZeroIndex<uint64_t>(paddedValues, rowOffsets, plan, stream, errorWordAddress);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace VexaImplementation
