// A GEMM whose row count varies from launch to launch (packed ragged rows): one measured kernel per
// capacity bucket, and at launch the smallest bucket that holds the live rows. The GEMM computes
// only the live rows: a launch below the bucket's capacity runs the bucket's algorithm on layouts of
// the live row count, so rows past the live ones are neither read nor written.
#pragma once

#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace VexaImplementation {

/// `selection` with its split of the inner dimension cut to `innerDimension` slices when it has more
/// (Note [A bucket's algorithm on fewer rows] in BucketedCublasGemm.cpp).
CublasKernelSelection selectionForInnerDimension(CublasKernelSelection selection, int innerDimension);

/// Which operand's rows follow the live row count.
enum class BucketedCublasGemmRowBinding : uint8_t { RowsA = 1, RowsB = 2, RowsAAndB = 3 };

/// The GEMM shape at full capacity.
struct BucketedCublasGemmShape {
    int rowsA = 0, colsA = 0, rowsB = 0, colsB = 0;
    int ldA = 0, ldB = 0, ldC = 0, ldD = 0;
    bool transposeA = false, transposeB = false;
};

class BucketedCublasGemm {
   public:
    struct Entry {
        uint64_t capacityRows = 0;
        BucketedCublasGemmShape shape;
        CublasKernel kernel;
        CublasKernelSelection selection;
        /// Kernels of the bucket's algorithm for live row counts below the capacity, built on first use.
        std::unique_ptr<std::map<uint64_t, CublasKernel>> liveKernels;
        std::unique_ptr<std::mutex> liveKernelsMutex;
    };

    /// Measures and materialises one kernel per capacity bucket of `fullCapacityRows`.
    static BucketedCublasGemm build(int gpuNum, unsigned long fullCapacityRows, BucketedCublasGemmShape fullShape,
                                    BucketedCublasGemmRowBinding rowBinding,
                                    const CublasMatrixMultiply::MatmulDataTypes &dataTypes, bool allowWorkspace);

    const Entry &selectBucket(unsigned long rows) const;
    Entry &selectBucket(unsigned long rows);
    uint64_t getSelectedCapacityRows(unsigned long rows) const { return selectBucket(rows).capacityRows; }
    BucketedCublasGemmShape getSelectedShape(unsigned long rows) const { return selectBucket(rows).shape; }
    const CublasKernelRequirement &getSelectedKernelRequirement(unsigned long rows) const {
        return selectBucket(rows).kernel.getCublasKernelRequirement();
    }
    CublasKernelSelection getSelectedKernelSelectionForTests(unsigned long rows) const {
        return selectBucket(rows).selection;
    }
    uint64_t getSelectedExecutionStateIdForTests(unsigned long rows) const {
        return selectBucket(rows).kernel.executionStateId();
    }
    const std::vector<uint64_t> &getCapacities() const { return capacities; }

    /// Runs the GEMM on the live `rows` of the bound operands (0 rows enqueue nothing). The caller
    /// has validated the tensors for the selected capacity.
    cublasStatus_t launchUncheckedPrevalidated(unsigned long rows, Tensor A, Tensor B, Tensor C, Tensor D,
                                               std::optional<Tensor> workspace, const float *alpha,
                                               const float *beta, Stream stream,
                                               CublasScalarPointerMode pointerMode,
                                               CublasFp8MatmulScales fp8Scales = {});

   private:
    BucketedCublasGemmShape shapeWithRows(uint64_t rows) const;

    uint64_t fullCapacityRows = 0;
    BucketedCublasGemmRowBinding rowBinding = BucketedCublasGemmRowBinding::RowsA;
    BucketedCublasGemmShape fullShape;
    std::vector<uint64_t> capacities;
    std::vector<Entry> entries;
};

}  // namespace VexaImplementation
