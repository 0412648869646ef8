/*
 * Binds kernels to expression inputs by name and follows them through the graph, from apply() to
 * results read back from GPU 0. The first tests look at the logical nodes and at the messages for
 * wrong bindings. The later ones compile graphs in which a user kernel sits between ordinary
 * operations, or wrap a kernel as a dynamic expression, then stamp, run and compare with values
 * worked out on the host. In each case stamping binds tensors and fixes the output shapes, while
 * the data is valid after the run.
 */
#include "CustomKernelTestSupport.h"
#include "Support/ThrownText.h"

#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/CustomKernel/CompiledCudaKernel.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/ExpressionInternalAccess.h"
#include "Utilities/Expression/Logical/LogicalExpressionNode.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/EquationRunner.h"
#include "Utilities/Expression/StampedEquation/StampedCudaKernel.h"
#include "Utilities/Common/Stream.h"
#include "Support/DeviceTensors.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace CustomKernelTest;
using VexaTest::thrownText;
using Access = ExpressionInternalAccess;

// out = x * s + t[0] and the count of elements, over a tensor, a host scalar and a tensor scalar.
CudaKernelExpression mixedKernel() {
    // The source is just the text "s", which is enough because the tests using this kernel stop at
    // apply() and do not compile it.
    return CudaKernelExpression::Builder("mixed")
        .source("s")
        .entry("mixed")
        .input("x", DataType::FP32)
        .hostRuntimeScalarInput("s", DataType::FP32)
        .tensorRuntimeScalarInput("t", DataType::FP16)
        .tensorRuntimeScalarInput("u", DataType::FP16)
        .outputLike("out", DataType::FP32, "x")
        .output("count", DataType::INT64, {constant(1)})
        .launchGrid1D(numelOf("x"), 256, 0)
        .build();
}

TEST(KernelApplication, OutputsShareOneApplication) {
    // One fp32 scalar is bound below to both t and u, which the kernel declares as fp16, so
    // apply() has to retype it.
    const Expression trin = Expression::tensorRuntimeScalar("t", DataType::FP32, DataType::FP32);
    const Outputs outputs = mixedKernel().apply({{"x", Expression::input("x").exp()},
                                                 {"s", Expression::runtimeScalar("s")},
                                                 {"t", trin},
                                                 {"u", trin}});
    EXPECT_EQ(outputs.outputNames(), (std::vector<std::string>{"out", "count"}));
    const auto out = Access::root(outputs.outputExpression("out"));
    const auto count = Access::root(outputs.outputExpression("count"));
    // An assertion rather than an expectation, since the lines below dereference the application.
    ASSERT_NE(out->cudaApplication, nullptr);
    // Both outputs point at one application object and differ by their output index. The index
    // follows declaration order, so count, declared second, has 1.
    EXPECT_EQ(out->cudaApplication, count->cudaApplication);
    EXPECT_EQ(count->expr.cuda_kernel_output_index, 1u);
    EXPECT_EQ(count->expr.output_dtype, DataType::INT64);
    // Inputs are stored in the declared order x, s, t, u, whatever the order of the map given to
    // apply(). Indexes 2 and 3 are therefore t and u.
    const auto &inputs = out->cudaApplication->inputs;
    ASSERT_EQ(inputs.size(), 4u);
    EXPECT_EQ(inputs[0]->expr.op, ExprOp::EXP);
    // Both scalars bound to one fp32 root become one node retyped to fp16.
    EXPECT_EQ(inputs[2], inputs[3]);
    // Retyping produces a separate node instead of reusing the caller's own root.
    EXPECT_NE(inputs[2], Access::root(trin));
    EXPECT_EQ(inputs[2]->expr.output_dtype, DataType::FP16);
    EXPECT_EQ(inputs[2]->expr.compute_dtype, DataType::FP16);
}

TEST(KernelApplication, InputsAreCheckedByKind) {
    const CudaKernelExpression kernel = mixedKernel();
    const Expression x = Expression::input("x");
    const Expression s = Expression::runtimeScalar("s");
    const Expression t = Expression::tensorRuntimeScalar("t");
    using Map = std::unordered_map<std::string, Expression>;
    // The number of entries is checked first, so a map holding just x reports a count mismatch
    // with the declared names, not a missing s. The map with v in place of u has the right count
    // and gets as far as the name check. An Expression made by default has no root and is refused
    // by input name.
    const std::pair<Map, std::string> cases[] = {
        {Map{{"x", x}}, "CudaKernelExpression apply input count mismatch. Expected {x, s, t, u}."},
        {Map{{"x", s}, {"s", s}, {"t", t}, {"u", t}},
         "CudaKernelExpression tensor input 'x' received a runtime scalar expression."},
        {Map{{"x", x}, {"s", x}, {"t", t}, {"u", t}}, "CudaKernelExpression input 's' expects Expression::runtimeScalar."},
        {Map{{"x", x}, {"s", s}, {"t", s}, {"u", t}},
         "CudaKernelExpression input 't' expects Expression::tensorRuntimeScalar."},
        // Missing names are found before unexpected ones.
        {Map{{"x", x}, {"s", s}, {"t", t}, {"v", t}}, "CudaKernelExpression apply missing input expression: u"},
        {Map{{"x", Expression()}, {"s", s}, {"t", t}, {"u", t}},
         "CudaKernelExpression apply input expression has no logical root: x"},
    };
    for (const auto &[inputs, message] : cases)
        EXPECT_EQ(thrownText([&] { kernel.apply(inputs); }), message);
}

TEST(KernelApplication, KernelStagesCompileBetweenFusedStages) {
    const Expression x = Expression::input("x", DataType::FP32, DataType::FP32);
    // The kernel reads the result of exp() and its own result is multiplied by 3, so there is
    // ordinary work on both sides of it. The compiler cannot fuse across the user's source and has
    // to split the graph there.
    const Outputs applied = scaleBuilder().build().apply({{"x", x.exp()}});
    const Outputs graph = Expression::outputs({{"z", applied.outputExpression("y") * 3.0}});
    PhysicalOutputs physical = graph.physicalOutputs();
    // The list holds the dtype of the graph's single input, x. Resolution changes physical itself,
    // so it has to come before the compile that takes physical.
    resolveOutputsDTypesInPlace(physical, {DataType::FP32});
    ASSERT_EQ(physical.expression->cuda_kernels.size(), 1u);
    EquationSignature signature;
    // The target is compute capability 8.9, set by hand here rather than read from a device.
    signature.computeCapabilityMajor = 8;
    signature.computeCapabilityMinor = 9;
    const auto compiled = EquationCompiler::compile(physical, signature, false);
    ASSERT_EQ(compiled->stages.size(), 3u);
    EXPECT_EQ(compiled->stages[0].kind, CompiledExecutionStageKind::FusedKernel);
    EXPECT_EQ(compiled->stages[1].kind, CompiledExecutionStageKind::CudaKernel);
    // The function handle already exists after the graph's compile, so the stage can be stamped
    // below from its compiled kernel.
    EXPECT_NE(compiled->stages[1].compiledCudaKernel->kernel, nullptr);
    EXPECT_EQ(compiled->stages[2].kind, CompiledExecutionStageKind::FusedKernel);

    // The three stages run in order on the emulated GPU: exp, the user kernel (times 2), times 3.
    Stream stream(0);
    // Five elements fit in one block of 128 threads; the other 123 threads do nothing. The values
    // include zero and a negative number.
    const std::vector<float> host{0.0f, 0.5f, 1.0f, -1.0f, 2.0f};
    const uint64_t n = host.size();
    const Tensor xTensor = VexaTest::deviceTensor<float>(DataType::FP32, {n}, host);
    // Each call allocates another uninitialized tensor on GPU 0. expX carries the result of the
    // first stage into the user kernel, and z receives the final product.
    const auto fresh = [&] { return Tensor(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {n})); };
    const Tensor expX = fresh(), z = fresh();
    // The run below passes a single tensor, so the first stage must read exactly one value.
    ASSERT_EQ(compiled->stages[0].inputValueIds.size(), 1u);
    EquationRunner::run(compiled->stages[0].compiledEquation, {xTensor}, {expX}, stream);
    // Starts empty and is filled by stampCompiled() with the kernel's output tensors under their
    // declared names, which is how the last stage finds "y".
    CudaKernelTensorMap kernelOutputs;
    const CompiledExecutionStage &kernelStage = compiled->stages[1];
    // The kernel's input x is bound to expX, the output of the first stage, not to the graph's x.
    // Using one stream for the three stages keeps them in order without a wait between them.
    kernelStage.cudaKernelExpression->stampCompiled(kernelStage.compiledCudaKernel, {{"x", expX}}, {}, {}, stream,
                                                    kernelOutputs, {})
        ->runOn(stream);
    EquationRunner::run(compiled->stages[2].compiledEquation, {kernelOutputs.at("y")}, {z}, stream);
    const std::vector<float> result = VexaTest::readTensor<float>(z);
    // The tolerance is relative to the expected value: for x = 0 the result is 1 * 2 * 3 = 6 and
    // may be off by 6e-5.
    for (uint64_t i = 0; i < n; ++i)
        EXPECT_NEAR(result[i], std::exp(host[i]) * 2.0f * 3.0f, 1e-5f * std::exp(host[i]) * 6.0f) << i;

    // The graph saves protected and loads back with its keys.
    const ExpressionDefinition definition = ExpressionDefinition::fromOutputs(graph);
    const json saved = definition.architectureJsonWithCudaKernelManifestSignature();
    // The keys are obtained apart from the saved JSON and have to be handed to deserialize() with
    // it. The graph holds one kernel, so there is one entry.
    const auto keys = definition.cudaKernelOutOfBandKeys();
    ASSERT_EQ(keys.size(), 1u);
    const ExpressionDefinition loaded =
        ExpressionDefinition::deserialize(saved, true, keys[0].signingPublicKey, keys[0].sourceDecryptionKey);
    EXPECT_EQ(loaded.canonical_hash, definition.canonical_hash);
    // A kernel's signature contains the hash of its source, so equality here shows that the source
    // came back unchanged, along with its inputs, outputs and launch.
    EXPECT_EQ(loaded.physical_outputs.expression->cuda_kernels[0]->cacheSignature(),
              physical.expression->cuda_kernels[0]->cacheSignature());
}

// out = b - a (times a host scalar s when `scaled`), with its inputs declared b, a[, s]: the order
// matters to the kernel's parameters and to the layer-facing names.
CudaKernelExpression differenceKernel(bool scaled) {
    // The flag has to change the source and the declarations together, because the kernel's
    // arguments follow the order in which they are declared.
    CudaKernelExpression::Builder builder("difference");
    builder
        .source(std::string("extern \"C\" __global__ void difference(const float *b, const float *a, ") +
                (scaled ? "float s, " : "") +
                "float *out,\n"
                "                                          unsigned long long n) {\n"
                "  const unsigned long long i = blockIdx.x * (unsigned long long)blockDim.x + threadIdx.x;\n" +
                (scaled ? "  if (i < n) out[i] = (b[i] - a[i]) * s;\n" : "  if (i < n) out[i] = b[i] - a[i];\n") + "}\n")
        .entry("difference")
        .input("b", DataType::FP32)
        .input("a", DataType::FP32);
    // Declared after a and before out, the same place that "float s" has in the source's parameter
    // list.
    if (scaled)
        builder.hostRuntimeScalarInput("s", DataType::FP32);
    // Both the output and the element count follow b, while the source reads a at the same
    // indexes, so a must have at least as many elements as b.
    return builder.outputLike("out", DataType::FP32, "b")
        .scalar("n", DataType::UINT64, numelOf("b"))
        .launchGrid1D(numelOf("b"), 128, 0)
        .build();
}

TEST(KernelApplication, DynamicExpressionListsDeclaredNamesAndRunsTheKernel) {
    // A dynamic expression binds tensors only: a kernel reading a run-time scalar is refused.
    EXPECT_EQ(thrownText([] { differenceKernel(true).asDynamicExpression(); }),
              "DynamicExpression::fromExpressionDefinition currently supports tensor inputs only. Unsupported input 's'.");
    // Input names keep the declared order b, a. The mismatch message further down lists them
    // sorted, as {a, b}.
    const DynamicExpression dynamic = differenceKernel(false).asDynamicExpression();
    EXPECT_EQ(dynamic.inputNames(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(dynamic.outputNames(), (std::vector<std::string>{"out"}));

    Stream stream(0);
    // Subtraction shows up swapped inputs: the first element is 5 - 1 = 4, and would be -4 if the
    // tensors were bound in sorted order instead of by name.
    const std::vector<float> bs{5.0f, 1.0f, -2.0f, 8.0f, 0.5f}, as{1.0f, 4.0f, 3.0f, -1.0f, 0.25f};
    const uint64_t n = bs.size();
    const Tensor b = VexaTest::deviceTensor<float>(DataType::FP32, {n}, bs);
    const Tensor a = VexaTest::deviceTensor<float>(DataType::FP32, {n}, as);
    const Tensor preallocated(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {n}));
    // The first pass leaves the outputs map empty, so the plan supplies the tensor. The second
    // passes the caller's own tensor for "out".
    for (const bool intoCallerTensor : {false, true}) {
        SCOPED_TRACE(intoCallerTensor ? "preallocated output" : "plan's own output");
        std::unordered_map<std::string, Tensor> outputs;
        if (intoCallerTensor)
            outputs.emplace("out", preallocated);
        const DynamicExpressionBuild build = dynamic.build({{"a", a}, {"b", b}}, outputs, stream);
        ASSERT_NE(build.equation, nullptr);
        StampedExecutionPlan plan = build.stamp(stream);
        // The output tensor can be taken from the stamped plan before the run, but its contents
        // count only once the plan has run.
        const Tensor out = plan.getOutputs().at("out");
        // Equal pointers show that the plan uses the caller's memory itself and does not allocate
        // its own output.
        if (intoCallerTensor)
            EXPECT_EQ(out.getMemPtr<void>(), preallocated.getMemPtr<void>());
        plan.run({});
        const std::vector<float> result = VexaTest::readTensor<float>(out);
        for (uint64_t i = 0; i < n; ++i)
            EXPECT_FLOAT_EQ(result[i], bs[i] - as[i]) << i;
    }
    // Builds of one expression share its equation for a GPU.
    EXPECT_EQ(dynamic.build({{"a", a}, {"b", b}}, {}, stream).equation,
              dynamic.build({{"a", a}, {"b", b}}, {}, stream).equation);
    // The map has the right number of entries but the wrong names, so a comparison of sizes alone
    // would let it through. The output map in the next check is the same.
    EXPECT_EQ(thrownText([&] { dynamic.build({{"a", a}, {"c", b}}, {}, stream); }),
              "DynamicExpression input name mismatch. Expected {a, b}, got {a, c}.");
    EXPECT_EQ(thrownText([&] { dynamic.build({{"a", a}, {"b", b}}, {{"y", preallocated}}, stream); }),
              "DynamicExpression output name mismatch. Expected {out}, got {y}.");
}

}  // namespace

namespace {

// sums[r] = sum of row r of x, as [rows, 1]: the output's shape is declared from x's dims rather than
// taken from an input, and a graph holding the kernel (and a product the compiler plans for it)
// infers it for the bound shapes.
TEST(KernelApplication, AnOutputWithADeclaredShapeTakesItFromTheInputDims) {
    // One thread handles one row, so the launch counts rows, not elements. For a 4 by 3 input that
    // is one block of 64 threads, of which 60 return at once. The output's shape resolves to [4,
    // 1].
    const CudaKernelExpression rowSums =
        CudaKernelExpression::Builder("row_sums")
            .source("extern \"C\" __global__ void row_sums(const float *x, float *sums, unsigned long long rows,\n"
                    "                                      unsigned long long columns) {\n"
                    "  const unsigned long long r = blockIdx.x * (unsigned long long)blockDim.x + threadIdx.x;\n"
                    "  if (r >= rows) return;\n"
                    "  float sum = 0;\n"
                    "  for (unsigned long long c = 0; c < columns; ++c) sum += x[r * columns + c];\n"
                    "  sums[r] = sum;\n"
                    "}\n")
            .entry("row_sums")
            .input("x", DataType::FP32)
            .output("sums", DataType::FP32, {dimOf("x", 0), constant(1)})
            .scalar("rows", DataType::UINT64, dimOf("x", 0))
            .scalar("columns", DataType::UINT64, dimOf("x", 1))
            .launchGrid1D(dimOf("x", 0), 64, 0)
            .build();
    const Expression x = Expression::input("x", DataType::FP32, DataType::FP32);
    const Expression w = Expression::input("w", DataType::FP32, DataType::FP32);
    // The kernel sums x * 2 rather than x, so its input is itself a computed value whose shape
    // must be inferred before the kernel's output shape can be.
    const Outputs applied = rowSums.apply({{"x", x * 2.0}});
    // No shapes are given at this point. They arrive with the tensors at stamp().
    const FusedEquation equation = FusedEquation::compile(
        Expression::outputs({{"z", Expression::matmul(applied.outputExpression("sums"), w) + 1.0}}).physicalOutputs(), 0);
    Stream stream(0);
    const std::vector<float> xs{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    StampedExecutionPlan plan = equation.stamp({{"x", VexaTest::deviceTensor<float>(DataType::FP32, {4, 3}, xs)},
                                                {"w", VexaTest::deviceTensor<float>(DataType::FP32, {1, 2}, {1, -1})}},
                                               stream);
    const Tensor z = plan.getOutputs().at("z");
    // Checked before the run, since stamping already fixes the shape: [4, 1] times [1, 2] gives
    // [4, 2].
    EXPECT_EQ(z.getDimensions(), (std::vector<uint64_t>{4, 2}));
    plan.run();
    // Row 0 doubled sums to 2 + 4 + 6 = 12; times {1, -1} plus 1 gives 13 and -11. Row 3 sums to
    // 66 and gives 67 and -65.
    EXPECT_EQ(VexaTest::readTensor<float>(z), (std::vector<float>{13, -11, 31, -29, 49, -47, 67, -65}));
}

}  // namespace
