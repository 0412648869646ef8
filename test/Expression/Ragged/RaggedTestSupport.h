// Descriptors and graph readers shared by the ragged expression tests.
#pragma once

#include "Expression/Builders/BuilderTestSupport.h"
#include "HostGraphEvaluator.h"
#include "Utilities/Expression/Ragged/RaggedExpression.h"

#include <cstdint>
#include <vector>

namespace RaggedTest {

using VexaBuilderTest::expectRefusals;
using VexaBuilderTest::Refusal;
using VexaBuilderTest::Thrown;
using Dims = std::vector<uint64_t>;

/// Values [maxTotalValues, trailing...] over a partition of `batch` rows.
inline RaggedTensorDescriptor descriptorOf(uint64_t batch, uint64_t maxTotalValues, Dims trailing = {},
                                           DataType dtype = DataType::FP32, uint64_t maxValuesPerRow = 0,
                                           DataType offsetsType = DataType::UINT32) {
    Dims dims{maxTotalValues};
    dims.insert(dims.end(), trailing.begin(), trailing.end());
    return RaggedTensorDescriptor(TensorDescriptor(dtype, dims),
                                  RowPartitionDescriptor(batch, maxTotalValues, maxValuesPerRow, offsetsType));
}

inline const LogicalExpressionNode &rootOf(const Expression &e) { return ExpressionInternalAccess::rootSemantics(e); }
inline const LogicalExpressionNode *rootPtr(const Expression &e) { return ExpressionInternalAccess::root(e).get(); }
inline const LogicalExpressionNode &lhsOf(const LogicalExpressionNode &n) {
    return *n.dependency(LogicalDependencyKind::Lhs, 0);
}
inline const LogicalExpressionNode &rhsOf(const LogicalExpressionNode &n) {
    return *n.dependency(LogicalDependencyKind::Rhs, 0);
}
inline const LogicalExpressionNode &auxOf(const LogicalExpressionNode &n) {
    return *n.dependency(LogicalDependencyKind::Aux, 0);
}

/// The expression the execution values mark: the root's lhs under the RAGGED_VALUEWISE_EXTENT node.
inline const LogicalExpressionNode &plainValuesOf(const RaggedExpression &x) {
    const LogicalExpressionNode &marked = rootOf(x.getValues());
    EXPECT_EQ(marked.expr.op, ExprOp::RAGGED_VALUEWISE_EXTENT);
    return lhsOf(marked);
}

/// The host value of `x`'s plain values, with the marked extent node looked through.
inline HostValue evaluateValues(const RaggedExpression &x, const HostInputs &inputs) {
    return HostGraphEvaluator(inputs).evaluate(x.getValues());
}

}  // namespace RaggedTest
