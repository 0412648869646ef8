// Flop and byte counts of compiled stages against hand counts.
#include "FusedEquationTestSupport.h"

#include "Utilities/Expression/FusedEquation/FlopAndByteModels.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace VexaImplementation;
using VexaTest::outputsOf;
using VexaTest::thrownText;

TEST(WorkModels, ReductionFlopsPerOp) {
    struct Case {
        ExprOp op;
        uint64_t outputs, extent, flops;
    };
    // For 3 outputs of 10 elements, a sum takes 3 * 9 = 27 additions and an average adds 3
    // divisions. RNORM1 and RSUMSQ spend one more flop per element, 3 * (10 + 9) = 57, and RNORM2
    // adds a root per output, 60. No outputs or an empty extent must give 0; extent - 1 would wrap
    // around in unsigned arithmetic.
    const std::vector<Case> cases = {
        {ExprOp::RSUM, 3, 10, 27},   {ExprOp::RARGMAX, 3, 10, 27}, {ExprOp::RAVG, 3, 10, 30},
        {ExprOp::RNORM1, 3, 10, 57}, {ExprOp::RNORM2, 3, 10, 60},  {ExprOp::RSUMSQ, 3, 10, 57},
        {ExprOp::RSUM, 5, 1, 0},     {ExprOp::RAVG, 5, 1, 5},      {ExprOp::RMAX, 0, 10, 0},
        {ExprOp::RNORM2, 4, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(reductionSemanticFlops(c.op, c.outputs, c.extent), c.flops) << opName(c.op);
    EXPECT_EQ(thrownText([] { reductionSemanticFlops(ExprOp::ADD, 1, 1); }),
              "Unsupported reduction op while computing FLOPs.");
    // RNORM2 over 2 elements costs 4 flops per output, so the largest uint64 count cannot be
    // multiplied without overflow. It throws instead of wrapping.
    EXPECT_EQ(thrownText([] { reductionSemanticFlops(ExprOp::RNORM2, std::numeric_limits<uint64_t>::max(), 2); }),
              "FLOP count overflow in reductionSemanticFlops.");
    // [4, 6, 5] reduced over axis 1, squeezed: 20 outputs of 6 elements.
    EXPECT_EQ(computeReductionStageFlops(ExprOp::RSUM, {1}, {1}, {{4, 6, 5}}, "Reduction"), 100u);
    // A rank 2 shape has axes 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(thrownText([] { reductionExtent({4, 6}, {2}); }), "Reduction axis out of range while computing FLOPs.");
}

/// The single fused stage of `outputs` compiled for `inputs`.
CompiledExecutionStage onlyStage(const PhysicalOutputs &outputs, const FusedEquation::TensorMap &inputs) {
    // Returns a copy of the stage, since the compiled outputs end with this function.
    const FusedEquation equation = FusedEquation::compile(outputs, 0);
    const std::shared_ptr<CompiledOutputs> compiled = equation.compileForInputs(inputs, {}, {});
    EXPECT_EQ(compiled->stages.size(), 1u);
    return compiled->stages.at(0);
}

TEST(WorkModels, FusedStageFlopsAndBytesMatchHandCounts) {
    const Expression a = Expression::input("a"), b = Expression::input("b");
    // y = exp(a) * b + 1 over a [4, 8] fp32 and b [8] fp16, stored fp32: three element-wise nodes of 32
    // elements; 128 + 16 bytes read, 128 written.
    const CompiledExecutionStage stage =
        onlyStage(outputsOf({{"y", a.exp() * b + 1.0}}), {{"a", VexaTest::gpuTensor(DataType::FP32, {4, 8})},
                                                          {"b", VexaTest::gpuTensor(DataType::FP16, {8})}});
    // Which input gets slot 0 is up to compilation, so the shapes are placed by name.
    std::vector<std::vector<uint64_t>> dims(2);
    for (const NamedInput &input : stage.expr.inputs)
        dims[input.slot] = input.name == "a" ? std::vector<uint64_t>{4, 8} : std::vector<uint64_t>{8};
    EXPECT_EQ(computeStageFlops(stage, dims), 96u);
    // b is counted at its stored size, 8 * 2 = 16 bytes, and not once for each of the 4 rows it is
    // broadcast over.
    EXPECT_EQ(computeFusedStageLogicalBytes(stage, dims), 128u + 16u + 128u);

    // Layout operations are free: a cast and a reshape add nothing to one multiply.
    const CompiledExecutionStage layout =
        onlyStage(outputsOf({{"y", (a * b).reshape({32}).cast(DataType::FP16)}}),
                  {{"a", VexaTest::gpuTensor(DataType::FP32, {4, 8})}, {"b", VexaTest::gpuTensor(DataType::FP32, {4, 8})}});
    EXPECT_EQ(computeStageFlops(layout, {{4, 8}, {4, 8}}), 32u);
}

TEST(WorkModels, MatmulAndSoftmaxStages) {
    MatmulShapeFields matmul;
    // Each of the 3 * 7 outputs costs 5 products and 5 sums, 210 flops; the batch of 2 below
    // doubles that to 420.
    EXPECT_EQ(computeMatmulStageFlops(matmul, {{3, 5}, {5, 7}}), 2u * 3 * 7 * 5);
    EXPECT_EQ(computeMatmulStageFlops(matmul, {{2, 3, 5}, {5, 7}}), 2u * 2 * 3 * 7 * 5);
    matmul.op = ExprOp::GEMM;
    // The third operand adds 2 flops per output when shaped [3, 7], for 252 in all, but 1 per
    // output when shaped [7], for 231.
    EXPECT_EQ(computeMatmulStageFlops(matmul, {{3, 5}, {5, 7}, {3, 7}}), 2u * 3 * 7 * 5 + 2 * 21);
    EXPECT_EQ(computeMatmulStageFlops(matmul, {{3, 5}, {5, 7}, {7}}), 2u * 3 * 7 * 5 + 21);

    // The stage is assembled by hand with no expression or payload, and its kind is then switched
    // to reach each branch of computeStageFlops.
    CompiledExecutionStage softmax(PhysicalExpression{}, nullptr, {}, {}, {}, {});
    softmax.kind = CompiledExecutionStageKind::Softmax;
    // An empty shape is a scalar of one element and costs 5 flops; [6, 10] costs 60 * 5 = 300. An
    // empty list of shapes is different: the input itself is absent, and that throws.
    EXPECT_EQ(computeStageFlops(softmax, {{}}), 5u);
    EXPECT_EQ(computeStageFlops(softmax, {{6, 10}}), 300u);
    EXPECT_EQ(thrownText([&] { computeStageFlops(softmax, {}); }), "Softmax stage missing input dims while computing FLOPs.");
    softmax.kind = CompiledExecutionStageKind::Reduction;
    EXPECT_EQ(thrownText([&] { computeStageFlops(softmax, {{4}}); }), "Reduction stage missing payload while computing FLOPs.");
    // A value outside the handled kinds must throw rather than count as zero work.
    softmax.kind = static_cast<CompiledExecutionStageKind>(23);
    EXPECT_EQ(thrownText([&] { computeStageFlops(softmax, {{4}}); }), "Unknown stage kind while computing FLOPs.");
}

}  // namespace
