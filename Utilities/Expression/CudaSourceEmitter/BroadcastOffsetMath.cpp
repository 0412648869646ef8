// Broadcast offset arithmetic, required-node walks, strides and constant folding.
#include "Utilities/Expression/CudaSourceEmitter/BroadcastOffsetMath.h"

#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"
#include "Utilities/Expression/Expression.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace VexaImplementation {

namespace {

bool isLeafForWalk(ExprOp op) {
    return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN || op == ExprOp::F32 || op == ExprOp::FILL;
}

void walkRequired(const PhysicalExpression &expr, uint32_t node, std::unordered_set<uint32_t> &required,
                  bool excludeIndexAwareChildren) {
    if (node == kNoExprNode || node >= expr.nodes.size())
        throw std::runtime_error("Node index out of range while collecting required fused nodes.");
    if (!required.insert(node).second)
        return;
    const ExprNode &current = expr.nodes[node];
    if (isLeafForWalk(current.op))
        return;
    if (excludeIndexAwareChildren && current.op == ExprOp::VIEW_BWD)
        return;
    walkRequired(expr, current.lhs, required, excludeIndexAwareChildren);
    if (current.op == ExprOp::ROPE) {
        if (current.rope_effective_sequence_length_node != kNoExprNode)
            walkRequired(expr, current.rope_effective_sequence_length_node, required, excludeIndexAwareChildren);
        if (!excludeIndexAwareChildren && current.rope_position_ids_node != kNoExprNode)
            walkRequired(expr, current.rope_position_ids_node, required, excludeIndexAwareChildren);
    }
    if ((Expression::isBinaryOp(current.op) || Expression::isTernaryOp(current.op)) &&
        current.op != ExprOp::RAGGED_VALUEWISE_EXTENT)
        walkRequired(expr, current.rhs, required, excludeIndexAwareChildren);
    if (Expression::isTernaryOp(current.op))
        walkRequired(expr, current.aux, required, excludeIndexAwareChildren);
}

}  // namespace

int powerOfTwoExponent(uint64_t value) {
    if (value == 0 || (value & (value - 1)) != 0)
        return -1;
    int exponent = 0;
    while ((uint64_t{1} << exponent) != value)
        ++exponent;
    return exponent;
}

// Note [Offsets of an index below the element count]
// The offset math rebuilds each input's offset from the coordinates of the linear index, and the
// outermost coordinate is reduced modulo its extent. Where the kernel has already tested the index
// against the group's element count, both are more than the index needs: the outermost quotient is
// below its extent without the reduction, and an input laid out exactly as the output (its stride
// along every axis the output's own) sits at the linear index itself. Written as the sum of the
// coordinates' products, such an input's offset is the index modulo the element count, which the
// compiler cannot see is the index: the thread loop's vectoriser then loaded it lane by lane (a
// batch-validity mask applied to a [32, 784] input ran three times slower than a plain loop), where
// the index itself is one contiguous load. The offsets are the same numbers either way.

namespace {

// The outermost axis record when it spans the whole linear index, so that its quotient of an index
// below the element count needs no reduction.
bool spansWholeIndex(const SpecializedBroadcastGroup &group, const SpecializedBroadcastAxis &axis) {
    return axis.extent <= group.numel / axis.outputStride && axis.extent * axis.outputStride == group.numel;
}

// Whether the used input at position `k` is read at the linear index itself: every output element
// walks an axis record and the input's stride along each is the output's.
bool readAtLinearIndex(const SpecializedBroadcastGroup &group, uint64_t k) {
    uint64_t walked = 1;
    for (const SpecializedBroadcastAxis &axis : group.axes) {
        if (k >= axis.inputStrides.size())
            throw std::runtime_error("specialized broadcast input stride metadata is incomplete.");
        if (axis.extent == 1)
            continue;
        if (axis.inputStrides[k] != axis.outputStride)
            return false;
        walked *= axis.extent;
    }
    return walked == group.numel;
}

}  // namespace

void emitSpecializedBroadcastOffsetMath(std::ostream &out, const SpecializedBroadcastGroup &group,
                                        const std::vector<uint64_t> &usedInputPositions, const std::string &linearIndex,
                                        const std::string &suffix, const std::string &indent, bool use32,
                                        LinearIndexBound bound) {
    if (usedInputPositions.empty() || group.axes.empty())
        return;
    const char *indexType = use32 ? "unsigned int" : "unsigned long long";
    const auto literal = [&](uint64_t value) { return emitUnsignedLiteral(value, use32); };
    const bool belowNumel = bound == LinearIndexBound::BelowNumel;
    std::vector<uint64_t> strided;
    for (uint64_t k : usedInputPositions) {
        if (k >= group.usedInputs.size())
            throw std::runtime_error("specialized broadcast used-input index out of range.");
        if (belowNumel && readAtLinearIndex(group, k))
            out << indent << "in" << group.usedInputs[k] << "_offset" << suffix << " += " << linearIndex << ";\n";
        else
            strided.push_back(k);
    }
    for (size_t i = 0; i < group.axes.size(); ++i) {
        const SpecializedBroadcastAxis &axis = group.axes[i];
        for (uint64_t k : strided)
            if (k >= axis.inputStrides.size())
                throw std::runtime_error("specialized broadcast input stride metadata is incomplete.");
        std::string quotient = linearIndex;
        if (axis.outputStride != 1) {
            const int shift = powerOfTwoExponent(axis.outputStride);
            quotient = shift > 0 ? "(" + linearIndex + " >> " + std::to_string(shift) + ")"
                                 : "(" + linearIndex + " / " + literal(axis.outputStride) + ")";
        }
        std::string coordinate;
        if (axis.extent == 1)
            coordinate = literal(0);
        else if (belowNumel && spansWholeIndex(group, axis))
            coordinate = quotient;
        else if (powerOfTwoExponent(axis.extent) > 0)
            coordinate = "(" + quotient + " & " + literal(axis.extent - 1) + ")";
        else
            coordinate = "(" + quotient + " % " + literal(axis.extent) + ")";
        const std::string name = "c" + suffix + "_" + std::to_string(i);
        out << indent << "const " << indexType << " " << name << " = " << coordinate << ";\n";
        for (uint64_t k : strided) {
            const uint64_t stride = axis.inputStrides[k];
            if (stride == 0)
                continue;
            const std::string offset = "in" + std::to_string(group.usedInputs[k]) + "_offset" + suffix;
            const int shift = powerOfTwoExponent(stride);
            if (stride == 1)
                out << indent << offset << " += " << name << ";\n";
            else if (shift > 0)
                out << indent << offset << " += (" << name << " << " << shift << ");\n";
            else
                out << indent << offset << " += " << name << " * " << literal(stride) << ";\n";
        }
    }
}

void collectRequiredNodes(const PhysicalExpression &expr, uint32_t node, std::unordered_set<uint32_t> &required) {
    walkRequired(expr, node, required, false);
}

void collectRequiredNodesExcludingIndexAwareChildren(const PhysicalExpression &expr, uint32_t node,
                                                     std::unordered_set<uint32_t> &required) {
    walkRequired(expr, node, required, true);
}

std::vector<uint32_t> orderedRequiredNodesForGroup(const PhysicalExecutionStage &stage,
                                                   const std::vector<uint32_t> &outputPositions) {
    std::unordered_set<uint32_t> required;
    for (uint32_t position : outputPositions) {
        if (position >= stage.outputs.size())
            throw std::runtime_error("orderedRequiredNodesForGroup output index out of range.");
        collectRequiredNodes(stage.expr, stage.outputs[position].node, required);
    }
    std::vector<uint32_t> ordered;
    for (uint32_t i = 0; i < stage.expr.nodes.size(); ++i) {
        if (required.count(i) != 0)
            ordered.push_back(i);
    }
    return ordered;
}

std::vector<uint64_t> packedStrides(const std::vector<uint64_t> &dims) {
    std::vector<uint64_t> strides(dims.size(), 1);
    for (size_t d = dims.size(); d-- > 1;)
        strides[d - 1] = strides[d] * dims[d];
    return strides;
}

std::vector<uint64_t> stridedViewBackwardStorageAxisOrder(const ExprNode &node) {
    if (node.view_dims.empty() || node.view_strides.size() != node.view_dims.size())
        throw std::runtime_error("strided_view_backward requires view dimensions and strides with the same non-zero rank.");
    std::vector<uint64_t> order(node.view_dims.size());
    std::iota(order.begin(), order.end(), uint64_t{0});
    std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        if (node.view_strides[a] != node.view_strides[b])
            return node.view_strides[a] > node.view_strides[b];
        const bool aWide = node.view_dims[a] >= 2, bWide = node.view_dims[b] >= 2;
        if (aWide != bWide)
            return aWide;
        return a < b;
    });
    return order;
}

bool tryGetEmitterConstantValue(const PhysicalExpression &expr, uint32_t node, double &value) {
    for (;;) {
        if (node >= expr.nodes.size())
            throw std::runtime_error("Node index out of range in constant emitter query.");
        const ExprNode &current = expr.nodes[node];
        switch (current.op) {
            case ExprOp::F32:
            case ExprOp::FILL:
                value = current.scalar_fp;
                return true;
            case ExprOp::ADD:
            case ExprOp::SUB:
            case ExprOp::MUL:
            case ExprOp::DIV: {
                double a = 0, b = 0;
                if (!tryGetEmitterConstantValue(expr, current.lhs, a) || !tryGetEmitterConstantValue(expr, current.rhs, b))
                    return false;
                value = current.op == ExprOp::ADD ? a + b
                        : current.op == ExprOp::SUB ? a - b
                        : current.op == ExprOp::MUL ? a * b
                                                    : a / b;
                return true;
            }
            case ExprOp::NEG: {
                double a = 0;
                if (!tryGetEmitterConstantValue(expr, current.lhs, a))
                    return false;
                value = -a;
                return true;
            }
            case ExprOp::RESHAPE:
            case ExprOp::VIEW:
            case ExprOp::UNSQ:
            case ExprOp::SQZ:
                node = current.lhs;
                continue;
            default:
                return false;
        }
    }
}

}  // namespace VexaImplementation
