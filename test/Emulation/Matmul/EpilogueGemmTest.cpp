// Epilogue GEMMs on the emulated GPU against a host reference: forward bias/addend/ReLU/GELU with
// the GELU auxiliary output, the backward DReLU/DGELU forms with their bias gradient, the plan's
// run-time checks and scalar pointer modes, the measured selection's cache and single flight, the
// plain product's winner run by its fused forms, and the checked gemm/multiply entry points.
#include "MatmulTestSupport.h"

#include "Support/SeededGemmWinner.h"
#include "Support/ThrownText.h"
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

using namespace VexaImplementation;
using namespace MatmulTest;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using CMM = CublasMatrixMultiply;

namespace {

// Checks products fused with a bias, an added matrix or an activation, and their backward forms,
// against values computed on the host in double. A launch goes either through a one-call entry
// point or through a plan that is built first and then run with matching tensors. Further tests
// cover how an algorithm is selected: the choice is cached per problem and can come from the
// winner of the plain product. These caches and their counters are shared across tests, so tests
// that depend on them clear them first.
double gelu(double x) { return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x))); }
// Product rule on 0.5 * x * (1 + tanh(inner)): the first term differentiates x, and the second
// differentiates the tanh as (1 - t * t) times the derivative of inner. At x = 0 the result is
// 0.5.
double geluDerivative(double x) {
    const double inner = 0.7978845608028654 * (x + 0.044715 * x * x * x);
    const double t = std::tanh(inner);
    return 0.5 * (1.0 + t) + 0.5 * x * (1.0 - t * t) * 0.7978845608028654 * (1.0 + 3.0 * 0.044715 * x * x);
}

// googletest builds a new fixture for each test, so each test draws its operands from the same
// seeded sequence, whatever ran before it.
class EpilogueGemm : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        stream = Stream(0);
    }
    // N is a multiple of 8, which the GELU auxiliary output needs; a width of 12 is refused
    // further down.
    static constexpr int M = 5, K = 7, N = 16;
    const CMM::MatmulDataTypes fp32 = CMM::sameTypeMatmulDataTypes(DataType::FP32);
    Stream stream;
    std::mt19937 random{7};

    /// Row-major (A * B)[i][j] in double.
    static double product(const GpuMatrix &A, const GpuMatrix &B, int i, int j) {
        // K and N are passed as the row strides, so this suits tightly packed operands alone; the
        // tests with padded rows call referenceElement themselves.
        return referenceElement(A, K, false, B, N, false, K, i, j, 1.0, 0.0, 0.0);
    }
    GpuMatrix vector(int n) { return GpuMatrix(DataType::FP32, 1, n, random); }
    // Reshapes a copy of the tensor, leaving the matrix its own shape. The copy refers to the same
    // device memory: the bias gradient is written through a flat view and read back through the
    // matrix.
    Tensor flat(GpuMatrix &m) {
        Tensor t = m.tensor;
        t.reshape({m.host.size()});
        return t;
    }
};

TEST_F(EpilogueGemm, ForwardEpiloguesMatchTheReference) {
    struct Case {
        const char *what;
        EpilogueFusion fusion;
        // Bias is a vector of N values added to each row; Matrix is a full M x N addend, which
        // beta scales.
        enum { NoAddend, Bias, Matrix } addend;
    };
    const Case cases[] = {{"bias", EpilogueFusion::None, Case::Bias},       {"relu", EpilogueFusion::Relu, Case::NoAddend},
                          {"relu bias", EpilogueFusion::Relu, Case::Bias},  {"gelu bias", EpilogueFusion::Gelu, Case::Bias},
                          {"addend", EpilogueFusion::None, Case::Matrix},   {"relu addend", EpilogueFusion::Relu, Case::Matrix}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GpuMatrix A(DataType::FP32, M, K, random), B(DataType::FP32, K, N, random), D(DataType::FP32, M, N, random);
        GpuMatrix bias = vector(N), C(DataType::FP32, M, N, random);
        std::optional<Tensor> addend;
        if (c.addend == Case::Bias) addend = flat(bias);
        if (c.addend == Case::Matrix) addend = C.tensor;
        // Neither scalar is 1, so a scale that is dropped or applied to the wrong term changes the
        // result.
        const float alpha = 0.5f, beta = 2.0f;
        // The flag after the fusion tells whether the addend is a bias vector or a matrix.
        CMM::gemmWithEpilogueUsingHeuristicKernelChoice(A.tensor, B.tensor, addend, D.tensor, M, K, K, N, false, false,
                                                        &alpha, &beta, fp32, c.fusion, c.addend == Case::Bias, stream,
                                                        CublasScalarPointerMode::Host, std::nullopt);
        stream.synchronize();
        const std::vector<double> out = D.download();
        for (int i = 0; i < M; ++i)
            for (int j = 0; j < N; ++j) {
                // The order matters: scale the product, add, then activate. A product of 2 with
                // bias -3 gives 0.5 * 2 - 3 = -2, which ReLU turns into 0.
                double v = alpha * product(A, B, i, j);
                if (c.addend == Case::Bias) v += bias.host[j];  // beta does not scale a bias
                if (c.addend == Case::Matrix) v += beta * C.host[i * N + j];
                if (c.fusion == EpilogueFusion::Relu) v = std::max(v, 0.0);
                if (c.fusion == EpilogueFusion::Gelu) v = gelu(v);
                ASSERT_NEAR(out[i * N + j], v, 1e-4) << i << "," << j;
            }
    }
}

TEST_F(EpilogueGemm, GeluAuxiliaryOutputFeedsTheBackwardDerivativeAndBiasGradient) {
    GpuMatrix A(DataType::FP32, M, K, random), B(DataType::FP32, K, N, random), D(DataType::FP32, M, N, random);
    GpuMatrix bias = vector(N), aux(DataType::FP32, M, N, random);
    const float one = 1.0f;
    // The workspace limit of zero bytes lets the runs below pass no workspace. The auxiliary
    // tensor is given at build time and must be given again at each run.
    std::unique_ptr<CMM::LtMatmulPlan> plan = CMM::buildGemmWithEpiloguePlan(
        0, M, K, K, N, K, N, N, N, false, false, fp32, EpilogueFusion::Gelu, flat(bias), true, std::nullopt,
        uint64_t{0}, aux.tensor);
    ASSERT_NE(plan, nullptr);
    EXPECT_TRUE(plan->hasForwardEpilogueAux);
    EXPECT_EQ(thrownText([&] {
                  CMM::runGemmWithEpilogue(*plan, A.tensor, B.tensor, flat(bias), D.tensor, &one, nullptr, stream,
                                           CublasScalarPointerMode::Host, std::nullopt, true);
              }),
              "A cuBLASLt GELU_AUX plan must be run with its forward epilogue auxiliary output tensor.");
    // Beta may be null here, since the only addend is a bias and a bias is not scaled.
    CMM::runGemmWithEpilogue(*plan, A.tensor, B.tensor, flat(bias), D.tensor, &one, nullptr, stream,
                             CublasScalarPointerMode::Host, std::nullopt, true, aux.tensor);
    stream.synchronize();
    const std::vector<double> preActivation = aux.download(), activated = D.download();
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            // The auxiliary output holds the value before the GELU, bias included, and D holds the
            // value after it.
            const double v = product(A, B, i, j) + bias.host[j];
            ASSERT_NEAR(preActivation[i * N + j], v, 1e-4);
            ASSERT_NEAR(activated[i * N + j], gelu(v), 1e-4);
        }

    // Backward: dX = (G * W) * gelu'(pre-activation), and the bias gradient sums dX over rows.
    GpuMatrix G(DataType::FP32, M, K, random), W(DataType::FP32, K, N, random), dX(DataType::FP32, M, N, random);
    GpuMatrix bgrad = vector(N);
    // The auxiliary tensor written by the forward run is now an input, so the forward run has to
    // come first.
    CMM::gemmWithDGeluBgradUsingHeuristicKernelChoice(G.tensor, W.tensor, std::nullopt, dX.tensor, aux.tensor,
                                                      flat(bgrad), M, K, K, N, false, false, &one, nullptr, fp32,
                                                      stream, CublasScalarPointerMode::Host, std::nullopt);
    stream.synchronize();
    const std::vector<double> gradient = dX.download(), biasGradient = bgrad.download();
    // Columns form the outer loop, so the expected values of one column add up to the bias
    // gradient at that index.
    for (int j = 0; j < N; ++j) {
        double column = 0;
        for (int i = 0; i < M; ++i) {
            // The derivative is taken at the downloaded pre-activation, the same values the device
            // reads, so forward rounding does not add to the error.
            const double expected = product(G, W, i, j) * geluDerivative(preActivation[i * N + j]);
            ASSERT_NEAR(gradient[i * N + j], expected, 1e-4) << i << "," << j;
            column += expected;
        }
        EXPECT_NEAR(biasGradient[j], column, 1e-4) << j;
    }
}

TEST_F(EpilogueGemm, DReluMasksTheProductWithTheForwardBitMask) {
    // The ReLU mask holds one bit per element; its leading dimension counts bits in 128-bit steps.
    constexpr int maskLd = 128;
    GpuMatrix G(DataType::FP32, M, K, random), W(DataType::FP32, K, N, random), dX(DataType::FP32, M, N, random);
    Tensor mask(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), TensorDescriptor(DataType::UINT8, {M, maskLd}));
    std::vector<uint8_t> bits(M * maskLd, 0);
    auto kept = [](int i, int j) { return (i + j) % 3 != 0; };
    // Bits are numbered from the lowest bit of each byte, and each row starts 128 bits after the
    // last. Element (1, 3) is bit 131: byte 16, bit 3, so the byte is or-ed with 8.
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j)
            if (kept(i, j)) bits[(j + i * maskLd) / 8] |= static_cast<uint8_t>(1u << ((j + i * maskLd) % 8));
    ASSERT_EQ(cudaMemcpy(mask.getMemPtr<void>(), bits.data(), bits.size(), cudaMemcpyHostToDevice), cudaSuccess);
    CMM::MatmulDataTypes types = fp32;
    const float one = 1.0f;
    // No bias gradient is asked for and beta is null, leaving the masked product alone in dX.
    CMM::gemmWithDReluUsingHeuristicKernelChoice(G.tensor, W.tensor, std::nullopt, dX.tensor, mask, M, K, K, N, false,
                                                 false, &one, nullptr, types, stream, CublasScalarPointerMode::Host,
                                                 std::nullopt);
    stream.synchronize();
    const std::vector<double> out = dX.download();
    // Where the mask bit is clear the output must be 0, not the random value dX started with.
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) ASSERT_NEAR(out[i * N + j], kept(i, j) ? product(G, W, i, j) : 0.0, 1e-4);
}

TEST_F(EpilogueGemm, PlansRefuseWhatTheyCannotRun) {
    GpuMatrix A(DataType::FP32, M, K, random), B(DataType::FP32, K, N, random), D(DataType::FP32, M, N, random);
    GpuMatrix bias = vector(N), otherBias = vector(N), aux(DataType::FP32, M, N, random);
    const std::string build = "CublasMatrixMultiply::buildGemmWithEpiloguePlan";
    // Without an addend or activation there is nothing to fuse, and the plain product has its own
    // path.
    EXPECT_EQ(thrownText([&] {
                  CMM::buildGemmWithEpiloguePlan(0, M, K, K, N, K, N, N, N, false, false, fp32, EpilogueFusion::None,
                                                 std::nullopt, false, std::nullopt, std::nullopt);
              }),
              build + " requires an addend or a non-default epilogue.");
    // A is described as K x M and transposed, so the sizes agree and the transpose is the reason
    // for the refusal.
    EXPECT_EQ(thrownText([&] {
                  CMM::buildGemmWithEpiloguePlan(0, K, M, K, N, M, N, N, N, true, false, fp32, EpilogueFusion::Relu,
                                                 std::nullopt, false, std::nullopt, std::nullopt);
              }),
              build + " currently supports only non-transposed row-major GEMM epilogues.");
    // ReLU is a valid fusion by itself; asking for an auxiliary output with it is what fails.
    EXPECT_EQ(thrownText([&] {
                  CMM::buildGemmWithEpiloguePlan(0, M, K, K, N, K, N, N, N, false, false, fp32, EpilogueFusion::Relu,
                                                 std::nullopt, false, std::nullopt, std::nullopt, aux.tensor);
              }),
              "Forward cuBLASLt epilogue auxiliary output requires GELU epilogue fusion.");
    // A width of 12 leaves a remainder of 4 when divided by 8.
    GpuMatrix narrowB(DataType::FP32, K, 12, random), narrowAux(DataType::FP32, M, 12, random);
    EXPECT_EQ(thrownText([&] {
                  CMM::buildGemmWithEpiloguePlan(0, M, K, K, 12, K, 12, 12, 12, false, false, fp32,
                                                 EpilogueFusion::Gelu, std::nullopt, false, std::nullopt, std::nullopt,
                                                 narrowAux.tensor);
              }),
              "Forward cuBLASLt GELU auxiliary leading dimension must be divisible by 8.");

    // The counter is shared by the whole process, so the test compares it with its value just
    // before the build rather than with a fixed number.
    const uint64_t builds = CMM::ltMatmulPlanBuildCountForTests();
    std::unique_ptr<CMM::LtMatmulPlan> plan = CMM::buildGemmWithEpiloguePlan(
        0, M, K, K, N, K, N, N, N, false, false, fp32, EpilogueFusion::Relu, flat(bias), true, std::nullopt, uint64_t{0});
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(CMM::ltMatmulPlanBuildCountForTests(), builds + 1);
    const float one = 1.0f;
    // The auxiliary rule holds both ways: a plan built without that output refuses one, just as a
    // GELU plan built with it refuses to run without.
    EXPECT_EQ(thrownText([&] {
                  CMM::runGemmWithEpilogue(*plan, A.tensor, B.tensor, flat(bias), D.tensor, &one, nullptr, stream,
                                           CublasScalarPointerMode::Host, std::nullopt, true, aux.tensor);
              }),
              "A cuBLASLt plan built without forward epilogue auxiliary state cannot accept an auxiliary output tensor.");
    // The bias is bound into the plan: another bias tensor is refused rather than silently ignored.
    EXPECT_EQ(thrownText([&] {
                  CMM::runGemmWithEpilogue(*plan, A.tensor, B.tensor, flat(otherBias), D.tensor, &one, nullptr, stream,
                                           CublasScalarPointerMode::Host, std::nullopt, true);
              }),
              "A cuBLASLt bias epilogue plan must be run with the bias tensor it was built for.");
    // A plan needing workspace refuses a smaller one.
    CMM::LtMatmulPlan hungry = std::move(*plan);
    // Moving a plan must empty the source's descriptors, so that two plans do not hold the same
    // handles.
    EXPECT_EQ(plan->hostModeDesc, nullptr);
    EXPECT_EQ(plan->a_desc, nullptr);
    // The requirement is raised by hand to 64 bytes and the tensor below has 63, so the check is
    // tried one byte short of enough.
    hungry.algorithm.workspace_size_in_bytes = 64;
    Tensor small(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), TensorDescriptor(DataType::UINT8, {63}));
    EXPECT_EQ(thrownText([&] {
                  CMM::runGemmWithEpilogue(hungry, A.tensor, B.tensor, flat(bias), D.tensor, &one, nullptr, stream,
                                           CublasScalarPointerMode::Host, small, true);
              }),
              "Cached cuBLASLt epilogue GEMM plan requires more workspace than the stamped launch provided.");
}

TEST_F(EpilogueGemm, DevicePointerModeSubstitutesDeviceResidentBetas) {
    GpuMatrix A(DataType::FP32, M, K, random), B(DataType::FP32, K, N, random), D(DataType::FP32, M, N, random);
    GpuMatrix C(DataType::FP32, M, N, random), scalars = vector(1);
    const float alphaHost = 0.5f;
    // In device pointer mode cuBLASLt reads its scalars from device memory, so alpha is copied
    // there and passed by device address, which the host must not dereference.
    ASSERT_EQ(cudaMemcpy(scalars.tensor.getMemPtr<void>(), &alphaHost, 4, cudaMemcpyHostToDevice), cudaSuccess);
    const float *deviceAlpha = scalars.tensor.getMemPtr<float>();
    for (bool withC : {false, true}) {
        SCOPED_TRACE(withC ? "C with a null beta counts as beta 1" : "no C: beta 0");
        std::optional<Tensor> addend;
        if (withC) addend = C.tensor;
        std::unique_ptr<CMM::LtMatmulPlan> plan =
            CMM::buildGemmWithEpiloguePlan(0, M, K, K, N, K, N, N, N, false, false, fp32, EpilogueFusion::Relu, addend,
                                           false, std::nullopt, uint64_t{0});
        ASSERT_NE(plan, nullptr);
        // Beta is null in both rounds, so the run has to supply a device-resident value itself: 0
        // without C, 1 with it.
        CMM::runGemmWithEpilogue(*plan, A.tensor, B.tensor, addend, D.tensor, deviceAlpha, nullptr, stream,
                                 CublasScalarPointerMode::Device, std::nullopt, false);
        stream.synchronize();
        const std::vector<double> out = D.download();
        for (int i = 0; i < M; ++i)
            for (int j = 0; j < N; ++j) {
                // For a product of 4 and C = 1 the value is 0.5 * 4 + 1 = 3; without C it is 2.
                const double v = 0.5 * product(A, B, i, j) + (withC ? C.host[i * N + j] : 0.0);
                ASSERT_NEAR(out[i * N + j], std::max(v, 0.0), 1e-4);
            }
    }
}

TEST_F(EpilogueGemm, SelectionIsTunedOncePerProblemAndSharedByConcurrentRequests) {
    // Clearing also resets the hit, miss and tune counters, so the absolute counts below hold
    // whatever ran earlier.
    CMM::clearLtMatmulAlgorithmSelectionCacheForTests();
    EXPECT_EQ(CMM::cachedLtMatmulAlgorithmSelectionCountForTests(), 0u);
    // Nothing to decide: transposed operands, nothing to fuse, or an auxiliary output GELU cannot take.
    EXPECT_FALSE(CMM::selectGemmWithEpilogueAlgorithm(0, K, M, K, N, M, N, N, N, true, false, fp32,
                                                      EpilogueFusion::Relu, false, false, std::nullopt));
    EXPECT_FALSE(CMM::selectGemmWithEpilogueAlgorithm(0, M, K, K, N, K, N, N, N, false, false, fp32,
                                                      EpilogueFusion::None, false, false, std::nullopt));
    // The auxiliary output's leading dimension of 12 is not a multiple of 8, so no selection is
    // returned.
    EXPECT_FALSE(CMM::selectGemmWithEpilogueAlgorithm(0, M, K, K, 12, K, 12, 12, 12, false, false, fp32,
                                                      EpilogueFusion::Gelu, false, false, std::nullopt, true, 12));
    // Requests turned down above must not have cost a measurement.
    EXPECT_EQ(CMM::ltMatmulAlgorithmSelectionTuneCountForTests(), 0u);

    // Each thread writes its own slot and both are joined before the slots are read, so no lock is
    // needed.
    std::optional<LtMatmulAlgorithmSelection> results[2];
    std::thread first([&] {
        results[0] = CMM::selectGemmWithEpilogueAlgorithm(0, M, K, K, N, K, N, N, N, false, false, fp32,
                                                          EpilogueFusion::Gelu, false, false, std::nullopt, true, N);
    });
    std::thread second([&] {
        results[1] = CMM::selectGemmWithEpilogueAlgorithm(0, M, K, K, N, K, N, N, N, false, false, fp32,
                                                          EpilogueFusion::Gelu, false, false, std::nullopt, true, N);
    });
    first.join();
    second.join();
    ASSERT_TRUE(results[0] && results[1]);
    // Both threads ask for the same problem. Whichever arrives first counts as the miss and tunes;
    // the other shares its result and counts as a hit, so the totals do not depend on timing.
    EXPECT_EQ(CMM::ltMatmulAlgorithmSelectionTuneCountForTests(), 1u);
    EXPECT_EQ(CMM::ltMatmulAlgorithmSelectionMissCountForTests(), 1u);
    EXPECT_EQ(CMM::ltMatmulAlgorithmSelectionHitCountForTests(), 1u);
    EXPECT_EQ(CMM::cachedLtMatmulAlgorithmSelectionCountForTests(), 1u);
    // A limit of zero bytes is served by the zero-workspace winner.
    const auto zero = CMM::selectGemmWithEpilogueAlgorithm(0, M, K, K, N, K, N, N, N, false, false, fp32,
                                                           EpilogueFusion::Gelu, false, false, uint64_t{0}, true, N);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->workspace_size_in_bytes, 0u);
    // The zero-byte request is answered from the existing entry, which raises the hits from 1 to 2
    // without another tuning run.
    EXPECT_EQ(CMM::ltMatmulAlgorithmSelectionHitCountForTests(), 2u);
    bool exists = false;
    // The backward form is a problem of its own, so asking for its workspace size adds a second
    // cache entry. The call reports through exists whether an algorithm was found.
    CMM::getGemmWithBackwardEpilogueWorkspaceSizeInBytes(0, M, K, K, N, K, N, N, N, false, false, fp32,
                                                         BackwardEpilogueFusion::DGelu, false, true, N, exists);
    EXPECT_TRUE(exists);
    EXPECT_EQ(CMM::cachedLtMatmulAlgorithmSelectionCountForTests(), 2u);

    CMM::clearLtMatmulAlgorithmSelectionCacheForTests();
    EXPECT_EQ(CMM::cachedLtMatmulAlgorithmSelectionCountForTests(), 0u);
    // The counters are unsigned and small, so their sum is 0 only if each one is 0.
    EXPECT_EQ(CMM::ltMatmulAlgorithmSelectionHitCountForTests() + CMM::ltMatmulAlgorithmSelectionMissCountForTests() +
                  CMM::ltMatmulAlgorithmSelectionTuneCountForTests(),
              0u);
}

namespace {

// Reads the number of inner-dimension slices from the algorithm's configuration; 1 means the
// product is not split.
int32_t splitKOf(const cublasLtMatmulAlgo_t &algo) {
    int32_t splitK = 0;
    size_t written = 0;
    EXPECT_EQ(cublasLtMatmulAlgoConfigGetAttribute(&algo, CUBLASLT_ALGO_CONFIG_SPLITK_NUM, &splitK, sizeof(splitK),
                                                   &written),
              CUBLAS_STATUS_SUCCESS);
    return splitK;
}

// Keeps the values as float, because the fused and plain results are compared bit for bit. The
// caller must synchronize the stream first, or the kernel may still be writing.
std::vector<float> downloadFloats(const Tensor &tensor, size_t count) {
    std::vector<float> values(count);
    EXPECT_EQ(cudaMemcpy(values.data(), tensor.getMemPtr<void>(), count * sizeof(float), cudaMemcpyDeviceToHost),
              cudaSuccess);
    return values;
}

}  // namespace

// A product fused with its bias and ReLU must give the bits of the product followed by a bias and a
// ReLU: the epilogue GEMM takes the algorithm the plain product won, here a split-K one seeded into
// the cache, and a fused product on an algorithm without split-K would round differently.
TEST_F(EpilogueGemm, AFusedProductRunsThePlainProductsWinnerAndGivesItsBits) {
    // Each element sums 300 terms, and with that many, adding them in four separate parts can
    // round differently from adding them in one.
    constexpr int m = 8, k = 300, n = 16;
    CMM &matmul = CMM::instance();
    // Both caches are emptied before seeding: an epilogue choice left from another test would be
    // returned without looking at the seeded winner.
    matmul.clearOptimalKernelSelectionCacheForTests();
    CMM::clearLtMatmulAlgorithmSelectionCacheForTests();
    // Stores a winner with four slices for this product and returns the workspace bytes it needs,
    // which size the tensor below.
    const uint64_t splitKWorkspace = VexaTest::seedSplitKWinner(m, k, n, 4);
    ASSERT_GT(splitKWorkspace, 0u);

    GpuMatrix A(DataType::FP32, m, k, random), B(DataType::FP32, k, n, random), bias = vector(n);
    GpuMatrix fused(DataType::FP32, m, n, random), plain(DataType::FP32, m, n, random);
    Tensor workspace(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), TensorDescriptor(DataType::UINT8, {splitKWorkspace}));
    const float one = 1.0f, zero = 0.0f;
    // Picks up the seeded selection from the cache, so the plain product really runs with split-K.
    CublasKernel plainKernel = matmul.materializeSelectedGemmKernel(0, m, k, k, n, k, n, n, n, false, false, false, fp32, true);
    ASSERT_EQ(plainKernel.runWithoutChecks(A.tensor, B.tensor, plain.tensor, plain.tensor, workspace, &one, &zero, stream),
              CUBLAS_STATUS_SUCCESS);
    stream.synchronize();
    // This local hides the fixture's product function for the rest of the test.
    const std::vector<float> product = downloadFloats(plain.tensor, m * n);
    const std::vector<float> biasValues = downloadFloats(flat(bias), n);

    struct Case {
        const char *what;
        EpilogueFusion fusion;
        bool withBias;
    };
    for (const Case &c : {Case{"bias", EpilogueFusion::None, true}, Case{"relu bias", EpilogueFusion::Relu, true},
                          Case{"relu", EpilogueFusion::Relu, false}}) {
        SCOPED_TRACE(c.what);
        std::optional<Tensor> addend;
        if (c.withBias) addend = flat(bias);
        // With no workspace limit the selection must be the plain winner: four slices and the same
        // workspace size.
        const std::optional<LtMatmulAlgorithmSelection> chosen = CMM::selectGemmWithEpilogueAlgorithm(
            0, m, k, k, n, k, n, n, n, false, false, fp32, c.fusion, c.withBias, c.withBias, std::nullopt);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(splitKOf(chosen->algo), 4);
        EXPECT_EQ(chosen->workspace_size_in_bytes, splitKWorkspace);
        // The split needs workspace, so a limit of zero bytes forces an algorithm with a single
        // slice.
        const auto zeroWorkspace = CMM::selectGemmWithEpilogueAlgorithm(
            0, m, k, k, n, k, n, n, n, false, false, fp32, c.fusion, c.withBias, c.withBias, uint64_t{0});
        ASSERT_TRUE(zeroWorkspace);
        EXPECT_EQ(splitKOf(zeroWorkspace->algo), 1);

        // The epilogue is applied to the plain result in float, the precision of the fused output;
        // computing in double could change the last bit. The index e % n is the column: e = 19 is
        // row 1, column 3.
        std::vector<float> expected = product;
        for (size_t e = 0; e < expected.size(); ++e) {
            if (c.withBias) expected[e] += biasValues[e % n];
            if (c.fusion == EpilogueFusion::Relu) expected[e] = std::max(expected[e], 0.0f);
        }
        // The flag says whether the bits must match. The second pair must differ, which proves
        // that the comparison can tell the two algorithms apart.
        for (const auto &[selection, same] : {std::pair{*chosen, true}, std::pair{*zeroWorkspace, false}}) {
            SCOPED_TRACE(same ? "the plain product's algorithm" : "an algorithm without split-K");
            // The selection is handed to the plan, so the build uses this algorithm instead of
            // choosing one.
            std::unique_ptr<CMM::LtMatmulPlan> plan = CMM::buildGemmWithEpiloguePlan(
                0, m, k, k, n, k, n, n, n, false, false, fp32, c.fusion, addend, c.withBias, selection, std::nullopt);
            ASSERT_NE(plan, nullptr);
            CMM::runGemmWithEpilogue(*plan, A.tensor, B.tensor, addend, fused.tensor, &one, nullptr, stream,
                                     CublasScalarPointerMode::Host, workspace, c.withBias);
            stream.synchronize();
            const std::vector<float> out = downloadFloats(fused.tensor, m * n);
            // The fixture is one where the two algorithms round differently.
            EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)) == 0, same);
        }
    }
    // Drops the seeded winner so that later tests do not pick it up.
    matmul.clearOptimalKernelSelectionCacheForTests();
}

// An epilogue the plain product's winner cannot run leaves the epilogue GEMM to its own contest.
TEST_F(EpilogueGemm, AnEpilogueThePlainWinnerCannotRunIsMeasuredOnItsOwn) {
    CMM &matmul = CMM::instance();
    matmul.clearOptimalKernelSelectionCacheForTests();
    CMM::clearLtMatmulAlgorithmSelectionCacheForTests();
    // Algorithm 2 of the emulated cuBLASLt knows only the bias and ReLU epilogues.
    cublasLtMatmulAlgo_t basicOnly{};
    // The algorithm is initialized for fp32 operands, scalars and compute type, matching the
    // products requested below.
    const OperationType types = CMM::makeOperationType(DataType::FP32);
    ASSERT_EQ(cublasLtMatmulAlgoInit(CMM::getCompileTimeCublasLtHandle(0), types.computeDataType, types.scaleDataType,
                                     types.ADataType, types.BDataType, types.CDataType, types.DDataType, 2, &basicOnly),
              CUBLAS_STATUS_SUCCESS);
    // The selection is filled in by hand with one run of 1 ms, so the cache holds it as a measured
    // winner.
    CublasKernelSelection winner;
    winner.algorithm = basicOnly;
    winner.algoId = 2;
    winner.measuredRunCount = 1;
    winner.totalMeasuredTimeMilliseconds = 1.0;
    // The key includes whether workspace is allowed, so both variants are seeded and a lookup for
    // either one finds algorithm 2.
    for (bool allowWorkspace : {true, false}) matmul.putOptimalKernelSelection(VexaTest::plainFp32ProductKey(M, K, N, allowWorkspace), winner);

    // Reads the algorithm's number; the start value -1 differs from the 2 that the checks look
    // for.
    auto algorithmId = [](const cublasLtMatmulAlgo_t &algo) {
        int32_t id = -1;
        size_t written = 0;
        EXPECT_EQ(cublasLtMatmulAlgoConfigGetAttribute(&algo, CUBLASLT_ALGO_CONFIG_ID, &id, sizeof(id), &written),
                  CUBLAS_STATUS_SUCCESS);
        return id;
    };
    const auto relu = CMM::selectGemmWithEpilogueAlgorithm(0, M, K, K, N, K, N, N, N, false, false, fp32,
                                                           EpilogueFusion::Relu, false, false, std::nullopt);
    ASSERT_TRUE(relu);
    EXPECT_EQ(algorithmId(relu->algo), 2);
    const auto gelu = CMM::selectGemmWithEpilogueAlgorithm(0, M, K, K, N, K, N, N, N, false, false, fp32,
                                                           EpilogueFusion::Gelu, false, false, std::nullopt);
    ASSERT_TRUE(gelu);
    // Algorithm 2 cannot run GELU, so some other algorithm must be returned rather than no
    // selection or the unusable winner.
    EXPECT_NE(algorithmId(gelu->algo), 2);
    matmul.clearOptimalKernelSelectionCacheForTests();
}

TEST_F(EpilogueGemm, CheckedGemmRunsOnlyMeasuredSelections) {
    CMM &matmul = CMM::instance();
    matmul.clearOptimalKernelSelectionCacheForTests();
    constexpr int pad = 3;  // padded rows are accepted
    // With padding, A's rows are 10 elements apart and those of B and C 19, so strides and column
    // counts differ.
    GpuMatrix A(DataType::FP32, M, K + pad, random), B(DataType::FP32, K, N + pad, random);
    GpuMatrix C(DataType::FP32, M, N + pad, random);
    // The product is accumulated into C in place, so the starting values are saved for the
    // expected result.
    const std::vector<double> C0 = C.host;
    const float alpha = 1.0f, beta = 1.0f;
    // The cache is empty, and the checked entry point must refuse instead of measuring or guessing
    // a kernel by itself.
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
        matmul.gemm(A.tensor, B.tensor, C.tensor, C.tensor, std::nullopt, M, K, K, N, false, false, false, &alpha,
                    &beta, DataType::FP32, stream);
    }), "maybeSelection.has_value()"));
    // Measures and stores a winner under the padded leading dimensions; multiply below has the
    // same sizes and strides and so finds it.
    matmul.chooseOptimalGemmKernel(0, M, K, K, N, K + pad, N + pad, N + pad, N + pad, false, false, false,
                                   DataType::FP32, false);
    // multiply accumulates into C, negated: C = C0 - A * B.
    matmul.multiply(A.tensor, B.tensor, C.tensor, std::nullopt, M, K, K, N, false, false, true, true, DataType::FP32,
                    stream);
    stream.synchronize();
    const std::vector<double> out = C.download();
    // Indexing steps by the padded width: element (1, 2) sits at 1 * 19 + 2 = 21. The padding
    // columns are left out of the comparison.
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j)
            ASSERT_NEAR(out[i * (N + pad) + j],
                        C0[i * (N + pad) + j] - referenceElement(A, K + pad, false, B, N + pad, false, K, i, j, 1, 0, 0),
                        1e-4);
    // The tensor matches in shape and differs only in its BF16 type, so the type check is the one
    // that must fire.
    GpuMatrix wrongType(DataType::BF16, M, N + pad, random);
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
        matmul.gemm(A.tensor, B.tensor, wrongType.tensor, wrongType.tensor, std::nullopt, M, K, K, N, false, false,
                    false, &alpha, &beta, DataType::FP32, stream);
    }), "C.getDescriptor().getDataType() == dataTypes.C"));
}

}  // namespace
