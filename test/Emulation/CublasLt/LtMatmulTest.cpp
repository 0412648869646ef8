// cublasLtMatmul of the emulation against a host reference in double: every supported type pair,
// both orders, transposes, leading dimensions wider than the rows, strided batches, scales, AMAX_D,
// beta accumulation and in-place results, with guard bands around every output.
#include "LtTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

using namespace LtTest;

namespace {

// Drives cublasLtMatmul through tables of cases and checks each result against a triple loop in
// double. For one GemmCase, runCase derives the storage shapes, fills the buffers, sets up
// descriptor and layouts, runs the product on the fixture's stream and compares D element by
// element. The shape helpers serve both the layouts handed to the library and the host's indexing,
// so the two agree on where an element lies. A last sweep over the whole D buffer finds writes to
// padding or to the gaps between batches.
struct GemmCase {
    const char *name;
    cublasComputeType_t compute;
    // Type in which alpha and beta are passed; for CUDA_R_32I runCase converts the floats below to
    // int32 first.
    cudaDataType scaleType;
    cudaDataType a, b, c, d;
    int m, n, k;
    bool transA, transB, rowMajor;
    // Elements added to the leading dimension of A, B, C and D alike.
    int ldPad;
    int batch;
    float alpha, beta;
    bool scales;   // A/B/C scale pointers, and a D scale and AMAX_D when D is FP8
    bool inPlace;  // C and D are one buffer
};

/// Relative tolerance of one case: the output type's rounding, or the compute type's input rounding.
double tolerance(const GemmCase &g) {
    double tol = 2e-6;
    switch (g.d) {
    case CUDA_R_16F: tol = 2e-3; break;
    case CUDA_R_16BF: tol = 1.6e-2; break;
    case CUDA_R_8F_E4M3: tol = 1.3e-1; break;
    case CUDA_R_8F_E5M2: tol = 2.6e-1; break;
    default: break;
    }
    // The larger tolerance wins: an fp32 result computed with FAST_16BF gets 1.6e-2, not 2e-6.
    switch (g.compute) {
    case CUBLAS_COMPUTE_32F_FAST_16F:
    case CUBLAS_COMPUTE_32F_FAST_TF32: tol = std::max(tol, 2e-3); break;
    case CUBLAS_COMPUTE_32F_FAST_16BF: tol = std::max(tol, 1.6e-2); break;
    default: break;
    }
    return tol;
}

// int8 gets a wider range because few whole numbers lie within 1.
double inputRange(cudaDataType type) { return type == CUDA_R_8I ? 9.0 : 1.0; }

// Storage of one operand as it lies in memory, before any transpose. The span counts elements from
// the first to the last of one matrix; the stride is the distance between batch starts, 0 for a
// single matrix.
struct Shapes {
    uint64_t rows, cols;
    int64_t ld, span, stride;
};

// Example: 6 x 9, column-major, pad 2, batch 3 gives ld = 8, span = 8 * 8 + 6 = 70 and stride =
// 73.
Shapes shapesOf(uint64_t rows, uint64_t cols, bool rowMajor, int pad, int batch) {
    Shapes s{rows, cols, 0, 0, 0};
    const uint64_t outer = rowMajor ? rows : cols, inner = rowMajor ? cols : rows;
    s.ld = static_cast<int64_t>(inner) + pad;
    // The last row or column carries no padding, so an unbatched buffer ends right at its last
    // element and the guard band follows directly.
    s.span = static_cast<int64_t>((outer - 1) * s.ld + inner);
    s.stride = batch > 1 ? s.span + 3 : 0;
    return s;
}

int64_t offsetOf(const Shapes &s, bool rowMajor, int64_t i, int64_t j) { return rowMajor ? i * s.ld + j : i + j * s.ld; }

// The last batch needs its span but no gap after it: with stride 73, span 70 and batch 3 that is 2
// * 73 + 70 = 216 elements.
size_t countOf(const Shapes &s, int batch) { return static_cast<size_t>(batch > 1 ? (batch - 1) * s.stride + s.span : s.span); }

class LtMatmul : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
        ASSERT_EQ(cublasLtCreate(&handle), CUBLAS_STATUS_SUCCESS);
    }
    void TearDown() override {
        cublasLtDestroy(handle);
        cudaStreamDestroy(stream);
    }
    cudaStream_t stream = nullptr;
    cublasLtHandle_t handle = nullptr;
};

// A failed ASSERT leaves this function but not the loop that calls it, so later cases still run;
// the trace names the case in each failure message.
void runCase(const GemmCase &g, cublasLtHandle_t handle, cudaStream_t stream) {
    SCOPED_TRACE(g.name);
    // Seeded anew for each case, so a case's data does not depend on its place in the table.
    std::mt19937 random(1234);
    // op(A) is m x k, so a transposed A is stored as k x m. With m = 33, k = 65, row-major and pad
    // 3, that is 65 rows with a leading dimension of 36.
    const Shapes sa = shapesOf(g.transA ? g.k : g.m, g.transA ? g.m : g.k, g.rowMajor, g.ldPad, g.batch);
    const Shapes sb = shapesOf(g.transB ? g.n : g.k, g.transB ? g.k : g.n, g.rowMajor, g.ldPad, g.batch);
    const Shapes sc = shapesOf(g.m, g.n, g.rowMajor, g.ldPad, g.batch);
    DeviceMatrix A(g.a, countOf(sa, g.batch)), B(g.b, countOf(sb, g.batch)), C(g.c, countOf(sc, g.batch));
    DeviceMatrix Dseparate(g.d, countOf(sc, g.batch));
    A.randomize(random, inputRange(g.a));
    B.randomize(random, inputRange(g.b));
    C.randomize(random, inputRange(g.c));
    Dseparate.randomize(random, 1.0);
    // In place, D is C itself. The reference then still needs C's input values, which it takes
    // from the host copy and not from the downloaded result.
    DeviceMatrix &D = g.inPlace ? C : Dseparate;

    cublasLtMatmulDesc_t desc = nullptr;
    ASSERT_EQ(cublasLtMatmulDescCreate(&desc, g.compute, g.scaleType), CUBLAS_STATUS_SUCCESS);
    setDesc<int32_t>(desc, CUBLASLT_MATMUL_DESC_TRANSA, g.transA ? CUBLAS_OP_T : CUBLAS_OP_N);
    setDesc<int32_t>(desc, CUBLASLT_MATMUL_DESC_TRANSB, g.transB ? CUBLAS_OP_T : CUBLAS_OP_N);
    const bool fp8D = g.d == CUDA_R_8F_E4M3 || g.d == CUDA_R_8F_E5M2;
    const double scaleA = g.scales ? 0.5 : 1.0, scaleB = g.scales ? 4.0 : 1.0, scaleC = g.scales ? 2.0 : 1.0;
    const double scaleD = g.scales && fp8D ? 0.25 : 1.0;
    // Slots 0 to 3 hold the scales for A, B, C and D; slot 4 receives AMAX_D. It starts at -1,
    // which no maximum of absolute values can equal, so a missing write shows.
    DeviceMatrix scaleBuffer(CUDA_R_32F, 5);
    scaleBuffer.host = {scaleA, scaleB, scaleC, scaleD, -1.0};
    scaleBuffer.upload();
    auto scalePointer = [&](int index) { return static_cast<const void *>(static_cast<float *>(scaleBuffer.data()) + index); };
    if (g.scales) {
        setDesc(desc, CUBLASLT_MATMUL_DESC_A_SCALE_POINTER, scalePointer(0));
        setDesc(desc, CUBLASLT_MATMUL_DESC_B_SCALE_POINTER, scalePointer(1));
        setDesc(desc, CUBLASLT_MATMUL_DESC_C_SCALE_POINTER, scalePointer(2));
        if (fp8D) {
            setDesc(desc, CUBLASLT_MATMUL_DESC_D_SCALE_POINTER, scalePointer(3));
            // The library writes through this pointer, unlike the scale pointers, hence the cast.
            setDesc(desc, CUBLASLT_MATMUL_DESC_AMAX_D_POINTER, const_cast<void *>(scalePointer(4)));
        }
    }
    auto layoutOf = [&](cudaDataType type, const Shapes &s) {
        return makeLayout(type, s.rows, s.cols, s.ld, g.rowMajor, g.batch, s.stride);
    };
    // C and D share one shape and differ only in element type.
    cublasLtMatrixLayout_t la = layoutOf(g.a, sa), lb = layoutOf(g.b, sb), lc = layoutOf(g.c, sc), ld = layoutOf(g.d, sc);

    int32_t alphaInt = static_cast<int32_t>(g.alpha), betaInt = static_cast<int32_t>(g.beta);
    // The choice follows the scale type and not the compute type: the saturating int8 case
    // computes in 32I but passes alpha = 0.5 as a float, which an int32 would cut to 0.
    const void *alpha = g.scaleType == CUDA_R_32I ? static_cast<const void *>(&alphaInt) : &g.alpha;
    const void *beta = g.scaleType == CUDA_R_32I ? static_cast<const void *>(&betaInt) : &g.beta;
    ASSERT_EQ(cublasLtMatmul(handle, desc, alpha, A.data(), la, B.data(), lb, beta, C.data(), lc, D.data(), ld, nullptr,
                             nullptr, 0, stream),
              CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    const std::vector<double> out = D.download();
    const bool integerOut = g.d == CUDA_R_8I || g.d == CUDA_R_32I;
    const double tol = tolerance(g);
    double amax = 0;
    std::vector<double> expectedD = D.host;  // elements outside the matrices stay as they were
    for (int batch = 0; batch < g.batch; ++batch) {
        for (int i = 0; i < g.m; ++i) {
            for (int j = 0; j < g.n; ++j) {
                // The magnitude sums absolute terms, because rounding error grows with the terms
                // and not with their sum: 1 and -1 cancel to 0 but still allow an error relative
                // to 2.
                double sum = 0, magnitude = 0;
                for (int kk = 0; kk < g.k; ++kk) {
                    // With a transpose, element (i, kk) of op(A) is element (kk, i) of the stored
                    // matrix.
                    const double a = A.host[batch * sa.stride + (g.transA ? offsetOf(sa, g.rowMajor, kk, i) : offsetOf(sa, g.rowMajor, i, kk))];
                    const double b = B.host[batch * sb.stride + (g.transB ? offsetOf(sb, g.rowMajor, j, kk) : offsetOf(sb, g.rowMajor, kk, j))];
                    sum += a * b;
                    magnitude += std::fabs(a * b);
                }
                const int64_t at = batch * sc.stride + offsetOf(sc, g.rowMajor, i, j);
                const double c = C.host[at];
                double expected = g.alpha * scaleA * scaleB * sum + g.beta * scaleC * c;
                magnitude = std::fabs(g.alpha * scaleA * scaleB) * magnitude + std::fabs(g.beta * scaleC * c);
                // Taken before the D scale is applied, so AMAX_D is expected to describe the
                // unscaled result.
                amax = std::max(amax, std::fabs(expected));
                expected *= scaleD;
                if (integerOut) {
                    const double low = g.d == CUDA_R_8I ? -128 : -2147483648.0, high = g.d == CUDA_R_8I ? 127 : 2147483647.0;
                    // Integer results must match exactly: round first, ties to even in the default
                    // rounding mode, then saturate. 2.5 becomes 2, and 200 becomes 127 in int8.
                    ASSERT_EQ(out[at], std::clamp(std::nearbyint(expected), low, high)) << i << "," << j;
                } else {
                    // The bound shrinks with the D scale as the result does: magnitude 8, scale
                    // 0.25 and tolerance 0.13 allow 0.26. The added 1e-6 keeps it above zero when
                    // all terms vanish.
                    ASSERT_NEAR(out[at], expected, tol * magnitude * scaleD + 1e-6) << i << "," << j << " batch " << batch;
                }
                // Elements already checked are set to the actual output, so the sweep below can
                // fail only on elements outside the matrices.
                expectedD[at] = out[at];
            }
        }
    }
    for (size_t e = 0; e < out.size(); ++e) ASSERT_EQ(out[e], expectedD[e]) << "padding element " << e << " changed";
    EXPECT_TRUE(D.guardsIntact());
    if (g.scales && fp8D) {
        const double reportedAmax = scaleBuffer.download()[4];
        // Within one percent, as the maximum is computed in the emulation's precision and the
        // reference in double.
        EXPECT_NEAR(reportedAmax, amax, 1e-2 * amax);
    }
    for (cublasLtMatrixLayout_t layout : {la, lb, lc, ld}) cublasLtMatrixLayoutDestroy(layout);
    cublasLtMatmulDescDestroy(desc);
}

TEST_F(LtMatmul, ProductsMatchTheHostReferenceForEverySupportedTypeCombination) {
    const cudaDataType F32 = CUDA_R_32F, F16 = CUDA_R_16F, BF16 = CUDA_R_16BF, I8 = CUDA_R_8I, I32 = CUDA_R_32I;
    const cudaDataType E4 = CUDA_R_8F_E4M3, E5 = CUDA_R_8F_E5M2;
    const cublasComputeType_t C32 = CUBLAS_COMPUTE_32F;
    // After the name and compute type, the columns give the scale type, the types of A, B, C and
    // D, then m, n, k, transA, transB, rowMajor, ldPad, batch, alpha, beta, scales and inPlace.
    // C's type may differ from D's, as in the FP8 outputs that take an fp16 C.
    const GemmCase cases[] = {
        {"fp32 col NN", C32, F32, F32, F32, F32, F32, 7, 5, 9, false, false, false, 0, 1, 1.0f, 0.0f, false, false},
        {"fp32 row TN padded", C32, F32, F32, F32, F32, F32, 33, 17, 65, true, false, true, 3, 1, 0.5f, 0.25f, false, false},
        {"fp32 col NT batched", C32, F32, F32, F32, F32, F32, 6, 9, 4, false, true, false, 2, 3, 1.0f, 1.0f, false, false},
        {"fp32 row TT in place", CUBLAS_COMPUTE_32F_PEDANTIC, F32, F32, F32, F32, F32, 8, 3, 5, true, true, true, 1, 1, -1.0f, 1.0f, false, true},
        {"fp32 scaled", C32, F32, F32, F32, F32, F32, 5, 6, 7, false, false, true, 0, 1, 1.0f, 0.5f, true, false},
        {"fp32 tf32 compute", CUBLAS_COMPUTE_32F_FAST_TF32, F32, F32, F32, F32, F32, 33, 17, 65, false, false, true, 0, 1, 1.0f, 0.0f, false, false},
        {"fp32 fp16 compute", CUBLAS_COMPUTE_32F_FAST_16F, F32, F32, F32, F32, F32, 9, 7, 31, false, true, true, 0, 1, 1.0f, 1.0f, false, false},
        {"fp32 bf16 compute", CUBLAS_COMPUTE_32F_FAST_16BF, F32, F32, F32, F32, F32, 9, 7, 31, true, false, false, 0, 2, 1.0f, 0.0f, false, false},
        {"fp16 row", C32, F32, F16, F16, F16, F16, 65, 33, 17, false, false, true, 0, 1, 1.0f, 1.0f, false, false},
        {"fp16 to fp32 batched", C32, F32, F16, F16, F32, F32, 12, 10, 20, true, false, false, 1, 2, 1.0f, 0.5f, false, false},
        {"bf16 row NT padded", C32, F32, BF16, BF16, BF16, BF16, 20, 14, 40, false, true, true, 2, 1, 1.0f, 0.0f, false, false},
        {"bf16 to fp32 large", C32, F32, BF16, BF16, F32, F32, 130, 70, 260, false, false, true, 0, 1, 1.0f, 1.0f, false, false},
        {"int8 to fp32", C32, F32, I8, I8, F32, F32, 11, 13, 33, false, false, true, 0, 1, 1.0f, 1.0f, false, false},
        {"int8 to int8 saturating", CUBLAS_COMPUTE_32I, F32, I8, I8, I8, I8, 12, 8, 16, true, false, false, 0, 2, 0.5f, 1.0f, false, false},
        {"int8 to int32", CUBLAS_COMPUTE_32I, I32, I8, I8, I32, I32, 10, 9, 40, false, false, true, 0, 1, 2.0f, 1.0f, false, false},
        {"e4m3 to fp32 scaled", C32, F32, E4, E4, F32, F32, 16, 8, 32, true, false, false, 0, 1, 1.0f, 0.0f, true, false},
        {"e4m3 x e5m2 to bf16", C32, F32, E4, E5, BF16, BF16, 8, 12, 16, true, false, false, 0, 1, 1.0f, 1.0f, false, false},
        {"e5m2 x e4m3 to e5m2 scaled", C32, F32, E5, E4, F16, E5, 8, 6, 16, true, false, false, 0, 1, 1.0f, 1.0f, true, false},
        {"e4m3 to e4m3 scaled", C32, F32, E4, E4, F16, E4, 10, 8, 32, true, false, false, 0, 1, 1.0f, 0.5f, true, false},
    };
    for (const GemmCase &g : cases) runCase(g, handle, stream);
}

// Products of some 2^24 multiply-adds and more run in blocks of their result's rows (row-major) or
// columns (column-major) on several threads, the last block taking the rest: every block must read
// its own part of op(A) or op(B) and write only its own part of D.
TEST_F(LtMatmul, ProductsLargeEnoughToRunInBlocksMatchTheHostReference) {
    const cudaDataType F32 = CUDA_R_32F, I8 = CUDA_R_8I, I32 = CUDA_R_32I;
    const cublasComputeType_t C32 = CUBLAS_COMPUTE_32F;
    // Each m * n * k exceeds 2^24 = 16777216; the smallest is 99 * 205 * 850 = 17250750 per batch.
    // Keep new sizes above that, or the case may no longer be split into blocks.
    const GemmCase cases[] = {
        {"fp32 row NN", C32, F32, F32, F32, F32, F32, 203, 97, 900, false, false, true, 0, 1, 1.0f, 0.0f, false, false},
        {"fp32 row TT padded in place", C32, F32, F32, F32, F32, F32, 150, 130, 900, true, true, true, 3, 1, 0.5f, 1.0f, false, true},
        {"fp32 col TN padded batched", C32, F32, F32, F32, F32, F32, 99, 205, 850, true, false, false, 2, 2, 1.0f, 0.5f, false, false},
        {"fp32 col NT", C32, F32, F32, F32, F32, F32, 64, 300, 1000, false, true, false, 0, 1, 1.0f, 0.0f, false, false},
        {"fp32 row NT tall, in larger blocks", C32, F32, F32, F32, F32, F32, 3100, 64, 90, false, true, true, 1, 1, 1.0f, 0.0f, false, false},
        {"int8 to int32 col", CUBLAS_COMPUTE_32I, I32, I8, I8, I32, I32, 120, 150, 1000, false, false, false, 0, 1, 1.0f, 1.0f, false, false},
    };
    for (const GemmCase &g : cases) runCase(g, handle, stream);
}

}  // namespace
