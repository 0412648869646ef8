// Choosing the plan of one attention graph: the second heuristic's candidates only, at most 16 of
// them built, every built one timed on synthetic buffers, the fastest kept as a replay token. No
// fallback engine is ever used: a problem the heuristic cannot serve fails instead of running slowly.
#pragma once

#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionDescriptor.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelection.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace VexaImplementation {

/// Built candidates are autotuned; building more than this many costs time without a better choice.
constexpr int64_t cudnnAttentionShortlistLimit = 16;

struct CudnnAttentionShortlist {
    int64_t builtCount = 0;
    uint64_t largestWorkspaceBytes = 0;
    /// The message of the last candidate that failed to build, empty when none failed or it said nothing.
    std::string lastBuildFailure;
};

/// Walks candidates 0 to `candidateCount` - 1 in heuristic order: `buildAt` returns the failure
/// message of a candidate that did not build (nullopt when it built), `workspaceAt` the workspace of a
/// built one (negative is refused). Stops once `cudnnAttentionShortlistLimit` plans are built. Throws
/// when nothing built. `label` is "SDPA forward" or "SDPA backward".
CudnnAttentionShortlist buildCudnnAttentionShortlist(int64_t candidateCount,
                                                     const std::function<std::optional<std::string>(int64_t)> &buildAt,
                                                     const std::function<int64_t(int64_t)> &workspaceAt,
                                                     std::string_view label);

/// The whole selection of one descriptor and pass on `stream`'s GPU (blocking: the stream is drained).
CudnnFrontendPlanSelection selectCudnnAttentionPlan(const CudnnAttentionDescriptor &descriptor, std::string_view pass,
                                                    Stream stream, const CudnnFrontendGraphFactory &graphFactory);

}  // namespace VexaImplementation
