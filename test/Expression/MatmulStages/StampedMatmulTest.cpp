// The stamped matmul stage on its own: packed ragged rows through the bucketed GEMM, work counts,
// alpha and beta sources, construction and run refusals, graph capture and the build diagnostics.
#include "Expression/FusedEquation/FusedEquationTestSupport.h"
#include "Support/DeviceTensors.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/MatmulRuntimeScale.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedMatmul.h"

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

std::shared_ptr<CompiledMatmul> compiledMatmul(ExprOp op, double alpha = 1.0, double beta = 0.0) {
    auto compiled = std::make_shared<CompiledMatmul>();
    compiled->op = op;
    compiled->alpha = alpha;
    compiled->beta = beta;
    return compiled;
}

/// Any equation: stampMatmul reads nothing of it.
const FusedEquation &anyEquation() {
    static const FusedEquation equation =
        FusedEquation::compile(VexaTest::outputsOf({{"y", Expression::input("a") + 1.0}}), 0);
    return equation;
}

std::vector<float> values(size_t n, float from, float step) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = from + step * static_cast<float>((i * 5) % 17);
    return out;
}

Tensor deviceStampedMatmul(std::vector<uint64_t> dims, const std::vector<float> &contents) {
    return VexaTest::deviceTensor<float>(DataType::FP32, std::move(dims), contents);
}

std::vector<double> hostProduct(const std::vector<float> &a, const std::vector<float> &b, size_t m, size_t k, size_t n,
                                double alpha) {
    std::vector<double> out(m * n, 0.0);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            for (size_t p = 0; p < k; ++p)
                out[i * n + j] += static_cast<double>(a[i * k + p]) * b[p * n + j];
            out[i * n + j] *= alpha;
        }
    return out;
}

void expectNear(const std::vector<float> &actual, const std::vector<double> &expected, size_t count) {
    ASSERT_GE(actual.size(), count);
    for (size_t i = 0; i < count; ++i)
        ASSERT_NEAR(actual[i], expected[i], 1e-4 * (1.0 + std::fabs(expected[i]))) << i;
}

/// A UINT64 offsets tensor of a 3-row batch over `capacity` packed rows with `hostOffsets` bound.
Tensor publishedOffsets(uint64_t capacity, std::vector<uint64_t> hostOffsets) {
    const RowPartitionDescriptor descriptor(3, capacity, capacity, DataType::UINT64);
    Tensor offsets(VexaTest::gpu0(), descriptor.getOffsetsDescriptor());
    RowPartitionRuntime(offsets, descriptor).setHostOffsets(std::move(hostOffsets));
    return offsets;
}

TEST(StampedMatmul, PackedRowsRunOnTheBucketOfTheActiveRows) {
    const uint64_t capacity = 16, k = 8, n = 16;
    auto compiled = compiledMatmul(ExprOp::MATMUL);
    compiled->packedRowBinding = MatmulPackedRowBinding::RowsOfA;
    compiled->packedRowCapacity = capacity;
    compiled->raggedBatchSize = 3;
    const std::vector<float> as = values(capacity * k, 1.0f, 0.25f), bs = values(k * n, -0.5f, 0.125f);
    Tensor lhs = deviceStampedMatmul({capacity, k}, as), rhs = deviceStampedMatmul({k, n}, bs);
    const Tensor out = deviceStampedMatmul({capacity, n}, std::vector<float>(capacity * n, 7.0f));
    const Tensor offsets = publishedOffsets(capacity, {0, 2, 2, 5});
    Stream stream(0);
    const std::shared_ptr<StampedMatmul> matmul = anyEquation().stampMatmul(
        compiled, lhs, rhs, out, stream, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, offsets, false);
    EXPECT_EQ(matmul->getBuiltMatmul().path, "packed-row-bucketed-matmul");
    const std::optional<PackedRowConsumerDiagnostic> diagnostic = matmul->packedRowConsumerDiagnostic();
    ASSERT_TRUE(diagnostic.has_value());
    EXPECT_EQ(diagnostic->activeRows, 5u);
    ASSERT_GE(diagnostic->selectedRows, 5u);
    EXPECT_EQ(diagnostic->overreadRows, diagnostic->selectedRows - 5);
    EXPECT_EQ(diagnostic->skippedBytes, (capacity - 5) * k * 4);

    matmul->runOn(stream);
    stream.synchronize();
    const std::vector<float> result = VexaTest::readTensor<float>(out);
    expectNear(result, hostProduct(as, bs, 5, k, n, 1.0), 5 * n);
    for (size_t i = 5 * n; i < result.size(); ++i)
        ASSERT_EQ(result[i], 7.0f) << "row past the active ones written at " << i;
    // The rows the bucket could read past the active ones are zeroed; later rows are untouched.
    const std::vector<float> lhsAfter = VexaTest::readTensor<float>(lhs);
    for (size_t i = 5 * k; i < capacity * k; ++i)
        ASSERT_EQ(lhsAfter[i], i < diagnostic->selectedRows * k ? 0.0f : as[i]) << i;

    EXPECT_EQ(matmul->runtimeLogicalFlopCount(0), 2 * 5 * k * n);
    EXPECT_EQ(matmul->runtimeLogicalFlopCount(1), 2 * 2 * k * n);  // the first batch row holds 2 values
    EXPECT_EQ(matmul->runtimeLogicalByteCount(0), (5 * k + k * n + 5 * n) * 4);
    EXPECT_EQ(matmul->runtimeLogicalFlopCount(4), std::nullopt);  // more examples than batch rows
}

// The counts need only the compiled record, the operands and the published rows.
TEST(StampedMatmul, LogicalFlopsFollowTheScalesInUse) {
    const uint64_t m = 6, k = 4, n = 5, capacity = 8;
    const Tensor offsets = publishedOffsets(capacity, {0, 1, 4, 6});
    struct Case {
        const char *what;
        ExprOp op;
        double alpha, beta;
        bool runtimeAlpha, runtimeBeta;
        uint64_t flops;
    };
    const uint64_t P = m * n, product = 2 * P * k;
    const std::vector<Case> cases = {
        {"matmul", ExprOp::MATMUL, 1.0, 0.0, false, false, product},
        {"alpha 0, beta 1", ExprOp::GEMM, 0.0, 1.0, false, false, 0},
        {"alpha 0, beta 0.5", ExprOp::GEMM, 0.0, 0.5, false, false, P},
        {"runtime alpha, beta 0", ExprOp::GEMM, 1.0, 0.0, true, false, product + P},
        {"alpha 2, beta 1", ExprOp::GEMM, 2.0, 1.0, false, false, product + 2 * P},
        {"alpha 1, runtime beta", ExprOp::GEMM, 1.0, 1.0, false, true, product + 2 * P},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto compiled = compiledMatmul(c.op, c.alpha, c.beta);
        compiled->packedRowBinding = MatmulPackedRowBinding::RowsOfA;
        compiled->packedRowCapacity = capacity;
        compiled->raggedBatchSize = 3;
        compiled->alphaScaleSlot = c.runtimeAlpha ? 3 : kNoExprNode;
        compiled->betaScaleSlot = c.runtimeBeta ? 4 : kNoExprNode;
        const StampedMatmul stage(compiled, std::make_unique<BuiltMatmul>(), VexaTest::gpuTensor(DataType::FP32, {capacity, k}),
                                  VexaTest::gpuTensor(DataType::FP32, {k, n}), std::nullopt,
                                  VexaTest::gpuTensor(DataType::FP32, {capacity, n}), Stream(0), std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  offsets, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
        EXPECT_EQ(stage.runtimeLogicalFlopCount(0), c.flops);
    }
}

TEST(StampedMatmul, ConstructionRefusals) {
    const Tensor a = VexaTest::gpuTensor(DataType::FP32, {4, 4});
    const auto make = [&](std::shared_ptr<CompiledMatmul> compiled, std::unique_ptr<BuiltMatmul> built,
                          std::optional<Tensor> workspace, std::optional<Tensor> aux, std::optional<Tensor> bgrad,
                          std::optional<Tensor> rows) {
        StampedMatmul(std::move(compiled), std::move(built), a, a, std::nullopt, a, Stream(0), std::move(workspace),
                      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::move(aux), std::move(bgrad),
                      std::move(rows), std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
    };
    const auto built = [](uint64_t workspaceBytes) {
        auto b = std::make_unique<BuiltMatmul>();
        b->workspace_bytes = workspaceBytes;
        return b;
    };
    auto backward = compiledMatmul(ExprOp::MATMUL);
    backward->backwardEpilogue = MatmulBackwardEpilogue::DRelu;
    auto gelu = compiledMatmul(ExprOp::MATMUL);
    gelu->forwardEpilogueAux = true;
    auto bgrad = compiledMatmul(ExprOp::MATMUL);
    bgrad->biasGradientDType = DataType::FP32;
    auto packed = compiledMatmul(ExprOp::MATMUL);
    packed->packedRowBinding = MatmulPackedRowBinding::RowsOfA;
    const Tensor bytes100 = Tensor(VexaTest::gpu0(), TensorDescriptor(DataType::UINT8, {100}));
    EXPECT_EQ(thrownText([&] { make(nullptr, built(0), {}, {}, {}, {}); }),
              "StampedMatmul requires non-null compiled payload.");
    EXPECT_EQ(thrownText([&] { make(compiledMatmul(ExprOp::MATMUL), nullptr, {}, {}, {}, {}); }),
              "StampedMatmul requires non-null built matmul payload.");
    EXPECT_EQ(thrownText([&] { make(backward, built(0), {}, {}, {}, {}); }),
              "StampedMatmul backward cuBLASLt epilogue requires epilogue_aux.");
    EXPECT_EQ(thrownText([&] { make(gelu, built(0), {}, {}, {}, {}); }),
              "StampedMatmul forward cuBLASLt GELU epilogue requires an auxiliary output tensor.");
    EXPECT_EQ(thrownText([&] { make(bgrad, built(0), {}, {}, {}, {}); }),
              "StampedMatmul backward cuBLASLt bgrad epilogue requires bgrad_output.");
    EXPECT_EQ(thrownText([&] { make(compiledMatmul(ExprOp::MATMUL), built(0), {}, {}, a, {}); }),
              "StampedMatmul received bgrad_output but the compiled matmul does not declare a bgrad output.");
    EXPECT_EQ(thrownText([&] { make(packed, built(0), {}, {}, {}, a); }),
              "Packed-row MATMUL requires an explicit row-partition runtime binding.");  // no batch rows
    EXPECT_EQ(thrownText([&] { make(compiledMatmul(ExprOp::MATMUL), built(0), {}, {}, {}, a); }),
              "Dense MATMUL unexpectedly received a row-partition runtime binding.");
    EXPECT_EQ(thrownText([&] { make(compiledMatmul(ExprOp::MATMUL), built(64), {}, {}, {}, {}); }),
              "StampedMatmul requires workspace for the chosen optimal kernel.");
    EXPECT_TRUE(VexaTest::isFailedCheck(thrownText([&] { make(compiledMatmul(ExprOp::MATMUL), built(101), bytes100, {}, {}, {}); }),
                                        "workspace.value().getArraySizeInBytes() >= built_matmul->workspace_bytes"));
}

// Note [Matmul scale resolution], one case per source kind.
TEST(StampedMatmul, ScalesResolveFromConstantsBindingsAndRuntimeScalars) {
    Stream stream(0);
    const Tensor scratch(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {1}));
    const Tensor half = VexaTest::deviceTensor<uint16_t>(DataType::FP16, {1}, {0x4000});  // 2.0
    const Tensor pair = deviceStampedMatmul({2}, {1.0f, 2.0f});
    const Tensor buffer = deviceStampedMatmul({3}, {0.0f, 0.0f, 4.0f});
    const std::optional<std::string> name = "alpha";
    const RuntimeScalars map{{"alpha", 5.0f}};

    ResolvedMatmulScale constant = resolveMatmulRuntimeScale(std::nullopt, std::nullopt, 0.5, {}, std::nullopt,
                                                             std::nullopt, stream);
    EXPECT_FALSE(constant.onDevice());
    EXPECT_EQ(*constant.ptr(), 0.5f);
    // The map wins over a float binding, which applies only without a map value.
    EXPECT_EQ(resolveMatmulRuntimeScale(RuntimeInput(3.0f), name, 0.5, map, std::nullopt, std::nullopt, stream).host_value,
              2.5f);
    EXPECT_EQ(resolveMatmulRuntimeScale(RuntimeInput(3.0f), name, 0.5, {}, std::nullopt, std::nullopt, stream).host_value,
              1.5f);
    // An fp16 tensor is converted into the scratch and scaled there.
    ResolvedMatmulScale converted =
        resolveMatmulRuntimeScale(RuntimeInput(half), std::nullopt, 0.25, {}, scratch, std::nullopt, stream);
    ASSERT_TRUE(converted.onDevice());
    stream.synchronize();
    EXPECT_EQ(VexaTest::readScalar(scratch), 0.5f);
    // A device scalar with factor 1 is read in place.
    ResolvedMatmulScale inPlace = resolveMatmulRuntimeScale(RuntimeInput(TensorScalarBinding{buffer, 8, DataType::FP32}),
                                                            std::nullopt, 1.0, {}, std::nullopt, std::nullopt, stream);
    EXPECT_EQ(reinterpret_cast<const char *>(inPlace.device_ptr) - static_cast<const char *>(buffer.getMemPtr<void>()), 8);

    EXPECT_EQ(thrownText([&] {
                  resolveMatmulRuntimeScale(RuntimeInput(pair), std::nullopt, 1.0, {}, scratch, std::nullopt, stream);
              }),
              "Dynamic GEMM alpha/beta expression must resolve to a single element.");
    EXPECT_EQ(thrownText([&] {
                  resolveMatmulRuntimeScale(RuntimeInput(half), std::nullopt, 1.0, {}, std::nullopt, std::nullopt, stream);
              }),
              "Missing preallocated GEMM device scalar scratch tensor.");
    EXPECT_EQ(thrownText([&] {
                  resolveMatmulRuntimeScale(RuntimeInput(TensorScalarBinding{half, 0, DataType::FP16}), std::nullopt, 1.0,
                                            {}, scratch, std::nullopt, stream);
              }),
              "Dynamic GEMM tensor-backed alpha/beta currently require FP32 source dtype.");
}

// A MATMUL honours its alpha: the compiled constant, a device-resident value and a runtime scalar.
TEST(StampedMatmul, MatmulScalesByItsAlpha) {
    const size_t m = 5, k = 6, n = 7;
    const std::vector<float> as = values(m * k, -1.0f, 0.25f), bs = values(k * n, 0.5f, -0.125f);
    Tensor lhs = deviceStampedMatmul({m, k}, as), rhs = deviceStampedMatmul({k, n}, bs);
    Stream stream(0);
    struct Case {
        const char *what;
        double compiledAlpha;
        std::optional<RuntimeInput> binding;
        std::optional<std::string> name;
        RuntimeScalars scalars;
        double alpha;
    };
    const std::vector<Case> cases = {
        {"constant 0.5", 0.5, std::nullopt, std::nullopt, {}, 0.5},
        {"device tensor", 0.5, RuntimeInput(deviceStampedMatmul({1}, {3.0f})), std::nullopt, {}, 1.5},
        {"runtime scalar", 0.5, RuntimeInput(1.0f), "s", {{"s", -2.0f}}, -1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto compiled = compiledMatmul(ExprOp::MATMUL, c.compiledAlpha);
        if (c.binding.has_value())
            compiled->alphaScaleSlot = 2;
        const std::shared_ptr<StampedMatmul> matmul =
            anyEquation().stampMatmul(compiled, lhs, rhs, std::nullopt, stream, c.binding, std::nullopt, c.name,
                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
        EXPECT_EQ(matmul->getBuiltMatmul().path, "optimal-matmul-picker");
        matmul->runOn(stream, c.scalars);
        stream.synchronize();
        expectNear(VexaTest::readTensor<float>(matmul->getOutput()), hostProduct(as, bs, m, k, n, c.alpha), m * n);
    }
}

TEST(StampedMatmul, BiasEpilogueRefusesAScaledBias) {
    const Tensor x = deviceStampedMatmul({4, 8}, values(32, 0.0f, 0.5f)),
                 w = deviceStampedMatmul({8, 8}, values(64, 0.0f, 0.5f));
    Tensor lhs = x, rhs = w, bias = deviceStampedMatmul({8}, values(8, 0.0f, 1.0f));
    Stream stream(0);
    auto compiled = compiledMatmul(ExprOp::GEMM, 1.0, 2.0);
    const std::shared_ptr<StampedMatmul> matmul =
        anyEquation().stampMatmul(compiled, lhs, rhs, bias, std::nullopt, stream, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_EQ(thrownText([&] { matmul->runOn(stream); }), "GEMM bias epilogue currently requires an unscaled +bias addend.");
}

// A GEMM with a runtime alpha captured into a graph reads the scratch at each replay, and its host
// beta travels inside the graph: the call that captured it is long gone when the graph runs.
TEST(StampedMatmul, CapturedGemmReadsItsRuntimeScaleAtEachReplay) {
    const size_t m = 4, k = 8, n = 8;
    const std::vector<float> as = values(m * k, -1.0f, 0.25f), bs = values(k * n, 0.5f, -0.125f);
    const std::vector<float> cs = values(m * n, 1.0f, 0.5f);
    Tensor lhs = deviceStampedMatmul({m, k}, as), rhs = deviceStampedMatmul({k, n}, bs),
           addend = deviceStampedMatmul({m, n}, cs);
    Stream stream(0);
    auto compiled = compiledMatmul(ExprOp::GEMM, 1.0, 0.5);
    compiled->alphaScaleSlot = 3;
    const std::shared_ptr<StampedMatmul> matmul =
        anyEquation().stampMatmul(compiled, lhs, rhs, addend, std::nullopt, stream, RuntimeInput(1.0f), std::nullopt,
                                  "alpha", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_EQ(matmul->getBuiltMatmul().path, "optimal-gemm-picker");

    cudaGraph_t graph = nullptr;
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaStreamBeginCapture(stream.getStream(), cudaStreamCaptureModeThreadLocal), cudaSuccess);
    matmul->runOnConditionalGraphCapture(stream);
    ASSERT_EQ(cudaStreamEndCapture(stream.getStream(), &graph), cudaSuccess);
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    const std::vector<double> product = hostProduct(as, bs, m, k, n, 1.0);
    Tensor scratch = *matmul->alphaDeviceScalarScratch();
    for (const float alpha : {2.0f, -0.5f}) {
        ASSERT_EQ(cudaMemcpy(scratch.getMemPtr<float>(), &alpha, sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
        ASSERT_EQ(cudaGraphLaunch(exec, stream.getStream()), cudaSuccess);
        stream.synchronize();
        std::vector<double> expected(m * n);
        for (size_t i = 0; i < m * n; ++i)
            expected[i] = alpha * product[i] + 0.5 * cs[i];
        expectNear(VexaTest::readTensor<float>(matmul->getOutput()), expected, m * n);
    }
    cudaGraphExecDestroy(exec);
    cudaGraphDestroy(graph);

    auto unscratched = compiledMatmul(ExprOp::GEMM, 1.0, 0.5);
    const StampedMatmul bare(unscratched, std::make_unique<BuiltMatmul>(), lhs, rhs, addend, matmul->getOutput(), stream,
                             std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::optional<std::string>("beta"),
                             std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, false);
    EXPECT_EQ(thrownText([&] { bare.runOnConditionalGraphCapture(stream); }),
              "Conditional graph dynamic GEMM scale is missing device scalar scratch.");
}

TEST(StampedMatmul, DiagnosticsPrintOneLinePerDistinctBuild) {
    auto compiled = compiledMatmul(ExprOp::MATMUL);
    Tensor lhs = deviceStampedMatmul({3, 9}, values(27, 0.0f, 1.0f)),
           rhs = deviceStampedMatmul({9, 11}, values(99, 0.0f, 1.0f));
    Stream stream(0);
    const auto buildOnce = [&] {
        testing::internal::CaptureStderr();
        StampedEquation::buildMatmul(compiled, lhs, rhs, std::nullopt,
                                     Tensor(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {3, 11})), 0,
                                     std::nullopt, std::nullopt);
        return testing::internal::GetCapturedStderr();
    };
    setenv("VEXA_MATMUL_DIAGNOSTICS", "0", 1);
    const uint64_t workspaceBytes =
        StampedEquation::buildMatmul(compiled, lhs, rhs, std::nullopt,
                                     Tensor(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {3, 11})), 0,
                                     std::nullopt, std::nullopt)
            ->workspace_bytes;
    EXPECT_EQ(buildOnce(), "");
    setenv("VEXA_MATMUL_DIAGNOSTICS", "1", 1);
    EXPECT_EQ(buildOnce(),
              "VEXA_MATMUL_DIAGNOSTIC build path=optimal-matmul-picker op=MATMUL gpu=0 A=3x9 B=9x11 ld=9,11,11,11 "
              "transpose=0,0,0 bias_epilogue=0 epilogue=Default backward_epilogue=Default bgrad_epilogue=0 "
              "workspace_bytes=" +
                  std::to_string(workspaceBytes) + " dtypes=fp32,fp32,fp32,fp32 compute=fp32\n");
    EXPECT_EQ(buildOnce(), "");  // the same key again
    unsetenv("VEXA_MATMUL_DIAGNOSTICS");
}


// Stamping checks the operands against the compiled record before anything is built.
TEST(StampedMatmul, StampingRefusesOperandsTheRecordDoesNotDescribe) {
    Tensor a = VexaTest::gpuTensor(DataType::FP32, {4, 6}), b = VexaTest::gpuTensor(DataType::FP32, {6, 12});
    Tensor half = VexaTest::gpuTensor(DataType::FP16, {4, 6}), bias16 = VexaTest::gpuTensor(DataType::FP16, {12});
    Tensor addend16 = VexaTest::gpuTensor(DataType::FP16, {4, 12});
    const Tensor wrongDims = VexaTest::gpuTensor(DataType::FP32, {4, 11});
    const Tensor wrongType = VexaTest::gpuTensor(DataType::FP16, {4, 12});
    Stream stream(0);
    const auto matmul = [&](std::shared_ptr<CompiledMatmul> compiled, Tensor &lhs, std::optional<Tensor> out = {},
                            std::optional<Tensor> aux = {}) {
        anyEquation().stampMatmul(compiled, lhs, b, out, stream, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, aux, std::nullopt, std::nullopt, false);
    };
    const auto gemm = [&](std::shared_ptr<CompiledMatmul> compiled, Tensor &addend) {
        anyEquation().stampMatmul(compiled, a, b, addend, std::nullopt, stream, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
    };
    auto plain = compiledMatmul(ExprOp::MATMUL);
    auto withAlpha = compiledMatmul(ExprOp::MATMUL);
    withAlpha->alphaScaleSlot = 2;
    auto backward = compiledMatmul(ExprOp::MATMUL);
    backward->backwardEpilogueAuxSlot = 2;
    auto gelu = compiledMatmul(ExprOp::MATMUL);
    gelu->epilogue = MatmulEpilogue::Gelu;
    gelu->forwardEpilogueAux = true;
    Tensor b10 = VexaTest::gpuTensor(DataType::FP32, {6, 10});

    EXPECT_EQ(thrownText([&] { matmul(nullptr, a); }), "stampMatmul requires non-null compiled stage.");
    EXPECT_EQ(thrownText([&] { gemm(plain, addend16); }), "stampMatmul(lhs, rhs, addend, ...) called for a non-gemm stage.");
    EXPECT_EQ(thrownText([&] { matmul(compiledMatmul(ExprOp::GEMM), a); }),
              "stampMatmul(lhs, rhs, ...) called for a non-matmul stage.");
    EXPECT_EQ(thrownText([&] { matmul(plain, half); }),
              "Matmul lhs tensor dtype does not match the compiled lhs dtype. Vexa will not implicitly convert matmul "
              "operands during stamping.");
    EXPECT_EQ(thrownText([&] { matmul(withAlpha, a); }), "Matmul stage missing bound alpha scale input.");
    EXPECT_EQ(thrownText([&] { matmul(backward, a); }), "Matmul stage missing backward epilogue aux tensor.");
    EXPECT_EQ(thrownText([&] { matmul(plain, a, wrongDims); }),
              "Preallocated matmul output tensor dimensions are incompatible with the matmul output shape.");
    EXPECT_EQ(thrownText([&] { matmul(plain, a, wrongType); }),
              "Preallocated matmul output tensor dtype does not match the compiled output dtype.");
    EXPECT_EQ(thrownText([&] { matmul(gelu, a, std::nullopt, wrongDims); }),
              "Forward MATMUL GELU auxiliary output cannot alias a backward epilogue auxiliary input.");
    EXPECT_EQ(thrownText([&] {
                  anyEquation().stampMatmul(gelu, a, b10, std::nullopt, stream, std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
              }),
              "Forward MATMUL GELU auxiliary output requires output columns divisible by 8.");
    // A rank-1 addend is a bias and must have the output's type; a matrix addend the compiled one.
    EXPECT_EQ(thrownText([&] { gemm(compiledMatmul(ExprOp::GEMM), bias16); }),
              "GEMM bias epilogue requires the bias tensor dtype to match the matmul output dtype; Vexa will not "
              "insert an implicit conversion for a cuBLASLt bias epilogue.");
    EXPECT_EQ(thrownText([&] { gemm(compiledMatmul(ExprOp::GEMM), addend16); }),
              "GEMM addend tensor dtype does not match the compiled auxiliary dtype. Vexa will not implicitly convert "
              "GEMM operands during stamping.");
}


// The builder's geometry for a GEMM, and the stages it refuses before choosing any kernel.
TEST(StampedMatmul, BuilderGeometryAndRefusals) {
    const auto t = [](std::vector<uint64_t> dims, DataType dtype = DataType::FP32) {
        return VexaTest::gpuTensor(dtype, std::move(dims));
    };
    auto gemm = compiledMatmul(ExprOp::GEMM);
    const std::unique_ptr<BuiltMatmul> built =
        StampedEquation::buildMatmul(gemm, t({64, 32}), t({32, 48}), t({64, 48}), t({64, 48}), 0, std::nullopt, std::nullopt);
    EXPECT_EQ(built->path, "optimal-gemm-picker");
    EXPECT_EQ((std::vector<int32_t>{built->ld_a, built->ld_b, built->ld_c, built->ld_d}), (std::vector<int32_t>{32, 48, 48, 48}));
    EXPECT_FALSE(built->bias_epilogue);
    // A rank-1 addend is a bias epilogue although the compiled epilogue is Default.
    EXPECT_EQ(StampedEquation::buildMatmul(gemm, t({64, 32}), t({32, 48}), t({48}), t({64, 48}), 0, std::nullopt,
                                           std::nullopt)
                  ->path,
              "epilogue-workspace-wrapper");
    // Eight uniform batches are one strided-batched product.
    const std::unique_ptr<BuiltMatmul> batched = StampedEquation::buildMatmul(
        compiledMatmul(ExprOp::MATMUL), t({8, 4, 6}), t({8, 6, 5}), std::nullopt, t({8, 4, 5}), 0, std::nullopt, std::nullopt);
    EXPECT_EQ(batched->batch_count, 8);
    EXPECT_EQ((std::vector<int64_t>{batched->stride_a, batched->stride_b, batched->stride_d}), (std::vector<int64_t>{24, 30, 20}));

    auto packedGemm = compiledMatmul(ExprOp::GEMM);
    packedGemm->packedRowBinding = MatmulPackedRowBinding::RowsOfA;
    packedGemm->packedRowCapacity = 4;
    auto packedBoth = compiledMatmul(ExprOp::MATMUL);
    packedBoth->packedRowBinding = MatmulPackedRowBinding::Both;
    packedBoth->packedRowCapacity = 4;
    auto gelu = compiledMatmul(ExprOp::MATMUL);
    gelu->epilogue = MatmulEpilogue::Gelu;
    gelu->forwardEpilogueAux = true;
    auto transposedRelu = compiledMatmul(ExprOp::MATMUL);
    transposedRelu->epilogue = MatmulEpilogue::Relu;
    transposedRelu->transposeA = true;
    auto fp8 = compiledMatmul(ExprOp::MATMUL);
    fp8->aDType = fp8->bDType = DataType::FP8_E4M3;
    struct Case {
        const char *what;
        std::function<void()> build;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"packed rows on a GEMM",
         [&] { StampedEquation::buildMatmul(packedGemm, t({4, 6}), t({6, 8}), t({4, 8}), t({4, 8}), 0, {}, {}); },
         "Packed-row bucketed expression matmul currently requires a plain MATMUL with non-zero capacity."},
        {"rank-1 operand",
         [&] { StampedEquation::buildMatmul(compiledMatmul(ExprOp::MATMUL), t({6}), t({6, 8}), {}, t({4, 8}), 0, {}, {}); },
         "buildMatmul requires rank >= 2 tensors for MATMUL."},
        {"rhs rows beside the capacity",
         [&] { StampedEquation::buildMatmul(packedBoth, t({4, 3}), t({3, 4}), {}, t({4, 4}), 0, {}, {}); },
         "Packed-row expression matmul rowsB does not match its declared full capacity."},
        {"GELU auxiliary over 100 columns",
         [&] { StampedEquation::buildMatmul(gelu, t({4, 6}), t({6, 100}), {}, t({4, 100}), 0, t({4, 100}), {}); },
         "buildMatmul forward GELU epilogue aux requires output columns divisible by 8."},
        {"GELU auxiliary of another shape",
         [&] { StampedEquation::buildMatmul(gelu, t({4, 6}), t({6, 8}), {}, t({4, 8}), 0, t({4, 16}), {}); },
         "buildMatmul forward GELU epilogue aux descriptor must match the output descriptor."},
        {"epilogue over a transposed operand",
         [&] { StampedEquation::buildMatmul(transposedRelu, t({6, 4}), t({6, 8}), {}, t({4, 8}), 0, {}, {}); },
         "cuBLASLt GEMM epilogue fusion currently supports only non-transposed row-major matmul/gemm stages."},
        {"bias of another type",
         [&] { StampedEquation::buildMatmul(gemm, t({4, 6}), t({6, 8}), t({8}, DataType::FP16), t({4, 8}), 0, {}, {}); },
         "GEMM bias epilogue requires the bias dtype to match the output dtype."},
        {"operand types beside the plan",
         [&] { StampedEquation::buildMatmul(compiledMatmul(ExprOp::MATMUL), t({4, 6}, DataType::FP16), t({6, 8}), {}, t({4, 8}), 0, {}, {}); },
         "buildMatmul tensor dtypes do not match the compiled matmul dtype plan."},
        {"batched FP8",
         [&] {
             StampedEquation::buildMatmul(fp8, t({2, 4, 16}, DataType::FP8_E4M3), t({2, 16, 16}, DataType::FP8_E4M3), {},
                                          t({2, 4, 16}), 0, {}, {});
         },
         "Expression strided-batched MATMUL does not yet support FP8 because the centralized FP8 transpose-workspace "
         "path is not batch-aware."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(thrownText(c.build), c.message);
    }
}


// A GEMM whose alpha lives on the device moves its host beta into device memory too. Recorded into
// a graph by an ordinary run, that beta must travel with the graph: the run's own copy of it is gone
// by the time the graph replays.
TEST(StampedMatmul, GraphOfAnOrdinaryRunKeepsItsHostBeta) {
    const size_t m = 4, k = 8, n = 8;
    const std::vector<float> as = values(m * k, -1.0f, 0.25f), bs = values(k * n, 0.5f, -0.125f);
    const std::vector<float> cs = values(m * n, 1.0f, 0.5f);
    Tensor lhs = deviceStampedMatmul({m, k}, as), rhs = deviceStampedMatmul({k, n}, bs),
           addend = deviceStampedMatmul({m, n}, cs);
    Stream stream(0);
    auto compiled = compiledMatmul(ExprOp::GEMM, 1.0, 0.5);
    compiled->alphaScaleSlot = 3;
    const std::shared_ptr<StampedMatmul> matmul = anyEquation().stampMatmul(
        compiled, lhs, rhs, addend, std::nullopt, stream, RuntimeInput(deviceStampedMatmul({1}, {2.0f})), std::nullopt,
        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);

    cudaGraph_t graph = nullptr;
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaStreamBeginCapture(stream.getStream(), cudaStreamCaptureModeThreadLocal), cudaSuccess);
    matmul->runOn(stream);
    ASSERT_EQ(cudaStreamEndCapture(stream.getStream(), &graph), cudaSuccess);
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    // Whatever the run left on the host is overwritten before the replay.
    matmul->runOn(stream, {});
    stream.synchronize();
    volatile float clobber[64];
    for (volatile float &value : clobber)
        value = 1000.0f;
    ASSERT_EQ(cudaGraphLaunch(exec, stream.getStream()), cudaSuccess);
    stream.synchronize();
    const std::vector<double> product = hostProduct(as, bs, m, k, n, 2.0);
    std::vector<double> expected(m * n);
    for (size_t i = 0; i < m * n; ++i)
        expected[i] = product[i] + 0.5 * cs[i];
    expectNear(VexaTest::readTensor<float>(matmul->getOutput()), expected, m * n);
    cudaGraphExecDestroy(exec);
    cudaGraphDestroy(graph);
}


TEST(StampedMatmul, KernelDiagnosticNamesTheEffectiveProduct) {
    Stream stream(0);
    Tensor a = VexaTest::gpuTensor(DataType::FP32, {8, 4, 6}), b = VexaTest::gpuTensor(DataType::FP32, {8, 6, 5});
    const std::shared_ptr<StampedMatmul> batched =
        anyEquation().stampMatmul(compiledMatmul(ExprOp::MATMUL), a, b, std::nullopt, stream, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
    const StampedMatmulKernelDiagnostic diagnostic = batched->kernelDiagnostic();
    EXPECT_EQ((std::vector<int32_t>{diagnostic.m, diagnostic.n, diagnostic.k, diagnostic.batchCount}),
              (std::vector<int32_t>{4, 5, 6, 8}));
    EXPECT_EQ(diagnostic.flops, 2u * 4 * 5 * 6 * 8);
    EXPECT_EQ(diagnostic.kernelIdentity, &*batched->getBuiltMatmul().cublas_kernel);
    EXPECT_EQ(diagnostic.workspaceBytes, batched->getBuiltMatmul().workspace_bytes);

    Tensor x = VexaTest::gpuTensor(DataType::FP32, {4, 6}), w = VexaTest::gpuTensor(DataType::FP32, {6, 8});
    Tensor bias = VexaTest::gpuTensor(DataType::FP32, {8});
    const std::shared_ptr<StampedMatmul> epilogue =
        anyEquation().stampMatmul(compiledMatmul(ExprOp::GEMM, 1.0, 1.0), x, w, bias, std::nullopt, stream,
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, false);
    EXPECT_EQ(epilogue->kernelDiagnostic().kernelIdentity, epilogue->getBuiltMatmul().lt_plan.get());
    EXPECT_EQ(epilogue->kernelDiagnostic().algorithmId, -1);
}

}  // namespace
