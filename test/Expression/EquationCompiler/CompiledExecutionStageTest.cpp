// Compiled-stage records: kind names, the kind each constructor sets, shared payloads, output
// types and the equality of padded-ragged representations.
#include "CompiledEquationTestSupport.h"

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Stage records are built by hand, some around empty payload pointers, and then asked for their
// kind, their output types and their equality; nothing is launched on a device. A matmul record
// holds its plan through a shared pointer and consults it when an output type is requested, so
// later edits to the plan show through. In this first test the position of a name in the list is
// its code, so the order of the list matters.
TEST(CompiledExecutionStage, KindNamesFollowTheirCodes) {
    const std::vector<std::string> names = {
        "FusedKernel", "CudaKernel", "Reduction", "ArgMinMax", "SegmentedReduction", "SegmentedBroadcast",
        "RaggedConv1dCausal", "RaggedConv1dCausalBackwardData", "Scan", "Softmax", "RmsNorm", "LayerNorm",
        "RmsNormBackward", "EmbeddingLookup", "Matmul", "InPlaceRope", "Attention", "AttentionBackward",
        "Convolution", "ConvolutionBackward", "ReduceMinMaxBackward", "ScanMinMaxBackward",
        "RaggedConv1dCausalBackwardFilter"};
    for (uint32_t code = 0; code < names.size(); ++code)
        EXPECT_EQ(CompiledExecutionStage::kindToString(code), names[code]);
    // The list holds 23 names for codes 0 to 22, so 23 is the first code past the end; a kind
    // appended to the list moves this number too.
    EXPECT_EQ(CompiledExecutionStage::kindToString(23), "<unknown>");
}

TEST(CompiledExecutionStage, ConstructorsSetTheirKindAndCopiesShareThePayload) {
    auto equation = std::make_shared<CompiledEquation>();
    equation->outputDTypes = {DataType::BF16};
    const CompiledExecutionStage fused(PhysicalExpression{}, equation, {0, 1}, {{"y", 2, 5, 0}}, {}, {1, 1, 1});
    EXPECT_EQ(fused.kind, CompiledExecutionStageKind::FusedKernel);
    const CompiledExecutionStage copy = fused;
    // Shared pointers compare by address, so this holds because both records point at the same
    // equation, not at two equal ones.
    EXPECT_EQ(copy.compiledEquation, equation);
    EXPECT_EQ(copy.nodeMultiplicities, (std::vector<uint32_t>{1, 1, 1}));
    EXPECT_EQ(copy.outputDType(0), DataType::BF16);
    EXPECT_EQ(thrownText([&] { copy.outputDType(1); }),
              "CompiledExecutionStage::outputDType output index out of range for stage kind FusedKernel.");

    const CompiledExecutionStage kernel(PhysicalExpression{}, nullptr, nullptr, {DataType::FP16}, {0}, {{"k", 1, 3, 0}}, {});
    EXPECT_EQ(kernel.kind, CompiledExecutionStageKind::CudaKernel);
    EXPECT_EQ(kernel.outputDType(0), DataType::FP16);

    const CompiledExecutionStage matmul(std::shared_ptr<CompiledMatmul>{}, {0, 1}, {{"", 2, 4, 0}}, {{"w", 3, 4}});
    EXPECT_EQ(matmul.kind, CompiledExecutionStageKind::Matmul);
    EXPECT_EQ(matmul.parameterFanOverrides.at(0).fanOut, 4u);
    const CompiledExecutionStage scan(PhysicalExpression{}, std::shared_ptr<CompiledScan>{}, {0}, {{"", 1, 2, 0}}, {});
    EXPECT_EQ(scan.kind, CompiledExecutionStageKind::Scan);
    // The kind is known without a payload but the output type is not, so the request throws
    // instead of reading through the empty scan pointer.
    EXPECT_EQ(thrownText([&] { scan.outputDType(0); }), "CompiledExecutionStage::outputDType missing scan stage.");
}

TEST(CompiledExecutionStage, MatmulOutputsAfterTheFirstAreBiasGradients) {
    auto plan = std::make_shared<CompiledMatmul>();
    plan->outputDType = DataType::BF16;
    const CompiledExecutionStage stage(plan, {0, 1}, {{"y", 2, 4, 0}, {"db", 3, 5, 0}}, {});
    EXPECT_EQ(stage.outputDType(0), DataType::BF16);
    EXPECT_EQ(thrownText([&] { stage.outputDType(1); }),
              "Matmul stage secondary output requested but no bias-gradient output dtype is available.");
    // The plan is edited after the stage was built, and the stage sees the edit through the shared
    // pointer: index 1 threw a moment ago and now gives FP32.
    plan->biasGradientDType = DataType::FP32;
    EXPECT_EQ(stage.outputDType(1), DataType::FP32);
}

TEST(CompiledExecutionStage, RepresentationsDifferingInOneWidthCapacityAreUnequal) {
    const CompiledPaddedRaggedSequenceLayout layout{static_cast<uint32_t>(DataType::FP32),
                                                    static_cast<uint32_t>(DataType::UINT32), 4, 64, 16, 8};
    const CompiledPaddedRaggedValueRepresentation a{3, layout, {8, 16}};
    CompiledPaddedRaggedValueRepresentation b = a;
    EXPECT_EQ(a, b);
    b.widthCapacities[1] = 32;
    EXPECT_NE(a, b);
    // Starting again from a leaves the layout as the one difference, so the earlier capacity
    // change cannot account for the result.
    b = a;
    b.layout.channelsPerValue = 4;
    EXPECT_NE(a, b);
    // The first argument fills the upper 32 bits: 2 * 4294967296 + 1 = 8589934593.
    EXPECT_EQ(paddedRaggedRepresentationKey(2, 1), (uint64_t{2} << 32) + 1);
}

}  // namespace
