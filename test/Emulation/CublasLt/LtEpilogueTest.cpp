// Epilogues of the emulated cublasLtMatmul against a host reference: bias, ReLU and GELU forward
// with their auxiliary outputs, the backward forms that read them, and the bias gradients.
#include "LtTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace LtTest;

namespace {

// Runs cublasLtMatmul on random fp32 matrices with an epilogue set, and compares what lands in D,
// the auxiliary buffer and the bias buffer with values computed on the host. The fixture owns A,
// B, bias, D and the layouts; run() builds a descriptor for one epilogue and returns a host copy
// of D, while product() gives the plain A * B element. Runs within a test share these buffers, and
// the BGRAD epilogues write to the bias buffer that forward ones read, so forward runs come first.
// The large test uses its own buffers and demands equal floats instead of a tolerance.
constexpr int m = 24, n = 10, k = 16;
constexpr int auxLd = 128;  // ReLU masks need 128-element columns

double gelu(double x) { return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x))); }
// Product rule on gelu(): the first term differentiates 0.5 * x, the second the tanh, whose
// derivative is 1 - t * t times that of its argument. At x = 0, t is 0 and the result is 0.5.
double geluDerivative(double x) {
    const double t = std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x));
    return 0.5 * (1 + t) + 0.5 * x * (1 - t * t) * 0.7978845608028654 * (1 + 3 * 0.044715 * x * x);
}

class LtEpilogue : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        ASSERT_EQ(cublasLtCreate(&handle), CUBLAS_STATUS_SUCCESS);
        std::mt19937 random(11);
        A.randomize(random, 1.0);
        B.randomize(random, 1.0);
        bias.randomize(random, 1.0);
        la = makeLayout(CUDA_R_32F, m, k, m, false);
        lb = makeLayout(CUDA_R_32F, k, n, k, false);
        ld = makeLayout(CUDA_R_32F, m, n, m, false);
    }
    void TearDown() override {
        for (cublasLtMatrixLayout_t layout : {la, lb, ld}) cublasLtMatrixLayoutDestroy(layout);
        cublasLtDestroy(handle);
    }

    /// Runs D = epilogue(A * B) (column-major, no C) and returns D.
    std::vector<double> run(cublasLtEpilogue_t epilogue, void *aux) {
        cublasLtMatmulDesc_t desc = nullptr;
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and
        // this function returns a vector.
        EXPECT_EQ(cublasLtMatmulDescCreate(&desc, CUBLAS_COMPUTE_32F, CUDA_R_32F), CUBLAS_STATUS_SUCCESS);
        setDesc<uint32_t>(desc, CUBLASLT_MATMUL_DESC_EPILOGUE, epilogue);
        // Set for all epilogues alike: the forward ones read this buffer, while DRELU_BGRAD and
        // BGRADB store their gradient in it despite the const type.
        setDesc<const void *>(desc, CUBLASLT_MATMUL_DESC_BIAS_POINTER, bias.data());
        setDesc<void *>(desc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_POINTER, aux);
        setDesc<int64_t>(desc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_LD, auxLd);
        const float alpha = 1.0f, beta = 0.0f;
        EXPECT_EQ(cublasLtMatmul(handle, desc, &alpha, A.data(), la, B.data(), lb, &beta, nullptr, ld, D.data(), ld,
                                 nullptr, nullptr, 0, nullptr),
                  CUBLAS_STATUS_SUCCESS);
        // The product was queued on the default stream, so wait for it before the descriptor goes
        // away and D is read.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        cublasLtMatmulDescDestroy(desc);
        return D.download();
    }

    // Both matrices are column-major, so a step of kk moves m elements in A but one element in B.
    double product(int i, int j) const {
        double sum = 0;
        for (int kk = 0; kk < k; ++kk) sum += A.host[i + kk * m] * B.host[kk + j * k];
        return sum;
    }

    // gtest calls TearDown even after a failed ASSERT in SetUp, so these start as null rather than
    // indeterminate.
    cublasLtHandle_t handle = nullptr;
    cublasLtMatrixLayout_t la = nullptr, lb = nullptr, ld = nullptr;
    DeviceMatrix A{CUDA_R_32F, m * k}, B{CUDA_R_32F, k * n}, D{CUDA_R_32F, m * n}, bias{CUDA_R_32F, m};
};

TEST_F(LtEpilogue, ForwardEpiloguesApplyBiasActivationAndKeepTheirAuxiliaryOutput) {
    DeviceMatrix preActivation(CUDA_R_32F, auxLd * n);
    const std::vector<double> geluOut = run(CUBLASLT_EPILOGUE_GELU_AUX_BIAS, preActivation.data());
    const std::vector<double> aux = preActivation.download();
    // The mask holds one bit per element, padding included: 128 * 10 / 8 = 160 bytes.
    DeviceMatrix mask(CUDA_R_8I, auxLd * n / 8);
    const std::vector<double> reluOut = run(CUBLASLT_EPILOGUE_RELU_AUX_BIAS, mask.data());
    const std::vector<double> maskBytes = mask.download();
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < m; ++i) {
            const double x = product(i, j) + bias.host[i];
            // Columns lie auxLd apart here but m apart in D: element (2, 3) is at 386 in aux and
            // at 74 in geluOut.
            EXPECT_NEAR(aux[i + j * auxLd], x, 1e-5);
            EXPECT_NEAR(geluOut[i + j * m], gelu(x), 1e-5);
            EXPECT_NEAR(reluOut[i + j * m], std::max(x, 0.0), 1e-5);
            const int bitIndex = i + j * auxLd;
            // The mask is downloaded as signed int8, so a byte with its top bit set arrives
            // negative; the & 0xff turns -128 back into 128.
            const int byte = static_cast<int>(maskBytes[bitIndex / 8]) & 0xff;
            // Bits count from the low end of each byte: element (9, 1) has bit index 137, which is
            // bit 1 of byte 17.
            EXPECT_EQ((byte >> (bitIndex % 8)) & 1, x > 0 ? 1 : 0) << i << "," << j;
        }
    EXPECT_TRUE(preActivation.guardsIntact());
    EXPECT_TRUE(mask.guardsIntact());
}

TEST_F(LtEpilogue, BackwardEpiloguesGateByTheirAuxiliaryInputAndReduceBiasGradients) {
    // The forward pass's outputs feed the backward pass: gradients pass where the input was positive.
    DeviceMatrix mask(CUDA_R_8I, auxLd * n / 8);
    DeviceMatrix preActivation(CUDA_R_32F, auxLd * n);
    // Both forward runs must precede the DRELU_BGRAD run below, which replaces the bias they add.
    run(CUBLASLT_EPILOGUE_RELU_AUX_BIAS, mask.data());
    run(CUBLASLT_EPILOGUE_GELU_AUX_BIAS, preActivation.data());
    const std::vector<double> x = preActivation.download();
    const std::vector<double> dRelu = run(CUBLASLT_EPILOGUE_DRELU_BGRAD, mask.data());
    // Copy the gradient out now, since the BGRADB run stores its own result in the same buffer.
    const std::vector<double> reluBiasGradient = bias.download();
    const std::vector<double> dGelu = run(CUBLASLT_EPILOGUE_DGELU, preActivation.data());
    run(CUBLASLT_EPILOGUE_BGRADB, nullptr);
    const std::vector<double> bGradB = bias.download();
    for (int i = 0; i < m; ++i) {
        double rowSum = 0;
        for (int j = 0; j < n; ++j) {
            // This value comes from the GELU run but also decides the ReLU gate: both forward runs
            // had the same A, B and bias, hence the same pre-activation.
            const double forward = x[i + j * auxLd];
            const double expectedRelu = forward > 0 ? product(i, j) : 0.0;
            EXPECT_NEAR(dRelu[i + j * m], expectedRelu, 1e-5);
            EXPECT_NEAR(dGelu[i + j * m], product(i, j) * geluDerivative(forward), 1e-4);
            // The bias gradient sums the gated values, so elements zeroed by the mask add nothing
            // to their row.
            rowSum += expectedRelu;
        }
        EXPECT_NEAR(reluBiasGradient[i], rowSum, 1e-4);
    }
    // BGRADB yields one sum per column of B, so the first n = 10 of the bias buffer's 24 elements
    // are checked.
    for (int j = 0; j < n; ++j) {
        double columnSum = 0;
        for (int kk = 0; kk < k; ++kk) columnSum += B.host[kk + j * k];
        EXPECT_NEAR(bGradB[j], columnSum, 1e-5);
    }
}

// A product large enough that its epilogue's rows run on the kernel workers: every element is the
// one-thread arithmetic's, bit for bit. With k = 1 the product of each element is one rounded multiply,
// so the reference is exact in float.
TEST(LtLargeEpilogue, RowsOnTheWorkersGiveTheBitsOfOneLoop) {
    constexpr int rows = 1024, cols = 512;
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    cublasLtHandle_t handle = nullptr;
    ASSERT_EQ(cublasLtCreate(&handle), CUBLAS_STATUS_SUCCESS);
    std::mt19937 random(5);
    // a is a 1024 x 1 column and b a 1 x 512 row, so D is their outer product.
    DeviceMatrix a(CUDA_R_32F, rows), b(CUDA_R_32F, cols), bias(CUDA_R_32F, rows), d(CUDA_R_32F, size_t(rows) * cols),
        preActivation(CUDA_R_32F, size_t(rows) * cols);
    a.randomize(random, 3.0);
    b.randomize(random, 3.0);
    bias.randomize(random, 1.0);
    cublasLtMatrixLayout_t la = makeLayout(CUDA_R_32F, rows, 1, rows, false), lb = makeLayout(CUDA_R_32F, 1, cols, 1, false),
                           ld = makeLayout(CUDA_R_32F, rows, cols, rows, false);
    cublasLtMatmulDesc_t desc = nullptr;
    ASSERT_EQ(cublasLtMatmulDescCreate(&desc, CUBLAS_COMPUTE_32F, CUDA_R_32F), CUBLAS_STATUS_SUCCESS);
    setDesc<uint32_t>(desc, CUBLASLT_MATMUL_DESC_EPILOGUE, CUBLASLT_EPILOGUE_GELU_AUX_BIAS);
    setDesc<const void *>(desc, CUBLASLT_MATMUL_DESC_BIAS_POINTER, bias.data());
    setDesc<void *>(desc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_POINTER, preActivation.data());
    // With the leading dimension equal to the row count the auxiliary columns have no padding, and
    // aux and out share one index.
    setDesc<int64_t>(desc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_LD, rows);
    const float alpha = 1.0f, beta = 0.0f;
    ASSERT_EQ(cublasLtMatmul(handle, desc, &alpha, a.data(), la, b.data(), lb, &beta, nullptr, ld, d.data(), ld, nullptr,
                             nullptr, 0, nullptr),
              CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<double> out = d.download(), aux = preActivation.download();
    int wrong = 0;
    for (int j = 0; j < cols; ++j)
        for (int i = 0; i < rows; ++i) {
            // Float throughout, and in this order of operations: evaluating in double or
            // regrouping the factors could change the last bit and count as a mismatch.
            const float x = float(a.host[i]) * float(b.host[j]) + float(bias.host[i]);
            const float inner = 0.7978845608028654f * (x + 0.044715f * x * x * x);
            const float expected = 0.5f * x * (1.0f + std::tanh(inner));
            // Adds at most one per element, whether aux, out or both differ. Counting keeps a
            // broad failure to a single message instead of up to 524288.
            wrong += float(aux[i + size_t(j) * rows]) != x || float(out[i + size_t(j) * rows]) != expected;
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(d.guardsIntact());
    EXPECT_TRUE(preActivation.guardsIntact());
    cublasLtMatmulDescDestroy(desc);
    for (cublasLtMatrixLayout_t layout : {la, lb, ld}) cublasLtMatrixLayoutDestroy(layout);
    cublasLtDestroy(handle);
}

}  // namespace
