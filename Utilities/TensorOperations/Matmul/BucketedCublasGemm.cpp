/*
 * Runs one GEMM whose row count varies from launch to launch without choosing a new algorithm for
 * each count. Building walks a list of row capacities, selects and materializes a kernel for each,
 * and keeps the selection beside it. A launch maps its live rows to a bucket: a count equal to the
 * capacity uses the prebuilt kernel, while a smaller one gets a kernel made from the bucket's
 * selection on first use and cached per count. The buckets are fixed after building; only those
 * per-count caches grow, each under its own mutex.
 */
#include "Utilities/TensorOperations/Matmul/BucketedCublasGemm.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CublasStatus.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"
#include "Utilities/TensorOperations/Matmul/RaggedCapacityBuckets.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Shapes hold row counts as int. Keeping the limit as uint64_t lets 64-bit counts be compared
// before they are narrowed.
constexpr uint64_t kMaxLtDimension = std::numeric_limits<int32_t>::max();

bool bindsRowsA(BucketedCublasGemmRowBinding binding) {
    return binding == BucketedCublasGemmRowBinding::RowsA || binding == BucketedCublasGemmRowBinding::RowsAAndB;
}
bool bindsRowsB(BucketedCublasGemmRowBinding binding) {
    return binding == BucketedCublasGemmRowBinding::RowsB || binding == BucketedCublasGemmRowBinding::RowsAAndB;
}

// Serves as the lookup key for a cached selection, so shape, leading dimensions, data types and
// workspace flag must equal those given to the kernel choice in build.
CublasKernelRequirement requirementOf(const std::string &gpuType, const BucketedCublasGemmShape &s,
                                      const CublasMatrixMultiply::MatmulDataTypes &dataTypes, bool allowWorkspace) {
    return CublasKernelRequirement{KernelRequirement(gpuType, s.rowsA, s.colsA, s.rowsB, s.colsB, s.transposeA,
                                                     s.transposeB, false, s.ldA, s.ldB, s.ldC, s.ldD, allowWorkspace),
                                   CublasMatrixMultiply::makeOperationType(dataTypes)};
}

}  // namespace

// Note [A bucket's algorithm on fewer rows]: a bucket's algorithm is chosen for the bucket's full
// rows and then runs on layouts of the live rows. When the rows are the product's inner dimension
// (the rows of a non-transposed B, or of a transposed A), an algorithm that splits that dimension into
// more slices than the live rows have is refused by the library: the split is cut to the live rows.
// Whether the contest picks a split one is a matter of timing, so without this a launch with few
// live rows failed now and then.
CublasKernelSelection selectionForInnerDimension(CublasKernelSelection selection, int innerDimension) {
    // A split of 4 over an inner dimension of 5 stays as it is, while a split of 8 is cut to 5. A
    // dimension below 1 gives no usable split, so the selection is returned unchanged.
    if (innerDimension < 1 || selection.splitK <= innerDimension)
        return selection;
    const int32_t splitK = innerDimension;
    // The selection was passed by value, so this edits a copy and the bucket's own algorithm keeps
    // its split.
    VEXA_CHECK_STATUS(cublasLtMatmulAlgoConfigSetAttribute(&selection.algorithm, CUBLASLT_ALGO_CONFIG_SPLITK_NUM,
                                                           &splitK, sizeof(splitK)));
    // Keeps the recorded split in step with the one now stored in the algorithm.
    selection.splitK = splitK;
    return selection;
}

BucketedCublasGemm BucketedCublasGemm::build(int gpuNum, unsigned long fullCapacityRows,
                                             BucketedCublasGemmShape fullShape,
                                             BucketedCublasGemmRowBinding rowBinding,
                                             const CublasMatrixMultiply::MatmulDataTypes &dataTypes,
                                             bool allowWorkspace) {
    // A cast can put any number into the enum, so the raw value is tested; only 1 to 3 name a
    // binding.
    const uint8_t bindingValue = static_cast<uint8_t>(rowBinding);
    if (bindingValue < 1 || bindingValue > 3)
        throw std::invalid_argument("BucketedCublasGemm requires a valid row binding.");
    if (fullCapacityRows < 1 || fullCapacityRows > kMaxLtDimension)
        throw std::invalid_argument("BucketedCublasGemm requires fullCapacityRows in the cuBLASLt int dimension range.");
    // Bound row counts are replaced per bucket, so a full shape that disagreed with the capacity
    // would go unnoticed later.
    if (bindsRowsA(rowBinding) && static_cast<unsigned long>(fullShape.rowsA) != fullCapacityRows)
        throw std::invalid_argument("BucketedCublasGemm full shape rowsA must equal fullCapacityRows when rowsA is bucketed.");
    if (bindsRowsB(rowBinding) && static_cast<unsigned long>(fullShape.rowsB) != fullCapacityRows)
        throw std::invalid_argument("BucketedCublasGemm full shape rowsB must equal fullCapacityRows when rowsB is bucketed.");

    BucketedCublasGemm gemm;
    gemm.fullCapacityRows = fullCapacityRows;
    gemm.rowBinding = rowBinding;
    gemm.fullShape = fullShape;
    gemm.capacities = makeRaggedMatmulCapacityBuckets(fullCapacityRows);
    CublasMatrixMultiply &matmul = CublasMatrixMultiply::instance();
    const std::string gpuType = MachineEvaluator::instance().getGpuType(gpuNum);
    for (uint64_t capacity : gemm.capacities) {
        if (capacity > kMaxLtDimension)
            throw std::invalid_argument("BucketedCublasGemm capacity exceeds cuBLASLt int dimension range.");
        const BucketedCublasGemmShape s = gemm.shapeWithRows(capacity);
        // The order matters: the choice is made first, then its kernel is materialized, then the
        // cached selection is read back. The selection is kept because kernels for fewer rows
        // reuse it instead of holding another contest.
        matmul.chooseOptimalGemmKernel(gpuNum, s.rowsA, s.colsA, s.rowsB, s.colsB, s.ldA, s.ldB, s.ldC, s.ldD,
                                       s.transposeA, s.transposeB, false, dataTypes, CublasFp8MatmulScales{},
                                       allowWorkspace, false, CublasStridedBatchConfig{});
        CublasKernel kernel = matmul.materializeSelectedGemmKernel(gpuNum, s.rowsA, s.colsA, s.rowsB, s.colsB, s.ldA,
                                                                   s.ldB, s.ldC, s.ldD, s.transposeA, s.transposeB,
                                                                   false, dataTypes, allowWorkspace);
        const std::optional<CublasKernelSelection> selection =
            matmul.getCachedOptimalKernelSelection(requirementOf(gpuType, s, dataTypes, allowWorkspace));
        VEXA_CHECK(selection.has_value());
        // A std::mutex cannot be moved, so it is held by pointer to let the entry move into the
        // vector.
        Entry entry{capacity,
                    s,
                    std::move(kernel),
                    *selection,
                    std::make_unique<std::map<uint64_t, CublasKernel>>(),
                    std::make_unique<std::mutex>()};
        gemm.entries.push_back(std::move(entry));
    }
    return gemm;
}

// Only bound row counts change; the leading dimensions stay those of the full shape. With rowsA
// bound at 1024 and 300 live rows, rowsA becomes 300 and ldA is untouched, so the live rows are
// addressed in the same buffers.
BucketedCublasGemmShape BucketedCublasGemm::shapeWithRows(uint64_t rows) const {
    BucketedCublasGemmShape s = fullShape;
    if (bindsRowsA(rowBinding)) s.rowsA = static_cast<int>(rows);
    if (bindsRowsB(rowBinding)) s.rowsB = static_cast<int>(rows);
    return s;
}

const BucketedCublasGemm::Entry &BucketedCublasGemm::selectBucket(unsigned long rows) const {
    if (entries.empty()) throw std::logic_error("BucketedCublasGemm has not been built.");
    // Zero rows go straight to the first bucket without consulting the chooser.
    const uint64_t capacity = rows == 0 ? capacities.front() : chooseRaggedMatmulCapacityBucket(rows, capacities);
    // The binary search relies on entries being in ascending capacity order, which is the order of
    // the capacities list. It yields the first entry not below the wanted capacity, hence the
    // equality test that follows.
    const auto found = std::lower_bound(entries.begin(), entries.end(), capacity,
                                        [](const Entry &entry, uint64_t c) { return entry.capacityRows < c; });
    if (found == entries.end() || found->capacityRows != capacity)
        throw std::logic_error("BucketedCublasGemm internal bucket/kernel mismatch.");
    return *found;
}

BucketedCublasGemm::Entry &BucketedCublasGemm::selectBucket(unsigned long rows) {
    // Casting const away is valid here because this overload is only called on a non-const object.
    return const_cast<Entry &>(static_cast<const BucketedCublasGemm &>(*this).selectBucket(rows));
}

cublasStatus_t BucketedCublasGemm::launchUncheckedPrevalidated(unsigned long rows, Tensor A, Tensor B, Tensor C,
                                                               Tensor D, std::optional<Tensor> workspace,
                                                               const float *alpha, const float *beta, Stream stream,
                                                               CublasScalarPointerMode pointerMode,
                                                               CublasFp8MatmulScales fp8Scales) {
    // Selecting before the zero-row return means that an unbuilt object throws even when there is
    // nothing to compute.
    Entry &entry = selectBucket(rows);
    if (rows == 0) return CUBLAS_STATUS_SUCCESS;  // nothing live to compute
    // Without a workspace the kernel is given a null pointer and a size of 0.
    void *workspacePtr = workspace ? workspace->getMemPtr<void>() : nullptr;
    const uint64_t workspaceBytes = workspace ? workspace->getArraySizeInBytes() : 0;
    // A full bucket needs neither the lock nor the per-count cache. For a capacity of 256, 256
    // rows take this path and 200 rows take the one below.
    if (rows == entry.capacityRows)
        return entry.kernel.launchUncheckedPrevalidated(A.getMemPtr<void>(), B.getMemPtr<void>(), C.getMemPtr<void>(),
                                                        D.getMemPtr<void>(), workspacePtr, workspaceBytes, alpha, beta,
                                                        stream, pointerMode, fp8Scales);
    // The bucket's algorithm on layouts of the live rows.
    CublasKernel *live = nullptr;
    {
        // Lookup and insertion share one lock, so two threads launching the same new count cannot
        // both build its kernel. Other buckets are not held up.
        std::lock_guard lock(*entry.liveKernelsMutex);
        auto found = entry.liveKernels->find(rows);
        if (found == entry.liveKernels->end()) {
            // Starts from a copy of the bucket's requirement, so that only the bound row counts
            // differ from it.
            CublasKernelRequirement requirement = entry.kernel.getCublasKernelRequirement();
            KernelRequirement &r = requirement.kernelRequirement;
            if (bindsRowsA(rowBinding)) r.rowsA = static_cast<int32_t>(rows);
            if (bindsRowsB(rowBinding)) r.rowsB = static_cast<int32_t>(rows);
            // Note [A bucket's algorithm on fewer rows].
            const BucketedCublasGemmShape live = shapeWithRows(rows);
            const CublasKernelSelection selection =
                selectionForInnerDimension(entry.selection, live.transposeA ? live.rowsA : live.colsA);
            found = entry.liveKernels->emplace(rows, materializeCublasKernel(requirement, selection)).first;
        }
        // The pointer stays valid after the lock is released: std::map does not move its elements
        // on insertion, and no entry is erased here. The launch itself can therefore run outside
        // the lock.
        live = &found->second;
    }
    return live->launchUncheckedPrevalidated(A.getMemPtr<void>(), B.getMemPtr<void>(), C.getMemPtr<void>(),
                                             D.getMemPtr<void>(), workspacePtr, workspaceBytes, alpha, beta, stream,
                                             pointerMode, fp8Scales);
}

}  // namespace VexaImplementation
