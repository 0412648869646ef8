// How a padded ragged conv1d stage prepares its width family and finds the member a batch runs at:
// shared by the forward and both gradient stages, whose sources include it.
#pragma once

#include "Utilities/Expression/StampedEquation/RaggedConvolution/StampedRaggedConv1dCausal.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnConvolution/CudnnConvolutionSelection.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace VexaImplementation {

/// Builds `build(width)` for every width of `plans.widthFamily` (std::runtime_error `buildFailure`
/// when one cannot be built), reserves one workspace on `placement` for the largest need under
/// `category` and `detail`, then keeps `stamp(index, built)` for each width, in the family's order.
/// Each width's convolution is thus prepared once, over the one workspace.
template <typename Compiled, typename Stamped, typename Build, typename Stamp>
void prepareRaggedConv1dWidthPlans(RaggedConv1dWidthPlans<Compiled, Stamped> &plans, const TensorPlacement &placement,
                                   const char *category, const char *detail, const char *buildFailure, Build build,
                                   Stamp stamp) {
    std::vector<std::shared_ptr<BuiltConvolution>> built;
    for (const uint64_t width : plans.widthFamily) {
        std::shared_ptr<BuiltConvolution> plan = build(width);
        if (plan == nullptr)
            throw std::runtime_error(buildFailure);
        plans.maxWorkspaceBytes = std::max<uint64_t>(plans.maxWorkspaceBytes, plan->workspaceSize);
        built.push_back(std::move(plan));
    }
    plans.workspace = reserveRaggedConv1dWorkspace(placement, plans.maxWorkspaceBytes, category, detail);
    for (size_t i = 0; i < built.size(); ++i)
        plans.plans.push_back(stamp(i, built[i]));
}

/// The index of `width` in the ascending family; none when it is not a member.
inline std::optional<size_t> raggedConv1dWidthIndex(const std::vector<uint64_t> &family, uint64_t width) {
    const auto member = std::lower_bound(family.begin(), family.end(), width);
    if (member == family.end() || *member != width)
        return std::nullopt;
    return static_cast<size_t>(member - family.begin());
}

}  // namespace VexaImplementation
