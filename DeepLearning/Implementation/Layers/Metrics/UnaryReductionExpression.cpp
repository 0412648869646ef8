// The dense reduction metrics' expression: one masked reduction of "values" to an fp32 scalar.
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDType.h"
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDetail.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include <stdexcept>

namespace VexaImplementation::ReductionMetricDetail {

namespace {

/// The largest finite fp32 value: padding rows hold it (or its negation) and never win a min (max).
constexpr double kLargestFp32 = 3.4028234663852886e38;

// Reduces over all axes at once, with the mask deciding which rows count. elementsPerExample
// matters only for the average, where it turns a count of rows into a count of elements.
Expression reduceValues(ExprOp op, DataType valuesType, uint64_t rank, double elementsPerExample) {
    const std::vector<uint64_t> axes = allAxes(rank), squeeze = squeezeAllButOneAxis(rank);
    constexpr DataType fp32 = DataType::FP32;
    const Expression mask = Expression::input("__vexa_batch_validity_mask", fp32, fp32);
    const auto reduce = [&](const Expression &x, ExprOp reduction) { return x.reduction(reduction, axes, squeeze, fp32); };
    switch (op) {
        case ExprOp::RSUM:
            // A row with mask 0 adds nothing to the sum as long as its values are finite. The
            // product takes the type of the values and the sum is accumulated in fp32.
            return reduce((Expression::input("values", fp32, valuesType) * mask).withOutputDType(valuesType), ExprOp::RSUM);
        case ExprOp::RAVG: {
            const Expression sum =
                reduce((Expression::input("values", fp32, valuesType) * mask).withOutputDType(valuesType), ExprOp::RSUM);
            // The divisor is the number of valid elements, not the tensor size: for values of [4,
            // 3] and mask 1, 1, 0, 0 it is 2 * 3 = 6.
            return sum / (reduce(mask, ExprOp::RSUM) * Expression(elementsPerExample));
        }
        case ExprOp::RMIN:
        case ExprOp::RMAX: {
            const Expression values = Expression::input("values", fp32, fp32);
            // Multiplying by the mask would not work here: with valid values 5 and 7, a padding
            // row turned into 0 would win the minimum. If no row is valid, the result is this
            // padding value itself.
            const Expression padding(op == ExprOp::RMIN ? kLargestFp32 : -kLargestFp32);
            return reduce(Expression::where(mask > Expression(0.0), values, padding), op);
        }
        // Reached when the builder runs, not when makeUnaryReductionExpression is called with the
        // op.
        default:
            throw std::invalid_argument("Unsupported reduction metric op.");
    }
}

}  // namespace

// The builder captures op by value because it runs after this function has returned. Rank and data
// type come from the tensors bound at that time, so they are not fixed here.
DynamicExpression makeUnaryReductionExpression(ExprOp op) {
    auto builder = [op](const std::unordered_map<std::string, Tensor> &inputs,
                        const std::unordered_map<std::string, Tensor> &outputs, Stream &stream) {
        const auto values = inputs.find("values");
        if (values == inputs.end()) throw std::invalid_argument("Reduction metric expression requires a values input.");
        const std::vector<uint64_t> dims = values->second.getDimensions();
        VEXA_CHECK(!dims.empty());
        const DataType valuesType = values->second.getDataType();
        ReductionMetricDType::validateValueDType("reduction metric", "values", valuesType);
        double elementsPerExample = 1.0;
        // Axis 0 is the batch and is left out: [8, 3, 4] gives 12, and a rank 1 tensor gives 1.
        for (size_t axis = 1; axis < dims.size(); ++axis) elementsPerExample *= static_cast<double>(dims[axis]);
        const Expression metric = reduceValues(op, valuesType, dims.size(), elementsPerExample);
        const ExpressionDefinition definition = ExpressionDefinition::fromOutputs(Expression::outputs({{"metric", metric}}));
        return DynamicExpressionBuild::compiled(definition.physical_outputs, inputs, outputs, stream);
    };
    return DynamicExpression({"values", "__vexa_batch_validity_mask"}, {"metric"}, builder);
}

}  // namespace VexaImplementation::ReductionMetricDetail
