// The emulated cuBLASLt's algorithms and refusals: the heuristic's distinct candidates with honest
// workspace sizes and wave counts, split-K through the workspace, capability and configuration
// attributes, algorithm ids and checks, the refusals of unsupported problems, stream order, device
// scalars and graph capture, and the descriptors' attribute protocol.
#include "LtTestSupport.h"

#include <VexaEmulation/TestHooks.h>

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <tuple>
#include <vector>

using namespace LtTest;

namespace {

/// One fp32 row-major problem m x n x k with its buffers and descriptors.
class LtFloatProblem : public ::testing::Test {
   protected:
    static constexpr int m = 40, n = 24, k = 64;

    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
        ASSERT_EQ(cublasLtCreate(&handle), CUBLAS_STATUS_SUCCESS);
        ASSERT_EQ(cublasLtMatmulDescCreate(&desc, CUBLAS_COMPUTE_32F, CUDA_R_32F), CUBLAS_STATUS_SUCCESS);
        la = makeLayout(CUDA_R_32F, m, k, k, true);
        lb = makeLayout(CUDA_R_32F, k, n, n, true);
        lc = makeLayout(CUDA_R_32F, m, n, n, true);
        std::mt19937 random(7);
        A.randomize(random, 1.0);
        B.randomize(random, 1.0);
        C.randomize(random, 1.0);
        D.randomize(random, 1.0);
        ASSERT_EQ(cublasLtMatmulPreferenceCreate(&preference), CUBLAS_STATUS_SUCCESS);
    }
    void TearDown() override {
        cublasLtMatmulPreferenceDestroy(preference);
        for (cublasLtMatrixLayout_t layout : {la, lb, lc}) cublasLtMatrixLayoutDestroy(layout);
        cublasLtMatmulDescDestroy(desc);
        cublasLtDestroy(handle);
        cudaStreamDestroy(stream);
    }

    std::vector<cublasLtMatmulHeuristicResult_t> heuristic(uint64_t maxWorkspace, float maxWaves = 0.0f) {
        EXPECT_EQ(cublasLtMatmulPreferenceSetAttribute(preference, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES,
                                                       &maxWorkspace, sizeof(maxWorkspace)),
                  CUBLAS_STATUS_SUCCESS);
        EXPECT_EQ(cublasLtMatmulPreferenceSetAttribute(preference, CUBLASLT_MATMUL_PREF_MAX_WAVES_COUNT, &maxWaves,
                                                       sizeof(maxWaves)),
                  CUBLAS_STATUS_SUCCESS);
        std::vector<cublasLtMatmulHeuristicResult_t> results(200);
        int count = 0;
        const cublasStatus_t status = cublasLtMatmulAlgoGetHeuristic(handle, desc, la, lb, lc, lc, preference, 200,
                                                                      results.data(), &count);
        EXPECT_TRUE(status == CUBLAS_STATUS_SUCCESS || status == CUBLAS_STATUS_NOT_SUPPORTED);
        results.resize(status == CUBLAS_STATUS_SUCCESS ? count : 0);
        return results;
    }

    template <typename Value>
    Value config(const cublasLtMatmulAlgo_t &algo, cublasLtMatmulAlgoConfigAttributes_t attribute) {
        Value value{};
        size_t written = 0;
        EXPECT_EQ(cublasLtMatmulAlgoConfigGetAttribute(&algo, attribute, &value, sizeof(value), &written),
                  CUBLAS_STATUS_SUCCESS);
        EXPECT_EQ(written, sizeof(value));
        return value;
    }

    cublasStatus_t run(const cublasLtMatmulAlgo_t *algo, void *workspace, size_t workspaceBytes, const void *c,
                       void *d, float beta = 0.0f) {
        const float alpha = 1.0f;
        return cublasLtMatmul(handle, desc, &alpha, A.data(), la, B.data(), lb, &beta, c, lc, d, lc, algo, workspace,
                              workspaceBytes, stream);
    }

    /// The maximum error of D against A * B + beta * C0, relative to the sum of |terms|.
    double relativeError(const DeviceMatrix &out, float beta, const std::vector<double> &c0) {
        const std::vector<double> d = out.download();
        double worst = 0;
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) {
                double sum = beta * c0[i * n + j], magnitude = std::fabs(sum) + 1e-30;
                for (int kk = 0; kk < k; ++kk) {
                    sum += A.host[i * k + kk] * B.host[kk * n + j];
                    magnitude += std::fabs(A.host[i * k + kk] * B.host[kk * n + j]);
                }
                worst = std::max(worst, std::fabs(d[i * n + j] - sum) / magnitude);
            }
        return worst;
    }

    cudaStream_t stream = nullptr;
    cublasLtHandle_t handle = nullptr;
    cublasLtMatmulDesc_t desc = nullptr;
    cublasLtMatrixLayout_t la = nullptr, lb = nullptr, lc = nullptr;
    cublasLtMatmulPreference_t preference = nullptr;
    DeviceMatrix A{CUDA_R_32F, m * k}, B{CUDA_R_32F, k * n}, C{CUDA_R_32F, m * n}, D{CUDA_R_32F, m * n};
};

/// Makes the heuristic list every configuration while it lives.
struct EveryConfiguration {
    EveryConfiguration() : previous(VexaEmulation::setLtHeuristicListsEveryConfiguration(true)) {}
    ~EveryConfiguration() { VexaEmulation::setLtHeuristicListsEveryConfiguration(previous); }
    bool previous;
};

TEST_F(LtFloatProblem, HeuristicOffersDistinctAlgorithmsWithHonestWorkspaceAndWaves) {
    const EveryConfiguration everyConfiguration;
    const auto all = heuristic(1ull << 30);
    ASSERT_GT(all.size(), 20u);
    std::set<std::tuple<int, uint32_t, int, uint32_t, uint32_t>> distinct;
    std::set<int> ids;
    bool sawWorkspace = false;
    for (const auto &result : all) {
        EXPECT_EQ(result.state, CUBLAS_STATUS_SUCCESS);
        const int id = config<int32_t>(result.algo, CUBLASLT_ALGO_CONFIG_ID);
        const uint32_t tile = config<uint32_t>(result.algo, CUBLASLT_ALGO_CONFIG_TILE_ID);
        const int splitK = config<int32_t>(result.algo, CUBLASLT_ALGO_CONFIG_SPLITK_NUM);
        distinct.insert({id, tile, splitK, config<uint32_t>(result.algo, CUBLASLT_ALGO_CONFIG_CTA_SWIZZLING),
                         config<uint32_t>(result.algo, CUBLASLT_ALGO_CONFIG_CUSTOM_OPTION)});
        ids.insert(id);
        // Split-K keeps splitK fp32 partial products; without it no workspace is needed.
        EXPECT_EQ(result.workspaceSize, splitK > 1 ? (static_cast<size_t>(splitK) * m * n * 4 + 255) / 256 * 256 : 0u);
        sawWorkspace |= result.workspaceSize > 0;
        EXPECT_GT(result.wavesCount, 0.0f);
        // AlgoCheck reports the same needs.
        cublasLtMatmulHeuristicResult_t checked{};
        ASSERT_EQ(cublasLtMatmulAlgoCheck(handle, desc, la, lb, lc, lc, &result.algo, &checked), CUBLAS_STATUS_SUCCESS);
        EXPECT_EQ(checked.workspaceSize, result.workspaceSize);
        EXPECT_EQ(checked.wavesCount, result.wavesCount);
    }
    EXPECT_EQ(distinct.size(), all.size());
    EXPECT_GE(ids.size(), 3u);
    EXPECT_TRUE(sawWorkspace);

    for (const auto &result : heuristic(0)) EXPECT_EQ(result.workspaceSize, 0u);
    const auto fewWaves = heuristic(1ull << 30, 0.5f);
    ASSERT_FALSE(fewWaves.empty());
    EXPECT_LT(fewWaves.size(), all.size());
    for (const auto &result : fewWaves) EXPECT_LE(result.wavesCount, 0.5f);
}

TEST_F(LtFloatProblem, HeuristicListsOneCandidatePerComputationInItsOrder) {
    const auto few = heuristic(1ull << 30);
    std::vector<cublasLtMatmulHeuristicResult_t> all;
    {
        const EveryConfiguration everyConfiguration;
        all = heuristic(1ull << 30);
    }
    ASSERT_LT(few.size(), all.size());
    // Each split count once for the out-of-place algorithms, and the in-place-only algorithm once.
    std::multiset<std::pair<bool, int>> kinds;
    for (const auto &result : few)
        kinds.insert({config<int32_t>(result.algo, CUBLASLT_ALGO_CONFIG_ID) == 2,
                      config<int32_t>(result.algo, CUBLASLT_ALGO_CONFIG_SPLITK_NUM)});
    EXPECT_EQ(kinds, (std::multiset<std::pair<bool, int>>{{false, 1}, {false, 2}, {false, 4}, {false, 8}, {false, 16}, {true, 1}}));
    // They are the first of their kind in the full listing, in its order.
    size_t next = 0;
    for (const auto &result : few) {
        while (next < all.size() && std::memcmp(&all[next].algo, &result.algo, sizeof(result.algo)) != 0) ++next;
        ASSERT_LT(next, all.size());
    }
    EXPECT_EQ(std::memcmp(&few.front().algo, &all.front().algo, sizeof(all.front().algo)), 0);

    // Configurations of one computation give the same bits: every out-of-place configuration without
    // split-K computes what the first does.
    std::mt19937 random(11);
    std::vector<double> first;
    for (const auto &result : all) {
        if (config<int32_t>(result.algo, CUBLASLT_ALGO_CONFIG_SPLITK_NUM) != 1 ||
            config<int32_t>(result.algo, CUBLASLT_ALGO_CONFIG_ID) == 2)
            continue;
        D.randomize(random, 1.0);
        ASSERT_EQ(run(&result.algo, nullptr, 0, C.data(), D.data()), CUBLAS_STATUS_SUCCESS);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        if (first.empty())
            first = D.download();
        else
            EXPECT_EQ(D.download(), first);
    }
    EXPECT_FALSE(first.empty());
}

TEST_F(LtFloatProblem, EveryCandidateComputesTheProductAndSplitKNeedsItsWorkspace) {
    const auto all = heuristic(1ull << 30);
    void *workspace = nullptr;
    size_t largest = 0;
    for (const auto &result : all) largest = std::max(largest, result.workspaceSize);
    ASSERT_EQ(cudaMalloc(&workspace, largest), cudaSuccess);
    for (const auto &result : all) {
        int32_t outOfPlace = 0;
        size_t written = 0;
        ASSERT_EQ(cublasLtMatmulAlgoCapGetAttribute(&result.algo, CUBLASLT_ALGO_CAP_OUT_OF_PLACE_RESULT_SUPPORT,
                                                    &outOfPlace, sizeof(outOfPlace), &written),
                  CUBLAS_STATUS_SUCCESS);
        const std::vector<double> c0 = C.download();
        if (outOfPlace) {
            ASSERT_EQ(run(&result.algo, workspace, result.workspaceSize, C.data(), D.data(), 0.5f), CUBLAS_STATUS_SUCCESS);
            ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
            EXPECT_LT(relativeError(D, 0.5f, c0), 1e-5);
        } else {
            // An in-place-only algorithm refuses a separate D and computes C = A * B + beta * C.
            EXPECT_EQ(run(&result.algo, workspace, result.workspaceSize, C.data(), D.data()), CUBLAS_STATUS_NOT_SUPPORTED);
            ASSERT_EQ(run(&result.algo, workspace, result.workspaceSize, C.data(), C.data(), 1.0f), CUBLAS_STATUS_SUCCESS);
            ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
            EXPECT_LT(relativeError(C, 1.0f, c0), 1e-5);
            C.upload();
        }
        if (result.workspaceSize > 0) {
            EXPECT_EQ(run(&result.algo, workspace, result.workspaceSize - 1, C.data(), D.data()), CUBLAS_STATUS_INVALID_VALUE);
            EXPECT_EQ(run(&result.algo, nullptr, result.workspaceSize, C.data(), D.data()), CUBLAS_STATUS_INVALID_VALUE);
        }
    }
    cudaFree(workspace);
}

TEST_F(LtFloatProblem, AlgorithmIdsInitCapabilitiesAndConfiguration) {
    std::vector<int> ids(16);
    int count = 0;
    ASSERT_EQ(cublasLtMatmulAlgoGetIds(handle, CUBLAS_COMPUTE_32F, CUDA_R_32F, CUDA_R_32F, CUDA_R_32F, CUDA_R_32F,
                                       CUDA_R_32F, 16, ids.data(), &count),
              CUBLAS_STATUS_SUCCESS);
    ASSERT_GE(count, 3);
    ASSERT_EQ(cublasLtMatmulAlgoGetIds(handle, CUBLAS_COMPUTE_32F, CUDA_R_32F, CUDA_R_16F, CUDA_R_16BF, CUDA_R_32F,
                                       CUDA_R_32F, 16, ids.data(), &count),
              CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(count, 0);

    cublasLtMatmulAlgo_t algo;
    EXPECT_EQ(cublasLtMatmulAlgoInit(handle, CUBLAS_COMPUTE_32F, CUDA_R_32F, CUDA_R_32F, CUDA_R_32F, CUDA_R_32F,
                                     CUDA_R_32F, 9999, &algo),
              CUBLAS_STATUS_INVALID_VALUE);
    ASSERT_EQ(cublasLtMatmulAlgoInit(handle, CUBLAS_COMPUTE_32F, CUDA_R_32F, CUDA_R_32F, CUDA_R_32F, CUDA_R_32F,
                                     CUDA_R_32F, 0, &algo),
              CUBLAS_STATUS_SUCCESS);
    // Array capabilities answer their size first, then their contents.
    size_t tileBytes = 0;
    ASSERT_EQ(cublasLtMatmulAlgoCapGetAttribute(&algo, CUBLASLT_ALGO_CAP_TILE_IDS, nullptr, 0, &tileBytes),
              CUBLAS_STATUS_SUCCESS);
    ASSERT_GT(tileBytes, 0u);
    std::vector<uint32_t> tiles(tileBytes / 4);
    size_t written = 0;
    ASSERT_EQ(cublasLtMatmulAlgoCapGetAttribute(&algo, CUBLASLT_ALGO_CAP_TILE_IDS, tiles.data(), tileBytes, &written),
              CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(written, tileBytes);
    int32_t splitKSupport = 0;
    ASSERT_EQ(cublasLtMatmulAlgoCapGetAttribute(&algo, CUBLASLT_ALGO_CAP_SPLITK_SUPPORT, &splitKSupport, 4, &written),
              CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(splitKSupport, 1);
    EXPECT_EQ(cublasLtMatmulAlgoCapGetAttribute(&algo, CUBLASLT_ALGO_CAP_SPLITK_SUPPORT, &splitKSupport, 8, &written),
              CUBLAS_STATUS_INVALID_VALUE);

    // A configured algorithm runs as configured; a configuration outside the family is refused.
    const uint32_t tile = tiles.back();
    const int32_t splitK = 4;
    const uint32_t reduction = CUBLASLT_REDUCTION_SCHEME_OUTPUT_TYPE;
    ASSERT_EQ(cublasLtMatmulAlgoConfigSetAttribute(&algo, CUBLASLT_ALGO_CONFIG_TILE_ID, &tile, 4), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasLtMatmulAlgoConfigSetAttribute(&algo, CUBLASLT_ALGO_CONFIG_SPLITK_NUM, &splitK, 4), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasLtMatmulAlgoConfigSetAttribute(&algo, CUBLASLT_ALGO_CONFIG_REDUCTION_SCHEME, &reduction, 4),
              CUBLAS_STATUS_SUCCESS);
    cublasLtMatmulHeuristicResult_t checked{};
    ASSERT_EQ(cublasLtMatmulAlgoCheck(handle, desc, la, lb, lc, lc, &algo, &checked), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(checked.workspaceSize, (4u * m * n * 4 + 255) / 256 * 256);
    const int32_t id = 1;
    EXPECT_EQ(cublasLtMatmulAlgoConfigSetAttribute(&algo, CUBLASLT_ALGO_CONFIG_ID, &id, 4), CUBLAS_STATUS_INVALID_VALUE);
    const uint32_t foreignTile = CUBLASLT_MATMUL_TILE_8x8;
    ASSERT_EQ(cublasLtMatmulAlgoConfigSetAttribute(&algo, CUBLASLT_ALGO_CONFIG_TILE_ID, &foreignTile, 4),
              CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(cublasLtMatmulAlgoCheck(handle, desc, la, lb, lc, lc, &algo, &checked), CUBLAS_STATUS_INVALID_VALUE);
}

TEST_F(LtFloatProblem, RefusesWhatTheLibraryRefuses) {
    struct Refusal {
        const char *what;
        cublasComputeType_t compute;
        cudaDataType a, b, c;
        cublasOperation_t transA;
        bool columnMajor;
        cublasStatus_t expected;
    };
    const Refusal refusals[] = {
        {"fp16 x bf16", CUBLAS_COMPUTE_32F, CUDA_R_16F, CUDA_R_16BF, CUDA_R_32F, CUBLAS_OP_N, false, CUBLAS_STATUS_NOT_SUPPORTED},
        {"fp32 under integer compute", CUBLAS_COMPUTE_32I, CUDA_R_32F, CUDA_R_32F, CUDA_R_32F, CUBLAS_OP_N, false, CUBLAS_STATUS_NOT_SUPPORTED},
        {"e5m2 x e5m2", CUBLAS_COMPUTE_32F, CUDA_R_8F_E5M2, CUDA_R_8F_E5M2, CUDA_R_32F, CUBLAS_OP_T, true, CUBLAS_STATUS_NOT_SUPPORTED},
        {"fp8 under fp16 compute", CUBLAS_COMPUTE_32F_FAST_16F, CUDA_R_8F_E4M3, CUDA_R_8F_E4M3, CUDA_R_32F, CUBLAS_OP_T, true, CUBLAS_STATUS_NOT_SUPPORTED},
        {"fp8 outside TN", CUBLAS_COMPUTE_32F, CUDA_R_8F_E4M3, CUDA_R_8F_E4M3, CUDA_R_32F, CUBLAS_OP_N, true, CUBLAS_STATUS_NOT_SUPPORTED},
        {"fp8 row-major", CUBLAS_COMPUTE_32F, CUDA_R_8F_E4M3, CUDA_R_8F_E4M3, CUDA_R_32F, CUBLAS_OP_T, false, CUBLAS_STATUS_NOT_SUPPORTED},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        cublasLtMatmulDesc_t refusedDesc = nullptr;
        ASSERT_EQ(cublasLtMatmulDescCreate(&refusedDesc, r.compute, CUDA_R_32F), CUBLAS_STATUS_SUCCESS);
        setDesc<int32_t>(refusedDesc, CUBLASLT_MATMUL_DESC_TRANSA, r.transA);
        const bool row = !r.columnMajor;
        // op(A) is 16 x 16 either way, so only the types and the form decide.
        cublasLtMatrixLayout_t a = makeLayout(r.a, 16, 16, 16, row), b = makeLayout(r.b, 16, 16, 16, row);
        cublasLtMatrixLayout_t c = makeLayout(r.c, 16, 16, 16, row);
        std::vector<cublasLtMatmulHeuristicResult_t> results(4);
        int count = -1;
        EXPECT_EQ(cublasLtMatmulAlgoGetHeuristic(handle, refusedDesc, a, b, c, c, preference, 4, results.data(), &count),
                  r.expected);
        const float one = 1.0f;
        EXPECT_EQ(cublasLtMatmul(handle, refusedDesc, &one, A.data(), a, B.data(), b, &one, C.data(), c, D.data(), c,
                                 nullptr, nullptr, 0, stream),
                  r.expected);
        for (cublasLtMatrixLayout_t layout : {a, b, c}) cublasLtMatrixLayoutDestroy(layout);
        cublasLtMatmulDescDestroy(refusedDesc);
    }

    // Inconsistent shapes, host memory and dead descriptors are invalid values.
    cublasLtMatrixLayout_t wrongB = makeLayout(CUDA_R_32F, k + 1, n, n, true);
    EXPECT_EQ(cublasLtMatmulAlgoCheck(handle, desc, la, wrongB, lc, lc, nullptr, nullptr), CUBLAS_STATUS_INVALID_VALUE);
    const float one = 1.0f;
    EXPECT_EQ(cublasLtMatmul(handle, desc, &one, A.data(), la, B.data(), wrongB, &one, C.data(), lc, D.data(), lc,
                             nullptr, nullptr, 0, stream),
              CUBLAS_STATUS_INVALID_VALUE);
    cublasLtMatrixLayoutDestroy(wrongB);
    std::vector<float> hostD(m * n);
    EXPECT_EQ(run(nullptr, nullptr, 0, C.data(), hostD.data()), CUBLAS_STATUS_INVALID_VALUE);
    cublasLtMatrixLayout_t dead = makeLayout(CUDA_R_32F, m, n, n, true);
    ASSERT_EQ(cublasLtMatrixLayoutDestroy(dead), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(cublasLtMatmul(handle, desc, &one, A.data(), la, B.data(), lb, &one, C.data(), lc, D.data(), dead,
                             nullptr, nullptr, 0, stream),
              CUBLAS_STATUS_INVALID_VALUE);
    EXPECT_EQ(cublasLtMatmul(nullptr, desc, &one, A.data(), la, B.data(), lb, &one, C.data(), lc, D.data(), lc,
                             nullptr, nullptr, 0, stream),
              CUBLAS_STATUS_NOT_INITIALIZED);
}

TEST_F(LtFloatProblem, RunsInStreamOrderWithDeviceScalarsAndUnderCapture) {
    // Device scalars are read when the product runs, after the copy queued before it.
    DeviceMatrix scalars(CUDA_R_32F, 2);
    const float values[2] = {2.0f, 0.0f};
    setDesc<int32_t>(desc, CUBLASLT_MATMUL_DESC_POINTER_MODE, CUBLASLT_POINTER_MODE_DEVICE);
    ASSERT_EQ(cudaMemcpyAsync(scalars.data(), values, sizeof(values), cudaMemcpyHostToDevice, stream), cudaSuccess);
    float *alphaDevice = static_cast<float *>(scalars.data());
    ASSERT_EQ(cublasLtMatmul(handle, desc, alphaDevice, A.data(), la, B.data(), lb, alphaDevice + 1, C.data(), lc,
                             D.data(), lc, nullptr, nullptr, 0, stream),
              CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    std::vector<double> twice = D.download();
    for (double &value : twice) value /= 2.0;
    setDesc<int32_t>(desc, CUBLASLT_MATMUL_DESC_POINTER_MODE, CUBLASLT_POINTER_MODE_HOST);
    ASSERT_EQ(run(nullptr, nullptr, 0, C.data(), D.data()), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(D.download(), twice);

    // A captured product runs when the graph is launched, not before.
    DeviceMatrix captured(CUDA_R_32F, m * n);
    std::mt19937 random(3);
    captured.randomize(random, 1.0);
    const std::vector<double> before = captured.download();
    ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
    ASSERT_EQ(run(nullptr, nullptr, 0, C.data(), captured.data()), CUBLAS_STATUS_SUCCESS);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
    EXPECT_EQ(captured.download(), before);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(captured.download(), D.download());
    cudaGraphExecDestroy(exec);
    cudaGraphDestroy(graph);
}

TEST(LtDescriptors, FollowTheAttributeProtocol) {
    cublasLtMatmulDesc_t desc = nullptr;
    ASSERT_EQ(cublasLtMatmulDescCreate(&desc, CUBLAS_COMPUTE_32F, CUDA_R_32F), CUBLAS_STATUS_SUCCESS);
    size_t written = 0;
    ASSERT_EQ(cublasLtMatmulDescGetAttribute(desc, CUBLASLT_MATMUL_DESC_BIAS_POINTER, nullptr, 0, &written),
              CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(written, sizeof(void *));
    uint32_t epilogue = 0;
    ASSERT_EQ(cublasLtMatmulDescGetAttribute(desc, CUBLASLT_MATMUL_DESC_EPILOGUE, &epilogue, 4, &written),
              CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(epilogue, static_cast<uint32_t>(CUBLASLT_EPILOGUE_DEFAULT));
    const int64_t auxLd = 256;
    EXPECT_EQ(cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_LD, &auxLd, 4),
              CUBLAS_STATUS_INVALID_VALUE);
    ASSERT_EQ(cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_LD, &auxLd, 8),
              CUBLAS_STATUS_SUCCESS);
    int64_t readBack = 0;
    ASSERT_EQ(cublasLtMatmulDescGetAttribute(desc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_LD, &readBack, 8, &written),
              CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(readBack, auxLd);
    const int32_t badTranspose = 7;
    EXPECT_EQ(cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_TRANSA, &badTranspose, 4),
              CUBLAS_STATUS_INVALID_VALUE);
    ASSERT_EQ(cublasLtMatmulDescDestroy(desc), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(cublasLtMatmulDescDestroy(desc), CUBLAS_STATUS_INVALID_VALUE);

    // Descriptors initialised on caller memory work like created ones and are not the library's to free.
    cublasLtMatrixLayoutOpaque_t storage;
    ASSERT_EQ(cublasLtMatrixLayoutInit(&storage, CUDA_R_16F, 3, 4, 5), CUBLAS_STATUS_SUCCESS);
    uint64_t rows = 0;
    ASSERT_EQ(cublasLtMatrixLayoutGetAttribute(&storage, CUBLASLT_MATRIX_LAYOUT_ROWS, &rows, 8, &written),
              CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(rows, 3u);
    EXPECT_EQ(cublasLtMatrixLayoutDestroy(&storage), CUBLAS_STATUS_INVALID_VALUE);
}

}  // namespace
