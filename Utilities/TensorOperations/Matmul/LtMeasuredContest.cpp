// The measured contest of one prepared cuBLASLt epilogue operation.
#include "Utilities/TensorOperations/Matmul/LtMeasuredContest.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/Event.h"
#include "Utilities/Common/CublasStatus.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

// Picks the cuBLASLt algorithm for one prepared operation by running candidates on the GPU and
// timing them. cublasLtSelectMeasuredContestAlgorithm drives the rest: it collects the verified
// heuristic results, sets up rotating workspaces, runs each candidate once, times the survivors in
// two phases and passes them to the workspace policy. Times add up inside each contestant, and the
// average may be read only after at least one recorded run. The runs share one operation
// descriptor whose bias and auxiliary pointers can change before each launch, so nothing else may
// use that descriptor during a contest.
double LtContestRunStats::getAverageRunTimeMilliseconds() const {
    VEXA_CHECK(runCount > 0);
    return totalRunTimeMilliseconds / runCount;
}

// Written by hand because std::mutex cannot be copied, while vectors and sorts here copy
// contestants. The members get their in-class defaults first, then the assignment fills them.
LtMeasuredMatmulAlgorithm::LtMeasuredMatmulAlgorithm(const LtMeasuredMatmulAlgorithm &other) { *this = other; }

LtMeasuredMatmulAlgorithm &LtMeasuredMatmulAlgorithm::operator=(const LtMeasuredMatmulAlgorithm &other) {
    if (this == &other) return *this;
    // Locks the source so that a concurrent recordRun cannot leave a new count beside an old total
    // in the copy. The target is not locked, so no other thread may be using it.
    std::lock_guard lock(other.statsMutex);
    algo = other.algo;
    workspaceSizeInBytes = other.workspaceSizeInBytes;
    stats = other.stats;
    failed = other.failed;
    return *this;
}

// Count and total change under one lock because the average divides one by the other.
void LtMeasuredMatmulAlgorithm::recordRun(double milliseconds) {
    std::lock_guard lock(statsMutex);
    stats.runCount += 1;
    stats.totalRunTimeMilliseconds += milliseconds;
}

std::vector<LtMeasuredMatmulAlgorithm> cublasLtGetVerifiedHeuristicContestants(
    int gpuNum, cublasLtMatmulDesc_t operationDesc, cublasLtMatrixLayout_t aDesc, cublasLtMatrixLayout_t bDesc,
    cublasLtMatrixLayout_t cDesc, cublasLtMatrixLayout_t dDesc, uint64_t workspaceLimitBytes,
    int requestedAlgorithmCount) {
    cublasLtHandle_t handle = CublasMatrixMultiply::getCompileTimeCublasLtHandle(gpuNum);
    cublasLtMatmulPreference_t searchPreferences = nullptr;
    VEXA_CHECK_STATUS(cublasLtMatmulPreferenceCreate(&searchPreferences));
    // Holds at least one element, so a count of zero or less neither wraps to a huge size nor
    // leaves the vector empty.
    std::vector<cublasLtMatmulHeuristicResult_t> results(static_cast<size_t>(std::max(requestedAlgorithmCount, 1)));
    int returned = 0;
    try {
        VEXA_CHECK_STATUS(cublasLtMatmulPreferenceInit(searchPreferences));
        VEXA_CHECK_STATUS(cublasLtMatmulPreferenceSetAttribute(
            searchPreferences, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, &workspaceLimitBytes,
            sizeof(workspaceLimitBytes)));
        const cublasStatus_t status =
            cublasLtMatmulAlgoGetHeuristic(handle, operationDesc, aDesc, bDesc, cDesc, dDesc, searchPreferences,
                                           requestedAlgorithmCount, results.data(), &returned);
        // "Not supported" is the heuristic's answer for a problem no algorithm can run: no contestants.
        if (status == CUBLAS_STATUS_NOT_SUPPORTED) returned = 0;
        else VEXA_CHECK_STATUS(status);
    } catch (...) {
        // The preference object has no owner that would free it, so it is destroyed before the
        // exception travels on. Its status is ignored here to keep the original error.
        cublasLtMatmulPreferenceDestroy(searchPreferences);
        throw;
    }
    VEXA_CHECK_STATUS(cublasLtMatmulPreferenceDestroy(searchPreferences));

    std::vector<LtMeasuredMatmulAlgorithm> contestants;
    for (int i = 0; i < returned; ++i) {
        const cublasLtMatmulHeuristicResult_t &result = results[static_cast<size_t>(i)];
        // Written as a negated comparison so that a NaN waves count is rejected along with zero
        // and negative ones.
        if (result.state != CUBLAS_STATUS_SUCCESS || !(result.wavesCount > 0.0f)) continue;
        if (!CublasMatrixMultiply::supportsOutOfPlaceResult(result.algo)) continue;
        if (result.workspaceSize > workspaceLimitBytes) continue;
        // The heuristic's answer is only a proposal: the check runs against the same descriptor
        // and layouts, and the contestant keeps the algorithm the check returned, not the proposed
        // one.
        cublasLtMatmulHeuristicResult_t checked{};
        if (cublasLtMatmulAlgoCheck(handle, operationDesc, aDesc, bDesc, cDesc, dDesc, &result.algo, &checked) !=
                CUBLAS_STATUS_SUCCESS ||
            checked.state != CUBLAS_STATUS_SUCCESS)
            continue;
        // The two sources may name different sizes. The larger is kept, and it must be held
        // against the limit again because the test above saw only the heuristic's figure.
        const uint64_t workspace = std::max<uint64_t>(result.workspaceSize, checked.workspaceSize);
        if (workspace > workspaceLimitBytes) continue;
        LtMeasuredMatmulAlgorithm contestant;
        contestant.algo = checked.algo;
        contestant.workspaceSizeInBytes = workspace;
        contestants.push_back(contestant);
    }
    return contestants;
}

namespace {

// Copies needed to cover three times L2, or ten copies if that is more, cut to the memory share.
// `bytes` must not be 0; both callers return early for that. With 40 MiB of L2 and a large share,
// 1 MiB operands give 120 copies and 100 MiB operands give 10; a share of 250 MiB cuts the latter
// to 2. The share counts as at least one copy, and the clamp then applies `least` and the cap of
// 5000, which 1 KiB operands would reach.
uint64_t rotationCount(uint64_t bytes, int64_t l2CacheBytes, uint64_t memoryShare, uint64_t least) {
    const uint64_t l2 = static_cast<uint64_t>(std::max<int64_t>(l2CacheBytes, 0));
    const uint64_t count = std::min(std::max(3 * l2, 10 * bytes), std::max(memoryShare, bytes)) / bytes;
    return std::clamp<uint64_t>(count, least, 5000);
}

cudaDeviceProp deviceProperties(int gpuNum) {
    cudaDeviceProp deviceProperties{};
    VEXA_CHECK_STATUS(cudaGetDeviceProperties(&deviceProperties, gpuNum));
    return deviceProperties;
}

}  // namespace

// Passes a floor of 2, so consecutive runs change operands even when the memory share has room for
// one set only.
uint64_t contestInstanceCount(uint64_t bytesPerInstance, int64_t l2CacheBytes, uint64_t totalGlobalMemBytes) {
    if (bytesPerInstance == 0) return 1;
    return rotationCount(bytesPerInstance, l2CacheBytes, totalGlobalMemBytes / 3, 2);
}

// Zero bytes means no buffers at all, unlike the operand count, which is then 1. The contest
// passes a null workspace in that case.
uint64_t contestWorkspaceBufferCount(uint64_t workspaceBytes, int64_t l2CacheBytes, uint64_t totalGlobalMemBytes) {
    if (workspaceBytes == 0) return 0;
    return rotationCount(workspaceBytes, l2CacheBytes, totalGlobalMemBytes / 5, 1);
}

uint64_t cublasLtContestInstanceCount(int gpuNum, uint64_t bytesPerInstance) {
    // Answers before the device is queried, since the result does not depend on its figures.
    if (bytesPerInstance == 0) return 1;
    const uint64_t totalGlobalMem = MachineEvaluator::instance().getTotalGlobalMemBytes(gpuNum);
    return contestInstanceCount(bytesPerInstance, deviceProperties(gpuNum).l2CacheSize, totalGlobalMem);
}

// Only queues the fills; the caller has to wait on the stream before it starts timing.
void touchContestTensors(std::vector<Tensor> &tensors, Stream stream) {
    for (Tensor &tensor : tensors) tensor.memsetAsync(stream, 0);
}

// A failed attribute call returns before anything is launched. The descriptor keeps the last
// pointers written to it, so after a contest it still refers to a contest instance, and the caller
// must set its own pointers before the real run.
cublasStatus_t runLtMatmulContestant(int gpuNum, cublasLtMatmulDesc_t operationDesc, const float *alpha,
                                     const LtMatmulContestInstance &instance, cublasLtMatrixLayout_t aDesc,
                                     cublasLtMatrixLayout_t bDesc, const float *beta, cublasLtMatrixLayout_t cDesc,
                                     cublasLtMatrixLayout_t dDesc, const LtMeasuredMatmulAlgorithm &contestant,
                                     void *workspace, Stream stream, bool setBiasPointer, bool setAuxPointer) {
    if (setBiasPointer) {
        // cuBLASLt reads the attribute's value through an address, so the pointer is first put in
        // a local variable and the address of that variable is passed.
        const void *biasPtr = instance.bias;
        const cublasStatus_t status = cublasLtMatmulDescSetAttribute(operationDesc, CUBLASLT_MATMUL_DESC_BIAS_POINTER,
                                                                     &biasPtr, sizeof(biasPtr));
        if (status != CUBLAS_STATUS_SUCCESS) return status;
    }
    if (setAuxPointer) {
        void *auxPtr = instance.aux;
        const cublasStatus_t status = cublasLtMatmulDescSetAttribute(
            operationDesc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_POINTER, &auxPtr, sizeof(auxPtr));
        if (status != CUBLAS_STATUS_SUCCESS) return status;
    }
    // Success means the launch was accepted, not that the GPU has finished. The size passed is the
    // contestant's own need, though the contest's buffers may be larger.
    return cublasLtMatmul(CublasMatrixMultiply::getCompileTimeCublasLtHandle(gpuNum), operationDesc, alpha,
                          instance.A, aDesc, instance.B, bDesc, beta, instance.C, cDesc, instance.D, dDesc,
                          &contestant.algo, workspace, contestant.workspaceSizeInBytes, stream.getStream());
}

// Tests `a` first in each pair so that two failed or two flagged contestants compare as equal,
// which sorting requires. The averages are reached only when neither is failed or flagged, so such
// contestants need a recorded run.
bool ltMeasuredMatmulExecutionTimeComparison(const LtMeasuredMatmulAlgorithm &a, const LtMeasuredMatmulAlgorithm &b) {
    if (a.failed) return false;
    if (b.failed) return true;
    if (a.stats.errorFlag) return false;
    if (b.stats.errorFlag) return true;
    return a.stats.getAverageRunTimeMilliseconds() < b.stats.getAverageRunTimeMilliseconds();
}

LtMatmulAlgorithmSelection selectMeasuredLtMatmulAlgorithmWithWorkspacePolicy(
    const std::vector<LtMeasuredMatmulAlgorithm> &contestants, uint64_t operationBytes, const std::string &label) {
    std::vector<LtMeasuredMatmulAlgorithm> candidates = contestants;
    VEXA_CHECK(!candidates.empty());
    std::stable_sort(candidates.begin(), candidates.end(), ltMeasuredMatmulExecutionTimeComparison);
    // At or below this size a workspace is not worth trading time for: 16 MiB, or a sixteenth of
    // the operation's bytes if larger. An operation of 1 GiB gives 64 MiB.
    const uint64_t smallWorkspace = std::max<uint64_t>(16777216u, operationBytes / 16);
    const LtMeasuredMatmulAlgorithm *choice = nullptr;
    double T = 0.0;
    uint64_t W = 0;
    // Walks from fastest to slowest. T and W follow the current choice, not the fastest
    // contestant, so each replacement moves the base for the next comparison and several small
    // slowdowns can add up.
    for (const LtMeasuredMatmulAlgorithm &candidate : candidates) {
        if (candidate.failed || candidate.stats.errorFlag) continue;
        const double t = candidate.stats.getAverageRunTimeMilliseconds();
        const uint64_t V = candidate.workspaceSizeInBytes;
        if (choice == nullptr) {
            choice = &candidate;
            T = t;
            W = V;
            continue;
        }
        if (W <= smallWorkspace) break;
        if (V >= W) continue;
        bool replace = t <= 1.01 * T;
        // The larger trade: with 1000 MiB of operands and a choice at 10 ms and 300 MiB, a
        // candidate at 10.4 ms misses the 1% rule. If it needs 100 MiB, the allowance is min(0.25
        // x 200 / 1000, 0.05) = 5%, so its 4% slowdown is accepted. If it needs 150 MiB, the
        // allowance is 3.75% and it is passed over.
        if (!replace && operationBytes != 0 && static_cast<double>(V) < 0.6667 * static_cast<double>(W)) {
            const double slowdown = (t - T) / std::max(T, 1e-9);
            const double allowed =
                std::min(0.25 * static_cast<double>(W - V) / static_cast<double>(operationBytes), 0.05);
            replace = slowdown <= allowed;
        }
        if (replace) {
            choice = &candidate;
            T = t;
            W = V;
        }
    }
    if (choice == nullptr)
        throw std::runtime_error(label + " could not select any measured cuBLASLt epilogue GEMM candidate.");
    return LtMatmulAlgorithmSelection{choice->algo, choice->workspaceSizeInBytes};
}

std::optional<LtMatmulAlgorithmSelection> cublasLtSelectMeasuredContestAlgorithm(
    int gpuNum, cublasLtMatmulDesc_t operationDesc, cublasLtMatrixLayout_t aDesc, cublasLtMatrixLayout_t bDesc,
    cublasLtMatrixLayout_t cDesc, cublasLtMatrixLayout_t dDesc, const float *alpha, const float *beta,
    const std::vector<LtMatmulContestInstance> &contestInstances, bool setBiasPointer, bool setAuxPointer,
    uint64_t maxWorkspaceBytes, uint64_t operationBytes, const std::string &label) {
    // The instance cursor is taken modulo this size, so an empty list cannot be rotated through.
    VEXA_CHECK(!contestInstances.empty());
    // Asks for 100 results first and goes on to 10000 only when none of those passed verification.
    std::vector<LtMeasuredMatmulAlgorithm> candidates = cublasLtGetVerifiedHeuristicContestants(
        gpuNum, operationDesc, aDesc, bDesc, cDesc, dDesc, maxWorkspaceBytes, 100);
    if (candidates.empty())
        candidates = cublasLtGetVerifiedHeuristicContestants(gpuNum, operationDesc, aDesc, bDesc, cDesc, dDesc,
                                                             maxWorkspaceBytes, 10000);
    if (candidates.empty()) return std::nullopt;

    // Every buffer gets the largest need among the candidates, so any contestant can run on any
    // buffer in the rotation.
    uint64_t w = 0;
    for (const LtMeasuredMatmulAlgorithm &candidate : candidates) w = std::max(w, candidate.workspaceSizeInBytes);
    std::vector<Tensor> workspaces;
    if (w != 0) {
        const uint64_t totalGlobalMem = MachineEvaluator::instance().getTotalGlobalMemBytes(gpuNum);
        const uint64_t count = contestWorkspaceBufferCount(w, deviceProperties(gpuNum).l2CacheSize, totalGlobalMem);
        const TensorPlacement placement(TensorPlacement::MemDevices::GPU, gpuNum);
        for (uint64_t i = 0; i < count; ++i) workspaces.emplace_back(placement, TensorDescriptor(DataType::UINT8, {w}));
    }
    Stream stream(gpuNum);
    touchContestTensors(workspaces, stream);
    // Waits for the zero fills so that they do not run into the first launches.
    stream.synchronize();

    // Both cursors live outside the lambda and carry on from verification into the timed phases.
    // They advance separately: with 3 workspaces and 2 instances the runs use the pairs (0,0),
    // (1,1), (2,0), (0,1). They also move on after a failed launch.
    size_t workspaceCursor = 0, instanceCursor = 0;
    auto runOnce = [&](const LtMeasuredMatmulAlgorithm &candidate) {
        void *workspace = workspaces.empty() ? nullptr : workspaces[workspaceCursor].getMemPtr<void>();
        const cublasStatus_t status =
            runLtMatmulContestant(gpuNum, operationDesc, alpha, contestInstances[instanceCursor], aDesc, bDesc, beta,
                                  cDesc, dDesc, candidate, workspace, stream, setBiasPointer, setAuxPointer);
        if (!workspaces.empty()) workspaceCursor = (workspaceCursor + 1) % workspaces.size();
        instanceCursor = (instanceCursor + 1) % contestInstances.size();
        return status;
    };

    // Verification: one run each; failures leave the contest.
    std::vector<LtMeasuredMatmulAlgorithm> survivors;
    for (const LtMeasuredMatmulAlgorithm &candidate : candidates)
        if (runOnce(candidate) == CUBLAS_STATUS_SUCCESS) survivors.push_back(candidate);
    stream.synchronize();
    if (survivors.empty()) return std::nullopt;

    // Rounds interleave the survivors, starting one further each round; times are read only after
    // every round of the phase is queued so the host never stalls between runs.
    auto timedPhase = [&](int rounds) {
        const size_t n = survivors.size();
        struct TimedRun {
            size_t survivor;
            Event start, end;
        };
        std::vector<TimedRun> runs;
        runs.reserve(static_cast<size_t>(rounds) * n);
        for (int r = 0; r < rounds; ++r) {
            for (size_t j = 0; j < n; ++j) {
                // With 3 survivors, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0, so the first
                // place in a round passes from one to the next.
                const size_t index = (static_cast<size_t>(r) % n + j) % n;
                LtMeasuredMatmulAlgorithm &survivor = survivors[index];
                TimedRun run{index, stream.putEvent(true, false), Event()};
                // A launch failure is final: later rounds skip the survivor, and the loop below
                // discards its earlier timings too.
                if (!survivor.failed && runOnce(survivor) != CUBLAS_STATUS_SUCCESS) survivor.failed = true;
                run.end = stream.putEvent(true, true);
                runs.push_back(std::move(run));
            }
        }
        for (TimedRun &run : runs) {
            LtMeasuredMatmulAlgorithm &survivor = survivors[run.survivor];
            if (survivor.failed) continue;
            survivor.recordRun(static_cast<double>(run.end.synchronizeAndReportElapsedTimeInMilliseconds(run.start)));
        }
    };

    // A short phase weeds out survivors that fail on repeated launches. All the others go on,
    // however slow they are.
    timedPhase(5);
    // This order outlives the phase: the policy's stable sort keeps it between contestants whose
    // final averages are equal.
    std::stable_sort(survivors.begin(), survivors.end(), ltMeasuredMatmulExecutionTimeComparison);
    survivors.erase(std::remove_if(survivors.begin(), survivors.end(),
                                   [](const LtMeasuredMatmulAlgorithm &s) { return s.failed; }),
                    survivors.end());
    if (survivors.empty()) return std::nullopt;
    // Adds to the statistics of the first phase, so the final averages cover 25 runs. If every
    // survivor fails here, the policy throws, whereas failures before this point give an empty
    // result.
    timedPhase(20);
    // The timing loop does not wait for the runs of failed survivors, so the stream is drained
    // before the workspaces are released.
    stream.synchronize();
    return selectMeasuredLtMatmulAlgorithmWithWorkspacePolicy(survivors, operationBytes, label);
}

}  // namespace VexaImplementation
