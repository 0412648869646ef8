// Reverse-mode differentiation of a conditional forward tree.
#pragma once

#include "Utilities/Expression/Autodiff/BackwardOptions.h"
#include "Utilities/Expression/Core/PhysicalOutputs.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// The gradient type of each requested wrt input, found once for the whole tree.
using ConditionalGradientDTypes = std::map<std::string, std::optional<DataType>>;

/// "then_" per 0 and "else_" per 1 of the path, concatenated; std::runtime_error for a selector
/// above 1.
std::string conditionalSavedForwardInputQualifier(const std::vector<uint8_t> &branchPath);

/// The backward of one level: for a conditional, a conditional of the same shape whose predicate is
/// the saved forward predicate (a requirement of kind CONDITIONAL_PREDICATE) and whose branches are
/// the branches' backward passes; for a leaf, the flat backward with every requested gradient
/// present (zeros, or a pass-through when accumulating, where the leaf does not read the input).
/// Requirements of a branch carry its path, and its saved-value inputs the path's qualifier.
PhysicalOutputs buildConditionalTreeBackwardOutputsImpl(const PhysicalOutputs &forward, const std::vector<std::string> &wrt,
                                                        const std::optional<UpstreamInputNameMap> &upstreamInputNames,
                                                        const std::optional<UpstreamInputDTypeMap> &upstreamInputDTypes,
                                                        const std::optional<InputDimsMap> &inputDims,
                                                        const GradientAccumulationPolicy &policy,
                                                        bool allowUnresolvedForwardInfo,
                                                        const ConditionalGradientDTypes &gradientDTypes,
                                                        const std::vector<uint8_t> &branchPath,
                                                        std::vector<ForwardValueRequirement> *requirements);

/// The backward conditional over a predicate and two branches that expose the same gradient
/// outputs (names in wrt order, storage types); output j of the result is position j of both.
PhysicalOutputs assembleConditionalBackwardOutputs(const PhysicalOutputs &predicate, PhysicalOutputs thenBranch,
                                                   PhysicalOutputs elseBranch, const std::vector<std::string> &wrt);

}  // namespace VexaImplementation
