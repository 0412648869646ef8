// The exact text of representative emitted kernels, pinned in test/RealNvrtc/FusedKernelSources.h
// where the installed NVRTC compiles it for sm_89; the other tests here run the same stages.
#include "FusedKernelStages.h"
#include "RealNvrtc/FusedKernelSources.h"

#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace VexaImplementation;

// Maps the label of a pinned kernel to the emitter call that must reproduce it, so that the first
// test can compare the two strings character by character. The pinned list drives that loop: a
// branch here is exercised once an entry carries its label. The second test pins no text; it
// compares the emitter's two entry points with each other and checks the refusal of an expression
// that has no output node. No kernel is launched here.
std::string emitted(const std::string &label) {
    if (label == "wide_scalar_flat")
        return CudaSourceEmitter::emitFlat(VexaTest::multiplyAddStage(), "fused_kernel", true);
    // The one flat case emitted with false as the last argument, so the pinned texts cover both
    // values of that flag.
    if (label == "vector2_flat")
        return CudaSourceEmitter::emitFlat(VexaTest::multiplyAddStage(DataType::FP16), "fused_kernel", false);
    if (label == "vector2_fp8_flat")
        return CudaSourceEmitter::emitFlat(VexaTest::fp8PairStage(), "fused_kernel", true);
    if (label == "vector2_ragged_flat")
        return CudaSourceEmitter::emitFlat(VexaTest::raggedSquareStage(DataType::FP16), "fused_kernel", true);
    // The stage's arguments are input, output and compute type. Equal fp16 input and output let a
    // tile word hold two scalars.
    if (label == "tiled_transpose_fused")
        return CudaSourceEmitter::emitFlat(VexaTest::transposedStage(DataType::FP16, DataType::FP16, DataType::FP16),
                                           "fused_kernel", true);
    // Input and output differ in width here, which selects the line form with one scalar per tile
    // word.
    if (label == "tiled_transpose_line_fused")
        return CudaSourceEmitter::emitFlat(
            VexaTest::transposedStage(DataType::FP16, DataType::FP8_E4M3, DataType::FP16), "fused_kernel", true);
    if (label == "tiled_transpose_float2_fused")
        return CudaSourceEmitter::emitFlat(VexaTest::transposedStage(DataType::BF16, DataType::BF16, DataType::FP32),
                                           "fused_kernel", true);
    if (label == "tiled_transpose_fp8_pairs_fused")
        return CudaSourceEmitter::emitFlat(
            VexaTest::transposedStage(DataType::FP8_E4M3, DataType::FP8_E4M3, DataType::FP16), "fused_kernel", true);
    if (label == "tiled_transpose_fp8_line_fused")
        return CudaSourceEmitter::emitFlat(
            VexaTest::transposedStage(DataType::FP8_E4M3, DataType::FP16, DataType::FP16), "fused_kernel", true);
    // One access mode per input slot, then batch 2 and channels 3, the geometry that the padded
    // kernel test also compiles.
    if (label == "padded_ragged_pointwise")
        return CudaSourceEmitter::emitPaddedRaggedPointwise(VexaTest::paddedStage(), {0, 1, 0, 2}, 2, 3,
                                                            "padded_ragged_pointwise");
    return "";
}

TEST(FusedKernelGoldenSources, EmittedTextIsThePinnedText) {
    for (const VexaTest::PinnedFusedKernel &golden : VexaTest::fusedKernelSources()) {
        const std::string text = emitted(golden.label);
        EXPECT_EQ(text, golden.source) << golden.label;
    }
}

TEST(FusedKernelGoldenSources, AnExpressionAloneIsEmittedAsItsOneOutputStage) {
    const PhysicalExecutionStage stage = VexaTest::multiplyAddStage();
    EXPECT_EQ(CudaSourceEmitter::emitFlat(stage.expr, "fused_kernel", true),
              CudaSourceEmitter::emitFlat(stage, "fused_kernel", true));
    PhysicalExpression rootless = stage.expr;
    // The expression was copied first, so clearing its output node leaves the stage intact. With
    // no node to turn into an output, the emitter must throw rather than return a kernel that
    // stores nothing.
    rootless.output_node = kNoExprNode;
    EXPECT_EQ(VexaTest::thrownText([&] { CudaSourceEmitter::emitFlat(rootless, "fused_kernel", true); }),
              "Fused stage has no outputs.");
}

}  // namespace
