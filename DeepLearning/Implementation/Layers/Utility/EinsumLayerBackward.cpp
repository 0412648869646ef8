// The compile-time half of the einsum layer's backward: per operand, the gradient contraction and
// the equation that fits its result onto the operand (sums over broadcast axes, expansion of absent
// or broadcast labels, the scatter onto repeated-label diagonals, the cast to the operand's type).
#include "DeepLearning/Implementation/Layers/Utility/EinsumLayer.h"

#include "Utilities/Expression/Einsum/Einsum.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Turns the planner's per-operand backward plans into stamped executions. For each operand that
// wants a gradient, it gathers the contraction inputs, rewrites the planned labels into a physical
// equation that includes the batch, and stamps that contraction on the operand's stream. A result
// that already fits is written straight into the operand's error output; otherwise it goes to a
// temporary tensor, and a second stamped equation reads that tensor and writes the error output.
// The backward plan, the feature inputs and the error tensors must all be in place before this
// runs.
constexpr const char *kRawGradientName = "raw_gradient";
constexpr const char *kFinalGradientName = "operand_gradient";
// A plan with L labels gives the batch the id L and needs a table of L + 1 entries; this bound
// keeps both numbers within int32_t.
constexpr uint64_t kEinsumLayerBackwardMaxLabelCount = 2147483646ull;

uint64_t elementCount(const std::vector<uint64_t> &dimensions) {
    uint64_t count = 1;
    // The empty product is 1, so a shape without dimensions counts as one element, while a single
    // 0 dimension makes the count 0.
    for (const uint64_t d : dimensions)
        count *= d;
    return count;
}

/// The plan's logical axis numbers as physical ones: the batch is axis 0.
template <typename Entries, typename AxisOf>
std::vector<uint64_t> physicalAxes(const Entries &entries, AxisOf axisOf) {
    // Logical axes 0 and 2 become physical axes 1 and 3, so a reduction built from them cannot
    // touch the batch axis.
    std::vector<uint64_t> axes;
    for (const auto &entry : entries)
        axes.push_back(static_cast<uint64_t>(axisOf(entry)) + 1);
    return axes;
}

}  // namespace

void EinsumLayer::stampBackwardExecutions() {
    // Every slot starts empty, so stamping again drops the earlier executions, and an operand
    // without a gradient keeps nullopt at its own index.
    stampedBackward.assign(expectedNumInputs, std::nullopt);
    if (errorInputs.empty() || !errorInputs[0].has_value())
        return;
    VEXA_CHECK(backwardPlan.has_value());
    VEXA_CHECK(backwardPlan->operandPlans.size() == expectedNumInputs);
    for (uint32_t k = 0; k < expectedNumInputs; ++k) {
        if (!errorOutputs[k].has_value())
            continue;
        const EinsumOperandBackwardPlan &gradient = backwardPlan->operandPlans[k];
        VEXA_CHECK(gradient.operandIndex == k);
        VEXA_CHECK(errorOutputs[k]->getDimensions() == featureInputs[k]->getDimensions());
        const std::vector<Tensor> contractionInputs = backwardContractionInputs(gradient);
        const ResolvedEinsumEquation contractionEquation = makePhysicalBackwardContractionEquation(gradient, contractionInputs);
        // Any one of these adjustments means the contraction result does not yet have the
        // operand's layout. With none of them, the contraction writes the operand's error output
        // directly and postprocess stays null.
        const bool needsPostprocess = !gradient.broadcastReductions.empty() || !gradient.broadcastExpansions.empty() ||
                                      !gradient.absentLabels.empty() || !gradient.diagonalLabels.empty();
        Tensor contractionOutput = *errorOutputs[k];
        if (needsPostprocess) {
            VEXA_CHECK(!contractionEquation.output_dimensions.empty());
            VEXA_CHECK(elementCount(contractionEquation.output_dimensions) != 0);
            // The temporary takes the contraction's shape but already has the operand's placement
            // and data type.
            contractionOutput = Tensor(errorOutputs[k]->getPlacement(),
                                       TensorDescriptor(errorOutputs[k]->getDataType(), contractionEquation.output_dimensions));
        }
        EinsumOperandBackwardExecution execution;
        execution.contraction =
            Einsum::stampResolvedEquation(contractionEquation, contractionInputs, contractionOutput, streams[k]);
        VEXA_CHECK(execution.contraction != nullptr);
        // The contraction has to write into exactly the tensor it was given, because that tensor
        // is either the error output itself or the one the postprocess is bound to read.
        VEXA_CHECK(execution.contraction->getOutput() == contractionOutput);
        if (needsPostprocess)
            execution.postprocess = stampBackwardPostprocess(gradient, contractionOutput, *errorOutputs[k], streams[k]);
        stampedBackward[k] = std::move(execution);
    }
}

std::vector<Tensor> EinsumLayer::backwardContractionInputs(const EinsumOperandBackwardPlan &gradient) const {
    VEXA_CHECK(numPresentTensors(errorInputs) == 1);
    // The output gradient comes first and the other operands follow in plan order, because
    // batchedInputLabels is matched to this list by position.
    std::vector<Tensor> inputs{*firstPresent(errorInputs)};
    for (const uint32_t operand : gradient.otherOperands) {
        VEXA_CHECK(operand < featureInputs.size());
        VEXA_CHECK(featureInputs[operand].has_value());
        inputs.push_back(*featureInputs[operand]);
    }
    return inputs;
}

ResolvedEinsumEquation EinsumLayer::makePhysicalBackwardContractionEquation(
    const EinsumOperandBackwardPlan &gradient, const std::vector<Tensor> &contractionInputs) const {
    VEXA_CHECK(backwardPlan.has_value());
    VEXA_CHECK(contractionInputs.size() == gradient.batchedInputLabels.size());
    const uint64_t labelCount = backwardPlan->resolved.label_dimensions.size();
    if (labelCount > kEinsumLayerBackwardMaxLabelCount)
        throw std::logic_error("EinsumLayer cannot allocate an internal backward batch label id.");
    const auto batchLabel = static_cast<int32_t>(labelCount);
    // With three planned labels, ids 0 to 2 pass through unchanged and the implicit batch label
    // becomes 3. Reusing an existing id would tie the batch to one of the equation's own axes.
    const auto physicalLabel = [&](int32_t label) {
        if (label == EinsumLayerBatchContract::kImplicitBatchLabel)
            return batchLabel;
        VEXA_CHECK(label >= 0 && static_cast<uint64_t>(label) < labelCount + 1);
        return label;
    };

    ResolvedEinsumEquation physical;
    // Zero stands for a label whose size has not been seen yet; the extra entry is the batch.
    physical.label_dimensions.assign(labelCount + 1, 0);
    for (size_t input = 0; input < contractionInputs.size(); ++input) {
        const std::vector<uint64_t> dimensions = contractionInputs[input].getDimensions();
        const std::vector<int32_t> &planned = gradient.batchedInputLabels[input];
        VEXA_CHECK(dimensions.size() == planned.size());
        ResolvedEinsumOperand operand;
        for (size_t axis = 0; axis < planned.size(); ++axis) {
            const int32_t label = physicalLabel(planned[axis]);
            operand.labels.push_back(label);
            uint64_t &merged = physical.label_dimensions[static_cast<size_t>(label)];
            const uint64_t d = dimensions[axis];
            // Sizes merge by broadcasting: 1 then 5 gives 5, 5 then 1 stays 5, and 5 then 3
            // throws.
            if (merged == 0 || merged == 1)
                merged = d;
            else if (d != merged && d != 1)
                throw std::logic_error("EinsumLayer backward contraction inputs are not broadcast-compatible.");
        }
        physical.inputs.push_back(std::move(operand));
    }
    for (const int32_t label : gradient.batchedTargetLabels)
        physical.output_labels.push_back(physicalLabel(label));
    physical.output_dimensions = EinsumLayerBatchContract::prependBatchDimension(batchCapacity(), gradient.targetDims);
    VEXA_CHECK(physical.output_labels.size() == physical.output_dimensions.size());
    for (size_t axis = 0; axis < physical.output_labels.size(); ++axis) {
        const auto label = static_cast<size_t>(physical.output_labels[axis]);
        VEXA_CHECK(label < physical.label_dimensions.size());
        // An output axis must have the full merged size of its label, so narrowing a broadcast
        // axis is left to the postprocess. A label that no input carries still has size 0 here and
        // fails against any nonzero output size.
        VEXA_CHECK(physical.label_dimensions[label] == physical.output_dimensions[axis]);
    }
    // Labels of the inputs that the output does not keep are summed, each once.
    for (const ResolvedEinsumOperand &operand : physical.inputs)
        for (const int32_t label : operand.labels) {
            // With input labels [3, 0, 2] and [3, 1, 2] and output labels [3, 0, 1], only label 2
            // is reduced, and it is listed once although both inputs carry it.
            const bool kept = std::find(physical.output_labels.begin(), physical.output_labels.end(), label) !=
                              physical.output_labels.end();
            const bool listed = std::find(physical.reduction_labels.begin(), physical.reduction_labels.end(), label) !=
                                physical.reduction_labels.end();
            if (!kept && !listed)
                physical.reduction_labels.push_back(label);
        }
    // Sorting makes the list depend on which labels are summed, not on the order in which the
    // operands mention them.
    std::sort(physical.reduction_labels.begin(), physical.reduction_labels.end());
    physical.explicit_output = true;
    physical.ellipsis_rank = 0;
    return physical;
}

std::shared_ptr<StampedExecutionPlan> EinsumLayer::stampBackwardPostprocess(const EinsumOperandBackwardPlan &gradient,
                                                                           const Tensor &rawGradient,
                                                                           const Tensor &finalGradient,
                                                                           const Stream &stream) const {
    VEXA_CHECK(rawGradient.isInitialized());
    VEXA_CHECK(finalGradient.isInitialized());
    // The order of the steps matters: the reductions use axis numbers of the raw contraction
    // result, the unsqueeze then adds the axes that broadcastTo fills, and the diagonal scatter
    // expects a tensor of shape [batch, dims].
    Expression result = Expression::input(kRawGradientName, rawGradient.getDataType());
    if (!gradient.broadcastReductions.empty())
        result = result.reduce_sum(physicalAxes(gradient.broadcastReductions, [](const auto &r) { return r.targetAxis; }), {},
                                   DataType::FP32);
    // An absent label returns as a size-1 axis and is then expanded. A raw [8, 4] with absent
    // label index 1 becomes [8, 4, 1], and with dims [4, 3] it is broadcast to [8, 4, 3].
    if (!gradient.absentLabels.empty())
        result = result.unsqueeze(physicalAxes(gradient.absentLabels, [](const auto &u) { return u.labelIndex; }));
    if (!gradient.broadcastExpansions.empty() || !gradient.absentLabels.empty())
        result = result.broadcastTo(
            EinsumLayerBatchContract::prependBatchDimension(checkedBatchCapacity(*featureInputs[0]), gradient.dims));
    if (!gradient.diagonalLabels.empty())
        result = result.stridedViewBackward(EinsumLayerBatchContract::prependBatchDimension(batchCapacity(), gradient.featureDims),
                                            EinsumLayerBatchContract::prependBatchDimension(batchCapacity(), gradient.dims),
                                            diagonalViewStrides(gradient), 0);
    // The cast comes after the FP32 sum and the reshaping, so the result has the type of the
    // tensor bound as output below.
    result = result.withOutputDType(finalGradient.getDataType());

    const FusedEquation equation = FusedEquation::compileWithOptions(
        Expression::outputs({{kFinalGradientName, result}}).physicalOutputs(), finalGradient.getPlacement().getDeviceNum(),
        false);
    auto plan = std::make_shared<StampedExecutionPlan>(
        equation.stamp({{kRawGradientName, rawGradient}}, stream, {}, {{kFinalGradientName, finalGradient}}));
    VEXA_CHECK(plan->getOutputs().at(kFinalGradientName) == finalGradient);
    return plan;
}

std::vector<uint64_t> EinsumLayer::diagonalViewStrides(const EinsumOperandBackwardPlan &gradient) const {
    VEXA_CHECK(backwardPlan.has_value());
    VEXA_CHECK(gradient.operandIndex < backwardPlan->resolved.inputs.size());
    const std::vector<int32_t> &targetLabels = backwardPlan->resolved.inputs[gradient.operandIndex].labels;
    VEXA_CHECK(targetLabels.size() == gradient.featureDims.size());

    const std::vector<uint64_t> dense =
        EinsumLayerBatchContract::prependBatchDimension(checkedBatchCapacity(*featureInputs[0]), gradient.featureDims);
    std::vector<uint64_t> denseStrides(dense.size(), 1);
    // Row-major strides are built from the last axis backwards. A dense shape of [2, 3, 3] gives
    // [9, 3, 1]; the batch size itself is never multiplied in, since no stride needs it.
    for (size_t axis = dense.size() - 1; axis > 0; --axis) {
        if (denseStrides[axis] != 0 && dense[axis] > std::numeric_limits<uint64_t>::max() / denseStrides[axis])
            throw std::overflow_error(std::string("EinsumLayer ") + "dense gradient stride" + " overflows uint64_t.");
        denseStrides[axis - 1] = denseStrides[axis] * dense[axis];
    }
    std::vector<uint64_t> viewStrides{denseStrides[0]};
    // One step along a repeated label advances all of its axes at once, so their strides add up.
    // For labels [0, 0] and dense strides [9, 3, 1], label 0 gets 3 + 1 = 4 and the view strides
    // are [9, 4]. Element 2 of example 1 then lands at 9 + 8 = 17, which is entry [1, 2, 2].
    for (const int32_t label : gradient.labels) {
        uint64_t stride = 0;
        for (size_t axis = 0; axis < targetLabels.size(); ++axis) {
            if (targetLabels[axis] != label)
                continue;
            const uint64_t step = denseStrides[axis + 1];
            if (stride > std::numeric_limits<uint64_t>::max() - step)
                throw std::overflow_error("EinsumLayer diagonal view stride overflows uint64_t.");
            stride += step;
        }
        // A label that the operand does not carry would get stride 0 and pile all its gradient
        // entries onto one position.
        VEXA_CHECK(stride != 0);
        viewStrides.push_back(stride);
    }
    return viewStrides;
}

}  // namespace VexaImplementation
