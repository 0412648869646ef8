// The compilation driver: a planned graph compiled stage by stage on the device, the kinds it
// refuses, and the checks of CUDA-kernel stages.
#include "CompiledEquationTestSupport.h"
#include "PlanningTestSupport.h"

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/CudaKernelStageCompilation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::GraphBuilder;
using VexaTest::thrownText;

// Drives compilation from a planned graph to kernels that run on a device, and pins the refusals
// met on the way. The first test compiles two independent outputs and checks both the stage
// bookkeeping and the computed numbers. The next ones hand broken requests to the compiler, and a
// hand-built CUDA-kernel stage to compileCudaKernelStage, changing a little between checks. The
// last compiles a user kernel directly, without planning, and launches it.
TEST(EquationCompilation, CompilesATwoStagePlanWhoseKernelsComputeTheOutputs) {
    GraphBuilder g;
    const uint32_t a = g.input("a"), b = g.input("b");
    // The two outputs share no input, so they become separate stages. With a and b holding ids 0
    // and 1, the outputs get 2 and 3.
    g.request("scaled", g.op(ExprOp::MUL, g.op(ExprOp::EXP, a), g.scalar(2.0)));
    g.request("shifted", g.op(ExprOp::SUB, b, g.scalar(1.0)));
    const PhysicalOutputs physical = g.physical();
    const std::shared_ptr<CompiledOutputs> compiled =
        EquationCompiler::compile(physical, VexaTest::signatureOf(0, 2), true);

    EXPECT_TRUE(compiled->flag);
    EXPECT_EQ(compiled->signature.deviceNum, 0);
    ASSERT_EQ(compiled->stages.size(), 2u);
    ASSERT_EQ(compiled->outputs.size(), 2u);
    EXPECT_EQ(compiled->outputs[0].valueId, 2u);
    EXPECT_EQ(compiled->outputs[1].valueId, 3u);
    EXPECT_TRUE(compiled->paddedRaggedRepresentations.empty());
    EXPECT_EQ(EquationCompiler::splitAtReductionBoundaries(physical).size(), 2u);
    EXPECT_EQ(detail::planEquationCompilerForTests(physical).size(), 2u);

    const uint32_t numel = 33;
    std::vector<float> x(numel), y(numel);
    // x runs from -2 to 2 in steps of 1/8, and y from 0 to 16 in steps of 1/2.
    for (uint32_t i = 0; i < numel; ++i) {
        x[i] = static_cast<float>(i) / 8.0f - 2.0f;
        y[i] = static_cast<float>(i) * 0.5f;
    }
    const std::vector<std::vector<float> *> sources = {&x, &y};
    for (uint32_t s = 0; s < 2; ++s) {
        const CompiledExecutionStage &stage = compiled->stages[s];
        EXPECT_EQ(stage.kind, CompiledExecutionStageKind::FusedKernel);
        ASSERT_NE(stage.compiledEquation, nullptr);
        // Stage s must read value s alone, because the loop picks its input data from sources by
        // that same number.
        ASSERT_EQ(stage.inputValueIds, (std::vector<uint32_t>{s}));
        EXPECT_EQ(stage.outputs.at(0).valueId, compiled->outputs[s].valueId);
        EXPECT_EQ(stage.outputDType(0), DataType::FP32);
        // -7 lies outside both result ranges, as twice an exponential is positive and y - 1 is at
        // least -1, so an unwritten element fails.
        VexaTest::DeviceBuffer in(0, *sources[s]), out(0, std::vector<float>(numel, -7.0f));
        void *p = in.pointer, *q = out.pointer;
        uint32_t count = numel;
        ASSERT_EQ(VexaTest::launchAndWait(0, stage.compiledEquation->kernel, {&p, &q, &count}, numel), CUDA_SUCCESS);
        const std::vector<float> result = out.read<float>();
        for (uint32_t i = 0; i < numel; ++i) {
            const double expected = s == 0 ? std::exp(static_cast<double>(x[i])) * 2.0 : y[i] - 1.0;
            // The absolute 1e-6 keeps the bound above zero where the expected value is 0, as for y
            // = 1 at i = 2.
            EXPECT_NEAR(result[i], expected, 1e-5 * std::fabs(expected) + 1e-6) << s << " " << i;
        }
    }
}

TEST(EquationCompilation, RefusesMissingGraphsAndOutputs) {
    GraphBuilder g;
    g.request("out", g.op(ExprOp::EXP, g.input("a")));
    PhysicalOutputs noGraph = g.physical();
    noGraph.expression = nullptr;
    const EquationSignature signature = VexaTest::signatureOf(0, 1);
    EXPECT_EQ(thrownText([&] { EquationCompiler::compile(noGraph, signature, true); }),
              "Cannot compile Outputs with null expression graph.");
    PhysicalOutputs noOutputs = g.physical();
    noOutputs.outputs.clear();
    EXPECT_EQ(thrownText([&] { EquationCompiler::compile(noOutputs, signature, true); }),
              "Cannot compile Outputs with no requested outputs.");
}

TEST(EquationCompilation, CudaKernelStagesAreCheckedBeforeCompiling) {
    // The source body can stay empty because the refusals below come before the compile step.
    const auto kernel = std::make_shared<const CudaKernelExpression>(
        CudaKernelExpression::Builder("twice")
            .source("extern \"C\" __global__ void twice(const float *a, float *x, unsigned n) {}")
            .entry("twice")
            .input("a", DataType::FP32)
            .outputLike("x", DataType::FP32, "a")
            .launchGrid1D({.kind = CudaKernelDimExpr::TENSOR_NUMEL, .tensorName = "a"}, 256, 0)
            .build());
    PhysicalExecutionStage stage;
    stage.kind = static_cast<uint32_t>(CompiledExecutionStageKind::CudaKernel);
    stage.expr.inputs.push_back({"__arg0", 0, NamedInput::Kind::TENSOR});
    ExprNode input;
    input.op = ExprOp::IN;
    input.input_slot = 0;
    stage.expr.nodes.push_back(input);
    ExprNode output;
    output.op = ExprOp::CUDA_KERNEL;
    output.cuda_kernel_spec_index = 0;
    output.cuda_kernel_output_index = 0;
    output.cuda_kernel_input_nodes = {0};
    stage.expr.nodes.push_back(output);
    stage.inputValueIds = {0};
    // The output entry names node 1, the CUDA_KERNEL node, and value id 1; node 0 is the stage's
    // input.
    stage.outputs = {{"x", 1, 1, 0}};
    const EquationSignature signature = VexaTest::signatureOf(0, 1);

    EXPECT_EQ(thrownText([&] { compileCudaKernelStage(stage, signature); }),
              "CudaKernel physical stage requires exactly one kernel spec.");
    // Two entries are refused even though they are the same kernel object: the list is counted,
    // not compared.
    stage.expr.cuda_kernels = {kernel, kernel};
    EXPECT_EQ(thrownText([&] { compileCudaKernelStage(stage, signature); }),
              "CudaKernel physical stage requires exactly one kernel spec.");
    stage.expr.cuda_kernels = {kernel};
    // With exactly one spec in place the next check is reached: node 1 has no output_dtype yet.
    EXPECT_EQ(thrownText([&] { compileCudaKernelStage(stage, signature); }),
              "CudaKernel physical stage output node missing dtype.");
    // The stage has nodes 0 and 1, so 2 is the first index out of range.
    stage.outputs[0].node = 2;
    EXPECT_EQ(thrownText([&] { compileCudaKernelStage(stage, signature); }),
              "CudaKernel physical stage output node index out of range.");

    // Copies each part of the kernel and differs in the last argument, which makes the compiler
    // treat the source as loaded from a saved model.
    const auto saved = std::make_shared<const CudaKernelExpression>(
        kernel->name(), kernel->source(), kernel->entry(), kernel->inputs(), kernel->outputs(), kernel->scalars(),
        kernel->launchFunction(), kernel->launchSpec(), kernel->backward(), false);
    stage.expr.cuda_kernels = {saved};
    // The node index and the type are put right so that the earlier checks pass and the refusal
    // comes from where the source was loaded.
    stage.outputs[0].node = 1;
    stage.expr.nodes[1].output_dtype = DataType::FP32;
    EXPECT_TRUE(thrownText([&] { compileCudaKernelStage(stage, signature); })
                    .starts_with("Refusing to compile CudaKernelExpression 'twice' because its CUDA source was loaded "
                                 "from a serialized model."));
}

TEST(EquationCompilation, UserKernelsWithFixedWidthIntegersCompileAndRun) {
    // The user source uses the fixed-width types its prelude provides, with no header of its own.
    const CudaKernelExpression kernel =
        CudaKernelExpression::Builder("scaled_index")
            .source("extern \"C\" __global__ void scaled_index(const float *a, float *x, unsigned n) {\n"
                    "  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;\n"
                    "  const uint32_t limit = n;\n"
                    "  if (i < static_cast<int64_t>(limit)) x[i] = a[i] * static_cast<float>(i);\n"
                    "}\n")
            .entry("scaled_index")
            .input("a", DataType::FP32)
            .outputLike("x", DataType::FP32, "a")
            .scalar("n", DataType::UINT32, CudaKernelDimExpr{.kind = CudaKernelDimExpr::TENSOR_NUMEL, .tensorName = "a"})
            .launchGrid1D({.kind = CudaKernelDimExpr::TENSOR_NUMEL, .tensorName = "a"}, 256, 0)
            .build();
    // A launch may start more threads than there are elements; the i < limit test in the source
    // keeps the extra ones from writing past x.
    const auto compiled = kernel.compile(0);
    ASSERT_NE(compiled->kernel, nullptr);
    VexaTest::DeviceBuffer a(0, std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f, 5.0f}), x(0, std::vector<float>(5));
    void *aPointer = a.pointer, *xPointer = x.pointer;
    unsigned n = 5;
    // The arguments follow the parameter list of the source: input, output, then the scalar n,
    // whose local type matches the declared UINT32.
    ASSERT_EQ(VexaTest::launchAndWait(0, compiled->kernel, {&aPointer, &xPointer, &n}, 5), CUDA_SUCCESS);
    // Each element is a[i] * i, so the last one is 5 * 4 = 20.
    EXPECT_EQ(x.read<float>(), (std::vector<float>{0.0f, 2.0f, 6.0f, 12.0f, 20.0f}));
}

}  // namespace
