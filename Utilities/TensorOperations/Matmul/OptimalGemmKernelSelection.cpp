// The measured kernel contest: times the heuristic's candidates on rotating device operands and
// keeps the winner in the optimal-kernel cache (Note [Kernel selection]).
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"
#include "Utilities/TensorOperations/Matmul/KernelSelectionPolicy.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Finds the fastest cuBLASLt kernel for a GEMM problem by running candidates on the GPU, and
// stores the winner's recipe in a cache shared by later calls. The bool-returning method does one
// contest for one workspace setting: it checks the input, tries the cache, filters candidates,
// warms up, then measures in a short and a long round. The public overloads run it first with
// workspace and, where useful, again without, and then let the faster recipe serve the workspace
// key. Each contest holds selectionMutex throughout, so the overloads lock it only after their
// contests have returned.
const char *kNoCandidates =
    "CublasMatrixMultiply::chooseOptimalGemmKernel could not find any cuBLASLt kernel candidates for this descriptor.";

/// One timed run: the kernel it belongs to and its two events.
struct TimedRun {
    // Index into the kernels vector, so that vector must not be sorted or erased from until the
    // times of the round have been read.
    size_t kernel;
    Event start, end;
};

/// The rotating operands of the contest and the run counter that picks the next kernel.
struct ContestPools {
    std::vector<Tensor> A, B, C, D, workspaces;
    uint64_t tensorInstance = 0;
    uint64_t workspaceInstance = 0;

    // The two counters wrap separately: with 3 operand sets and 2 workspaces the pairs run (0,0),
    // (1,1), (2,0), (0,1). Both pools must hold at least one tensor, or the modulo divides by
    // zero.
    void advance() {
        tensorInstance = (tensorInstance + 1) % A.size();
        workspaceInstance = (workspaceInstance + 1) % workspaces.size();
    }
};

}  // namespace

bool CublasMatrixMultiply::chooseOptimalGemmKernel(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA,
                                                   int ldB, int ldC, int ldD, bool transposeA, bool transposeB,
                                                   bool transposeC, const MatmulDataTypes &dataTypes,
                                                   const CublasFp8MatmulScales &fp8Scales, bool allowWorkspace,
                                                   bool printResults, const CublasStridedBatchConfig &batchConfig) {
    // Held for the whole contest, so contests under this mutex do not disturb each other's
    // timings, and a second caller with the same key finds the finished result in the cache.
    std::lock_guard selectionLock(selectionMutex);
    VEXA_CHECK(gpuNum >= 0);
    VEXA_CHECK(gpuNum < (int)MachineEvaluator::instance().getNumGpus());
    const std::string context = "CublasMatrixMultiply::chooseOptimalGemmKernel";
    validateMatmulDataTypesOrThrow(dataTypes, context);
    validateFp8MatmulScaleConfigurationOrThrow(dataTypes, fp8Scales, context);
    batchConfig.validate();
    const int finalRowsA = transposeA ? colsA : rowsA, finalColsA = transposeA ? rowsA : colsA;
    const int finalRowsB = transposeB ? colsB : rowsB, finalColsB = transposeB ? rowsB : colsB;
    // Row length of C as stored: a transposed C has the final rows of A as its columns.
    const int initialColsC = transposeC ? finalRowsA : finalColsB;
    const int finalColsC = finalColsB;
    VEXA_CHECK(finalColsA == finalRowsB);
    VEXA_CHECK(ldC >= initialColsC);
    VEXA_CHECK(ldD >= finalColsC);

    Stream stream(gpuNum);
    Event overallStart;
    if (printResults) {
        overallStart = stream.putEvent(true);
        const double x = static_cast<double>(rowsA) * colsA * finalColsB * batchConfig.batchCount;
        // These figures are only printed. At 1024x1024x1024 the product is exactly 1073741824,
        // which is not below the limit, so the second branch gives about 493.3.
        std::printf("target initial contestants %lf\n", x < 1073741824.0 ? 10000.0 : 550 + x * (-5.2825e-8));
        std::printf("finalContestantCount %d\n", 100);
    }
    const std::string gpuType = MachineEvaluator::instance().getGpuType(gpuNum);
    ScopedGpu gpu(gpuNum);
    const uint64_t totalGlobalMem = MachineEvaluator::instance().getTotalGlobalMemBytes(gpuNum);

    // The constructor repeats the shape checks and adds those on ldA and ldB, so a bad layout
    // fails before the cache is read.
    const KernelRequirement requirement(gpuType, rowsA, colsA, rowsB, colsB, transposeA, transposeB, transposeC, ldA,
                                        ldB, ldC, ldD, allowWorkspace, batchConfig);
    const OperationType operationType = makeOperationType(dataTypes);
    const bool fp8 = isFp8Matmul(dataTypes);
    if (batchConfig.batchCount > 1 && fp8)
        throw std::runtime_error("CublasMatrixMultiply strided-batched GEMM currently does not support the FP8 row-major adapter.");
    if (batchConfig.isBatched())
        validateStridedBatchLayoutForGemm(rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD, transposeA, transposeB,
                                          batchConfig);
    validateFp8RowMajorGemmShapeAndLayoutOrThrow(operationType, rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD,
                                                 transposeA, transposeB, context);
    const uint64_t sizeA = cudaDataTypeSizeInBytes(operationType.ADataType);
    const uint64_t sizeB = cudaDataTypeSizeInBytes(operationType.BDataType);
    // Sized from rows times columns without the padding of the leading dimensions.
    const uint64_t fp8Bytes = fp8TransposeBytes(fp8, transposeA, transposeB, static_cast<uint64_t>(rowsA) * colsA * sizeA,
                                                static_cast<uint64_t>(rowsB) * colsB * sizeB);
    // Refused before the cache lookup, because temporary transposes have nowhere to go without a
    // workspace.
    if (fp8Bytes != 0 && !allowWorkspace)
        throw std::runtime_error(
            "CublasMatrixMultiply::chooseOptimalGemmKernel FP8 row-major path requires workspace for temporary A/B "
            "transposes.");

    const CublasKernelRequirement key{requirement, operationType};
    // A hit skips all measuring. The kernel is rebuilt only to learn whether it needs a workspace,
    // which is the same answer a full contest returns.
    if (std::optional<CublasKernelSelection> cached = optimalKernelSelections.get(key)) {
        CublasKernel kernel = materializeCublasKernel(key, *cached);
        return kernel.getWorkspaceSizeInBytes() != 0;
    }
    // From here on C is untransposed: the candidate search gets a literal false and the C tensors
    // are given finalRowsA rows.
    VEXA_CHECK(transposeC == false);

    // Operand sizes of one instance.
    const bool batched = batchConfig.batchCount > 1;
    // A single matrix takes full rows, padding included: 3 rows with a leading dimension of 8 take
    // 24 elements. A batch is measured as the span from its first to its last matrix, using the
    // stride.
    auto elements = [&](int rows, int cols, int ld, int64_t stride) -> uint64_t {
        if (!batched) return static_cast<uint64_t>(rows) * ld;
        return stridedBatchStorageSpanElements(matrixStorageSpanElements(rows, cols, ld), stride, batchConfig.batchCount);
    };
    const uint64_t elementsA = elements(rowsA, colsA, ldA, batchConfig.strideA);
    const uint64_t elementsB = elements(rowsB, colsB, ldB, batchConfig.strideB);
    const uint64_t elementsC = elements(finalRowsA, finalColsB, ldC, batchConfig.strideC);
    const uint64_t elementsD = elements(finalRowsA, finalColsB, ldD, batchConfig.strideD);
    const uint64_t bytesA = elementsA * sizeA, bytesB = elementsB * sizeB;
    const uint64_t bytesC = elementsC * cudaDataTypeSizeInBytes(operationType.CDataType);
    const uint64_t bytesD = elementsD * cudaDataTypeSizeInBytes(operationType.DDataType);
    const uint64_t memPerInstanceUnsigned = bytesA + bytesB + bytesC + bytesD;
    // Kernels may use as much workspace as the largest operand, and the FP8 transposes come on top
    // of that in the budget. With operands of 4, 4, 8 and 8 MB the limit is 8 MB plus the
    // transposes. Without workspace both values are 0, so only kernels that need none pass the
    // filter below.
    const uint64_t maxWorkspaceBytes = allowWorkspace ? std::max({bytesA, bytesB, bytesC, bytesD}) : 0;
    const uint64_t workspaceBudget = allowWorkspace ? maxWorkspaceBytes + fp8Bytes : 0;

    std::vector<CublasKernel> candidates =
        getHeuristicGemmKernels(100, gpuNum, rowsA, colsA, rowsB, colsB, transposeA, transposeB, false, ldA, ldB, ldC,
                                ldD, maxWorkspaceBytes, 0.0f, dataTypes, fp8Scales, batchConfig);
    std::vector<CublasKernel> contestants;
    uint64_t maxNeed = 0;
    for (CublasKernel &candidate : candidates) {
        const uint64_t need = candidate.getWorkspaceSizeInBytes();
        if (need > workspaceBudget) continue;
        // Taken before the waves test, so maxNeed may come from a candidate that is then dropped.
        // It is still an upper bound for every contestant, which is what the workspace pool needs.
        maxNeed = std::max(maxNeed, need);
        if (candidate.getWavesCount() > 0.0f) contestants.push_back(std::move(candidate));
    }
    candidates.clear();
    if (printResults) std::printf("%ld selected initial contestants\n", static_cast<long>(contestants.size()));
    if (contestants.empty()) throw std::runtime_error(kNoCandidates);

    stream.synchronize();
    cudaDeviceProp deviceProperties;
    VEXA_CHECK_STATUS(cudaGetDeviceProperties(&deviceProperties, gpuNum));
    // Must come before the cast, since the signed value is handed to the winner policy later.
    VEXA_CHECK(memPerInstanceUnsigned <= static_cast<uint64_t>(std::numeric_limits<long>::max()));
    const int64_t memPerInstance = static_cast<int64_t>(memPerInstanceUnsigned);
    // Free memory is read before any pool tensor is allocated, so the sizing sees what is
    // available to the pools.
    const RotationPoolSizes pools =
        sizeRotationPools(memPerInstanceUnsigned, static_cast<uint64_t>(deviceProperties.l2CacheSize), maxNeed,
                          totalGlobalMem, MachineEvaluator::instance().getFreeMemBytes(gpuNum));

    const TensorPlacement placement(TensorPlacement::MemDevices::GPU, gpuNum);
    // Batched operands are flat runs of elements because the span of a batch need not be a whole
    // number of rows. Single ones keep the shape rows by leading dimension.
    auto descriptor = [&](DataType type, int rows, int ld, uint64_t count) {
        return batched ? TensorDescriptor(type, {count})
                       : TensorDescriptor(type, {static_cast<uint64_t>(rows), static_cast<uint64_t>(ld)});
    };
    ContestPools operands;
    for (uint64_t instance = 0; instance < pools.numInstances; ++instance) {
        operands.A.emplace_back(placement, descriptor(dataTypes.A, rowsA, ldA, elementsA));
        operands.B.emplace_back(placement, descriptor(dataTypes.B, rowsB, ldB, elementsB));
        operands.C.emplace_back(placement, descriptor(dataTypes.C, finalRowsA, ldC, elementsC));
        operands.D.emplace_back(placement, descriptor(dataTypes.D, finalRowsA, ldD, elementsD));
    }
    for (uint64_t instance = 0; instance < pools.numWorkspaceInstances; ++instance)
        operands.workspaces.emplace_back(placement, TensorDescriptor(DataType::UINT8, {pools.workspaceTensorBytes}));
    // Gives every operand defined contents before the first run. The fills are asynchronous, so
    // the synchronize below keeps them out of the timings.
    for (std::vector<Tensor> *tensors : {&operands.A, &operands.B, &operands.C, &operands.D, &operands.workspaces})
        for (Tensor &tensor : *tensors)
            VEXA_CHECK_STATUS(cudaMemsetAsync(tensor.getMemPtr<void>(), 0, tensor.getArraySizeInBytes(), stream.getStream()));
    stream.synchronize();

    // With beta 0, C contributes nothing to the result. Both scalars are passed by host address
    // and live until the method returns.
    const float alpha = 1.0f, beta = 0.0f;
    // Returns the status to the caller and does not wait for the GPU, so each phase decides for
    // itself whether to synchronize or to act on a failure.
    auto run = [&](CublasKernel &kernel, uint64_t tensorInstance, uint64_t workspaceInstance) {
        return kernel.runWithoutChecks(operands.A[tensorInstance], operands.B[tensorInstance], operands.C[tensorInstance],
                                       operands.D[tensorInstance], operands.workspaces[workspaceInstance], &alpha,
                                       &beta, stream, fp8Scales);
    };

    // Initial contest: one trial run each on the first operand set.
    std::vector<float> waves;
    for (const CublasKernel &contestant : contestants) waves.push_back(contestant.getWavesCount());
    // The callback reports whether a contestant could be run at all. Waiting after each success
    // finishes that trial before the next one starts.
    const std::vector<size_t> survivors = runInitialContest(waves, [&](size_t index) {
        if (run(contestants[index], 0, 0) != CUBLAS_STATUS_SUCCESS) return false;
        stream.synchronize();
        return true;
    });
    std::vector<CublasKernel> kernels;
    // The survivors are indices into contestants, so the kernels must be moved out before that
    // vector is cleared.
    for (size_t index : survivors) kernels.push_back(std::move(contestants[index]));
    contestants.clear();
    if (printResults) std::printf("got %ld kernels\n", static_cast<long>(kernels.size()));
    if (kernels.empty()) throw std::runtime_error(kNoCandidates);

    // Warm-up: runs rotate over kernels, operand sets and workspaces until the clocks settle.
    uint64_t runIndex = 0;
    // Ignores the status: a kernel that fails here is not flagged until the measured rounds run
    // it.
    auto warmRun = [&]() {
        run(kernels[runIndex % kernels.size()], operands.tensorInstance, operands.workspaceInstance);
        operands.advance();
        ++runIndex;
    };
    {
        Event start = stream.putEvent(true);
        for (int i = 0; i < 5; ++i) warmRun();
        Event end = stream.putEvent(true);
        const float warmupMs = end.synchronizeAndReportElapsedTimeInMilliseconds(start);
        // Aims at about 12 ms per batch. If the five runs took 5 ms, one run takes 1 ms and a
        // batch gets 12 runs; if they took 50 ms, the quotient is 1 and the minimum of 5 applies.
        // The floor of 1e-6 avoids a division by zero when the measured time is 0.
        const int runsPerBatch = std::max(5, static_cast<int>(12.0 / (std::max(warmupMs, 1e-6f) / 5.0)));
        double settledMs = 0.0;
        // Adds up GPU time over batches, so one batch of the intended 12 ms is enough, while an
        // underestimated batch is simply repeated.
        while (settledMs < 9.0) {
            Event batchStart = stream.putEvent(true);
            for (int i = 0; i < runsPerBatch; ++i) warmRun();
            Event batchEnd = stream.putEvent(true);
            settledMs += batchEnd.synchronizeAndReportElapsedTimeInMilliseconds(batchStart);
        }
        // These runs are queued after the last wait and are not timed, so the first measured run
        // does not start on an idle stream.
        for (int i = 0; i < 5; ++i) warmRun();
    }

    // Queues all runs of the round first and reads the event times only afterwards, so the host
    // does not wait between runs. Kernels that fail get their error flag set and are skipped for
    // the rest of this round and in later ones.
    auto measureRound = [&](int passes, bool reportFailures) {
        const size_t n = kernels.size();
        std::vector<TimedRun> timedRuns;
        for (int pass = 0; pass < passes; ++pass) {
            for (size_t i = 0; i < n; ++i) {
                // Each pass starts one kernel further on, so no kernel keeps the same predecessor
                // at the start of a pass. With 3 kernels, pass 0 runs 0, 1, 2, pass 1 runs 1, 2, 0
                // and pass 3 begins at 0 again.
                const size_t index = (i + static_cast<size_t>(pass) % n) % n;
                CublasKernel &kernel = kernels[index];
                TimedRun timed{index, stream.putEvent(true), Event()};
                const uint64_t tensorInstance = operands.tensorInstance, workspaceInstance = operands.workspaceInstance;
                if (!kernel.getErrorFlag()) {
                    const cublasStatus_t cublasStatus = run(kernel, tensorInstance, workspaceInstance);
                    if (cublasStatus != CUBLAS_STATUS_SUCCESS) {
                        kernel.setErrorFlag();
                        if (reportFailures) {
                            std::printf("cublasStatus %d on kernelIndex %d run %d tensorInstance %d of %ld "
                                        "workspaceInstance %d of %ld workspaceSize %ld\n",
                                        static_cast<int>(cublasStatus), static_cast<int>(index), pass,
                                        static_cast<int>(tensorInstance), static_cast<long>(pools.numInstances),
                                        static_cast<int>(workspaceInstance),
                                        static_cast<long>(pools.numWorkspaceInstances),
                                        static_cast<long>(pools.workspaceTensorBytes));
                            std::printf("%s", kernel.toString().c_str());
                        }
                    }
                }
                // Advances even when the kernel was skipped, so the rotation does not depend on
                // failures.
                operands.advance();
                timed.end = stream.putEvent(true);
                timedRuns.push_back(std::move(timed));
            }
        }
        for (TimedRun &timed : timedRuns) {
            const float ms = timed.end.synchronizeAndReportElapsedTimeInMilliseconds(timed.start);
            // Flags were set while queuing, so a kernel that failed in a late pass also loses the
            // times of its earlier passes in this round.
            if (!kernels[timed.kernel].getErrorFlag()) kernels[timed.kernel].recordRun(ms);
        }
    };
    auto printSorted = [&](const char *title) {
        // Reorders the kernels themselves, not a copy. That is harmless between rounds, since the
        // indices of one round are not used after it.
        std::sort(kernels.begin(), kernels.end(), CublasKernel::executionTimeComparison);
        std::printf("%s", title);
        for (const CublasKernel &kernel : kernels) std::printf("%s", kernel.toString().c_str());
        std::printf("\n");
    };

    // A short round of 5 runs per kernel that only serves to cut the field before the longer one.
    measureRound(5, false);
    if (printResults) printSorted("Initial kernel measurments:\n");
    const size_t keep = std::min<size_t>(kernels.size(), kInitialContestantLimit);
    // Only the kept front part has to be in order; the rest is erased next. Capping keep at the
    // vector size keeps both iterators in range when few kernels remain.
    std::partial_sort(kernels.begin(), kernels.begin() + static_cast<std::ptrdiff_t>(keep), kernels.end(),
                      CublasKernel::executionTimeComparison);
    kernels.erase(kernels.begin() + static_cast<std::ptrdiff_t>(keep), kernels.end());
    if (printResults) std::printf("kernels.size() %ld\n", static_cast<long>(kernels.size()));
    // Puts the first-round statistics aside so that the averages compared below come from the
    // 20-pass round.
    for (CublasKernel &kernel : kernels) kernel.setAsideRunStatistics();
    measureRound(20, true);
    if (printResults) printSorted("Kernel optimization results:\n");

    std::vector<MeasuredKernelSummary> summaries;
    for (const CublasKernel &kernel : kernels) {
        MeasuredKernelSummary summary;
        summary.errorFlag = kernel.getErrorFlag();
        summary.workspaceBytes = kernel.getWorkspaceSizeInBytes();
        // The average is read only for kernels without an error flag, since a flagged one may have
        // no recorded runs.
        if (!summary.errorFlag) summary.averageMilliseconds = kernel.getAverageRunTimeMilliseconds();
        summaries.push_back(summary);
    }
    // The returned index refers to the summaries, which follow the current order of kernels, so
    // kernels must not be reordered between building them and using the winner.
    const std::optional<size_t> winner = selectMeasuredKernelWithWorkspacePolicy(summaries, memPerInstance);
    if (!winner)
        throw std::runtime_error(
            "CublasMatrixMultiply::chooseOptimalGemmKernel could not select any verified cuBLASLt kernel candidate.");
    CublasKernel &bestKernel = kernels[*winner];
    VEXA_CHECK(!bestKernel.getErrorFlag());
    // Must precede getSelectionRecipe, so that the recipe is taken with the first-round statistics
    // back in place.
    bestKernel.restoreSetAsideRunStatistics();
    const CublasKernelSelection selection = bestKernel.getSelectionRecipe();
    const uint64_t bestNeed = bestKernel.getWorkspaceSizeInBytes();
    optimalKernelSelections.put(key, selection);
    // A winner that needs no workspace also answers the request that forbids one. Storing it under
    // both keys is what lets the overloads skip their second contest.
    if (bestNeed == 0 && allowWorkspace) {
        CublasKernelRequirement noWorkspaceKey = key;
        noWorkspaceKey.kernelRequirement.allowWorkspace = false;
        noWorkspaceKey.kernelRequirement.transposeC = false;
        optimalKernelSelections.put(noWorkspaceKey, selection);
    }
    if (printResults) {
        Event overallEnd = stream.putEvent(true);
        std::printf("\nOverall optimization time %0.1fms\n",
                    overallEnd.synchronizeAndReportElapsedTimeInMilliseconds(overallStart));
    }
    // The operand and workspace tensors are destroyed on return, so no queued work may still use
    // them.
    stream.synchronize();
    return bestNeed != 0;
}

namespace {

// Must build the same key as the contest, field by field, because lookups compare for equality.
// The GPU enters by its type, so devices of one type share their results.
CublasKernelRequirement selectionKey(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA, int ldB, int ldC,
                                     int ldD, bool transposeA, bool transposeB, bool transposeC,
                                     const OperationType &operationType, bool allowWorkspace,
                                     const CublasStridedBatchConfig &batchConfig) {
    return CublasKernelRequirement{KernelRequirement(MachineEvaluator::instance().getGpuType(gpuNum), rowsA, colsA,
                                                     rowsB, colsB, transposeA, transposeB, transposeC, ldA, ldB, ldC,
                                                     ldD, allowWorkspace, batchConfig),
                                   operationType};
}

}  // namespace

void CublasMatrixMultiply::chooseOptimalGemmKernel(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA,
                                                   int ldB, int ldC, int ldD, bool transposeA, bool transposeB,
                                                   bool transposeC, const MatmulDataTypes &dataTypes,
                                                   const CublasFp8MatmulScales &fp8Scales, bool printResults) {
    const OperationType operationType = makeOperationType(dataTypes);
    // Only the "TN" layout lets an FP8 GEMM run without temporary transposes.
    const bool runNoWorkspaceSelection = !isFp8Operation(operationType) || (transposeB && !transposeA);
    // Passing the batch configuration and the workspace flag also selects the overload that
    // returns a bool and does the actual contest.
    const CublasStridedBatchConfig singleBatch{1, 0, 0, 0, 0};
    const bool needsWorkspace = chooseOptimalGemmKernel(gpuNum, rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD,
                                                        transposeA, transposeB, transposeC, dataTypes, fp8Scales, true,
                                                        printResults, singleBatch);
    // Without a need for workspace the winner is already stored under both keys. The second
    // condition leaves out FP8 layouts whose transposes would make a contest without workspace
    // throw.
    if (!needsWorkspace || !runNoWorkspaceSelection) return;
    chooseOptimalGemmKernel(gpuNum, rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD, transposeA, transposeB, transposeC,
                            dataTypes, fp8Scales, false, printResults, singleBatch);
    // Locked only now, because both contests above take the same mutex themselves.
    std::lock_guard selectionLock(selectionMutex);
    const CublasKernelRequirement workspaceKey = selectionKey(gpuNum, rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD,
                                                              transposeA, transposeB, transposeC, operationType, true,
                                                              singleBatch);
    CublasKernelRequirement noWorkspaceKey = workspaceKey;
    noWorkspaceKey.kernelRequirement.allowWorkspace = false;
    const std::optional<CublasKernelSelection> noWorkspaceSelection = optimalKernelSelections.get(noWorkspaceKey);
    const std::optional<CublasKernelSelection> workspaceSelection = optimalKernelSelections.get(workspaceKey);
    VEXA_CHECK(noWorkspaceSelection.has_value());
    VEXA_CHECK(workspaceSelection.has_value());
    // A workspace is permitted, not required, so a faster kernel without one may take over the
    // workspace key. At 0.8 ms against 1.0 ms the entry is replaced; on a tie the workspace kernel
    // stays. A later call then hits the cache, gets false and returns early.
    if (noWorkspaceSelection->getAverageRunTimeMilliseconds() < workspaceSelection->getAverageRunTimeMilliseconds())
        optimalKernelSelections.put(workspaceKey, *noWorkspaceSelection);
}

void CublasMatrixMultiply::chooseOptimalGemmKernel(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA,
                                                   int ldB, int ldC, int ldD, bool transposeA, bool transposeB,
                                                   bool transposeC, const MatmulDataTypes &dataTypes, bool printResults) {
    // Null scale pointers stand for no FP8 scaling; the contest still validates them against the
    // data types.
    chooseOptimalGemmKernel(gpuNum, rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD, transposeA, transposeB, transposeC,
                            dataTypes, CublasFp8MatmulScales{}, printResults);
}

void CublasMatrixMultiply::chooseOptimalGemmKernel(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA,
                                                   int ldB, int ldC, int ldD, bool transposeA, bool transposeB,
                                                   bool transposeC, DataType dataType, bool printResults) {
    chooseOptimalGemmKernel(gpuNum, rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD, transposeA, transposeB, transposeC,
                            sameTypeMatmulDataTypes(dataType), printResults);
}

void CublasMatrixMultiply::chooseOptimalStridedBatchedGemmKernel(int gpuNum, int rowsA, int colsA, int rowsB,
                                                                 int colsB, int ldA, int ldB, int ldC, int ldD,
                                                                 bool transposeA, bool transposeB, bool transposeC,
                                                                 const MatmulDataTypes &dataTypes,
                                                                 const CublasStridedBatchConfig &batchConfig,
                                                                 bool printResults) {
    batchConfig.validate();
    VEXA_CHECK(batchConfig.isBatched());
    // Rejected up front because the contest throws for batched FP8. This is also why the early
    // return below needs no test for FP8 layouts.
    VEXA_CHECK(!isFp8Matmul(dataTypes));
    const CublasFp8MatmulScales noScales{};
    const bool needsWorkspace = chooseOptimalGemmKernel(gpuNum, rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD,
                                                        transposeA, transposeB, transposeC, dataTypes, noScales, true,
                                                        printResults, batchConfig);
    // False means the winner runs without workspace and an entry for the key without workspace is
    // already there.
    if (!needsWorkspace) return;
    chooseOptimalGemmKernel(gpuNum, rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD, transposeA, transposeB, transposeC,
                            dataTypes, noScales, false, printResults, batchConfig);
    std::lock_guard selectionLock(selectionMutex);
    const OperationType operationType = makeOperationType(dataTypes);
    const CublasKernelRequirement workspaceKey = selectionKey(gpuNum, rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD,
                                                              transposeA, transposeB, transposeC, operationType, true,
                                                              batchConfig);
    CublasKernelRequirement noWorkspaceKey = workspaceKey;
    noWorkspaceKey.kernelRequirement.allowWorkspace = false;
    const std::optional<CublasKernelSelection> noWorkspaceSelection = optimalKernelSelections.get(noWorkspaceKey);
    const std::optional<CublasKernelSelection> workspaceSelection = optimalKernelSelections.get(workspaceKey);
    VEXA_CHECK(noWorkspaceSelection.has_value());
    VEXA_CHECK(workspaceSelection.has_value());
    // Same replacement as for single GEMMs, with the strides as part of both keys, so batches with
    // different strides keep separate entries.
    if (noWorkspaceSelection->getAverageRunTimeMilliseconds() < workspaceSelection->getAverageRunTimeMilliseconds())
        optimalKernelSelections.put(workspaceKey, *noWorkspaceSelection);
}

}  // namespace VexaImplementation
