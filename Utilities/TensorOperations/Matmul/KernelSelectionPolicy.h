// The decisions of the measured kernel contest as pure functions: which candidates get a trial
// run, how large the rotation pools of operands and workspaces are, and which measured kernel wins
// under the workspace policy. chooseOptimalGemmKernel calls them; tests drive them with tables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace VexaImplementation {

/// The most candidates the initial contest tries before it stops at the threshold distance.
inline constexpr size_t kInitialContestantLimit = 100;

/// Runs the initial contest: with at most 100 candidates all of them in order; with more, in
/// ascending |1 - waves| order, stopping at the first candidate beyond the 100th smallest distance
/// once 100 candidates ran successfully (ties of that distance are all tried). `tryCandidate` runs
/// one candidate and says whether it succeeded. Returns the indices that succeeded, in trial order.
std::vector<size_t> runInitialContest(const std::vector<float> &wavesCounts,
                                      const std::function<bool(size_t)> &tryCandidate);

struct RotationPoolSizes {
    uint64_t numInstances = 0;
    uint64_t numWorkspaceInstances = 0;
    uint64_t workspaceTensorBytes = 0;
};

/// Sizes the rotation pools that keep timed runs from finding their operands in L2: enough operand
/// sets to exceed 2.5 x L2 (at least 10, at most 5000) and workspaces up to 0.4 x the GPU's memory.
/// Both are bounded by `freeBytes` (down to one operand set and one workspace), so a GEMM whose
/// ten copies do not fit the GPU can still be measured.
RotationPoolSizes sizeRotationPools(uint64_t memPerInstance, uint64_t l2CacheBytes, uint64_t maxNeed,
                                    uint64_t totalGlobalMemBytes, uint64_t freeBytes);

/// The workspace a kernel may need without its saving being weighed against its time.
uint64_t workspaceComfortThresholdBytes(int64_t memPerInstance);

struct MeasuredKernelSummary {
    uint64_t workspaceBytes = 0;
    double averageMilliseconds = 0.0;
    bool errorFlag = false;
};

/// The index of the winning kernel under the workspace policy, or nothing when every kernel failed.
/// Sorted by time (failed kernels last), the fastest wins unless it needs more than the comfort
/// threshold; then a kernel needing less workspace replaces the best when it is at most 1% slower,
/// or when it needs under two thirds of the best's workspace and is slower by at most
/// min(5%, 0.25 x saved bytes / memPerInstance).
std::optional<size_t> selectMeasuredKernelWithWorkspacePolicy(const std::vector<MeasuredKernelSummary> &kernels,
                                                              int64_t memPerInstance);

/// Bytes of the temporary transposes the row-major FP8 adapter needs (0 when none): A when it is
/// transposed, B when it is not, plus 512 bytes of alignment slack.
uint64_t fp8TransposeBytes(bool fp8, bool transposeA, bool transposeB, uint64_t bytesA, uint64_t bytesB);

}  // namespace VexaImplementation
