// fp16 and bf16 results of the emulated cublasLtMatmul bit for bit: rank-one products of fp16 (or
// bf16) values are exact in fp32, so alpha, beta * C, the bias and ReLU give one fp32 value per
// element, and D must hold that value rounded by the toolkit's own conversion (ties to even,
// subnormals, overflow to infinity, NaN). Planted factors reach those cases; odd sizes leave tails
// after every vector width, and padded, batched layouts with guard bands catch writes outside the
// matrices.
#include "LtTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

using namespace LtTest;

namespace {

struct NarrowCase {
    const char *name;
    cudaDataType d;  // A, B, C, D and the bias share this type
    bool rowMajor;
    cublasLtEpilogue_t epilogue;
    float alpha, beta;
    int batch;
};

constexpr int kRowsM = 37, kColsN = 19, ldPad = 3;
constexpr int auxLdLtNarrowOutput = 128;  // ReLU masks need 128-element columns

/// fp16 factors whose products are ties (3 * 683/512 = 4 + half an ulp rounds down to even, (1 + 2^-10)
/// * 1.5 up), subnormal (2.5 * 2^-24 is a tie among them), beyond fp16's range, or NaN (0 * inf).
const double plantedA[] = {1.0 + 0x1p-10, 3.0, 0x1.4p-11, 0x1p-10, 0x1p-14, 256.0, 255.875, -300.0, 0.0, 0x1p-7};
const double plantedB[] = {1.5, 683.0 / 512.0, 0x1p-12, 0x1p-7, 0.75, 256.0, -256.0, 3.0, 0x1p-17, 1.0};

/// Random values over most of fp16's exponent range, the planted factors first, then NaN and infinity.
void fillFactors(DeviceMatrix &matrix, const double *planted, size_t plantedCount, std::mt19937 &random) {
    std::uniform_int_distribution<int> exponent(-14, 9);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    for (size_t e = 0; e < matrix.count; ++e) {
        const double sign = (random() & 1) ? -1.0 : 1.0;
        matrix.host[e] = representable(matrix.type, sign * std::ldexp(mantissa(random), exponent(random)));
    }
    for (size_t e = 0; e < plantedCount; ++e) matrix.host[e] = representable(matrix.type, planted[e]);
    matrix.host[plantedCount] = std::numeric_limits<double>::quiet_NaN();
    matrix.host[plantedCount + 1] = std::numeric_limits<double>::infinity();
    matrix.upload();
}

class LtNarrowOutput : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        ASSERT_EQ(cublasLtCreate(&handle), CUBLAS_STATUS_SUCCESS);
    }
    void TearDown() override { cublasLtDestroy(handle); }
    cublasLtHandle_t handle = nullptr;
};

void runCase(const NarrowCase &g, cublasLtHandle_t handle) {
    SCOPED_TRACE(g.name);
    std::mt19937 random(77);
    // op(A) is m x 1 and op(B) 1 x n, stored in D's order; C and D are padded and batched.
    const int64_t ldA = g.rowMajor ? 1 : kRowsM, ldB = g.rowMajor ? kColsN : 1;
    const int64_t ld = (g.rowMajor ? kColsN : kRowsM) + ldPad,
                  span = (g.rowMajor ? kRowsM - 1 : kColsN - 1) * ld + (g.rowMajor ? kColsN : kRowsM);
    const int64_t stride = g.batch > 1 ? span + 5 : 0, count = (g.batch - 1) * stride + span;
    const int64_t strideA = g.batch > 1 ? kRowsM : 0, strideB = g.batch > 1 ? kColsN : 0;
    DeviceMatrix A(g.d, kRowsM * g.batch), B(g.d, kColsN * g.batch);
    DeviceMatrix C(g.d, count), D(g.d, count), bias(g.d, kRowsM * g.batch),
        mask(CUDA_R_8I, auxLdLtNarrowOutput * kColsN / 8 * g.batch);
    fillFactors(A, plantedA, std::size(plantedA), random);
    fillFactors(B, plantedB, std::size(plantedB), random);
    C.randomize(random, 4.0);
    D.randomize(random, 1.0);
    bias.randomize(random, 1.0);

    cublasLtMatmulDesc_t desc = nullptr;
    ASSERT_EQ(cublasLtMatmulDescCreate(&desc, CUBLAS_COMPUTE_32F, CUDA_R_32F), CUBLAS_STATUS_SUCCESS);
    const bool addBias = g.epilogue != CUBLASLT_EPILOGUE_DEFAULT, relu = g.epilogue == CUBLASLT_EPILOGUE_RELU_AUX_BIAS;
    setDesc<uint32_t>(desc, CUBLASLT_MATMUL_DESC_EPILOGUE, g.epilogue);
    if (addBias) {
        setDesc<const void *>(desc, CUBLASLT_MATMUL_DESC_BIAS_POINTER, bias.data());
        setDesc<int64_t>(desc, CUBLASLT_MATMUL_DESC_BIAS_BATCH_STRIDE, kRowsM);
    }
    if (relu) {
        setDesc<void *>(desc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_POINTER, mask.data());
        setDesc<int64_t>(desc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_LD, auxLdLtNarrowOutput);
        setDesc<int64_t>(desc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_BATCH_STRIDE, auxLdLtNarrowOutput * kColsN);
    }
    cublasLtMatrixLayout_t la = makeLayout(g.d, kRowsM, 1, ldA, g.rowMajor, g.batch, strideA);
    cublasLtMatrixLayout_t lb = makeLayout(g.d, 1, kColsN, ldB, g.rowMajor, g.batch, strideB);
    cublasLtMatrixLayout_t lc = makeLayout(g.d, kRowsM, kColsN, ld, g.rowMajor, g.batch, stride);
    ASSERT_EQ(cublasLtMatmul(handle, desc, &g.alpha, A.data(), la, B.data(), lb, &g.beta, C.data(), lc, D.data(), lc,
                             nullptr, nullptr, 0, nullptr),
              CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<double> out = D.download(), maskBytes = mask.download();

    std::vector<double> expected = D.host;  // elements outside the matrices stay as they were
    for (int batch = 0; batch < g.batch; ++batch)
        for (int i = 0; i < kRowsM; ++i)
            for (int j = 0; j < kColsN; ++j) {
                const int64_t at = batch * stride + (g.rowMajor ? i * ld + j : i + j * ld);
                // The emulation's order of fp32 operations; the product itself is exact.
                float v = g.alpha * (static_cast<float>(A.host[batch * kRowsM + i]) *
                                     static_cast<float>(B.host[batch * kColsN + j]));
                if (g.beta != 0.0f) v += g.beta * static_cast<float>(C.host[at]);
                if (addBias)
                    v += static_cast<float>(bias.host[batch * kRowsM + i]);
                if (relu) {
                    const int64_t bit = batch * auxLdLtNarrowOutput * kColsN + i + j * auxLdLtNarrowOutput;
                    EXPECT_EQ((static_cast<int>(maskBytes[bit / 8]) >> (bit % 8)) & 1, v > 0.0f ? 1 : 0) << i << "," << j;
                    v = std::max(v, 0.0f);
                }
                expected[at] = representable(g.d, v);
            }
    for (size_t e = 0; e < out.size(); ++e) {
        if (std::isnan(expected[e])) {
            EXPECT_TRUE(std::isnan(out[e])) << "element " << e;
        } else {
            // Zeros are compared without their sign: the product's zero may come out of sgemm as +0.
            EXPECT_EQ(out[e], expected[e]) << "element " << e;
        }
    }
    EXPECT_TRUE(D.guardsIntact());
    EXPECT_TRUE(mask.guardsIntact());
    for (cublasLtMatrixLayout_t layout : {la, lb, lc}) cublasLtMatrixLayoutDestroy(layout);
    cublasLtMatmulDescDestroy(desc);
}

TEST_F(LtNarrowOutput, ResultsAreTheExactValuesRoundedByTheToolkit) {
    const cudaDataType F16 = CUDA_R_16F, BF16 = CUDA_R_16BF;
    const cublasLtEpilogue_t plain = CUBLASLT_EPILOGUE_DEFAULT, bias = CUBLASLT_EPILOGUE_BIAS;
    const cublasLtEpilogue_t reluBias = CUBLASLT_EPILOGUE_RELU_AUX_BIAS;
    const NarrowCase cases[] = {
        {"fp16 col plain", F16, false, plain, 1.0f, 0.0f, 1},
        {"fp16 row plain scaled batched", F16, true, plain, -2.0f, 0.0f, 2},
        {"fp16 col beta", F16, false, plain, 1.0f, 0.5f, 1},
        {"fp16 row bias beta batched", F16, true, bias, 0.5f, 1.0f, 2},
        {"fp16 col bias", F16, false, bias, 1.0f, 0.0f, 2},
        {"fp16 col relu bias batched", F16, false, reluBias, 1.0f, 0.25f, 2},
        {"bf16 row bias beta", BF16, true, bias, 1.0f, 1.0f, 1},
        {"bf16 col plain batched", BF16, false, plain, 4.0f, 0.0f, 2},
    };
    for (const NarrowCase &g : cases) runCase(g, handle);
}

}  // namespace
