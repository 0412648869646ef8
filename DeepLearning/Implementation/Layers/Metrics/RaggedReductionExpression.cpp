// The ragged reduction metrics' expression: per-row segment reductions over the valid rows of a
// packed ragged tensor, reduced again to one fp32 value, with a run hook that clamps the offsets to
// the batch's valid rows and counts its active scalars.
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDType.h"
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDetail.h"
#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/Ragged/RaggedExpression.h"
#include "Utilities/TensorOperations/Ragged/RowPartition.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation::ReductionMetricDetail {

namespace {

// Internal input names: the equation reads the clamped offsets under the first one, not the
// caller's "offsets", and the scalar count under the second.
constexpr const char *kEffectiveOffsets = "__vexa_ragged_metric_effective_offsets";
constexpr const char *kActiveScalarCount = "__vexa_ragged_metric_active_scalar_count";

}  // namespace

// The builder checks the bound tensors and compiles a two-stage reduction, first within each row
// and then over rows and trailing axes. Its hook prepares the clamped offsets and the count before
// each run, so the compiled equation itself never depends on the number of valid rows.
DynamicExpression makeRaggedReductionExpression(ExprOp op, uint64_t batchSize, uint64_t maxTotalValues,
                                                std::shared_ptr<RaggedReductionRuntimeState> runtimeState) {
    if (op != ExprOp::RSUM && op != ExprOp::RAVG && op != ExprOp::RMIN && op != ExprOp::RMAX)
        throw std::invalid_argument("Ragged reduction metric supports only sum, mean, min, and max.");
    auto builder = [op, batchSize, maxTotalValues, runtimeState](const std::unordered_map<std::string, Tensor> &inputs,
                                                                 const std::unordered_map<std::string, Tensor> &outputs,
                                                                 Stream &stream) {
        const Tensor values = inputs.at("values");
        const Tensor offsets = inputs.at("offsets");
        VEXA_CHECK(values.isInitialized());
        VEXA_CHECK(offsets.isInitialized());
        const std::vector<uint64_t> dims = values.getDimensions();
        if (dims.empty() || dims[0] != maxTotalValues)
            throw std::invalid_argument("Ragged reduction metric values must use max_total_values as the packed leading dimension.");
        const DataType valuesType = values.getDataType();
        ReductionMetricDType::validateValueDType("ragged reduction metric", "values", valuesType);
        const DataType offsetsType = offsets.getDataType();
        // The canonical descriptor is built from the offsets' own data type, so the comparison
        // below mainly tests the shape: a batch size of 4 needs exactly 5 offsets.
        const RowPartitionDescriptor partition(batchSize, maxTotalValues, maxTotalValues, offsetsType);
        const TensorDescriptor canonicalOffsets = partition.getOffsetsDescriptor();
        if (canonicalOffsets.getDataType() != offsetsType || canonicalOffsets.getDimensions() != offsets.getDimensions())
            throw std::invalid_argument("Ragged reduction metric offsets must have canonical shape [batch_size + 1].");
        // Scalars held by one packed value, the product of the trailing dimensions: {8, 2, 3}
        // gives 6, and a plain {8} keeps 1.
        uint64_t elementsPerValue = 1;
        for (size_t axis = 1; axis < dims.size(); ++axis) {
            // The zero test must come first, as it guards the division. Dividing the maximum finds
            // an overflow before the multiplication could wrap; a zero trailing dimension is
            // rejected with the same error.
            if (dims[axis] == 0 || elementsPerValue > std::numeric_limits<uint64_t>::max() / dims[axis])
                throw std::invalid_argument("Ragged reduction metric trailing element count overflows uint64_t.");
            elementsPerValue *= dims[axis];
        }
        const RaggedTensorDescriptor descriptor(TensorDescriptor(valuesType, dims), partition);

        // A separate tensor receives the clamped offsets, because the hook reads the connected
        // offsets again for every batch and they must keep their full contents.
        Tensor effectiveOffsets = offsets.clone();
        // The mean divides by the count, and min and max need it to detect a batch without values.
        // A sum has no such case.
        const bool needsActiveCount = op != ExprOp::RSUM;
        Tensor activeScalarCount;
        if (needsActiveCount) {
            activeScalarCount = Tensor(values.getPlacement(), TensorDescriptor(DataType::FP32, {1}));
            // Published so that the metric can copy the count to the host beside a min or max. The
            // mean already exposes its count as the denominator output. The handle exists only
            // once this builder has run.
            if (op == ExprOp::RMIN || op == ExprOp::RMAX) runtimeState->activeScalarCount = activeScalarCount;
        }

        const RaggedExpression ragged(Expression::input("values", valuesType, valuesType),
                                      Expression::input(kEffectiveOffsets, std::nullopt, offsetsType), descriptor,
                                      RaggedRuntimeExtentSource::DEVICE_OFFSETS);
        // The mean also starts from row sums, because it is taken over scalars and not over rows.
        // Rows {1, 2, 3} and {6} give 12 / 4 = 3, where averaging the row means 2 and 6 would give
        // 4.
        const Expression perRow = (op == ExprOp::RMIN   ? ragged.segment_min()
                                   : op == ExprOp::RMAX ? ragged.segment_max()
                                                        : ragged.segment_sum())
                                      .withOutputDType(DataType::FP32);
        const uint64_t rowRank = dims.size();  // [batchSize, trailing...]
        // Min and max are reduced again with the same operator, while sum and mean both add up the
        // row sums.
        const ExprOp totalOp = op == ExprOp::RMIN || op == ExprOp::RMAX ? op : ExprOp::RSUM;
        const Expression total = perRow.reduction(totalOp, allAxes(rowRank), squeezeAllButOneAxis(rowRank), DataType::FP32);

        std::vector<std::pair<std::string, Expression>> named;
        if (op == ExprOp::RSUM) {
            named = {{"metric", total}};
        } else {
            const Expression count = Expression::input(kActiveScalarCount, DataType::FP32, DataType::FP32);
            const Expression zero(0.0);
            // A count of zero yields 0 instead of a division by zero or, for min and max, the
            // result of reducing nothing. The mean also outputs its raw parts so batches can be
            // combined by weight: 12 / 4 and 2 / 1 merge to 14 / 5 = 2.8, not to the average 2.5.
            if (op == ExprOp::RAVG)
                named = {{"metric", Expression::where(count == zero, zero, total / count)},
                         {Vexa::METRIC_AGGREGATION_NUMERATOR_NAME, total},
                         {Vexa::METRIC_AGGREGATION_DENOMINATOR_NAME, count}};
            else
                named = {{"metric", Expression::where(count == zero, zero, total)}};
        }
        std::unordered_map<std::string, Tensor> bound = {{"values", values}, {kEffectiveOffsets, effectiveOffsets}};
        // Bound only when the equation names it; the sum has no such input.
        if (needsActiveCount) bound.emplace(kActiveScalarCount, activeScalarCount);
        const ExpressionDefinition definition = ExpressionDefinition::fromOutputs(Expression::outputs(named));
        DynamicExpressionBuild build = DynamicExpressionBuild::compiled(definition.physical_outputs, bound, outputs, stream);
        // The unclamped offsets are read by the hook alone, so they are not among the tensors
        // bound to the equation.
        build.preForwardOnlyInputs.emplace("offsets", offsets);
        // The captured tensors are the ones bound above, so what the hook writes is what the
        // equation then reads.
        build.preForwardHook = [offsets, effectiveOffsets, activeScalarCount, batchSize, elementsPerValue, needsActiveCount,
                                runtimeState](Stream &hookStream) mutable {
            // A missing state counts as 0 rows and so fails the check below, the same as a count
            // that was never set.
            const uint64_t validRows = runtimeState == nullptr ? 0 : runtimeState->validRowCount;
            if (validRows == 0 || validRows > batchSize)
                throw std::logic_error("Ragged reduction metric has invalid runtime valid-row count.");
            // Clamping makes the rows past the valid ones empty: offsets 0, 3, 5, 9 with two valid
            // rows become 0, 3, 5, 5, so stale values of the third row add nothing.
            rowPartitionClampOffsetsToValidRows(offsets, effectiveOffsets, batchSize, validRows, hookStream);
            // Counts scalars, not packed values: 5 live values of 6 elements each make 30.
            if (needsActiveCount)
                rowPartitionActiveScalarCount(offsets, activeScalarCount, validRows, elementsPerValue, hookStream);
        };
        return build;
    };
    std::vector<std::string> outputNames = {"metric"};
    // These names must agree with the outputs the builder defines, where only the mean has a
    // numerator and denominator.
    if (op == ExprOp::RAVG) {
        outputNames.emplace_back(Vexa::METRIC_AGGREGATION_NUMERATOR_NAME);
        outputNames.emplace_back(Vexa::METRIC_AGGREGATION_DENOMINATOR_NAME);
    }
    return DynamicExpression({"values", "offsets"}, outputNames, builder);
}

}  // namespace VexaImplementation::ReductionMetricDetail
