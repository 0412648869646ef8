// Entry points of the padded ragged pack and unpack, their index-width dispatch and the tiled copy's
// element-size dispatch; see PaddedRaggedSequenceKernel.h. The channel-one row copy is launched
// through PaddedRaggedChannelOneLaunch.h.
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceKernel.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedChannelOneLaunch.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceChecks.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime.h>

#include <stdexcept>

namespace VexaImplementation {
namespace {

using namespace PaddedRaggedDetail;

template <typename Offset>
const Offset *offsetsAddress(const Tensor &rowOffsets) {
    if constexpr (sizeof(Offset) == 4)
        return rowOffsets.getMemPtr<unsigned int>();
    else
        return rowOffsets.getMemPtr<unsigned long>();
}

/// Launches the tiled kernel of the direction on the unsigned integer of the value's byte width, with
/// the plan's grid (channel tiles, position tiles, rows) and 32 x 8 threads.
template <bool PackedToPadded, typename Offset, typename Extent, typename Index>
void dispatchTiledElementSize(const Tensor &source, Tensor &destination, const Tensor &rowOffsets,
                              const PaddedRaggedPackLaunchPlan &plan, Stream &stream, uint32_t *errorWord) {
    const uint32_t bytes = valueElementBytes(
        plan.valueDataType, "Padded ragged pack supports whole-byte value element sizes of 1, 2, 4, or 8 bytes.");
    const void *src = source.getMemPtr<void>();
    void *dst = destination.getMemPtr<void>();
    const Offset *offsets = offsetsAddress<Offset>(rowOffsets);
    const dim3 grid(plan.channelTileCount, plan.lengthTileCount, plan.rowGridDimension), block(32, 8, 1);
    const cudaStream_t cudaStream = stream.getStream();
    auto launch = [&]<typename Value>() {
        const auto rows = static_cast<Extent>(plan.rows), capacity = static_cast<Extent>(plan.maxTotalValues);
        const auto channels = static_cast<Extent>(plan.channels), maxLength = static_cast<Extent>(plan.maxLength);
        if constexpr (PackedToPadded)
            vexaLaunch((packedToPaddedRaggedSequenceTiledKernel<Value, Offset, Extent, Index>), grid, block, 0,
                       cudaStream, static_cast<const Value *>(src), offsets, static_cast<Value *>(dst), rows, capacity,
                       channels, maxLength, errorWord);
        else
            vexaLaunch((paddedToPackedRaggedSequenceTiledKernel<Value, Offset, Extent, Index>), grid, block, 0,
                       cudaStream, static_cast<const Value *>(src), offsets, static_cast<Value *>(dst), rows, capacity,
                       channels, maxLength, errorWord);
    };
    switch (bytes) {
        case 1: launch.template operator()<uint8_t>(); break;
        case 2: launch.template operator()<uint16_t>(); break;
        case 4: launch.template operator()<uint32_t>(); break;
        default: launch.template operator()<uint64_t>(); break;
    }
}

/// Picks the channel-one row copy or the tiled copy, and 32- or 64-bit index arithmetic, from the
/// plan's flags.
template <bool PackedToPadded, typename Offset>
void dispatchIndex(const Tensor &source, Tensor &destination, const Tensor &rowOffsets,
                   const PaddedRaggedPackLaunchPlan &plan, Stream &stream, uint32_t *errorWord) {
    if (plan.useChannelOneDirectCopy) {
        auto withByteCount = [&]<typename RowIndex, typename ValueIndex>() {
            if (plan.rowBytesFitUint32)
                launchChannelOneDirectCopyRows<Offset, RowIndex, ValueIndex, uint32_t, PackedToPadded>(
                    source, destination, rowOffsets, plan, stream, errorWord);
            else
                launchChannelOneDirectCopyRows<Offset, RowIndex, ValueIndex, uint64_t, PackedToPadded>(
                    source, destination, rowOffsets, plan, stream, errorWord);
        };
        auto withValueIndex = [&]<typename RowIndex>() {
            if (plan.elementCountsFitUint32)
                withByteCount.template operator()<RowIndex, uint32_t>();
            else
                withByteCount.template operator()<RowIndex, uint64_t>();
        };
        if (plan.rowCountFitsUint32)
            withValueIndex.template operator()<uint32_t>();
        else
            withValueIndex.template operator()<uint64_t>();
    } else if (!plan.extentsFitUint32) {
        dispatchTiledElementSize<PackedToPadded, Offset, uint64_t, uint64_t>(source, destination, rowOffsets, plan,
                                                                             stream, errorWord);
    } else if (!plan.elementCountsFitUint32) {
        dispatchTiledElementSize<PackedToPadded, Offset, uint32_t, uint64_t>(source, destination, rowOffsets, plan,
                                                                             stream, errorWord);
    } else {
        dispatchTiledElementSize<PackedToPadded, Offset, uint32_t, uint32_t>(source, destination, rowOffsets, plan,
                                                                             stream, errorWord);
    }
}

template <bool PackedToPadded>
void launchConversion(const Tensor &packedValues, const Tensor &rowOffsets, const Tensor &paddedValues,
                      const Tensor &source, Tensor &destination, const PaddedRaggedPackLaunchPlan &plan,
                      Stream &stream, Tensor *errorWord) {
    if (plan.maxLength == 0)
        return;
    validatePackedToPaddedTensors(packedValues, rowOffsets, paddedValues, plan, stream);
    // Launches must come from the stream's device; the caller's active device is restored on return.
    ScopedGpu streamGpu(stream.getGpuNum());
    uint32_t *errorWordAddress = checkedErrorWord(errorWord, stream);
    if (plan.offsetsDataType == DataType::UINT32)
        dispatchIndex<PackedToPadded, uint32_t>(source, destination, rowOffsets, plan, stream, errorWordAddress);
    else if (plan.offsetsDataType == DataType::UINT64)
        dispatchIndex<PackedToPadded, uint64_t>(source, destination, rowOffsets, plan, stream, errorWordAddress);
    else
        throw std::invalid_argument(PackedToPadded ? "Padded ragged pack offsets must use UINT32 or UINT64."
                                                   : "Padded ragged unpack offsets must use UINT32 or UINT64.");
    VEXA_CHECK_STATUS(cudaGetLastError());
}

PaddedRaggedPackLaunchPlan planFromExtents(const Tensor &packedValues, const Tensor &rowOffsets, uint64_t rows,
                                           uint64_t channels, uint64_t maxLength, const char *shapeMessage) {
    const std::vector<uint64_t> dims = packedValues.getDimensions();
    if (dims.size() != 2 || dims[1] != channels)
        throw std::invalid_argument(shapeMessage);
    return preparePaddedRaggedPackLaunchPlan(rows, dims[0], channels, maxLength, packedValues.getDataType(),
                                             rowOffsets.getDataType());
}

}  // namespace

void launchPackedToPaddedRaggedSequence(const Tensor &packedValues, const Tensor &rowOffsets, Tensor &paddedValues,
                                        const PaddedRaggedPackLaunchPlan &plan, Stream &stream, Tensor *errorWord) {
    launchConversion<true>(packedValues, rowOffsets, paddedValues, packedValues, paddedValues, plan, stream,
                           errorWord);
}

void launchPackedToPaddedRaggedSequence(const Tensor &packedValues, const Tensor &rowOffsets, Tensor &paddedValues,
                                        uint64_t rows, uint64_t channels, uint64_t maxLength, Stream &stream,
                                        Tensor *errorWord) {
    if (maxLength == 0)
        return;
    const PaddedRaggedPackLaunchPlan plan =
        planFromExtents(packedValues, rowOffsets, rows, channels, maxLength,
                        "Padded ragged pack packed tensor shape does not match its channel count.");
    launchPackedToPaddedRaggedSequence(packedValues, rowOffsets, paddedValues, plan, stream, errorWord);
}

void launchPaddedToPackedRaggedSequence(const Tensor &paddedValues, const Tensor &rowOffsets, Tensor &packedValues,
                                        const PaddedRaggedPackLaunchPlan &plan, Stream &stream, Tensor *errorWord) {
    launchConversion<false>(packedValues, rowOffsets, paddedValues, paddedValues, packedValues, plan, stream,
                            errorWord);
}

void launchPaddedToPackedRaggedSequence(const Tensor &paddedValues, const Tensor &rowOffsets, Tensor &packedValues,
                                        uint64_t rows, uint64_t channels, uint64_t maxLength, Stream &stream,
                                        Tensor *errorWord) {
    if (maxLength == 0)
        return;
    const PaddedRaggedPackLaunchPlan plan =
        planFromExtents(packedValues, rowOffsets, rows, channels, maxLength,
                        "Padded ragged unpack packed tensor shape does not match its channel count.");
    launchPaddedToPackedRaggedSequence(paddedValues, rowOffsets, packedValues, plan, stream, errorWord);
}

}  // namespace VexaImplementation
