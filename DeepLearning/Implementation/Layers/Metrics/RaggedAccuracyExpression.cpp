// The ragged accuracy metric's expression: the statistics kernels count correct and live tokens of
// the batch's valid rows into two one-element tensors, and a fused equation divides them.
#include "DeepLearning/Implementation/Layers/Metrics/RaggedAccuracy.h"

#include "DeepLearning/Implementation/Layers/Metrics/RatioOfCounts.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include <stdexcept>

namespace VexaImplementation::RaggedAccuracyDetail {

namespace {

// The two counts are bound into the fused equation under these names, beside the caller's
// "predictions", "labels" and "partition_carrier".
constexpr const char *kCorrect = "__vexa_ragged_accuracy_correct";
constexpr const char *kTokens = "__vexa_ragged_accuracy_tokens";

// Runs when the expression is built, before any tensor is allocated, so a shape or type mismatch
// surfaces there and not in a batch.
void validate(const Tensor &predictions, const Tensor &labels, const Tensor &carrier, Kind kind, uint64_t maxTotalValues,
              uint64_t numClasses, RaggedCategoricalLabelFormat labelFormat) {
    const DataType predictionsType = predictions.getDataType();
    if (predictionsType != DataType::FP16 && predictionsType != DataType::FP32)
        throw std::invalid_argument("Ragged accuracy predictions must be FP16 or FP32.");
    if (predictions.getPlacement() != carrier.getPlacement())
        throw std::invalid_argument("Ragged accuracy predictions and partition carrier must share placement.");
    const std::vector<uint64_t> predictionDims = predictions.getDimensions(), labelDims = labels.getDimensions();
    // Emptiness is tested first because dimension 0 is read right after it.
    if (predictionDims.empty() || labelDims.empty() || predictionDims[0] != maxTotalValues || labelDims[0] != maxTotalValues)
        throw std::invalid_argument("Ragged accuracy packed tensors must use max_total_values as the leading dimension.");
    // With a capacity of 8 and 3 classes these are {8, 1} and {8, 3}. Binary checks both tensors
    // against the first; categorical checks only the predictions against the second, since the
    // label shape depends on the label format and is left to validatePackedLabels.
    const std::vector<uint64_t> perToken = {maxTotalValues, 1}, perClass = {maxTotalValues, numClasses};
    if (kind == Kind::BINARY && (predictionDims != perToken || labelDims != perToken))
        throw std::invalid_argument("Ragged BinaryAccuracy predictions and labels must contain one scalar per packed token.");
    if (kind == Kind::CATEGORICAL && (numClasses < 2 || predictionDims != perClass))
        throw std::invalid_argument(
            "Ragged CategoricalAccuracy predictions must have one trailing class dimension of width num_classes.");
    validatePackedLabels(kind, labelFormat, maxTotalValues, numClasses, labels);
}

}  // namespace

// Work is split in two: the builder validates, allocates and compiles once for a set of bound
// tensors, and the hook it installs runs per batch to refill the counts the equation divides.
DynamicExpression makeExpression(Kind kind, uint64_t logicalBatchSize, uint64_t maxTotalValues, uint64_t numClasses,
                                 RaggedCategoricalLabelFormat labelFormat, std::shared_ptr<RuntimeState> runtimeState) {
    // Captures are by value, so the builder and its hook keep the shared runtime state alive after
    // this function returns.
    auto builder = [=](const std::unordered_map<std::string, Tensor> &inputs,
                       const std::unordered_map<std::string, Tensor> &outputs, Stream &stream) {
        const Tensor predictions = inputs.at("predictions");
        const Tensor labels = inputs.at("labels");
        const Tensor carrier = inputs.at("partition_carrier");
        validate(predictions, labels, carrier, kind, maxTotalValues, numClasses, labelFormat);

        const TensorPlacement placement = predictions.getPlacement();
        // Sized for the full packed capacity, so one allocation serves batches with any live count
        // up to it. Binary passes a class width of 1.
        Tensor workspace(placement, raggedAccuracyStatisticsWorkspaceDescriptor(
                                        maxTotalValues, kind == Kind::CATEGORICAL ? numClasses : 1));
        Tensor correctCount(placement, TensorDescriptor(DataType::FP32, {1}));
        Tensor tokenCount(placement, TensorDescriptor(DataType::FP32, {1}));

        DynamicExpressionBuild build = compileRatioOfCounts(kCorrect, correctCount, kTokens, tokenCount, outputs, stream);
        // Only the hook's kernels read these three. The compiled equation sees nothing but the two
        // counts.
        build.preForwardOnlyInputs = {{"predictions", predictions}, {"labels", labels}, {"partition_carrier", carrier}};
        // Runs on the thread that enqueues the batch (no CUDA call may run inside a stream host
        // function): the live count is read from the host offsets published for this batch, taken
        // by value before anything is enqueued.
        build.preForwardHook = [=](Stream &hookStream) mutable {
            // A null state becomes 0 and is rejected by the next check, as is a count nobody has
            // set. With a logical batch size of 4, only 1 to 4 pass.
            const uint64_t validRows = runtimeState == nullptr ? 0 : runtimeState->activeExampleCount;
            if (validRows == 0 || validRows > logicalBatchSize)
                throw std::logic_error("Ragged accuracy has invalid runtime valid-row count.");
            // The offset at index validRows is where the last valid row ends. Rows of length 3, 2
            // and 4 have offsets 0, 3, 5, 9, so two valid rows give 5 live values.
            const uint64_t liveValues =
                RowPartitionRuntime::fromHostStateCarrier(carrier, logicalBatchSize, maxTotalValues).requireHostOffset(validRows);
            // Both branches write the same correctCount and tokenCount tensors that were bound
            // into the equation, so they must keep being filled in place, not replaced.
            if (kind == Kind::CATEGORICAL)
                raggedCategoricalAccuracyStatistics(predictions, labels, workspace, correctCount, tokenCount, liveValues,
                                                    maxTotalValues, numClasses, labelFormat, hookStream);
            else
                raggedBinaryAccuracyStatistics(predictions, labels, workspace, correctCount, tokenCount, liveValues,
                                               maxTotalValues, hookStream);
        };
        return build;
    };
    // The input names must match the lookups in the builder, where a missing key makes at() throw.
    return DynamicExpression({"predictions", "labels", "partition_carrier"},
                             {"metric", Vexa::METRIC_AGGREGATION_NUMERATOR_NAME, Vexa::METRIC_AGGREGATION_DENOMINATOR_NAME},
                             builder);
}

}  // namespace VexaImplementation::RaggedAccuracyDetail
