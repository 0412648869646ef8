// The ragged weighted mean's expression: the statistic kernel sums value x weight and weight over
// the live values of the batch's valid rows, and a fused equation divides them.
#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"
#include "DeepLearning/Implementation/Layers/Metrics/RatioOfCounts.h"
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDType.h"
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDetail.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/TensorOperations/Ragged/RaggedWeightedReduction.h"

#include <stdexcept>

namespace VexaImplementation::ReductionMetricDetail {

namespace {
// These names tie the equation's two inputs to the scalar tensors that the hook fills. They are
// internal and must differ from each other.
constexpr const char *kNumerator = "__vexa_ragged_weighted_mean_numerator";
constexpr const char *kDenominator = "__vexa_ragged_weighted_mean_denominator";
}  // namespace

// Work is split in two: the builder checks shapes, allocates the workspace and the two scalars,
// and compiles the division, while the hook does what depends on the batch. Allocation is sized
// for maxTotalValues, so a changing live count needs no new build.
DynamicExpression makeRaggedWeightedMeanExpression(uint64_t batchSize, uint64_t maxTotalValues,
                                                   std::shared_ptr<RaggedWeightedMeanRuntimeState> runtimeState) {
    auto builder = [=](const std::unordered_map<std::string, Tensor> &inputs,
                       const std::unordered_map<std::string, Tensor> &outputs, Stream &stream) {
        const Tensor values = inputs.at("values");
        const Tensor weights = inputs.at("weights");
        const Tensor offsets = inputs.at("offsets");
        const std::vector<uint64_t> dims = values.getDimensions();
        if (dims.empty() || dims[0] != maxTotalValues || weights.getDimensions() != dims)
            throw std::invalid_argument(
                "Ragged WeightedMean values and weights must share dimensions led by max_total_values.");
        ReductionMetricDType::validateValueDType("WeightedMean", "values", values.getDataType());
        ReductionMetricDType::validateValueDType("WeightedMean", "weights", weights.getDataType());
        // The number of scalars behind one packed value: dimensions [100, 4, 2] give 8, and [100]
        // leaves 1.
        uint64_t elementsPerValue = 1;
        for (size_t axis = 1; axis < dims.size(); ++axis)
            elementsPerValue *= dims[axis];

        const TensorPlacement placement = values.getPlacement();
        Tensor workspace(placement, raggedWeightedMeanStatisticsWorkspaceDescriptor(maxTotalValues, elementsPerValue));
        Tensor numeratorTensor(placement, TensorDescriptor(DataType::FP32, {1}));
        Tensor denominatorTensor(placement, TensorDescriptor(DataType::FP32, {1}));

        DynamicExpressionBuild build =
            compileRatioOfCounts(kNumerator, numeratorTensor, kDenominator, denominatorTensor, outputs, stream);
        // The compiled equation reads just the two scalars. The packed inputs and offsets are
        // needed by the hook alone, so they are declared separately from the equation's own
        // inputs.
        build.preForwardOnlyInputs = {{"values", values}, {"weights", weights}, {"offsets", offsets}};
        // On the enqueuing thread: the live count comes from the host offsets published for this
        // batch, read before anything is enqueued.
        build.preForwardHook = [=](Stream &hookStream) mutable {
            // A missing state is treated like a count never written: both give 0 and throw. A
            // count equal to batchSize is still a valid index, as there are batchSize + 1 offsets.
            const uint64_t validRows = runtimeState == nullptr ? 0 : runtimeState->validRowCount;
            if (validRows == 0 || validRows > batchSize)
                throw std::logic_error("Ragged WeightedMean has invalid runtime valid-row count.");
            // The offset at index validRows is the end of the last valid row. With offsets 0, 3,
            // 3, 7, 9 and 3 valid rows, 7 values are live: the empty second row adds nothing, and
            // the fourth row and the padding stay out.
            const uint64_t liveValues =
                RowPartitionRuntime::fromHostStateCarrier(offsets, batchSize, maxTotalValues).requireHostOffset(validRows);
            raggedWeightedMeanStatistics(values, weights, workspace, numeratorTensor, denominatorTensor, liveValues,
                                         maxTotalValues, elementsPerValue, hookStream);
        };
        return build;
    };
    // The output names must match those that compileRatioOfCounts produces.
    return DynamicExpression({"values", "weights", "offsets"},
                             {"metric", Vexa::METRIC_AGGREGATION_NUMERATOR_NAME, Vexa::METRIC_AGGREGATION_DENOMINATOR_NAME},
                             builder);
}

}  // namespace VexaImplementation::ReductionMetricDetail
