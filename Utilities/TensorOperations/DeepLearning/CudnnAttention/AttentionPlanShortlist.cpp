// The bounded walk over the heuristic's candidates that decides which plans are autotuned.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionSelection.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

// Walks candidates in index order, building each through buildAt and asking workspaceAt for its
// size, until the candidates run out or cudnnAttentionShortlistLimit of them have been built. The
// result carries the built count, the largest workspace among them and the last build failure. It
// throws if nothing could be built.
CudnnAttentionShortlist buildCudnnAttentionShortlist(int64_t candidateCount,
                                                     const std::function<std::optional<std::string>(int64_t)> &buildAt,
                                                     const std::function<int64_t(int64_t)> &workspaceAt,
                                                     std::string_view label) {
    const std::string name(label);
    CudnnAttentionShortlist shortlist;
    for (int64_t index = 0; index < candidateCount && shortlist.builtCount < cudnnAttentionShortlistLimit; ++index) {
        // A returned string means the build failed. Such a candidate is skipped without using up a
        // place in the shortlist, so later ones can still fill it.
        if (std::optional<std::string> failure = buildAt(index)) {
            shortlist.lastBuildFailure = *failure;
            continue;
        }
        const int64_t workspace = workspaceAt(index);
        if (workspace < 0)
            throw std::runtime_error("cuDNN Frontend " + name +
                                     " built a Mode-B candidate but returned a negative workspace requirement.");
        // The negative case has already thrown, so the cast to unsigned keeps the value.
        shortlist.largestWorkspaceBytes = std::max(shortlist.largestWorkspaceBytes, static_cast<uint64_t>(workspace));
        shortlist.builtCount += 1;
    }
    // A candidateCount of zero or less also ends here, with no build failure to append.
    if (shortlist.builtCount == 0) {
        std::string message = "cuDNN Frontend " + name +
                              " produced no buildable Mode-B heuristic execution plan; Vexa attention does not permit "
                              "fallback engines.";
        if (!shortlist.lastBuildFailure.empty()) message += " Last build failure: " + shortlist.lastBuildFailure;
        throw std::runtime_error(message);
    }
    return shortlist;
}

}  // namespace VexaImplementation
