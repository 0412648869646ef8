// Ragged accuracy counts: sizing, validation, the binary launchers, the finalize step, the
// categorical type dispatch and the entry points; see RaggedAccuracy.h. The categorical launchers
// are instantiated per lane count in RaggedAccuracyCategoricalLanes*.cu.
#include "Utilities/TensorOperations/Ragged/RaggedAccuracy.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Ragged/RaggedAccuracyKernels.cuh"
#include "Utilities/TensorOperations/Ragged/RaggedAccuracyLaunchers.h"

#include <VexaPlatform/KernelLaunch.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace VexaImplementation {
namespace RaggedAccuracyDetail {

__global__ void finalizeAccuracyStatisticsKernel(const unsigned long long *partials, unsigned int partialCount,
                                                 unsigned long long activeValueCount, float *correctCount,
                                                 float *tokenCount) {
    using BlockReduce = cub::BlockReduce<unsigned long long, kThreads>;
    __shared__ typename BlockReduce::TempStorage reductionStorage;
    unsigned long long sum = 0;
    for (unsigned int i = threadIdx.x; i < partialCount; i += kThreads)
        sum += partials[i];
    const unsigned long long total = BlockReduce(reductionStorage).Sum(sum);
    if (threadIdx.x == 0) {
        *correctCount = static_cast<float>(total);
        *tokenCount = static_cast<float>(activeValueCount);
    }
}

uint64_t partialBlockCount(uint64_t scalarWork) {
    if (scalarWork == 0)
        return 1;
    return std::min<uint64_t>(((scalarWork - 1) >> 11) + 1, 4096);
}

uint32_t categoricalLanesPerToken(uint64_t numClasses) {
    for (uint32_t lanes = 2; lanes < 32; lanes *= 2)
        if (numClasses <= lanes)
            return lanes;
    return 32;
}

uint32_t validateCategoricalLanesPerToken(uint32_t lanes) {
    if (lanes != 2 && lanes != 4 && lanes != 8 && lanes != 16 && lanes != 32)
        throw std::invalid_argument("Ragged CategoricalAccuracy benchmark lanes-per-token must be 2, 4, 8, 16, or 32.");
    return lanes;
}

namespace {

uint64_t checkedMultiply(uint64_t a, uint64_t b, const char *message) {
    uint64_t product;
    if (__builtin_mul_overflow(a, b, &product))
        throw std::overflow_error(message);
    return product;
}

constexpr const char *kScalarWorkOverflow = "Ragged CategoricalAccuracy scalar work overflows uint64_t.";

bool isPredictionDTypeSupported(DataType type) { return type == DataType::FP16 || type == DataType::FP32; }
bool isClassIndexLabelDTypeSupported(DataType type) {
    switch (type) {
        case DataType::INT8: case DataType::INT16: case DataType::INT32:
        case DataType::UINT8: case DataType::UINT16: case DataType::UINT32: return true;
        default: return false;
    }
}
bool isPerClassLabelDTypeSupported(DataType type) {
    return isClassIndexLabelDTypeSupported(type) || type == DataType::FP16 || type == DataType::FP32;
}
bool isBinaryLabelDTypeSupported(DataType type) { return isPerClassLabelDTypeSupported(type); }

bool isFp32Scalar(const Tensor &tensor) {
    return tensor.getDataType() == DataType::FP32 && tensor.getTotalNumElements() == 1;
}

void validateCommon(const Tensor &predictions, const Tensor &labels, const Tensor &workspace,
                    const Tensor &correctCount, const Tensor &tokenCount, uint64_t activeValueCount,
                    uint64_t maxTotalValues, uint64_t numClasses) {
    using Support = CubDevicePrimitiveSupport;
    Support::requireDenseContiguousGpuTensor(predictions, "ragged accuracy predictions");
    Support::requireDenseContiguousGpuTensor(labels, "ragged accuracy labels");
    Support::requireDenseContiguousGpuTensor(workspace, "ragged accuracy partial correct counts");
    Support::requireDenseContiguousGpuTensor(correctCount, "ragged accuracy correct count");
    Support::requireDenseContiguousGpuTensor(tokenCount, "ragged accuracy token count");
    Support::requireSameGpuPlacement(predictions, labels, "ragged accuracy predictions", "ragged accuracy labels");
    Support::requireSameGpuPlacement(predictions, workspace, "ragged accuracy predictions",
                                     "ragged accuracy partial correct counts");
    Support::requireSameGpuPlacement(predictions, correctCount, "ragged accuracy predictions",
                                     "ragged accuracy correct count");
    Support::requireSameGpuPlacement(predictions, tokenCount, "ragged accuracy predictions",
                                     "ragged accuracy token count");
    if (!isPredictionDTypeSupported(predictions.getDataType()))
        throw std::invalid_argument("Ragged accuracy predictions must be FP16 or FP32.");
    if (!isFp32Scalar(correctCount) || !isFp32Scalar(tokenCount))
        throw std::invalid_argument("Ragged accuracy sufficient statistics must be FP32 scalars.");
    if (maxTotalValues == 0)
        throw std::invalid_argument("Ragged accuracy max_total_values must be non-zero.");
    if (activeValueCount > maxTotalValues)
        throw std::invalid_argument("Ragged accuracy active_value_count exceeds packed capacity.");
    const std::vector<uint64_t> predictionDims = predictions.getDimensions(), labelDims = labels.getDimensions();
    if (predictionDims.empty() || predictionDims[0] != maxTotalValues || labelDims.empty() ||
        labelDims[0] != maxTotalValues)
        throw std::invalid_argument("Ragged accuracy packed tensors must use max_total_values as the leading dimension.");
    const TensorDescriptor expected = raggedAccuracyStatisticsWorkspaceDescriptor(maxTotalValues, numClasses);
    const TensorDescriptor actual = workspace.getDescriptor();
    if (actual.getDataType() != expected.getDataType() || actual.getDimensions() != expected.getDimensions())
        throw std::invalid_argument("Ragged accuracy partial-correct-count workspace has the wrong descriptor.");
}

void clearOutputs(Tensor &correct_count, Tensor &token_count, Stream &stream) {
    VEXA_CHECK_STATUS(cudaMemsetAsync(correct_count.getMemPtr<float>(), 0, sizeof(float), stream.getStream()));
    VEXA_CHECK_STATUS(cudaMemsetAsync(token_count.getMemPtr<float>(), 0, sizeof(float), stream.getStream()));
}

template <typename Pred, typename Label, typename Index>
void launchBinaryTyped(const Tensor &predictions, const Tensor &labels, Tensor &workspace, Index activeValueCount,
                       uint32_t partialBlocks, Tensor &correctCount, Tensor &tokenCount, Stream &stream) {
    vexaLaunch((binaryAccuracyPartialsKernel<Pred, Label, Index>), dim3(partialBlocks), dim3(kThreads), 0,
               stream.getStream(), predictions.getMemPtr<Pred>(), labels.getMemPtr<Label>(),
               reinterpret_cast<unsigned long long *>(workspace.getMemPtr<uint64_t>()), activeValueCount,
               correctCount.getMemPtr<float>(), tokenCount.getMemPtr<float>());
    VEXA_CHECK_STATUS(cudaPeekAtLastError());
}

/// Calls body.template operator()<Label>() for a label type of the binary and per-class set.
template <bool kIntegerOnly, typename Body>
void withLabelType(DataType type, const char *message, Body &&body) {
    switch (type) {
        case DataType::UINT8: return body.template operator()<uint8_t>();
        case DataType::UINT16: return body.template operator()<uint16_t>();
        case DataType::UINT32: return body.template operator()<uint32_t>();
        case DataType::INT8: return body.template operator()<int8_t>();
        case DataType::INT16: return body.template operator()<int16_t>();
        case DataType::INT32: return body.template operator()<int32_t>();
        case DataType::FP16:
            if constexpr (!kIntegerOnly)
                return body.template operator()<__half>();
            break;
        case DataType::FP32:
            if constexpr (!kIntegerOnly)
                return body.template operator()<float>();
            break;
        default: break;
    }
    throw std::invalid_argument(message);
}

template <typename Body>
void withPredictionType(DataType type, Body &&body) {
    if (type == DataType::FP16)
        return body.template operator()<__half>();
    if (type == DataType::FP32)
        return body.template operator()<float>();
    throw std::invalid_argument("Ragged accuracy predictions must be FP16 or FP32.");
}

template <typename Pred, typename Label, typename Index, bool ClassIndexLabels>
void dispatchCategoricalLaneCount(const Tensor &predictions, const Tensor &labels, Tensor &workspace,
                                  Index activeValueCount, Index numClasses, uint32_t partialBlocks,
                                  uint32_t lanesPerToken, Tensor &correctCount, Tensor &tokenCount, Stream &stream) {
    switch (lanesPerToken) {
#define VEXA_LANE_CASE(L)                                                                                      \
    case L:                                                                                                    \
        return launchCategoricalTyped<L, Pred, Label, Index, ClassIndexLabels>(                                \
            predictions, labels, workspace, activeValueCount, numClasses, partialBlocks, correctCount, tokenCount, \
            stream);
        VEXA_LANE_CASE(2) VEXA_LANE_CASE(4) VEXA_LANE_CASE(8) VEXA_LANE_CASE(16) VEXA_LANE_CASE(32)
#undef VEXA_LANE_CASE
        default: validateCategoricalLanesPerToken(lanesPerToken);
    }
}

/// The binary entry's steps after validation, with a given partial block count (0: automatic).
void runBinary(const Tensor &predictions, const Tensor &labels, Tensor &workspace, Tensor &correct_count,
               Tensor &token_count, uint64_t active_value_count, uint64_t max_total_values, uint32_t forcedBlocks,
               bool benchmark, Stream &stream) {
    validateCommon(predictions, labels, workspace, correct_count, token_count, active_value_count, max_total_values,
                   1);
    if (!isBinaryLabelDTypeSupported(labels.getDataType()))
        throw std::invalid_argument("Ragged BinaryAccuracy labels use an unsupported dtype.");
    const std::vector<uint64_t> shape{max_total_values, 1};
    if (predictions.getDimensions() != shape || labels.getDimensions() != shape)
        throw std::invalid_argument("Ragged BinaryAccuracy predictions and labels must contain one scalar per packed token.");
    CubDevicePrimitiveSupport::requireStorageForNumItems(predictions, "ragged BinaryAccuracy predictions",
                                                         max_total_values);
    CubDevicePrimitiveSupport::requireStorageForNumItems(labels, "ragged BinaryAccuracy labels", max_total_values);
    if (active_value_count == 0)
        return clearOutputs(correct_count, token_count, stream);
    const uint64_t blocks = forcedBlocks != 0 ? forcedBlocks : partialBlockCount(active_value_count);
    if (workspace.getDimensions()[0] < blocks) {
        if (benchmark)
            throw std::invalid_argument("Ragged BinaryAccuracy benchmark partial count exceeds workspace capacity.");
        throw std::logic_error("Ragged BinaryAccuracy runtime partial count exceeds workspace capacity.");
    }
    if (active_value_count > 0xFFFFFFFFull)
        launchBinaryForIndex<unsigned long>(predictions, labels, workspace, active_value_count,
                                            static_cast<uint32_t>(blocks), correct_count, token_count, stream);
    else
        launchBinaryForIndex<unsigned int>(predictions, labels, workspace, static_cast<unsigned int>(active_value_count),
                                           static_cast<uint32_t>(blocks), correct_count, token_count, stream);
    finalizeIfNeeded(workspace, static_cast<uint32_t>(blocks), active_value_count, correct_count, token_count, stream);
}

void runCategorical(const Tensor &predictions, const Tensor &labels, Tensor &workspace, Tensor &correct_count,
                    Tensor &token_count, uint64_t active_value_count, uint64_t max_total_values, uint64_t num_classes,
                    RaggedCategoricalLabelFormat labelFormat, uint32_t forcedBlocks, uint32_t forcedLanes,
                    bool benchmark, Stream &stream) {
    validateCommon(predictions, labels, workspace, correct_count, token_count, active_value_count, max_total_values,
                   num_classes);
    if (num_classes < 2)
        throw std::invalid_argument("Ragged CategoricalAccuracy requires at least two classes.");
    if (predictions.getDimensions() != std::vector<uint64_t>{max_total_values, num_classes})
        throw std::invalid_argument("Ragged CategoricalAccuracy predictions must have trailing class width num_classes.");
    const uint64_t scoreElements = max_total_values * num_classes;
    CubDevicePrimitiveSupport::requireStorageForNumItems(predictions, "ragged CategoricalAccuracy predictions",
                                                         scoreElements);
    const bool classIndex = labelFormat == RaggedCategoricalLabelFormat::CLASS_INDEX;
    if (classIndex) {
        if (!isClassIndexLabelDTypeSupported(labels.getDataType()))
            throw std::invalid_argument("Ragged CategoricalAccuracy class-index labels must use an integer dtype.");
        if (labels.getDimensions() != std::vector<uint64_t>{max_total_values, 1})
            throw std::invalid_argument(
                "Ragged CategoricalAccuracy class-index labels must contain one scalar per packed token.");
        CubDevicePrimitiveSupport::requireStorageForNumItems(labels, "ragged CategoricalAccuracy class-index labels",
                                                             max_total_values);
    } else {
        if (!isPerClassLabelDTypeSupported(labels.getDataType()))
            throw std::invalid_argument("Ragged CategoricalAccuracy per-class labels use an unsupported dtype.");
        if (labels.getDimensions() != std::vector<uint64_t>{max_total_values, num_classes})
            throw std::invalid_argument("Ragged CategoricalAccuracy per-class labels must match prediction class width.");
        CubDevicePrimitiveSupport::requireStorageForNumItems(labels, "ragged CategoricalAccuracy per-class labels",
                                                             scoreElements);
    }
    if (active_value_count == 0)
        return clearOutputs(correct_count, token_count, stream);
    const uint64_t scalarWork = active_value_count * num_classes;
    const uint32_t lanes = forcedLanes != 0 ? validateCategoricalLanesPerToken(forcedLanes)
                                            : categoricalLanesPerToken(num_classes);
    const uint64_t blocks =
        forcedBlocks != 0 ? forcedBlocks : categoricalPartialBlockCountForLanes(active_value_count, num_classes, lanes);
    if (workspace.getDimensions()[0] < blocks) {
        if (benchmark)
            throw std::invalid_argument("Ragged CategoricalAccuracy benchmark partial count exceeds workspace capacity.");
        throw std::logic_error("Ragged CategoricalAccuracy runtime partial count exceeds workspace capacity.");
    }
    const uint32_t format = static_cast<uint32_t>(labelFormat);
    if (scalarWork > 0xFFFFFFFFull)
        launchCategoricalForIndex<unsigned long>(predictions, labels, workspace, active_value_count, num_classes,
                                                 static_cast<uint32_t>(blocks), correct_count, token_count, format,
                                                 lanes, stream);
    else
        launchCategoricalForIndex<unsigned int>(predictions, labels, workspace,
                                                static_cast<unsigned int>(active_value_count),
                                                static_cast<unsigned int>(num_classes), static_cast<uint32_t>(blocks),
                                                correct_count, token_count, format, lanes, stream);
    finalizeIfNeeded(workspace, static_cast<uint32_t>(blocks), active_value_count, correct_count, token_count, stream);
}

}  // namespace

uint64_t categoricalPartialBlockCountForLanes(uint64_t tokens, uint64_t numClasses, uint32_t lanes) {
    if (tokens == 0)
        return 1;
    validateCategoricalLanesPerToken(lanes);
    if (numClasses == 0)
        return 1;
    const uint64_t work = checkedMultiply(tokens, numClasses, kScalarWorkOverflow);
    const uint64_t tokensPerBlock = kThreads / lanes;
    return std::min((tokens + tokensPerBlock - 1) / tokensPerBlock, partialBlockCount(work));
}

template <typename Index>
void launchBinaryForIndex(const Tensor &predictions, const Tensor &labels, Tensor &workspace, Index activeValueCount,
                          uint32_t partialBlocks, Tensor &correctCount, Tensor &tokenCount, Stream &stream) {
    withPredictionType(predictions.getDataType(), [&]<typename Pred>() {
        withLabelType<false>(labels.getDataType(), "Ragged accuracy labels use an unsupported dtype.",
                      [&]<typename Label>() {
                          launchBinaryTyped<Pred, Label, Index>(predictions, labels, workspace, activeValueCount,
                                                                partialBlocks, correctCount, tokenCount, stream);
                      });
    });
}

template <typename Index>
void launchCategoricalForIndex(const Tensor &predictions, const Tensor &labels, Tensor &workspace,
                               Index activeValueCount, Index numClasses, uint32_t partialBlocks, Tensor &correctCount,
                               Tensor &tokenCount, uint32_t labelFormat, uint32_t lanesPerToken, Stream &stream) {
    withPredictionType(predictions.getDataType(), [&]<typename Pred>() {
        auto dispatch = [&]<typename Label, bool ClassIndexLabels>() {
            dispatchCategoricalLaneCount<Pred, Label, Index, ClassIndexLabels>(
                predictions, labels, workspace, activeValueCount, numClasses, partialBlocks, lanesPerToken,
                correctCount, tokenCount, stream);
        };
        if (labelFormat == 0)
            withLabelType<true>(labels.getDataType(),
                                "Ragged categorical class-index labels must use an integer dtype.",
                          [&]<typename Label>() { dispatch.template operator()<Label, true>(); });
        else
            withLabelType<false>(labels.getDataType(), "Ragged accuracy labels use an unsupported dtype.",
                                 [&]<typename Label>() { dispatch.template operator()<Label, false>(); });
    });
}

void finalizeIfNeeded(const Tensor &workspace, uint32_t partialBlocks, uint64_t activeValueCount,
                      Tensor &correctCount, Tensor &tokenCount, Stream &stream) {
    if (partialBlocks <= 1)
        return;
    vexaLaunch(finalizeAccuracyStatisticsKernel, dim3(1), dim3(kThreads), 0, stream.getStream(),
               reinterpret_cast<const unsigned long long *>(workspace.getMemPtr<uint64_t>()), partialBlocks,
               static_cast<unsigned long long>(activeValueCount), correctCount.getMemPtr<float>(),
               tokenCount.getMemPtr<float>());
    VEXA_CHECK_STATUS(cudaPeekAtLastError());
}

template void launchBinaryForIndex<unsigned int>(const Tensor &, const Tensor &, Tensor &, unsigned int, uint32_t,
                                                 Tensor &, Tensor &, Stream &);
template void launchBinaryForIndex<unsigned long>(const Tensor &, const Tensor &, Tensor &, unsigned long, uint32_t,
                                                  Tensor &, Tensor &, Stream &);

}  // namespace RaggedAccuracyDetail

using namespace RaggedAccuracyDetail;

TensorDescriptor raggedAccuracyStatisticsWorkspaceDescriptor(uint64_t max_total_values, uint64_t num_classes) {
    if (max_total_values == 0)
        throw std::invalid_argument("Ragged accuracy max_total_values must be non-zero.");
    if (num_classes == 0)
        throw std::invalid_argument("Ragged accuracy workspace num_classes must be non-zero.");
    uint64_t length;
    if (num_classes == 1) {
        length = partialBlockCount(max_total_values);
    } else {
        const uint64_t tokensPerBlock = kThreads / categoricalLanesPerToken(num_classes);
        const uint64_t work = checkedMultiply(max_total_values, num_classes, kScalarWorkOverflow);
        length = std::min((max_total_values + tokensPerBlock - 1) / tokensPerBlock, partialBlockCount(work));
    }
    return TensorDescriptor(DataType::UINT64, {length});
}

void raggedBinaryAccuracyStatistics(const Tensor &predictions, const Tensor &labels, Tensor &workspace,
                                    Tensor &correct_count, Tensor &token_count, uint64_t active_value_count,
                                    uint64_t max_total_values, Stream &stream) {
    runBinary(predictions, labels, workspace, correct_count, token_count, active_value_count, max_total_values, 0,
              false, stream);
}

void raggedBinaryAccuracyStatisticsForBenchmark(const Tensor &predictions, const Tensor &labels, Tensor &workspace,
                                                Tensor &correct_count, Tensor &token_count,
                                                uint64_t active_value_count, uint64_t max_total_values,
                                                uint32_t partialBlockCount, Stream &stream) {
    runBinary(predictions, labels, workspace, correct_count, token_count, active_value_count, max_total_values,
              partialBlockCount, true, stream);
}

void raggedCategoricalAccuracyStatistics(const Tensor &predictions, const Tensor &labels, Tensor &workspace,
                                         Tensor &correct_count, Tensor &token_count, uint64_t active_value_count,
                                         uint64_t max_total_values, uint64_t num_classes,
                                         RaggedCategoricalLabelFormat labelFormat, Stream &stream) {
    runCategorical(predictions, labels, workspace, correct_count, token_count, active_value_count, max_total_values,
                   num_classes, labelFormat, 0, 0, false, stream);
}

void raggedCategoricalAccuracyStatisticsForBenchmark(const Tensor &predictions, const Tensor &labels,
                                                     Tensor &workspace, Tensor &correct_count, Tensor &token_count,
                                                     uint64_t active_value_count, uint64_t max_total_values,
                                                     uint64_t num_classes, RaggedCategoricalLabelFormat labelFormat,
                                                     uint32_t partialBlockCount, uint32_t lanesPerToken,
                                                     Stream &stream) {
    runCategorical(predictions, labels, workspace, correct_count, token_count, active_value_count, max_total_values,
                   num_classes, labelFormat, partialBlockCount, lanesPerToken, true, stream);
}

uint64_t raggedBinaryAccuracyPartialBlockCountForBenchmark(uint64_t tokens) { return partialBlockCount(tokens); }

uint32_t raggedCategoricalAccuracyLanesPerTokenForBenchmark(uint64_t num_classes) {
    if (num_classes < 2)
        throw std::invalid_argument("Ragged CategoricalAccuracy requires at least two classes.");
    return categoricalLanesPerToken(num_classes);
}

uint32_t raggedCategoricalAccuracyPartialBlockCountForBenchmark(uint64_t tokens, uint64_t num_classes,
                                                                uint32_t lanesPerToken) {
    if (num_classes < 2)
        throw std::invalid_argument("Ragged CategoricalAccuracy requires at least two classes.");
    const uint32_t lanes = lanesPerToken == 0 ? categoricalLanesPerToken(num_classes)
                                              : validateCategoricalLanesPerToken(lanesPerToken);
    return static_cast<uint32_t>(categoricalPartialBlockCountForLanes(tokens, num_classes, lanes));
}

}  // namespace VexaImplementation
