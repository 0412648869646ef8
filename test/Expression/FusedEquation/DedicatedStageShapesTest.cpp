// Dims, types and work of dedicated stages: attention, convolution gradients, and stages compiled
// from real equations (reductions, GEMMs).
#include "FusedEquationTestSupport.h"

#include "Utilities/Expression/FusedEquation/AttentionStageShapes.h"
#include "Utilities/Expression/FusedEquation/ConvolutionBackwardShapes.h"
#include "Utilities/Expression/FusedEquation/FlopAndByteModels.h"
#include "Utilities/Expression/FusedEquation/OutputQueries.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using VexaTest::gpuTensor;
using VexaTest::outputsOf;
using VexaTest::thrownText;

// Checks the shape, cost and parameter-fan helpers for stages that run as whole operations. The
// attention and convolution tests pass hand-written dims straight to the resolvers and compare
// either the resulting dims or the text of the thrown error, so no tensor is needed there. The
// last test compiles small equations for device 0 and passes the resulting stage back to the
// helpers together with its input dims. The order of the dims lists matters throughout, because
// each resolver knows its operands by position.
TEST(DedicatedStageShapes, DenseAttentionAndItsBackwardRoutes) {
    CompiledAttentionSettings bhsd;  // every layout BHSD
    // Grouped-query attention: 8 query heads over 2 key/value heads.
    EXPECT_EQ(resolveAttentionOutputDimsFromInputs(bhsd, {{2, 8, 16, 64}, {2, 2, 32, 64}, {2, 2, 32, 48}}),
              (std::vector<uint64_t>{2, 8, 16, 48}));
    // 6 query heads over 4 key/value heads leave a remainder of 2, so no whole number of query
    // heads can share each key/value head. The accepted case above has 8 / 2 = 4.
    EXPECT_EQ(thrownText([&] { resolveAttentionOutputDimsFromInputs(bhsd, {{2, 6, 16, 64}, {2, 4, 32, 64}, {2, 4, 32, 64}}); }),
              "Attention query heads must be an integer multiple of key/value heads for MHA/MQA/GQA.");
    CompiledAttentionSettings biased = bhsd;
    biased.bias = true;
    // The fourth entry is the additive bias, shaped by query length 16 and key length 32. Its
    // leading 1 broadcasts over the batch of 2, and the output keeps the unbiased shape.
    EXPECT_EQ(resolveAttentionOutputDimsFromInputs(biased, {{2, 8, 16, 64}, {2, 8, 32, 64}, {2, 8, 32, 64}, {1, 8, 16, 32}}),
              (std::vector<uint64_t>{2, 8, 16, 64}));
    // The last bias extent is 16 where the key length is 32. Only the start of the message is
    // compared, because the expected shape follows it.
    EXPECT_TRUE(VexaTest::startsWith(
        thrownText([&] {
            resolveAttentionOutputDimsFromInputs(biased, {{2, 8, 16, 64}, {2, 8, 32, 64}, {2, 8, 32, 64}, {2, 8, 16, 16}});
        }),
        "Attention additive bias must have shape "));
    // The backward inputs come in the order q, k, v, dO, bias. The bias gradient has the shape of
    // the fifth entry, whereas dO must have the forward output's shape.
    EXPECT_EQ(resolveAttentionBackwardOutputDimsFromInputs(
                  biased, {{2, 8, 16, 64}, {2, 8, 32, 64}, {2, 8, 32, 64}, {2, 8, 16, 64}, {2, 8, 16, 32}},
                  ExprOp::ATTN_BW_BIAS),
              (std::vector<uint64_t>{2, 8, 16, 32}));
    EXPECT_EQ(thrownText([&] {
                  resolveAttentionBackwardOutputDimsFromInputs(
                      bhsd, {{2, 8, 16, 64}, {2, 8, 32, 64}, {2, 8, 32, 64}, {2, 8, 16, 64}}, ExprOp::ATTN_BW_BIAS);
              }),
              "Attention-backward dBias output requested for an unbiased attention stage.");
    // The forward output for these operands is [2, 8, 16, 64]. The dO given here ends in 32, so
    // even a request for the key gradient is refused before any dims are returned.
    EXPECT_EQ(thrownText([&] {
                  resolveAttentionBackwardOutputDimsFromInputs(
                      bhsd, {{2, 8, 16, 64}, {2, 8, 32, 64}, {2, 8, 32, 64}, {2, 8, 16, 32}}, ExprOp::ATTN_BW_K);
              }),
              "Attention-backward dO shape must match the corresponding forward attention output shape.");

    CompiledAttentionBackward backward;
    backward.settings = biased;
    backward.graphName = "vexa_expr_attention_backward";
    // The view borrows the backward stage's settings, takes its compute type from the argument and
    // appends the suffix to the graph name.
    const CompiledAttention view = makeForwardAttentionView(backward, DataType::BF16, "_forward");
    EXPECT_TRUE(view.settings.bias);
    EXPECT_EQ(view.computeDType, DataType::BF16);
    EXPECT_EQ(view.graphName, "vexa_expr_attention_backward_forward");

    // BSHD token-major: q [B, S, H, D].
    CompiledAttentionSettings bshd;
    // Layout 1 is token-major, so the sequence extent precedes the heads: 16 query tokens and 8
    // heads give [2, 16, 8, 64].
    bshd.qLayout = bshd.kLayout = bshd.vLayout = bshd.oLayout = 1;
    EXPECT_EQ(resolveAttentionOutputDimsFromInputs(bshd, {{2, 16, 8, 64}, {2, 32, 8, 64}, {2, 32, 8, 64}}),
              (std::vector<uint64_t>{2, 16, 8, 64}));
}

TEST(DedicatedStageShapes, RaggedAttentionWithPackedQueries) {
    CompiledAttentionSettings ragged;
    ragged.qLayout = ragged.kLayout = ragged.vLayout = ragged.oLayout = 1;
    // With ragged offsets the batch and sequence axes collapse into one packed token axis, and two
    // row partitions follow q, k and v. A partition of 4 offsets bounds 3 sequences. The output
    // keeps the 40 query tokens and 8 query heads and takes its last extent, 32, from the values.
    ragged.raggedOffsets = true;
    // 40 packed query tokens and 60 packed key/value tokens over 3 sequences.
    EXPECT_EQ(resolveAttentionOutputDimsFromInputs(ragged, {{40, 8, 64}, {60, 4, 64}, {60, 4, 32}, {4}, {4}}),
              (std::vector<uint64_t>{40, 8, 32}));
    // 4 offsets describe 3 query sequences but 5 describe 4 key/value sequences, so the two sides
    // cannot be paired.
    EXPECT_EQ(thrownText([&] { resolveAttentionOutputDimsFromInputs(ragged, {{40, 8, 64}, {60, 4, 64}, {60, 4, 32}, {4}, {5}}); }),
              "Ragged or mixed attention query and key/value row partitions must describe the same batch size.");
    EXPECT_EQ(thrownText([&] { resolveAttentionOutputDimsFromInputs(ragged, {{40, 8, 64}, {60, 4, 64}, {60, 4, 32}}); }),
              "Ragged or mixed attention expected query and key/value row partitions.");
    CompiledAttentionSettings bhsdRagged = ragged;
    // One operand in layout 0 is enough for refusal, since q, v and the output stay token-major
    // here.
    bhsdRagged.kLayout = 0;
    EXPECT_EQ(thrownText([&] {
                  resolveAttentionOutputDimsFromInputs(bhsdRagged, {{40, 8, 64}, {60, 4, 64}, {60, 4, 32}, {4}, {4}});
              }),
              "Ragged or mixed attention requires token-major BSHD layouts.");
}

TEST(DedicatedStageShapes, ConvolutionGradientsInvertTheForwardExtents) {
    ExprNode data;
    data.op = ExprOp::CONV2D_BWD_DATA;
    data.conv_stride_h = data.conv_stride_w = 2;
    data.conv_pre_padding_h = data.conv_post_padding_h = data.conv_pre_padding_w = data.conv_post_padding_w = 1;
    // Forward: [2, 4, 9, 9] * [6, 4, 3, 3], stride 2, padding 1 -> [2, 6, 5, 5].
    EXPECT_EQ(inferExpressionConvolutionBackwardDataOutputDims(data, {6, 4, 3, 3}, {2, 6, 5, 5}),
              (std::vector<uint64_t>{2, 4, 9, 9}));
    EXPECT_EQ(thrownText([&] { inferExpressionConvolutionBackwardDataOutputDims(data, {6, 4, 3, 3}, {2, 5, 5, 5}); }),
              "Convolution backward-data shape inference found mismatched filter/output channels.");
    // Inputs of 9 and 10 both give 5 outputs at stride 2: (9 + 2 - 3) / 2 + 1 and (10 + 2 - 3) / 2
    // + 1 both round down to 5.
    data.fill_dims = {2, 4, 10, 10};  // an explicit shape wins where the stride leaves a choice
    EXPECT_EQ(inferExpressionConvolutionBackwardDataOutputDims(data, {6, 4, 3, 3}, {2, 6, 5, 5}), data.fill_dims);
    // The spatial extents are still acceptable, but 5 channels contradict the filter's 4.
    data.fill_dims = {2, 5, 10, 10};
    EXPECT_EQ(thrownText([&] { inferExpressionConvolutionBackwardDataOutputDims(data, {6, 4, 3, 3}, {2, 6, 5, 5}); }),
              "Convolution backward-data explicit output shape is incompatible with batch/channels.");

    ExprNode filter = data;
    filter.op = ExprOp::CONV2D_BWD_FILTER;
    // The copy still carries the explicit data shape set above, which is no filter shape, so it
    // must be cleared.
    filter.fill_dims.clear();
    filter.conv_groups = 2;
    // Two groups halve the input channels each filter sees, 4 / 2 = 2. Each kernel extent is 9 + 2
    // - (5 - 1) * 2 = 3.
    EXPECT_EQ(inferExpressionConvolutionBackwardFilterOutputDims(filter, {2, 4, 9, 9}, {2, 6, 5, 5}),
              (std::vector<uint64_t>{6, 2, 3, 3}));
    ExprNode dilated = filter;
    dilated.conv_stride_h = dilated.conv_stride_w = 1;
    dilated.conv_dilation_h = dilated.conv_dilation_w = 2;
    // Forward extent 9 + 2 - 2 (taps - 1): 9 outputs come from 2 taps; 8 from no whole number of taps.
    EXPECT_EQ(inferExpressionConvolutionBackwardFilterOutputDims(dilated, {2, 4, 9, 9}, {2, 6, 9, 9}),
              (std::vector<uint64_t>{6, 2, 2, 2}));
    EXPECT_EQ(thrownText([&] { inferExpressionConvolutionBackwardFilterOutputDims(dilated, {2, 4, 9, 9}, {2, 6, 8, 8}); }),
              "Convolution backward-filter shape inference found geometry incompatible with dilation.");
}

TEST(DedicatedStageShapes, CompiledReductionAndGemmStagesReportDimsAndWork) {
    const Expression a = Expression::input("a"), b = Expression::input("b"), c = Expression::input("c");
    const FusedEquation::TensorMap matrices{{"a", gpuTensor(DataType::FP32, {3, 5})},
                                            {"b", gpuTensor(DataType::FP32, {5, 7})},
                                            {"c", gpuTensor(DataType::FP32, {7})}};
    const FusedEquation gemm = FusedEquation::compile(outputsOf({{"y", Expression::matmul(a, b) + c}}), 0);
    const std::shared_ptr<CompiledOutputs> compiled = gemm.compileForInputs(matrices, {}, {});
    // The product and its addend must have become one stage, since everything below reads
    // stages[0] with all three inputs.
    ASSERT_EQ(compiled->stages.size(), 1u);
    const std::vector<std::vector<uint64_t>> gemmInputs = {{3, 5}, {5, 7}, {7}};
    EXPECT_EQ(resolveOutputDimsForStageOutput(compiled->stages[0], 0, gemmInputs), (std::vector<uint64_t>{3, 7}));
    // Each of the 3 * 7 outputs costs 5 multiplies and 5 adds, giving 210, and adding the bias
    // costs 21 more, for 231.
    EXPECT_EQ(computeStageFlops(compiled->stages[0], gemmInputs), 2u * 3 * 5 * 7 + 21);
    // The sum counts elements of a, b, c and the [3, 7] output, 78 in all, at 4 bytes each.
    EXPECT_EQ(computeDedicatedStageLogicalBytes(compiled->stages[0], gemmInputs,
                                                {DataType::FP32, DataType::FP32, DataType::FP32}),
              4u * (15 + 35 + 7 + 21));

    // Parameter fans: only inputs named as parameters are recorded, and merging keeps the larger fans.
    std::unordered_map<std::string, ParameterFanOverride> fans;
    // Input "a" is left out of the name set and so gets no entry. The weight [5, 7] reports its
    // rows as fan-in and its columns as fan-out.
    addMatmulParameterFanOverrides(compiled->stages[0], gemmInputs, gemm.getRootInputs(), {"b", "c"}, fans);
    ASSERT_EQ(fans.size(), 2u);
    EXPECT_EQ(fans.at("b").fanIn, 5u);
    EXPECT_EQ(fans.at("b").fanOut, 7u);
    EXPECT_EQ(fans.at("c").fanOut, 7u);
    // The maximum is taken for each field separately: (5, 7) merged with (3, 9) becomes (5, 9), a
    // pair that neither side held.
    mergeParameterFanOverride(fans, ParameterFanOverride{"b", 3, 9});
    EXPECT_EQ(fans.at("b").fanIn, 5u);
    EXPECT_EQ(fans.at("b").fanOut, 9u);

    const FusedEquation sum = FusedEquation::compile(outputsOf({{"s", a.reduce_sum({1}, {1})}}), 0);
    const FusedEquation::TensorMap one{{"a", gpuTensor(DataType::FP32, {4, 6})}};
    EXPECT_EQ(sum.getOutputShapes(one).at("s"), (std::vector<uint64_t>{4}));
    const std::shared_ptr<CompiledOutputs> reduction = sum.compileForInputs(one, {}, {});
    ASSERT_EQ(reduction->stages.size(), 1u);
    EXPECT_EQ(reduction->stages[0].kind, CompiledExecutionStageKind::Reduction);
    // Summing 6 values takes 5 additions, so 4 rows cost 4 * 5 = 20.
    EXPECT_EQ(computeStageFlops(reduction->stages[0], {{4, 6}}), 20u);
}

}  // namespace
