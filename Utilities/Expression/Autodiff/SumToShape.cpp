// Broadcast backward (sumToShape) and the free helpers of backward construction.
#include "Utilities/Expression/Autodiff/BackwardGraphBuilder.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Undoes broadcasting for gradients and offers two further helpers for backward graphs. sumToShape
// aligns the contribution's shape with the operand's from the last axis, collects the axes to sum
// and to drop, and then emits the cheapest fitting form: a squeeze, a segmented sum for ragged
// rows, a constant fill or a plain reduction. The other helpers derive the shape of a matmul
// operand's gradient before broadcasting is undone, and add a named tensor input to an expression.
// listText only formats shapes for an error message.
std::string listText(const std::vector<uint64_t> &values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i)
        text += (i == 0 ? "" : ", ") + std::to_string(values[i]);
    return text + "]";
}

}  // namespace

uint32_t sumToShape(BackwardGraphBuilder &builder, uint32_t g, const std::vector<uint64_t> &contribution,
                    const std::vector<uint64_t> &target, std::optional<DataType> dtype) {
    if (contribution == target)
        return g;
    if (contribution.empty() || target.empty())
        throw std::runtime_error("Phase-1 autodiff broadcast backward requires tensor-valued shapes.");
    if (contribution.size() < target.size())
        throw std::runtime_error("Autodiff cannot sum a contribution to a higher-rank target shape.");

    std::vector<uint64_t> reductionAxes, squeezeAxes;
    size_t c = contribution.size(), t = target.size();
    // Broadcasting aligns trailing axes, so both shapes are walked from the end. For contribution
    // {8, 4, 16} and target {4, 1}, axis 2 is summed and kept, axis 1 matches, and axis 0 is left
    // over to be summed and dropped.
    while (c > 0 && t > 0) {
        const uint64_t ce = contribution[c - 1], te = target[t - 1];
        if (ce == te) {
            --c;
            --t;
        } else if (ce == 1) {
            // The operand has an axis the contribution lacks in value: squeeze it out, keep the target axis.
            reductionAxes.push_back(c - 1);
            // Only c advances, so the same target axis is compared with the next contribution
            // axis: {4, 1} against {4} drops axis 1 and then matches 4 with 4.
            squeezeAxes.push_back(c - 1);
            --c;
        } else if (te == 1) {
            // The target has this axis at size one, so it is summed but not squeezed.
            reductionAxes.push_back(c - 1);
            --c;
            --t;
        } else {
            throw std::runtime_error("Autodiff broadcast backward found incompatible target shape while summing to input shape.");
        }
    }
    std::sort(reductionAxes.begin(), reductionAxes.end());
    std::sort(squeezeAxes.begin(), squeezeAxes.end());
    // Target axes can remain when size-one contribution axes were dropped: {4, 1} against {4, 4}
    // leaves one unmatched.
    if (t > 0)
        throw std::runtime_error("Autodiff could not match all target axes while summing to input shape. contribution shape = " +
                                 listText(contribution) + ", target shape = " + listText(target) +
                                 ", reduction_axes = " + listText(reductionAxes) + ", squeeze_axes = " +
                                 listText(squeezeAxes) + ".");
    // Leading axes the target lacks are both summed and removed.
    for (size_t axis = 0; axis < c; ++axis) {
        reductionAxes.push_back(axis);
        squeezeAxes.push_back(axis);
    }
    if (reductionAxes.empty())
        return g;
    // The leading axes were appended last, so the lists need sorting again before front() can be
    // read as the lowest axis.
    std::sort(reductionAxes.begin(), reductionAxes.end());
    std::sort(squeezeAxes.begin(), squeezeAxes.end());

    bool onlySingletons = true;
    for (const uint64_t axis : reductionAxes) {
        if (axis >= contribution.size())
            throw std::runtime_error("Autodiff sumToShape produced reduction axis out of range.");
        onlySingletons = onlySingletons && contribution[axis] == 1;
    }
    // Summing over extents of 1 changes no value. An axis that is summed but kept has an extent
    // other than 1, so here both lists hold the same axes and a squeeze does the whole job.
    if (onlySingletons)
        return builder.squeeze(g, squeezeAxes);

    // A plain sum over dimension zero would run over the full packed capacity, so ragged rows are
    // first summed per segment through the offsets.
    if (reductionAxes.front() == 0) {
        if (const std::optional<FrontierRaggedExtent> extent = builder.tryGetFrontierRaggedExtent(g)) {
            if (contribution[0] != extent->maxActiveValues)
                throw std::runtime_error("Autodiff ragged broadcast backward requires packed capacity as contribution dimension zero.");
            uint64_t width = 1;
            for (size_t i = 1; i < contribution.size(); ++i)
                width *= contribution[i];
            if (width != extent->elementsPerValue)
                throw std::runtime_error("Autodiff ragged broadcast backward contribution width does not match its runtime extent.");
            const uint32_t rows = builder.segmentedReduce(g, extent->offsetsNode, ExprOp::SEGMENTED_REDUCE_SUM,
                                                          extent->batchSize, extent->maxActiveValues, width, std::nullopt);
            return builder.reduction(ExprOp::RSUM, rows, reductionAxes, squeezeAxes, std::nullopt, dtype);
        }
    }
    double value = 0.0;
    // A constant needs no reduction: 0.5 summed over extents 8 and 16 is 0.5 * 128 = 64. This
    // comes after the ragged case because the factor counts whole extents, not active rows.
    if (builder.tryGetConstantLikeValue(g, value)) {
        double factor = 1.0;
        for (const uint64_t axis : reductionAxes)
            factor *= static_cast<double>(contribution[axis]);
        return builder.fill(value * factor, target, dtype);
    }
    return builder.reduction(ExprOp::RSUM, g, reductionAxes, squeezeAxes, std::nullopt, dtype);
}

// Batch axes come from the gradient and the matrix axes from the operand: {8, 4, 5} with operand
// {4, 3} gives {8, 4, 3}, which sumToShape can then reduce to {4, 3}.
std::vector<uint64_t> rawBatchedMatmulOperandGradientDims(const std::vector<uint64_t> &gradientDims,
                                                          const std::vector<uint64_t> &operandDims) {
    if (gradientDims.size() < 2 || operandDims.size() < 2)
        throw std::runtime_error("Autodiff batched matmul operand-gradient shape inference requires rank >= 2 tensors.");
    std::vector<uint64_t> result(gradientDims.begin(), gradientDims.end() - 2);
    result.insert(result.end(), operandDims.end() - 2, operandDims.end());
    return result;
}

// Reuses the slot of a tensor input with the same name, yet appends a new IN node on each call.
// The result is the node's index, not the slot.
uint32_t appendBackwardTensorInput(PhysicalExpression &expression, const std::string &name, std::optional<DataType> dtype) {
    uint32_t slot = kNoExprNode;
    for (const NamedInput &input : expression.inputs) {
        if (input.name != name)
            continue;
        if (input.kind != NamedInput::Kind::TENSOR)
            throw std::runtime_error("Conditional backward tensor input name collides with a non-tensor input: " + name);
        if (input.slot != kNoExprNode)
            slot = input.slot;
        break;
    }
    if (slot == kNoExprNode) {
        // A new slot number equals the entry's position in inputs, so it must be read before the
        // push.
        slot = static_cast<uint32_t>(expression.inputs.size());
        expression.inputs.push_back(NamedInput{name, slot, NamedInput::Kind::TENSOR});
    }
    ExprNode node;
    node.op = ExprOp::IN;
    node.input_slot = slot;
    node.input_tensor_dtype = dtype;
    node.output_dtype = dtype;
    const auto index = static_cast<uint32_t>(expression.nodes.size());
    expression.nodes.push_back(node);
    return index;
}

}  // namespace VexaImplementation
