// The expressions of the expression-built dense softmax. Every leaf computes in FP32 from its
// storage type, every intermediate node computes and stores FP32, and only the root of the last
// equation of a direction stores the caller's type, so rounding happens once, at the end.
#include "Utilities/TensorOperations/DeepLearning/ExpressionDenseSoftmax/ExpressionDenseSoftmaxEquations.h"

#include "Utilities/TensorOperations/DeepLearning/ExpressionDenseSoftmax/ExpressionDenseSoftmax.h"

namespace VexaImplementation {

namespace {

constexpr DataType F32 = DataType::FP32;

Expression input(const char *name, DataType storage) { return Expression::input(name, F32, storage); }

Expression fp32(const Expression &node) { return node.withDTypes(F32, F32); }

/// Reductions keep the channel axis as extent 1: a row value is [outerSize, 1] and broadcasts
/// against [outerSize, channelCount].
Expression rowReduction(const Expression &value, ExprOp op) { return fp32(value.reduction(op, {1}, {}, F32)); }

}  // namespace

std::vector<Expression> expressionDenseSoftmaxForwardRoots(const ExpressionDenseSoftmaxDescriptor &descriptor) {
    const DataType in = descriptor.inputDType;
    const DataType out = descriptor.effectiveOutputDType();
    const Expression x = input("x", in);
    const Expression rowMax = input("row_max", F32);
    const Expression expCentered = input("exp_centered", F32);
    const Expression rowSum = input("row_sum", F32);
    const Expression centered = fp32(x - rowMax);
    const Expression y = descriptor.isLogSoftmax() ? centered - fp32(rowSum.ln()) : expCentered / rowSum;
    return {rowReduction(x, ExprOp::RMAX), fp32(centered.exp()), rowReduction(expCentered, ExprOp::RSUM),
            y.withDTypes(F32, out)};
}

std::vector<Expression> expressionDenseSoftmaxBackwardRoots(const ExpressionDenseSoftmaxDescriptor &descriptor) {
    const DataType in = descriptor.inputDType;
    const DataType out = descriptor.effectiveOutputDType();
    const Expression y = input("y", out);
    const Expression dy = input("dy", out);
    if (descriptor.isLogSoftmax()) {
        const Expression rowDySum = input("row_dy_sum", F32);
        return {rowReduction(dy, ExprOp::RSUM), (dy - fp32(fp32(y.exp()) * rowDySum)).withDTypes(F32, in)};
    }
    const Expression yDy = input("y_dy", F32);
    const Expression rowDot = input("row_dot", F32);
    return {fp32(y * dy), rowReduction(yDy, ExprOp::RSUM), (y * fp32(dy - rowDot)).withDTypes(F32, in)};
}

}  // namespace VexaImplementation
