// The bucketed GEMM over packed ragged rows: bucket selection, its build errors, and launches that
// compute exactly the live rows of the selected bucket.
#include "MatmulTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"
#include "Utilities/TensorOperations/Matmul/BucketedCublasGemm.h"
#include "Utilities/TensorOperations/Matmul/CublasKernel.h"

#include <optional>

#include <gtest/gtest.h>

using namespace VexaImplementation;
using namespace MatmulTest;
using VexaTest::thrownText;

namespace {

// Checks a GEMM whose row count changes from launch to launch while its kernels are prepared for a
// few fixed capacities. A launch picks the smallest bucket that holds its rows, then computes just
// those rows, which the tests confirm by comparing the rest of the output with its earlier
// content. The last test covers the case where the varying size is the inner dimension, so that an
// algorithm's split must be cut to fit. Operands are filled from fixed seeds, and a host reference
// supplies the expected elements.
constexpr int K = 6, N = 8, capacity = 20;
// A is 20 x 6 and B is 6 x 8, with rows stored back to back, so each leading dimension equals its
// matrix's column count.
const BucketedCublasGemmShape fullShape{capacity, K, K, N, K, N, N, N, false, false};
const CublasMatrixMultiply::MatmulDataTypes fp32 = CublasMatrixMultiply::sameTypeMatmulDataTypes(DataType::FP32);

TEST(BucketedGemm, BuildRefusesInvalidBindingsAndCapacities) {
    // The value 0, cast to the binding type, must be rejected as no valid binding.
    EXPECT_EQ(thrownText([] { BucketedCublasGemm::build(0, capacity, fullShape, static_cast<BucketedCublasGemmRowBinding>(0), fp32, true); }),
              "BucketedCublasGemm requires a valid row binding.");
    // 2147483648 is 2^31, one more than an int can hold. It also differs from the shape's 20 rows,
    // so the range is checked before the match.
    EXPECT_EQ(thrownText([] { BucketedCublasGemm::build(0, 2147483648ul, fullShape, BucketedCublasGemmRowBinding::RowsA, fp32, true); }),
              "BucketedCublasGemm requires fullCapacityRows in the cuBLASLt int dimension range.");
    EXPECT_EQ(thrownText([] { BucketedCublasGemm::build(0, 19, fullShape, BucketedCublasGemmRowBinding::RowsA, fp32, true); }),
              "BucketedCublasGemm full shape rowsA must equal fullCapacityRows when rowsA is bucketed.");
    // A default-constructed object has no buckets, so selecting one must throw.
    EXPECT_EQ(thrownText([] { BucketedCublasGemm().selectBucket(3); }), "BucketedCublasGemm has not been built.");
}

TEST(BucketedGemm, LaunchesComputeOnlyTheLiveRowsOfTheirBucket) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    Stream stream(0);
    std::mt19937 random{3};
    BucketedCublasGemm gemm =
        BucketedCublasGemm::build(0, capacity, fullShape, BucketedCublasGemmRowBinding::RowsA, fp32, true);
    // The last bucket is the full capacity, 20, rather than the next doubling, 32.
    EXPECT_EQ(gemm.getCapacities(), (std::vector<uint64_t>{8, 16, 20}));
    // Zero rows still map to the smallest bucket, an exact 16 stays in its own, and 17 moves up to
    // 20.
    EXPECT_EQ(gemm.getSelectedCapacityRows(0), 8u);
    EXPECT_EQ(gemm.getSelectedCapacityRows(16), 16u);
    EXPECT_EQ(gemm.getSelectedShape(17).rowsA, 20);
    // 5 rows use the bucket of 8 and 9 rows the bucket of 16, and each bucket needs its own
    // execution state.
    EXPECT_NE(gemm.getSelectedExecutionStateIdForTests(5), gemm.getSelectedExecutionStateIdForTests(9));

    GpuMatrix A(DataType::FP32, capacity, K, random), B(DataType::FP32, K, N, random);
    Tensor workspace(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), TensorDescriptor(DataType::UINT8, {1 << 20}));
    const float alpha = 1.0f, beta = 0.0f;
    // Covers an empty launch, a partly filled bucket, an exactly filled one and the full capacity.
    // With 5 rows, rows 5 to 7 fit in the bucket of 8 but must stay unwritten.
    for (unsigned long rows : {0ul, 5ul, 16ul, 20ul}) {
        SCOPED_TRACE(rows);
        // A fresh random output each round gives the untouched rows known content to compare with.
        GpuMatrix D(DataType::FP32, capacity, N, random);
        const std::vector<double> before = D.host;
        // D is passed as both the added matrix and the output; with beta 0 its old content does
        // not enter the result.
        ASSERT_EQ(gemm.launchUncheckedPrevalidated(rows, A.tensor, B.tensor, D.tensor, D.tensor, workspace, &alpha,
                                                   &beta, stream, CublasScalarPointerMode::Host),
                  CUBLAS_STATUS_SUCCESS);
        stream.synchronize();
        const std::vector<double> out = D.download();
        for (int i = 0; i < capacity; ++i)
            for (int j = 0; j < N; ++j) {
                const double expected = i < static_cast<int>(rows)
                                            ? referenceElement(A, K, false, B, N, false, K, i, j, 1, 0, 0)
                                            : before[i * N + j];  // past the live rows nothing is written
                ASSERT_NEAR(out[i * N + j], expected, 1e-4) << i << "," << j;
            }
    }
}

// A bucket whose rows are the product's inner dimension: an algorithm chosen at the full rows that
// splits that dimension into more slices than a launch's live rows have is refused as it stands, and
// runs, cut to the live rows, once the bucket adapts it.
TEST(BucketedGemm, ASplitOfTheInnerDimensionIsCutToTheLiveRows) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    Stream stream(0);
    std::mt19937 random{5};
    constexpr int M = 4, inner = 64, live = 2;
    CublasMatrixMultiply &matmul = CublasMatrixMultiply::instance();
    std::optional<CublasKernelSelection> split;
    // Takes the first candidate offered for inner dimension 64 whose split has more than 2 slices.
    for (const CublasKernel &candidate :
         matmul.getHeuristicGemmKernels(100, 0, M, inner, inner, N, false, false, false, inner, N, N, N, 1 << 20, 0.0f,
                                        fp32, CublasFp8MatmulScales{}, CublasStridedBatchConfig{}))
        if (candidate.getSelectionRecipe().splitK > live) {
            split = candidate.getSelectionRecipe();
            break;
        }
    ASSERT_TRUE(split.has_value()) << "the heuristic offers an algorithm that splits the inner dimension";

    // The inner dimension shrinks to 2 but A's leading dimension stays 64, since its rows are
    // still stored 64 elements apart.
    const BucketedCublasGemmShape liveShape{M, live, live, N, inner, N, N, N, false, false};
    // Describes the problem at its live size, though the selection was chosen at the full size;
    // the mismatch is the point of the test.
    const CublasKernelRequirement requirement{
        KernelRequirement(MachineEvaluator::instance().getGpuType(0), M, live, live, N, false, false, false, inner, N,
                          N, N, true),
        CublasMatrixMultiply::makeOperationType(fp32)};
    GpuMatrix A(DataType::FP32, M, inner, random), B(DataType::FP32, inner, N, random), D(DataType::FP32, M, N, random);
    Tensor workspace(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), TensorDescriptor(DataType::UINT8, {1 << 20}));
    const float alpha = 1.0f, beta = 0.0f;
    // Returns the status instead of asserting on it, because the first launch is expected to be
    // refused.
    auto launch = [&](const CublasKernelSelection &selection) {
        return materializeCublasKernel(requirement, selection)
            .launchUncheckedPrevalidated(A.tensor.getMemPtr<void>(), B.tensor.getMemPtr<void>(),
                                         D.tensor.getMemPtr<void>(), D.tensor.getMemPtr<void>(),
                                         workspace.getMemPtr<void>(), 1 << 20, &alpha, &beta, stream,
                                         CublasScalarPointerMode::Host);
    };
    // An inner dimension of 2 cannot be divided into more than two slices.
    EXPECT_EQ(launch(*split), CUBLAS_STATUS_NOT_SUPPORTED) << "the split as chosen at the full rows";
    const CublasKernelSelection cut = selectionForInnerDimension(*split, liveShape.colsA);
    EXPECT_EQ(cut.splitK, live);
    ASSERT_EQ(launch(cut), CUBLAS_STATUS_SUCCESS);
    stream.synchronize();
    const std::vector<double> out = D.download();
    // The reference sums over just the 2 live columns of A while stepping through its rows by 64.
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j)
            ASSERT_NEAR(out[i * N + j], referenceElement(A, inner, false, B, N, false, live, i, j, 1, 0, 0), 1e-5)
                << i << "," << j;
    // The adaptation only lowers a split: 2 already fits 64, so it is not raised again.
    EXPECT_EQ(selectionForInnerDimension(cut, inner).splitK, live) << "a split that fits is kept";
}

}  // namespace
