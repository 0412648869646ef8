// Entry points, type dispatch and launch probes of the ragged gather; see RaggedGather.h. The kernels
// and their typed launchers are in RaggedGatherKernels.cuh and RaggedGatherLaunch.cuh.
#include "Utilities/TensorOperations/Ragged/RaggedGather.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/RaggedGatherChecks.h"
#include "Utilities/TensorOperations/Ragged/RaggedGatherLaunchers.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <vector_types.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace VexaImplementation {
namespace {

using namespace RaggedGatherDetail;

// Turns the run-time data types and sizes of a ragged gather into one typed kernel launch. Both
// directions validate first, switch to the stream's GPU, then fix one template type after another:
// source offsets, index offsets, index values and finally the integer widths for positions and
// token size. Forward moves values as raw units of 1 to 16 bytes whatever their data type, while
// backward is typed by the gradient's element. The plain entry points run the benchmark ones with
// 0 for the forced settings. The launch-info functions repeat the same size selection without
// launching, so a change to the selection has to be made in both places.
constexpr unsigned long kLargest32 = 0xFFFFFFFFul;

/// Offsets and indices of UINT32 read as 32-bit, anything else (after validation: UINT64) as 64-bit.
bool is32Bit(const Tensor &tensor) { return tensor.getDataType() == DataType::UINT32; }

// The caller supplies the message, so an overflow in a launch can be told from one in a launch
// probe. The product is checked because a wrapped byte count would yield a plausible but wrong
// copy width and item count.
uint64_t checkedValueBytes(uint64_t elements, uint64_t elementSize, const char *message) {
    uint64_t bytes;
    if (__builtin_mul_overflow(elements, elementSize, &bytes))
        throw std::overflow_error(message);
    return bytes;
}

/// Chooses the copy unit and the widths of item positions and of itemsPerToken, then launches.
template <typename SourceOffsetT, typename IndexOffsetT, typename IndexValueT>
void launchGatherTyped(const Tensor &sourceValues, const Tensor &sourceOffsets, const Tensor &indicesValues,
                       const Tensor &indicesOffsets, Tensor &outputValues, unsigned long batchSize,
                       unsigned int forcedCopyWidth, unsigned int forcedLanesPerToken, Stream &stream) {
    // Everything after this works on the byte size of one packed value. A value of 12 FP32
    // elements is 48 bytes, which is 3 items at width 16 or 12 items at width 4.
    const uint64_t valueBytes = checkedValueBytes(elementsPerValue(sourceValues), elementBytes(sourceValues),
                                                  "RaggedGather trailing value byte count overflow.");
    const uint32_t width = copyWidthForSelection(sourceValues, outputValues, valueBytes, forcedCopyWidth);
    // The width has to divide valueBytes exactly, since a remainder would be dropped here and
    // those bytes never copied.
    const uint64_t itemsPerToken = valueBytes / width;
    // Sizes are counted in copy units, not bytes, because the kernel's positions step in units. An
    // 8 GiB array is 2^29 units at width 16 and still fits 32-bit positions, but at width 1 it
    // does not.
    const uint64_t sourceUnits = sourceValues.getArraySizeInBytes() / width;
    const uint64_t outputUnits = outputValues.getArraySizeInBytes() / width;
    // The token size joins the maximum because the array totals need not bound it: an array with
    // no packed values has zero units while its trailing shape still gives a token size.
    const uint64_t largest = std::max({sourceUnits, outputUnits, itemsPerToken});
    auto launchWith = [&]<typename VectorT>() {
        // The last two type arguments are the widths of item positions and of itemsPerToken. Three
        // pairs cover every case: largest includes itemsPerToken, so a token size beyond 32 bits
        // rules out 32-bit positions. The limit itself, 0xFFFFFFFF, still takes the 32-bit path.
        if (largest <= kLargest32)
            launchGatherCopyIndexTyped<SourceOffsetT, IndexOffsetT, IndexValueT, VectorT, unsigned int, unsigned int>(
                sourceValues, sourceOffsets, indicesValues, indicesOffsets, outputValues, itemsPerToken,
                forcedLanesPerToken, batchSize, stream);
        else if (itemsPerToken > kLargest32)
            launchGatherCopyIndexTyped<SourceOffsetT, IndexOffsetT, IndexValueT, VectorT, unsigned long, unsigned long>(
                sourceValues, sourceOffsets, indicesValues, indicesOffsets, outputValues, itemsPerToken,
                forcedLanesPerToken, batchSize, stream);
        else
            launchGatherCopyIndexTyped<SourceOffsetT, IndexOffsetT, IndexValueT, VectorT, unsigned long, unsigned int>(
                sourceValues, sourceOffsets, indicesValues, indicesOffsets, outputValues, itemsPerToken,
                forcedLanesPerToken, batchSize, stream);
    };
    // The types stand only for their size, so FP32 data may travel as uint4 without any numeric
    // conversion. CUDA aligns uint4 to 16 bytes, so that case needs both arrays and the value
    // stride to keep 16-byte alignment.
    switch (width) {
        case 16: launchWith.template operator()<uint4>(); break;
        case 8: launchWith.template operator()<unsigned long>(); break;
        case 4: launchWith.template operator()<unsigned int>(); break;
        case 2: launchWith.template operator()<unsigned short>(); break;
        default: launchWith.template operator()<unsigned char>(); break;
    }
}

// Fixes the types of the index offsets and the index values independently, since one may be UINT32
// while the other is UINT64. With two source offset types, four index pairs, five copy widths and
// three size classes, the forward path instantiates 120 launchers, so one more choice at any level
// multiplies the build.
template <typename SourceOffsetT>
void dispatchForwardIndexOffsets(const Tensor &sourceValues, const Tensor &sourceOffsets, const Tensor &indicesValues,
                                 const Tensor &indicesOffsets, Tensor &outputValues, unsigned long batchSize,
                                 unsigned int forcedCopyWidth, unsigned int forcedLanesPerToken, Stream &stream) {
    const bool offsets32 = is32Bit(indicesOffsets), indices32 = is32Bit(indicesValues);
    // The types are passed explicitly through template operator() because no argument exists from
    // which they could be deduced.
    auto launch = [&]<typename IndexOffsetT, typename IndexValueT>() {
        launchGatherTyped<SourceOffsetT, IndexOffsetT, IndexValueT>(sourceValues, sourceOffsets, indicesValues,
                                                                    indicesOffsets, outputValues, batchSize,
                                                                    forcedCopyWidth, forcedLanesPerToken, stream);
    };
    if (offsets32 && indices32)
        launch.template operator()<unsigned int, unsigned int>();
    else if (offsets32)
        launch.template operator()<unsigned int, unsigned long>();
    else if (indices32)
        launch.template operator()<unsigned long, unsigned int>();
    else
        launch.template operator()<unsigned long, unsigned long>();
}

/// Chooses the index types and the size class (widths of element positions and of the token size).
template <typename SourceOffsetT, typename Elem>
void dispatchBackwardIndexOffsets(const Tensor &sourceOffsets, const Tensor &indicesValues,
                                  const Tensor &indicesOffsets, const Tensor &outputGradient, Tensor &sourceGradient,
                                  unsigned long batchSize, unsigned int forcedLanesPerToken, Stream &stream) {
    // The index types are read from the tensors as in the forward path, and validation must
    // already have limited them to the two supported widths.
    const bool offsets32 = is32Bit(indicesOffsets), indices32 = is32Bit(indicesValues);
    const uint64_t elementsPerToken = elementsPerValue(sourceGradient);
    // Counted in elements, since the gradients are handled as Elem and not regrouped into wider
    // units. Five billion FP16 elements therefore need 64-bit positions here, although the same
    // array is only 625 million units in a forward copy at width 16.
    const uint64_t largest =
        std::max({outputGradient.getTotalNumElements(), sourceGradient.getTotalNumElements(), elementsPerToken});
    // The outer lambda binds the index types and the inner one the size class, so the four-way and
    // the three-way choice are each written once and combine into 12 launches per source offset
    // type and element type.
    auto launch = [&]<typename IndexOffsetT, typename IndexValueT>() {
        auto withSizes = [&]<typename PositionT, typename WidthT>() {
            launchBackwardPackedTyped<SourceOffsetT, IndexOffsetT, IndexValueT, Elem, PositionT, WidthT>(
                sourceOffsets, indicesValues, indicesOffsets, outputGradient, sourceGradient, elementsPerToken,
                forcedLanesPerToken, batchSize, stream);
        };
        // The same three size classes as forward. With 512 elements per token and 6 billion
        // elements in total, the last branch is taken: 64-bit positions with a 32-bit token size.
        if (largest <= kLargest32)
            withSizes.template operator()<unsigned int, unsigned int>();
        else if (elementsPerToken > kLargest32)
            withSizes.template operator()<unsigned long, unsigned long>();
        else
            withSizes.template operator()<unsigned long, unsigned int>();
    };
    if (offsets32 && indices32)
        launch.template operator()<unsigned int, unsigned int>();
    else if (offsets32)
        launch.template operator()<unsigned int, unsigned long>();
    else if (indices32)
        launch.template operator()<unsigned long, unsigned int>();
    else
        launch.template operator()<unsigned long, unsigned long>();
}

// Elem is already fixed by the caller's switch, and this step adds the source offset type. Three
// element types, two source offset types and the 12 combinations below make 72 backward instances.
template <typename Elem>
void dispatchBackwardElement(const Tensor &sourceOffsets, const Tensor &indicesValues, const Tensor &indicesOffsets,
                             const Tensor &outputGradient, Tensor &sourceGradient, unsigned long batchSize,
                             unsigned int forcedLanesPerToken, Stream &stream) {
    if (is32Bit(sourceOffsets))
        dispatchBackwardIndexOffsets<unsigned int, Elem>(sourceOffsets, indicesValues, indicesOffsets, outputGradient,
                                                         sourceGradient, batchSize, forcedLanesPerToken, stream);
    else
        dispatchBackwardIndexOffsets<unsigned long, Elem>(sourceOffsets, indicesValues, indicesOffsets,
                                                          outputGradient, sourceGradient, batchSize,
                                                          forcedLanesPerToken, stream);
}

}  // namespace

void launchRaggedGatherForBenchmark(const Tensor &sourceValues, const Tensor &sourceOffsets,
                                    const Tensor &indicesValues, const Tensor &indicesOffsets, Tensor &outputValues,
                                    unsigned long batchSize, unsigned int forcedCopyWidth,
                                    unsigned int forcedLanesPerToken, Stream &stream) {
    // Validation has to come before the dispatch: is32Bit() takes anything other than UINT32 for
    // 64-bit, so an unsupported type that got past this point would be read with the wrong width.
    validateForward(sourceValues, sourceOffsets, indicesValues, indicesOffsets, outputValues, batchSize);
    // A named object, so it lives until the function returns and covers the whole dispatch; an
    // unnamed temporary would be destroyed at the end of this statement.
    ScopedGpu streamGpu(stream.getGpuNum());
    if (is32Bit(sourceOffsets))
        dispatchForwardIndexOffsets<unsigned int>(sourceValues, sourceOffsets, indicesValues, indicesOffsets,
                                                  outputValues, batchSize, forcedCopyWidth, forcedLanesPerToken,
                                                  stream);
    else
        dispatchForwardIndexOffsets<unsigned long>(sourceValues, sourceOffsets, indicesValues, indicesOffsets,
                                                   outputValues, batchSize, forcedCopyWidth, forcedLanesPerToken,
                                                   stream);
}

// Shares the benchmark path with 0 for both the copy width and the lanes per token, so measured
// and ordinary launches go through the same validation and dispatch.
void launchRaggedGather(const Tensor &sourceValues, const Tensor &sourceOffsets, const Tensor &indicesValues,
                        const Tensor &indicesOffsets, Tensor &outputValues, unsigned long batchSize, Stream &stream) {
    launchRaggedGatherForBenchmark(sourceValues, sourceOffsets, indicesValues, indicesOffsets, outputValues, batchSize,
                                   0, 0, stream);
}

void launchRaggedGatherBackwardForBenchmark(const Tensor &sourceOffsets, const Tensor &indicesValues,
                                            const Tensor &indicesOffsets, const Tensor &outputGradient,
                                            Tensor &sourceGradient, unsigned long batchSize,
                                            unsigned int forcedLanesPerToken, Stream &stream) {
    // Checked before the GPU switch and before any type is chosen, for the same reason as in the
    // forward launch.
    validateBackward(sourceOffsets, indicesValues, indicesOffsets, outputGradient, sourceGradient, batchSize);
    ScopedGpu streamGpu(stream.getGpuNum());
    // Unlike the forward copy, the backward kernel is instantiated on the real element type, so
    // FP16 and BF16 need separate cases although both are two bytes wide.
    switch (sourceGradient.getDataType()) {
        case DataType::FP16:
            return dispatchBackwardElement<__half>(sourceOffsets, indicesValues, indicesOffsets, outputGradient,
                                                   sourceGradient, batchSize, forcedLanesPerToken, stream);
        case DataType::FP32:
            return dispatchBackwardElement<float>(sourceOffsets, indicesValues, indicesOffsets, outputGradient,
                                                  sourceGradient, batchSize, forcedLanesPerToken, stream);
        case DataType::BF16:
            return dispatchBackwardElement<__nv_bfloat16>(sourceOffsets, indicesValues, indicesOffsets,
                                                          outputGradient, sourceGradient, batchSize,
                                                          forcedLanesPerToken, stream);
        // Supporting another gradient type takes a new case here as well as whatever
        // validateBackward() accepts.
        default:
            throw std::invalid_argument("RaggedGather backward supports only FP16, BF16, and FP32 feature gradients.");
    }
}

void launchRaggedGatherBackward(const Tensor &sourceOffsets, const Tensor &indicesValues, const Tensor &indicesOffsets,
                                const Tensor &outputGradient, Tensor &sourceGradient, unsigned long batchSize,
                                Stream &stream) {
    launchRaggedGatherBackwardForBenchmark(sourceOffsets, indicesValues, indicesOffsets, outputGradient,
                                           sourceGradient, batchSize, 0, stream);
}

// Reports the grid and block layout that a forward launch would use, without queueing anything. It
// needs only the two value tensors because offsets and indices influence the kernel's integer
// types, not the copy width or the lanes. Since validateForward() is not run, the checks below
// cover what the selection relies on.
RaggedGatherForwardLaunchInfo raggedGatherForwardLaunchInfoForBenchmark(const Tensor &sourceValues,
                                                                        const Tensor &outputValues,
                                                                        unsigned long batchSize,
                                                                        unsigned int forcedCopyWidth,
                                                                        unsigned int forcedLanesPerToken) {
    requireGpu(sourceValues, "source values");
    requireGpu(outputValues, "output values");
    requireSamePlacement(sourceValues, outputValues, "source/output values");
    const std::vector<uint64_t> sourceDims = sourceValues.getDimensions();
    const std::vector<uint64_t> outputDims = outputValues.getDimensions();
    bool compatible = sourceValues.getDataType() == outputValues.getDataType() && !sourceDims.empty() &&
                      sourceDims.size() == outputDims.size();
    // Starts at 1 because the leading dimension, the number of packed values, may differ between
    // source and output. Testing compatible in the loop condition also keeps outputDims[d] in
    // range when the ranks differ.
    for (size_t d = 1; compatible && d < sourceDims.size(); ++d)
        compatible = sourceDims[d] == outputDims[d];
    if (!compatible)
        throw std::invalid_argument(
            "RaggedGather benchmark source/output values must share dtype and trailing dimensions.");
    const uint64_t valueBytes = checkedValueBytes(elementsPerValue(sourceValues), elementBytes(sourceValues),
                                                  "RaggedGather benchmark trailing value byte count overflow.");
    // The same helper and arguments as in launchGatherTyped(), so the reported width matches the
    // launched one for equal forced values.
    const uint32_t copyWidth = copyWidthForSelection(sourceValues, outputValues, valueBytes, forcedCopyWidth);
    const uint64_t itemsPerToken = valueBytes / copyWidth;
    const uint32_t shift = laneShiftForSelection(itemsPerToken, forcedLanesPerToken);
    // The shift is the base-2 logarithm of the lanes per token. A shift of 3 reports 8 lanes and
    // one eighth of the block's threads as the number of lane groups.
    return {blocksForRows(batchSize), copyWidth, 1u << shift, kRaggedGatherBlockThreads >> shift, itemsPerToken};
}

// The backward counterpart has no copy width to report, because its unit is the gradient element
// and the lane choice depends on elements per token. It does not check the data type, so it can
// answer for a type that the backward launch rejects.
RaggedGatherBackwardLaunchInfo raggedGatherBackwardLaunchInfoForBenchmark(const Tensor &sourceGradient,
                                                                          unsigned long batchSize,
                                                                          unsigned int forcedLanesPerToken) {
    requireGpu(sourceGradient, "source gradient");
    const uint64_t elementsPerToken = elementsPerValue(sourceGradient);
    const uint32_t shift = laneShiftForSelection(elementsPerToken, forcedLanesPerToken);
    return {blocksForRows(batchSize), 1u << shift, kRaggedGatherBlockThreads >> shift, elementsPerToken};
}

}  // namespace VexaImplementation
