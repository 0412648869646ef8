/*
 * Builds the expression of the weighted mean and supplies the two axis lists that the unary
 * reductions use as well. Once tensors are bound, the builder checks them, masks the weights, sums
 * the weighted values and the weights over all axes, and divides the sums. Both sums leave as
 * outputs beside the metric, so batches can be combined from their parts.
 */
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDType.h"
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDetail.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include <numeric>
#include <stdexcept>

namespace VexaImplementation::ReductionMetricDetail {

// Rank 3 gives {0, 1, 2}; rank 0 gives an empty list.
std::vector<uint64_t> allAxes(uint64_t rank) {
    std::vector<uint64_t> axes(rank);
    std::iota(axes.begin(), axes.end(), 0);
    return axes;
}

// Leaves out the last axis, so a full reduction keeps one axis of length 1: rank 3 gives {0, 1},
// rank 1 gives nothing to squeeze. Rank 0 is handled apart because the unsigned subtraction would
// wrap around to a huge size.
std::vector<uint64_t> squeezeAllButOneAxis(uint64_t rank) { return allAxes(rank == 0 ? 0 : rank - 1); }

DynamicExpression makeWeightedMeanExpression() {
    auto builder = [](const std::unordered_map<std::string, Tensor> &inputs,
                      const std::unordered_map<std::string, Tensor> &outputs, Stream &stream) {
        const auto valuesIt = inputs.find("values");
        const auto weightsIt = inputs.find("weights");
        if (valuesIt == inputs.end() || weightsIt == inputs.end())
            throw std::invalid_argument("WeightedMean metric expression requires values and weights inputs.");
        const std::vector<uint64_t> valueDims = valuesIt->second.getDescriptor().getDimensions();
        const std::vector<uint64_t> weightDims = weightsIt->second.getDescriptor().getDimensions();
        const DataType valueType = valuesIt->second.getDescriptor().getDataType();
        const DataType weightType = weightsIt->second.getDescriptor().getDataType();
        VEXA_CHECK(!valueDims.empty());
        // The product below is element by element, so the shapes must be equal.
        VEXA_CHECK(valueDims == weightDims);
        ReductionMetricDType::validateValueDType("WeightedMean", "values", valueType);
        ReductionMetricDType::validateValueDType("WeightedMean", "weights", weightType);

        const std::vector<uint64_t> axes = allAxes(valueDims.size());
        const std::vector<uint64_t> squeezeAxes = squeezeAllButOneAxis(valueDims.size());
        constexpr DataType fp32 = DataType::FP32;
        const Expression v = Expression::input("values", fp32, valueType);
        const Expression w = Expression::input("weights", fp32, weightType);
        const Expression m = Expression::input("__vexa_batch_validity_mask", fp32, fp32);
        // The mask goes into the weights once and both sums use the result, so a padding row drops
        // out of numerator and denominator alike.
        const Expression maskedWeights = (w * m).withOutputDType(weightType);
        const Expression numerator =
            (v * maskedWeights).withOutputDType(fp32).reduction(ExprOp::RSUM, axes, squeezeAxes, fp32);
        // With values 2, 4, 10, weights 1, 3, 5 and mask 1, 1, 0 the masked weights are 1, 3, 0;
        // the numerator is 2 + 12 = 14, the denominator 4 and the metric 3.5.
        const Expression denominator = maskedWeights.reduction(ExprOp::RSUM, axes, squeezeAxes, fp32);
        const Expression zero = Expression::constantScalar(0.0);
        // A total weight of exactly zero, as in a fully masked batch, yields 0 instead of a
        // division by zero.
        const Expression metric = Expression::where(denominator == zero, zero, numerator / denominator);
        // Sums from several batches can be added before dividing: 14/4 and 6/1 combine to 20/5 =
        // 4, while averaging the two ratios would give 4.75.
        const ExpressionDefinition definition =
            ExpressionDefinition::fromOutputs(Expression::outputs({{"metric", metric},
                                                                   {"__vexa_metric_aggregation_numerator", numerator},
                                                                   {"__vexa_metric_aggregation_denominator", denominator}}));
        return DynamicExpressionBuild::compiled(definition.physical_outputs, inputs, outputs, stream);
    };
    // These names must match the inputs read and the outputs defined in the builder.
    return DynamicExpression({"values", "weights", "__vexa_batch_validity_mask"},
                             {"metric", "__vexa_metric_aggregation_numerator", "__vexa_metric_aggregation_denominator"},
                             builder);
}

}  // namespace VexaImplementation::ReductionMetricDetail
