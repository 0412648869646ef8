// The run-time checks and logical extents of attention tensors, and the longest-row expression.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/AttentionRuntimeTensors.h"
#include "ExpressionPiecesSupport.h"
#include "Support/ThrownText.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using Layout = AttentionTensorLayout;
using Extents = std::array<uint64_t, 3>;

// Shapes of attention tensors are turned into heads, sequence length and head width, their storage
// is checked against the dense or packed form, and the longest row of a ragged batch is computed.
// The shape and storage tests run no plan; the last test compiles an expression, stamps it with
// tensors and runs it on GPU 0. Refusals are matched by their full text.
TEST(AttentionRuntimeTensors, LogicalExtentsByRankAndLayout) {
    // The leading batch of 2 is dropped.
    EXPECT_EQ(attentionRuntimeLogicalDims({2, 8, 128, 64}, Layout::BHSD), (Extents{8, 128, 64}));
    // Sequence and heads are swapped in storage, yet the result keeps the order heads, sequence,
    // width, so callers need not know the layout.
    EXPECT_EQ(attentionRuntimeLogicalDims({2, 128, 8, 64}, Layout::BSHD), (Extents{8, 128, 64}));
    // Packed storage has no batch dimension: its 300 tokens over all rows stand in for the
    // sequence length.
    EXPECT_EQ(attentionRuntimeLogicalDims({300, 8, 64}, Layout::BSHD), (Extents{8, 300, 64}));
    EXPECT_EQ(VexaTest::thrownText([] { attentionRuntimeLogicalDims({300, 8, 64}, Layout::BHSD); }),
              "Canonical packed ragged ScaledDotProductAttention runtime tensors require BSHD/token-major layout.");
    EXPECT_EQ(VexaTest::thrownText([] { attentionRuntimeLogicalDims({2, 8, 128, 64}, static_cast<Layout>(7)); }),
              "ScaledDotProductAttention runtime only supports BHSD or BSHD tensor layouts.");
    // The rank is tested before the layout.
    for (const Layout layout : {Layout::BHSD, static_cast<Layout>(7)})
        EXPECT_EQ(VexaTest::thrownText([&] { attentionRuntimeLogicalDims({1, 2, 8, 128, 64}, layout); }),
                  "ScaledDotProductAttention runtime tensors must use dense rank-4 or packed ragged rank-3 storage.");
}

TEST(AttentionRuntimeTensors, DenseAndPackedStorageChecks) {
    auto tensor = [](std::vector<uint64_t> dims) {
        // The checks concern the shape, so no data is written to these tensors.
        return Tensor(VexaTest::gpu0(), TensorDescriptor(DataType::FP16, std::move(dims)));
    };
    const std::string dense = "Dense ScaledDotProductAttention runtime query tensor must include batch and have rank 4.";
    const std::string packed = "Canonical ragged ScaledDotProductAttention runtime key tensor must use packed [T,H,D] storage.";
    EXPECT_EQ(VexaTest::thrownText([&] { checkScaledDotProductAttentionRuntimeTensor(tensor({2, 8, 4, 16}), false, "query"); }),
              "<no exception>");
    // The shape {30, 8, 16} is refused as dense and accepted as packed in the next check, so the
    // flag decides which rank is right. The last argument only names the tensor in the message.
    EXPECT_EQ(VexaTest::thrownText([&] { checkScaledDotProductAttentionRuntimeTensor(tensor({30, 8, 16}), false, "query"); }), dense);
    EXPECT_EQ(VexaTest::thrownText([&] { checkScaledDotProductAttentionRuntimeTensor(tensor({30, 8, 16}), true, "key"); }),
              "<no exception>");
    EXPECT_EQ(VexaTest::thrownText([&] { checkScaledDotProductAttentionRuntimeTensor(tensor({2, 8, 4, 16}), true, "key"); }), packed);
}

TEST(AttentionRuntimeTensors, LongestRowIsTheMaximumOverRowMaxima) {
    const Expression longest = longestRaggedRowExpression(Expression::input("lengths"), "query_row_partition", DataType::UINT32);
    // Adding 1 uses the longest row as an operand of a larger expression rather than as a bare
    // output.
    const FusedEquation equation = FusedEquation::compile(Expression::outputs({{"longest", longest + 1.0}}).physicalOutputs(), 0);
    Stream stream(0);
    // Offsets {0, 3, 5} cut the values into {1, 4, 2} and {7, 3}. The row maxima are 4 and 7, the
    // larger is 7, and the added 1 gives 8. The partition is bound under the name given to the
    // expression and has the UINT32 type declared there.
    const StampedExecutionPlan plan =
        equation.stamp({{"lengths", ExpressionPiecesTest::fp32Tensor({5}, {1, 4, 2, 7, 3})},
                        {"query_row_partition", VexaTest::deviceTensor(DataType::UINT32, {3}, std::vector<uint32_t>{0, 3, 5})}},
                       stream);
    plan.runOn(stream);
    const Tensor result = plan.getOutputs().at("longest");
    // The maximum comes back as a tensor of one dimension with one element.
    EXPECT_EQ(result.getDescriptor().getDimensions(), std::vector<uint64_t>{1});
    EXPECT_FLOAT_EQ(ExpressionPiecesTest::readFloats(result)[0], 8.0f);
}

}  // namespace
