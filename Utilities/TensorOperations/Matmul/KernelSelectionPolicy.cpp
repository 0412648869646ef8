// The measured contest's pure decisions.
#include "Utilities/TensorOperations/Matmul/KernelSelectionPolicy.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace VexaImplementation {

// Returns the indices that tryCandidate accepted, in the order tried. A short list is tried in
// full in its given order; a longer one is tried from the wave count nearest to one outwards.
std::vector<size_t> runInitialContest(const std::vector<float> &wavesCounts,
                                      const std::function<bool(size_t)> &tryCandidate) {
    std::vector<size_t> kept;
    if (wavesCounts.size() <= kInitialContestantLimit) {
        for (size_t index = 0; index < wavesCounts.size(); ++index)
            if (tryCandidate(index)) kept.push_back(index);
        return kept;
    }
    // Distance from exactly one full wave: 0.8 gives 0.2 and 1.5 gives 0.5.
    auto distance = [&](size_t index) { return std::fabs(1.0f - wavesCounts[index]); };
    std::vector<size_t> order(wavesCounts.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return distance(x) < distance(y); });
    const float threshold = distance(order[kInitialContestantLimit - 1]);
    for (size_t index : order) {
        // Both conditions are needed. Candidates tied with the last place are still tried when
        // enough are kept, and rejected ones are made up for by going further out.
        if (distance(index) > threshold && kept.size() >= kInitialContestantLimit) break;
        if (tryCandidate(index)) kept.push_back(index);
    }
    return kept;
}

RotationPoolSizes sizeRotationPools(uint64_t memPerInstance, uint64_t l2CacheBytes, uint64_t maxNeed,
                                    uint64_t totalGlobalMemBytes, uint64_t freeBytes) {
    VEXA_CHECK(memPerInstance > 0);
    RotationPoolSizes sizes;
    const uint64_t l2Span = static_cast<uint64_t>(2.5 * static_cast<double>(l2CacheBytes));
    // At least ten operand sets, or enough to span 2.5 times the L2 cache, capped at 5000. With an
    // 80 MB cache and 10 MB per set, 200 / 10 gives 20 sets.
    sizes.numInstances = std::min<uint64_t>(5000, std::max(l2Span, 10 * memPerInstance) / memPerInstance);
    if (maxNeed == 0) {
        sizes.numWorkspaceInstances = 1;
        // One byte rather than zero keeps the division by workspaceBytes below valid.
        sizes.workspaceTensorBytes = 1;
    } else {
        sizes.workspaceTensorBytes = maxNeed;
        const uint64_t workspaceSpan = std::min<uint64_t>(static_cast<uint64_t>(0.4 * static_cast<double>(totalGlobalMemBytes)),
                                                          std::max<uint64_t>(10 * maxNeed, 134217728));
        sizes.numWorkspaceInstances = std::min<uint64_t>(5000, workspaceSpan / maxNeed);
    }
    // Keep a tenth of the free memory for the allocator and the rest of the process; operand sets
    // take what is left after one workspace, workspaces what is left after the operand sets.
    const uint64_t budget = freeBytes - freeBytes / 10;
    const uint64_t workspaceBytes = sizes.workspaceTensorBytes;
    // The comparison guards against unsigned wraparound when one workspace exceeds the budget. The
    // count then becomes 0 and is raised to 1, so a result of 1 does not prove that it fits.
    const uint64_t forInstances = budget > workspaceBytes ? budget - workspaceBytes : 0;
    sizes.numInstances = std::max<uint64_t>(1, std::min(sizes.numInstances, forInstances / memPerInstance));
    const uint64_t instanceBytes = sizes.numInstances * memPerInstance;
    const uint64_t forWorkspaces = budget > instanceBytes ? budget - instanceBytes : 0;
    sizes.numWorkspaceInstances =
        std::max<uint64_t>(1, std::min(sizes.numWorkspaceInstances, forWorkspaces / workspaceBytes));
    VEXA_CHECK(sizes.numInstances > 0);
    VEXA_CHECK(sizes.numWorkspaceInstances > 0);
    return sizes;
}

uint64_t workspaceComfortThresholdBytes(int64_t memPerInstance) {
    // The switch point makes this the larger of 16 MiB and a sixteenth of the operand memory,
    // without a jump: 268435472 / 16 is 16777217.
    return memPerInstance > 268435471 ? static_cast<uint64_t>(memPerInstance / 16) : 16777216u;
}

// Starts from the fastest kernel and accepts slower ones only for a smaller workspace. Returns
// nothing if every kernel failed.
std::optional<size_t> selectMeasuredKernelWithWorkspacePolicy(const std::vector<MeasuredKernelSummary> &kernels,
                                                              int64_t memPerInstance) {
    VEXA_CHECK(!kernels.empty());
    std::vector<size_t> order(kernels.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        // Failed kernels sort last and compare equal to each other, keeping the ordering valid for
        // std::sort.
        if (kernels[x].errorFlag) return false;
        if (kernels[y].errorFlag) return true;
        return kernels[x].averageMilliseconds < kernels[y].averageMilliseconds;
    });
    const uint64_t comfort = workspaceComfortThresholdBytes(memPerInstance);
    std::optional<size_t> best;
    uint64_t bestNeed = 0;
    double bestAvg = 0.0;
    for (size_t index : order) {
        const MeasuredKernelSummary &kernel = kernels[index];
        if (kernel.errorFlag) continue;
        // Once the chosen workspace is small enough, saving more is not worth any slowdown.
        if (best && bestNeed <= comfort) break;
        const uint64_t need = kernel.workspaceBytes;
        const double avg = kernel.averageMilliseconds;
        bool take = false;
        if (!best) {
            take = true;
        } else if (need < bestNeed) {
            if (avg <= 1.01 * bestAvg) {
                take = true;
            } else if (!(bestNeed <= comfort || static_cast<double>(need) >= 0.6667 * static_cast<double>(bestNeed))) {
                const double slowdown = (avg - bestAvg) / std::max(1e-9, bestAvg);
                // With 1000 MB per instance, shrinking from 200 to 100 MB allows 0.25 * 100 /
                // 1000, a 2.5% slowdown; the cap is 5%.
                const double allowed = std::min(0.05, 0.25 * static_cast<double>(bestNeed - need) /
                                                          static_cast<double>(memPerInstance));
                take = slowdown <= allowed;
            }
        }
        if (take) {
            best = index;
            bestNeed = need;
            bestAvg = avg;
        }
    }
    return best;
}

uint64_t fp8TransposeBytes(bool fp8, bool transposeA, bool transposeB, uint64_t bytesA, uint64_t bytesB) {
    if (!fp8) return 0;
    // Counts only operands not already in the layout FP8 needs: A of 1000 bytes transposed and B
    // of 2000 untransposed give 3000 + 512 = 3512.
    const uint64_t needed = (transposeA ? bytesA : 0) + (!transposeB ? bytesB : 0);
    return (transposeA || !transposeB) ? needed + 512 : 0;
}

}  // namespace VexaImplementation
