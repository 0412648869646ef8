// GEMMs on the emulated GPU against a host reference: the heuristic-choice GEMM and its algorithm
// cache, the measured contest with materialisation, workspace sizes and kernel times, the strided
// batched GEMM, and FP8 GEMMs with their scales.
#include "MatmulTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include <VexaEmulation/TestHooks.h>
#include <gtest/gtest.h>

using namespace VexaImplementation;
using namespace MatmulTest;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using Types = CublasMatrixMultiply::MatmulDataTypes;

namespace {

// Fixture for GEMM tests that run on device 0 through the process-wide CublasMatrixMultiply
// instance. That instance outlives each test, so its selection cache and heuristic algorithm cache
// carry over from one test to the next; tests whose outcome depends on what is cached clear it
// first. The usual path is to fill operands, optionally choose and materialise a kernel, run it on
// the stream, synchronize, and compare with a product computed on the host.
class Gemm : public ::testing::Test {
   protected:
    // A failed assertion here makes gtest skip the test body, so no test runs without device 0
    // being current. The stream is assigned only after the device is set.
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        stream = Stream(0);
    }
    // A reference to shared state, not a fresh object: selections cached by one test are visible
    // to the tests after it in the same process.
    CublasMatrixMultiply &matmul = CublasMatrixMultiply::instance();
    Stream stream;
    // gtest builds a new fixture for each test, so each one starts from the same seed and its
    // operands do not depend on which tests ran before.
    std::mt19937 random{42};
};

// Rows and columns are those of the stored matrices, before any transposition; m(), n() and k()
// derive the dimensions of op(A) * op(B). For {5, 7, 9, 5, true, true, 3} they give m = 7, n = 9
// and k = 5, so the result is 7 x 9.
struct GemmShape {
    int rowsA, colsA, rowsB, colsB;
    bool transposeA, transposeB;
    // Matrices are row-major, so padding widens the rows. With colsA = 7 and pad = 3 the leading
    // dimension of A is 10.
    int pad;  // extra leading-dimension elements of every operand
    int m() const { return transposeA ? colsA : rowsA; }
    int n() const { return transposeB ? rowsB : colsB; }
    int k() const { return transposeA ? rowsA : colsA; }
};

// Checks D against alpha * op(A) * op(B) + beta * C0, element by element, from the host copies of
// the inputs. C0 is indexed with D's leading dimension, so both must have the same layout. Callers
// synchronize the stream first. Padding elements are not compared, and a failed ASSERT leaves only
// this helper, not the calling test.
void expectProduct(GpuMatrix &A, GpuMatrix &B, GpuMatrix &C0, GpuMatrix &D, const GemmShape &s, double alpha,
                   double beta, DataType output) {
    const std::vector<double> out = D.download();
    const int ldA = s.colsA + s.pad, ldB = s.colsB + s.pad, ldD = s.n() + s.pad;
    for (int i = 0; i < s.m(); ++i)
        for (int j = 0; j < s.n(); ++j) {
            // Handed to referenceElement by address and then used to scale the tolerance, so the
            // permitted error follows the size of the terms summed rather than that of a result in
            // which they may cancel. The added 1e-6 keeps the bound above zero when the magnitude
            // is tiny.
            double magnitude = 0;
            const double expected = referenceElement(A, ldA, s.transposeA, B, ldB, s.transposeB, s.k(), i, j, alpha,
                                                     beta, C0.host[i * ldD + j], &magnitude);
            ASSERT_NEAR(out[i * ldD + j], expected, relativeTolerance(output) * magnitude + 1e-6) << i << "," << j;
        }
}

TEST_F(Gemm, HeuristicChoiceMatchesTheReferenceAndRemembersItsAlgorithm) {
    // The three shapes cover no transposition without padding (7 x 9, k = 5), both operands
    // transposed with padding 3 (again 7 x 9, k = 5), and only B transposed with padding 2 (33 x
    // 65, k = 17).
    const GemmShape shapes[] = {{7, 5, 5, 9, false, false, 0}, {5, 7, 9, 5, true, true, 3}, {33, 17, 65, 17, false, true, 2}};
    for (DataType type : {DataType::FP32, DataType::FP16, DataType::BF16}) {
        for (const GemmShape &s : shapes) {
            SCOPED_TRACE(CublasMatrixMultiply::dataTypeToString(type) + " " + std::to_string(s.m()) + "x" + std::to_string(s.n()));
            // The GEMM call below receives no leading dimensions, so the padding reaches it only
            // through the shapes of these tensors.
            GpuMatrix A(type, s.rowsA, s.colsA + s.pad, random), B(type, s.rowsB, s.colsB + s.pad, random);
            GpuMatrix C(type, s.m(), s.n() + s.pad, random), D(type, s.m(), s.n() + s.pad, random);
            // Neither factor is 0 or 1, so a dropped or swapped factor changes the result. Both
            // are exact in float, so the double reference uses the same values.
            const float alpha = 0.5f, beta = 2.0f;
            matmul.gemmUsingHeuristicKernelChoice(A.tensor, B.tensor, C.tensor, D.tensor, s.rowsA, s.colsA, s.rowsB,
                                                  s.colsB, s.transposeA, s.transposeB, false, &alpha, &beta, type,
                                                  stream, CublasScalarPointerMode::Host);
            stream.synchronize();
            expectProduct(A, B, C, D, s, alpha, beta, type);
        }
    }
    // The same problem again runs the remembered algorithm without asking the heuristic.
    GpuMatrix A(DataType::FP32, 7, 5, random), B(DataType::FP32, 5, 9, random), C(DataType::FP32, 7, 9, random);
    // The counters are reset after the loop has already run this 7 x 5 by 5 x 9 FP32 problem as
    // its first shape. Had that shape been removed from the list, the zero heuristic count
    // expected below would no longer follow from this test alone.
    VexaEmulation::resetCallCounts();
    // The cache is shared and its counter keeps running, so the check below looks at the
    // difference instead of an absolute count.
    const uint64_t hits = matmul.heuristicAlgorithmCache().getHitCount();
    matmul.multiplyUsingHeuristicKernelChoice(A.tensor, B.tensor, C.tensor, 7, 5, 5, 9, false, false, false, false,
                                              DataType::FP32, stream);
    stream.synchronize();
    EXPECT_EQ(VexaEmulation::callCount("cublasLtMatmulAlgoGetHeuristic"), 0u);
    EXPECT_EQ(matmul.heuristicAlgorithmCache().getHitCount(), hits + 1);
    // Despite its name this matrix is filled like the others. It only occupies the C0 argument;
    // with beta 0 its values play no part in the expected product.
    GpuMatrix zero(DataType::FP32, 7, 9, random);
    expectProduct(A, B, zero, C, GemmShape{7, 5, 5, 9, false, false, 0}, 1.0, 0.0, DataType::FP32);
}

TEST_F(Gemm, HeuristicChoiceRefusesWhatItCannotRun) {
    GpuMatrix A(DataType::FP32, 4, 6, random), B(DataType::FP32, 6, 8, random);
    GpuMatrix C(DataType::FP32, 4, 8, random);
    // The order is A, B, C, D, compute. C is FP32 and D is FP16, yet the call passes one tensor
    // for both, which is the contradiction the check rejects.
    const Types mixed{DataType::FP32, DataType::FP32, DataType::FP32, DataType::FP16, DataType::FP32};
    const float one = 1.0f;
    // The expected string is the text of the failing condition itself, so rewording that condition
    // in the implementation means updating it here too.
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
        matmul.gemmUsingHeuristicKernelChoice(A.tensor, B.tensor, C.tensor, C.tensor, 4, 6, 6, 8, false, false, false,
                                              &one, &one, mixed, stream, CublasScalarPointerMode::Host);
    }), "!(C == D) || dataTypes.C == dataTypes.D"));

    // With neither operand transposed, the FP8 path would need temporary transposes of A and B,
    // and this entry point takes no workspace to hold them. The next test uses the form that
    // avoids them.
    GpuMatrix A8(DataType::FP8_E4M3, 4, 6, random), B8(DataType::FP8_E4M3, 6, 8, random);
    GpuMatrix C16(DataType::BF16, 4, 8, random);
    const Types fp8{DataType::FP8_E4M3, DataType::FP8_E4M3, DataType::BF16, DataType::BF16, DataType::FP32};
    VexaEmulation::resetCallCounts();
    EXPECT_EQ(thrownText([&] {
        matmul.gemmUsingHeuristicKernelChoice(A8.tensor, B8.tensor, C16.tensor, C16.tensor, 4, 6, 6, 8, false, false,
                                              false, &one, &one, fp8, stream, CublasScalarPointerMode::Host);
    }), "CublasMatrixMultiply::gemmUsingHeuristicKernelChoice FP8 row-major path requires chooseOptimalGemmKernel/gemm "
        "with workspace when temporary A/B transposes are needed.");
    // The refusal has to come before any cublasLt layout is created. The counters were reset just
    // before the call, so a single creation would show.
    EXPECT_EQ(VexaEmulation::callCount("cublasLtMatrixLayoutCreate"), 0u);
}

TEST_F(Gemm, HeuristicChoiceRunsFp8InTheTnFormWithScales) {
    // A (4 x 6) times B^T with B stored 8 x 6: no temporary transposes needed.
    GpuMatrix A(DataType::FP8_E4M3, 4, 6, random), B(DataType::FP8_E4M3, 8, 6, random);
    GpuMatrix C(DataType::FP32, 4, 8, random), D(DataType::FP32, 4, 8, random);
    GpuMatrix scales(DataType::FP32, 1, 2, random);
    // The two scales multiply into the product: 0.5 * 4 = 2. That is why the result is checked
    // with alpha 2.0 although the call passes alpha 1.
    const float scaleValues[2] = {0.5f, 4.0f};
    // Overwrites the random contents of a two-element device buffer with the scales. The matmul
    // takes pointers into this buffer, so it has to stay alive until the stream has been
    // synchronized.
    ASSERT_EQ(cudaMemcpy(scales.tensor.getMemPtr<void>(), scaleValues, sizeof(scaleValues), cudaMemcpyHostToDevice), cudaSuccess);
    const float *deviceScales = static_cast<const float *>(scales.tensor.getMemPtr<void>());
    const Types fp8{DataType::FP8_E4M3, DataType::FP8_E4M3, DataType::FP32, DataType::FP32, DataType::FP32};
    const float one = 1.0f, zero = 0.0f;
    // FP8 inputs without scale pointers are refused with an exception rather than run as if the
    // scales were 1.
    EXPECT_THROW(matmul.gemmUsingHeuristicKernelChoice(A.tensor, B.tensor, C.tensor, D.tensor, 4, 6, 8, 6, false, true,
                                                       false, &one, &zero, fp8, stream, CublasScalarPointerMode::Host),
                 std::invalid_argument);  // no scale pointers
    matmul.gemmUsingHeuristicKernelChoice(A.tensor, B.tensor, C.tensor, D.tensor, 4, 6, 8, 6, false, true, false, &one,
                                          &zero, fp8, CublasFp8MatmulScales::tensorwide(deviceScales, deviceScales + 1),
                                          stream, CublasScalarPointerMode::Host);
    stream.synchronize();
    expectProduct(A, B, C, D, GemmShape{4, 6, 8, 6, false, true, 0}, 2.0, 0.0, DataType::FP32);
}

TEST_F(Gemm, MeasuredSelectionIsCachedMaterialisedAndTimed) {
    // Needed for the three failures below: a selection left by an earlier test or a repeated run
    // would make these calls succeed.
    matmul.clearOptimalKernelSelectionCacheForTests();
    const int gpu = 0;
    const GemmShape s{24, 40, 40, 16, false, false, 0};
    bool flag = false;
    // The numbers are rows and columns of A and B, followed by the leading dimensions of A, B, C
    // and D: 40, 16, 16, 16 for unpadded row-major matrices. The selection is looked up by these
    // values, so they are repeated identically throughout the test.
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
        matmul.getGemmWorkspaceSizeInBytes(gpu, 24, 40, 40, 16, 40, 16, 16, 16, false, false, false, DataType::FP32, flag);
    }), "optimalSelection.has_value()"));
    EXPECT_EQ(thrownText([&] {
        matmul.materializeSelectedGemmKernel(gpu, 24, 40, 40, 16, 40, 16, 16, 16, false, false, false,
                                             CublasMatrixMultiply::sameTypeMatmulDataTypes(DataType::FP32), true);
    }), "CublasMatrixMultiply::materializeSelectedGemmKernel called before chooseOptimalGemmKernel populated the selection cache.");
    const std::string missing = thrownText([&] {
        matmul.getOptimalKernelTime(gpu, 24, 40, 40, 16, 40, 16, 16, 16, false, false, false, DataType::FP32, true);
    });
    // The message contains the GPU type, which depends on the machine, so only the text before and
    // after it is compared. rfind with position 0 can match only at the start of the string.
    EXPECT_EQ(missing.rfind("CublasMatrixMultiply::getOptimalKernelTime() : Kernel time is not known because kernel time has not been measured for gpuType ", 0), 0u);
    EXPECT_TRUE(missing.ends_with(" rowsA 24 colsA 40 colsB 16 dataTypes {A=FP32, B=FP32, C=FP32, D=FP32, compute=FP32}")) << missing;

    matmul.chooseOptimalGemmKernel(gpu, 24, 40, 40, 16, 40, 16, 16, 16, false, false, false, DataType::FP32, false);
    const uint64_t workspace =
        matmul.getGemmWorkspaceSizeInBytes(gpu, 24, 40, 40, 16, 40, 16, 16, 16, false, false, false, DataType::FP32, flag);
    EXPECT_TRUE(flag);
    // The recorded time is the mean of all 25 measured runs of the winner.
    const std::string gpuType = MachineEvaluator::instance().getGpuType(gpu);
    const OperationType fp32 = CublasMatrixMultiply::makeOperationType(DataType::FP32);
    // The key is built by hand and has to agree in every field with the one the selection was
    // stored under. The final true picks the entry for callers that may use a workspace.
    const auto selection = matmul.getCachedOptimalKernelSelection(
        {KernelRequirement(gpuType, 24, 40, 40, 16, false, false, false, 40, 16, 16, 16, true), fp32});
    ASSERT_TRUE(selection.has_value());
    // The division by 25 below relies on this count, so changing the number of measured runs in
    // the contest affects both expectations.
    EXPECT_EQ(selection->measuredRunCount, 25);
    EXPECT_DOUBLE_EQ(matmul.getOptimalKernelTime(gpuType, 24, 40, 40, 16, 40, 16, 16, 16, false, false, false,
                                                 DataType::FP32, true),
                     selection->totalMeasuredTimeMilliseconds / 25);
    EXPECT_EQ(workspace, selection->workspaceSizeInBytes);

    // A second selection does no GPU work.
    VexaEmulation::resetCallCounts();
    // Same arguments as the first selection, so the answer has to come from the cache: neither a
    // matmul nor a device allocation may be counted.
    matmul.chooseOptimalGemmKernel(gpu, 24, 40, 40, 16, 40, 16, 16, 16, false, false, false, DataType::FP32, false);
    EXPECT_EQ(VexaEmulation::callCount("cublasLtMatmul"), 0u);
    EXPECT_EQ(VexaEmulation::callCount("cudaMalloc"), 0u);

    // The materialised winner computes the product.
    CublasKernel kernel = matmul.materializeSelectedGemmKernel(
        gpu, 24, 40, 40, 16, 40, 16, 16, 16, false, false, false, CublasMatrixMultiply::sameTypeMatmulDataTypes(DataType::FP32), true);
    GpuMatrix A(DataType::FP32, 24, 40, random), B(DataType::FP32, 40, 16, random);
    GpuMatrix C(DataType::FP32, 24, 16, random), D(DataType::FP32, 24, 16, random);
    std::optional<Tensor> workspaceTensor;
    // The winner depends on measured times and may or may not need a workspace. When it needs
    // none, the optional stays empty. UINT8 elements make the element count equal to the byte
    // count.
    if (kernel.getWorkspaceSizeInBytes() > 0)
        workspaceTensor = Tensor(TensorPlacement(TensorPlacement::MemDevices::GPU, 0),
                                 TensorDescriptor(DataType::UINT8, {kernel.getWorkspaceSizeInBytes()}));
    // With beta 1 the run computes A * B + C into a separate D, so the contents of C count in the
    // comparison.
    const float alpha = 1.0f, beta = 1.0f;
    ASSERT_EQ(kernel.runWithoutChecks(A.tensor, B.tensor, C.tensor, D.tensor, workspaceTensor, &alpha, &beta, stream),
              CUBLAS_STATUS_SUCCESS);
    stream.synchronize();
    expectProduct(A, B, C, D, s, 1.0, 1.0, DataType::FP32);
}

TEST_F(Gemm, NoWorkspaceWinnerServesBothKeys) {
    matmul.clearOptimalKernelSelectionCacheForTests();
    // Problems this small have no split-K candidate within the budget: the winner needs no workspace.
    matmul.chooseOptimalGemmKernel(0, 8, 6, 6, 4, 6, 4, 4, 4, false, false, false, DataType::FP16, false);
    // One selection call yields two entries: a winner that needs no workspace is stored both for
    // callers that allow a workspace and for those that do not. The count is exact only because
    // the cache was cleared above.
    EXPECT_EQ(matmul.cachedOptimalKernelSelectionCountForTests(), 2u);
    // The final false asks for the no-workspace entry, which was never selected for separately.
    CublasKernel withoutWorkspace = matmul.materializeSelectedGemmKernel(
        0, 8, 6, 6, 4, 6, 4, 4, 4, false, false, false, CublasMatrixMultiply::sameTypeMatmulDataTypes(DataType::FP16), false);
    EXPECT_EQ(withoutWorkspace.getWorkspaceSizeInBytes(), 0u);
}

TEST_F(Gemm, StridedBatchedGemmRunsTheSelectedKernel) {
    matmul.clearOptimalKernelSelectionCacheForTests();
    const Types fp32 = CublasMatrixMultiply::sameTypeMatmulDataTypes(DataType::FP32);
    const int batches = 3, m = 6, k = 8, n = 5;
    // Each stride exceeds the matrix size, leaving gaps between batches: A 6 * 8 + 2 = 50, B 8 * 5
    // + 1 = 41, C and D 6 * 5 + 3 = 33. An implementation that assumed tightly packed batches
    // would read the wrong elements from the second batch on.
    const CublasStridedBatchConfig batch{batches, m * k + 2, k * n + 1, m * n + 3, m * n + 3};
    GpuMatrix A(DataType::FP32, 1, batch.strideA * batches, random), B(DataType::FP32, 1, batch.strideB * batches, random);
    GpuMatrix C(DataType::FP32, 1, batch.strideC * batches, random);
    // One-dimensional views of the operands, because the batches with their gaps do not form a
    // plain matrix. The result written through flatC is later read back through C, so both must
    // refer to the same device memory.
    Tensor flatA = A.tensor, flatB = B.tensor, flatC = C.tensor;
    for (Tensor *t : {&flatA, &flatB, &flatC}) t->reshape({t->getTotalNumElements()});
    const float alpha = 1.0f, beta = 0.0f;
    EXPECT_EQ(thrownText([&] {
        matmul.stridedBatchedGemm(flatA, flatB, flatC, flatC, std::nullopt, m, k, k, n, k, n, n, n, false, false, false,
                                  &alpha, &beta, fp32, batch, stream);
    }), "CublasMatrixMultiply::stridedBatchedGemm called before chooseOptimalStridedBatchedGemmKernel populated the selection cache.");
    // A batch count of 1 does not qualify as batched, so the batched selection refuses it.
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
        matmul.chooseOptimalStridedBatchedGemmKernel(0, m, k, k, n, k, n, n, n, false, false, false, fp32, {1, 0, 0, 0, 0}, false);
    }), "batchConfig.isBatched()"));
    CublasStridedBatchConfig mismatched = batch;
    // flatC serves as both C and D, so unequal strides (33 and 34) would make input and output
    // batches drift apart. No selection exists yet, and still the stride check is the one that
    // fires, so it comes before the cache lookup.
    mismatched.strideD += 1;
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
        matmul.stridedBatchedGemm(flatA, flatB, flatC, flatC, std::nullopt, m, k, k, n, k, n, n, n, false, false, false,
                                  &alpha, &beta, fp32, mismatched, stream);
    }), "batchConfig.strideC == batchConfig.strideD"));

    matmul.chooseOptimalStridedBatchedGemmKernel(0, m, k, k, n, k, n, n, n, false, false, false, fp32, batch, false);
    bool flag = false;
    const uint64_t workspaceBytes = matmul.getStridedBatchedGemmWorkspaceSizeInBytes(
        0, m, k, k, n, k, n, n, n, false, false, false, fp32, batch, flag, false);
    // This is what allows the run below to pass std::nullopt as its workspace.
    EXPECT_EQ(workspaceBytes, 0u);
    matmul.stridedBatchedGemm(flatA, flatB, flatC, flatC, std::nullopt, m, k, k, n, k, n, n, n, false, false, false,
                              &alpha, &beta, fp32, batch, stream);
    stream.synchronize();
    const std::vector<double> out = C.download();
    for (int b = 0; b < batches; ++b)
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) {
                // The product is summed here because expectProduct knows nothing of batch offsets.
                // For batch 1, element (0, 0) combines A.host[50 + kk] with B.host[41 + kk * 5]
                // and is compared with out[33]. Beta is 0, so C contributes nothing.
                double sum = 0;
                for (int kk = 0; kk < k; ++kk) sum += A.host[b * batch.strideA + i * k + kk] * B.host[b * batch.strideB + kk * n + j];
                ASSERT_NEAR(out[b * batch.strideC + i * n + j], sum, 1e-5) << b << ":" << i << "," << j;
            }
}

TEST_F(Gemm, Fp8InputsWithFp32OutputAreSelectedMaterialisedAndRunWithTheirScales) {
    matmul.clearOptimalKernelSelectionCacheForTests();
    // A transposed and B not: both operands go through temporary transposes in the workspace.
    const int rowsA = 8, colsA = 6, rowsB = 8, colsB = 4;  // op(A) 6 x 8, B 8 x 4
    GpuMatrix A(DataType::FP8_E4M3, rowsA, colsA, random), B(DataType::FP8_E4M3, rowsB, colsB, random);
    GpuMatrix C(DataType::FP32, 6, 4, random), D(DataType::FP32, 6, 4, random);
    GpuMatrix scales(DataType::FP32, 1, 2, random);
    // The scales combine to 2 * 0.25 = 0.5, which is the alpha used for the final comparison
    // although the call passes 1.
    const float scaleValues[2] = {2.0f, 0.25f};
    ASSERT_EQ(cudaMemcpy(scales.tensor.getMemPtr<void>(), scaleValues, sizeof(scaleValues), cudaMemcpyHostToDevice), cudaSuccess);
    const float *deviceScales = static_cast<const float *>(scales.tensor.getMemPtr<void>());
    const CublasFp8MatmulScales fp8Scales = CublasFp8MatmulScales::tensorwide(deviceScales, deviceScales + 1);
    const Types fp8{DataType::FP8_E4M3, DataType::FP8_E4M3, DataType::FP32, DataType::FP32, DataType::FP32};
    // This overload takes an additional flag, false here, that rules out a workspace. The
    // temporary transposes then have nowhere to go, so selection fails instead of choosing a
    // kernel that could not run.
    EXPECT_EQ(thrownText([&] {
        matmul.chooseOptimalGemmKernel(0, rowsA, colsA, rowsB, colsB, colsA, colsB, colsB, colsB, true, false, false,
                                       fp8, fp8Scales, false, false, CublasStridedBatchConfig{});
    }), "CublasMatrixMultiply::chooseOptimalGemmKernel FP8 row-major path requires workspace for temporary A/B transposes.");
    matmul.chooseOptimalGemmKernel(0, rowsA, colsA, rowsB, colsB, colsA, colsB, colsB, colsB, true, false, false, fp8,
                                   fp8Scales, false);
    CublasKernel kernel = matmul.materializeSelectedGemmKernel(0, rowsA, colsA, rowsB, colsB, colsA, colsB, colsB,
                                                               colsB, true, false, false, fp8, true);
    // The stored matrices hold only 48 and 32 one-byte elements, yet each temporary transpose
    // takes up at least 256 bytes. It is a lower bound because the chosen algorithm may need
    // workspace of its own on top.
    EXPECT_GE(kernel.getWorkspaceSizeInBytes(), 256u + 256u);
    bool flag = false;
    // The size query and the materialised kernel must agree, since a caller may allocate from
    // either figure.
    EXPECT_EQ(matmul.getGemmWorkspaceSizeInBytes(0, rowsA, colsA, rowsB, colsB, colsA, colsB, colsB, colsB, true, false,
                                                 false, fp8, fp8Scales, flag),
              kernel.getWorkspaceSizeInBytes());
    Tensor workspace(TensorPlacement(TensorPlacement::MemDevices::GPU, 0),
                     TensorDescriptor(DataType::UINT8, {kernel.getWorkspaceSizeInBytes()}));
    const float alpha = 1.0f, beta = 0.0f;
    // Scales were given at selection time, but the materialised kernel does not fall back on them:
    // they have to be passed again with each run.
    EXPECT_THROW(kernel.runWithoutChecks(A.tensor, B.tensor, C.tensor, D.tensor, workspace, &alpha, &beta, stream),
                 std::invalid_argument);
    ASSERT_EQ(kernel.runWithoutChecks(A.tensor, B.tensor, C.tensor, D.tensor, workspace, &alpha, &beta, stream, fp8Scales),
              CUBLAS_STATUS_SUCCESS);
    stream.synchronize();
    expectProduct(A, B, C, D, GemmShape{rowsA, colsA, rowsB, colsB, true, false, 0}, 0.5, 0.0, DataType::FP32);
}

}  // namespace

namespace {

TEST_F(Gemm, CachedAlgorithmsWithoutOutOfPlaceSupportServeOnlyInPlaceProducts) {
    matmul.clearOptimalKernelSelectionCacheForTests();
    // An earlier run in this process (as under --gtest_repeat) left the heuristic's answer behind.
    matmul.heuristicAlgorithmCache().clear();
    const OperationType fp32 = CublasMatrixMultiply::makeOperationType(DataType::FP32);
    // The emulation's algorithm 2 writes in place only.
    cublasLtMatmulAlgo_t inPlaceOnly;
    ASSERT_EQ(cublasLtMatmulAlgoInit(CublasMatrixMultiply::getCompileTimeCublasLtHandle(0), fp32.computeDataType,
                                     CUDA_R_32F, CUDA_R_32F, CUDA_R_32F, CUDA_R_32F, CUDA_R_32F, 2, &inPlaceOnly),
              CUBLAS_STATUS_SUCCESS);
    // Guards the premise of the test: if algorithm 2 could write out of place, the second call
    // would have no reason to pass over the stored selection.
    ASSERT_FALSE(CublasMatrixMultiply::supportsOutOfPlaceResult(inPlaceOnly));
    CublasKernelSelection selection;
    selection.algorithm = inPlaceOnly;
    selection.algoId = 2;
    selection.measuredRunCount = 1;
    const std::string gpuType = MachineEvaluator::instance().getGpuType(0);
    // Plants a hand-made selection for 6 x 4 times 4 x 5. The final false stores it under the
    // no-workspace key, which is where the heuristic entry point, having no workspace, can find
    // it.
    matmul.putOptimalKernelSelection({KernelRequirement(gpuType, 6, 4, 4, 5, false, false, false, 4, 5, 5, 5, false), fp32},
                                     selection);
    GpuMatrix A(DataType::FP32, 6, 4, random), B(DataType::FP32, 4, 5, random);
    GpuMatrix C(DataType::FP32, 6, 5, random), D(DataType::FP32, 6, 5, random);
    const float one = 1.0f;
    VexaEmulation::resetCallCounts();
    // C is both input and output, so the in-place-only algorithm is acceptable and the heuristic
    // is not consulted.
    matmul.gemmUsingHeuristicKernelChoice(A.tensor, B.tensor, C.tensor, C.tensor, 6, 4, 4, 5, false, false, false, &one,
                                          &one, DataType::FP32, stream, CublasScalarPointerMode::Host);
    EXPECT_EQ(VexaEmulation::callCount("cublasLtMatmulAlgoGetHeuristic"), 0u);
    // Same problem with a separate D: the planted algorithm cannot serve it, so the heuristic is
    // asked exactly once. The counter has not been reset since the in-place call.
    matmul.gemmUsingHeuristicKernelChoice(A.tensor, B.tensor, C.tensor, D.tensor, 6, 4, 4, 5, false, false, false, &one,
                                          &one, DataType::FP32, stream, CublasScalarPointerMode::Host);
    EXPECT_EQ(VexaEmulation::callCount("cublasLtMatmulAlgoGetHeuristic"), 1u);
    stream.synchronize();
    // Removes the planted selection so that later tests in this process do not pick it up.
    matmul.clearOptimalKernelSelectionCacheForTests();
}

TEST_F(Gemm, EnumerationKeepsOnlyAlgorithmsThatCanRunTheProblem) {
    const Types fp32 = CublasMatrixMultiply::sameTypeMatmulDataTypes(DataType::FP32);
    // The 1 << 20 is the workspace budget in bytes that the loop below checks against.
    const auto single = matmul.getHeuristicGemmKernels(100, 0, 16, 32, 32, 24, false, false, false, 32, 24, 24, 24,
                                                       1 << 20, 0.0f, fp32, {}, CublasStridedBatchConfig{});
    // Must be fatal: the loops over an empty list would pass without checking anything, and
    // single.front() below requires an element.
    ASSERT_FALSE(single.empty());
    // The strides describe tightly packed batches: 16 * 32 = 512 for A, 32 * 24 = 768 for B and 16
    // * 24 = 384 for C and D.
    const auto batched = matmul.getHeuristicGemmKernels(100, 0, 16, 32, 32, 24, false, false, false, 32, 24, 24, 24,
                                                        1 << 20, 0.0f, fp32, {}, CublasStridedBatchConfig{3, 512, 768, 384, 384});
    ASSERT_FALSE(batched.empty());
    // Makes sure the budget check has seen at least one kernel that really uses a workspace, and
    // not just sizes of zero.
    bool sawWorkspace = false;
    for (const CublasKernel &kernel : single) {
        // Out-of-place results are required, so the in-place-only algorithm never appears.
        EXPECT_NE(kernel.getOptions().algoId, 2);
        EXPECT_LE(kernel.getWorkspaceSizeInBytes(), 1u << 20);
        sawWorkspace |= kernel.getWorkspaceSizeInBytes() > 0;
    }
    EXPECT_TRUE(sawWorkspace);
    for (const CublasKernel &kernel : batched) EXPECT_TRUE(CublasMatrixMultiply::supportsStridedBatch(kernel.getOptions().algorithm));

    std::vector<cublasLtMatmulAlgo_t> algorithms;
    std::vector<int> ids;
    CublasMatrixMultiply::getSupportedCublasAlgorithms(CublasMatrixMultiply::makeOperationType(DataType::FP32), algorithms,
                                                       ids, single.front().getCublasKernelRequirement(), 0);
    // Algorithm 2 is absent because it writes in place only. The comparison is on vectors, so the
    // order of the ids counts as well; algorithms runs parallel to ids.
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(algorithms.size(), ids.size());
}

}  // namespace

namespace {

TEST_F(Gemm, Fp8ScalesOfAnEarlierRunDoNotLeakIntoTheNext) {
    const int rowsA = 4, colsA = 8, rowsB = 6, colsB = 8;  // A times B^T: the "TN" form, 4 x 6
    const Types fp8{DataType::FP8_E4M3, DataType::FP8_E4M3, DataType::FP32, DataType::FP32, DataType::FP32};
    GpuMatrix A(DataType::FP8_E4M3, rowsA, colsA, random), B(DataType::FP8_E4M3, rowsB, colsB, random);
    GpuMatrix C(DataType::FP32, 4, 6, random), D(DataType::FP32, 4, 6, random);
    GpuMatrix scales(DataType::FP32, 1, 3, random);
    // The scales for A and B are 1, so only the third one, 3, can alter the result, and it acts on
    // the C term.
    const float scaleValues[3] = {1.0f, 1.0f, 3.0f};
    ASSERT_EQ(cudaMemcpy(scales.tensor.getMemPtr<void>(), scaleValues, sizeof(scaleValues), cudaMemcpyHostToDevice), cudaSuccess);
    const float *s = static_cast<const float *>(scales.tensor.getMemPtr<void>());
    // B is transposed, so the result has rowsB = 6 columns; the leading dimensions are therefore 8
    // and 8 for A and B but 6 for C and D.
    matmul.chooseOptimalGemmKernel(0, rowsA, colsA, rowsB, colsB, colsA, colsB, 6, 6, false, true, false, fp8,
                                   CublasFp8MatmulScales::tensorwide(s, s + 1), false);
    CublasKernel kernel =
        matmul.materializeSelectedGemmKernel(0, rowsA, colsA, rowsB, colsB, colsA, colsB, 6, 6, false, true, false, fp8, true);
    const float alpha = 1.0f, beta = 1.0f;
    const GemmShape shape{rowsA, colsA, rowsB, colsB, false, true, 0};
    // The run with three scales has to come first, since it is the one that could leave a pointer
    // behind in the kernel. It yields A * B^T + 3 * C, hence beta 3.0 in the comparison.
    ASSERT_EQ(kernel.runWithoutChecks(A.tensor, B.tensor, C.tensor, D.tensor, std::nullopt, &alpha, &beta, stream,
                                      CublasFp8MatmulScales::tensorwide(s, s + 1, s + 2)),
              CUBLAS_STATUS_SUCCESS);
    stream.synchronize();
    expectProduct(A, B, C, D, shape, 1.0, 3.0, DataType::FP32);
    // Same kernel object, now without the third scale. C was not overwritten because the output
    // goes to D, so a scale kept from the first run would show up as 3 * C where 1 * C is
    // expected.
    ASSERT_EQ(kernel.runWithoutChecks(A.tensor, B.tensor, C.tensor, D.tensor, std::nullopt, &alpha, &beta, stream,
                                      CublasFp8MatmulScales::tensorwide(s, s + 1)),
              CUBLAS_STATUS_SUCCESS);
    stream.synchronize();
    expectProduct(A, B, C, D, shape, 1.0, 1.0, DataType::FP32);
}

}  // namespace

namespace {

TEST_F(Gemm, PrintedContestReportsEveryStage) {
    // A cached selection would answer without holding a contest, leaving the stages with nothing
    // to report.
    matmul.clearOptimalKernelSelectionCacheForTests();
    testing::internal::CaptureStdout();
    matmul.chooseOptimalGemmKernel(0, 16, 8, 8, 12, 8, 12, 12, 12, false, false, false, DataType::FP32, true);
    // Ends the capture before any expectation is evaluated, so failure messages reach the real
    // output.
    const std::string printed = testing::internal::GetCapturedStdout();
    // The fragments are matched literally, including the spelling "measurments", so they have to
    // change together with the printed text. Each is searched for from the beginning, so their
    // order is not checked.
    for (const char *line : {"target initial contestants 10000.000000\n", "finalContestantCount 100\n",
                             " selected initial contestants\n", "got ", "Initial kernel measurments:\nAlgoId ",
                             "kernels.size() ", "Kernel optimization results:\nAlgoId ", " kernelTime: ",
                             "\nOverall optimization time "})
        EXPECT_NE(printed.find(line), std::string::npos) << line << " missing from:\n" << printed;
    matmul.clearOptimalKernelSelectionCacheForTests();
}

}  // namespace
