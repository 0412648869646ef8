// Entry points of reverse-mode differentiation: forward outputs and wrt names in, the backward
// outputs (one "<wrt>_grad" per wrt input, in wrt order) out.
#pragma once

#include "Utilities/Expression/Autodiff/BackwardOptions.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace VexaImplementation {

// Note [Backward entry points]
// Every entry takes the forward outputs and the wrt names (empty: every tensor input) first. The
// upstream gradient of a forward output arrives as a backward input, named by `upstream` (the
// single form needs exactly one forward output; none means the output is seeded with 1) or by a
// map from forward output name. Forward values the backward graph reads become inputs named with
// the reserved prefixes. The entries that return PhysicalOutputs only refuse graphs that would need
// such values (unless (3) finds each bound under the name it was given); the *WithForwardValueRequirements
// entries return them, sorted, for the caller to bind from the real forward run. The deferred-shape
// templates take no input dims and build shape-agnostic rules where a rule allows it.

/// (1) Single upstream name.
PhysicalOutputs buildBackwardOutputs(const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
                                     const std::optional<std::string> &upstreamInputName,
                                     const std::optional<InputDimsMap> &inputDims, bool accumulate);
/// (2) Upstream names by forward output.
PhysicalOutputs buildBackwardOutputs(const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
                                     const UpstreamInputNameMap &upstreamInputNames,
                                     const std::optional<InputDimsMap> &inputDims, bool accumulate);
/// (3) With the upstream runtime dtypes and forward values already bound (node -> input name).
PhysicalOutputs buildBackwardOutputs(const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
                                     const UpstreamInputNameMap &upstreamInputNames,
                                     const UpstreamInputDTypeMap &upstreamInputDTypes,
                                     const std::optional<InputDimsMap> &inputDims, bool accumulate,
                                     const RetainedValueNameMap &boundForwardValues);
/// (4) Seeds given as forward nodes by forward output.
PhysicalOutputs buildBackwardOutputs(const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
                                     const UpstreamInputNameMap &upstreamInputNames, const UpstreamNodeMap &upstreamNodes,
                                     const std::optional<InputDimsMap> &inputDims, bool accumulate);

/// (5) Single upstream name; every wrt input accumulates or none does.
BackwardBuildResult buildBackwardOutputsWithForwardValueRequirements(
    const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
    const std::optional<std::string> &upstreamInputName, const std::optional<InputDimsMap> &inputDims, bool accumulate,
    const RetainedValueNameMap &boundForwardValues);
/// (6) Single upstream name; the named wrt inputs accumulate.
BackwardBuildResult buildBackwardOutputsWithForwardValueRequirements(
    const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
    const std::optional<std::string> &upstreamInputName, const std::optional<InputDimsMap> &inputDims,
    const std::set<std::string> &accumulatedInputNames, const RetainedValueNameMap &boundForwardValues);
/// (7) Upstream names and runtime dtypes by forward output; all or none accumulate.
BackwardBuildResult buildBackwardOutputsWithForwardValueRequirements(
    const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
    const UpstreamInputNameMap &upstreamInputNames, const UpstreamInputDTypeMap &upstreamInputDTypes,
    const std::optional<InputDimsMap> &inputDims, bool accumulate, const RetainedValueNameMap &boundForwardValues);
/// (8) Upstream names and runtime dtypes by forward output; the named wrt inputs accumulate.
BackwardBuildResult buildBackwardOutputsWithForwardValueRequirements(
    const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
    const UpstreamInputNameMap &upstreamInputNames, const UpstreamInputDTypeMap &upstreamInputDTypes,
    const std::optional<InputDimsMap> &inputDims, const std::set<std::string> &accumulatedInputNames,
    const RetainedValueNameMap &boundForwardValues);

/// (9) The deferred-shape template, single upstream name.
PhysicalOutputs buildDeferredShapeBackwardOutputsTemplate(const PhysicalOutputs &forwardOutputs,
                                                          const std::vector<std::string> &wrtNames,
                                                          const std::optional<std::string> &upstreamInputName,
                                                          bool accumulate);
/// (10) The deferred-shape template, upstream names by forward output.
PhysicalOutputs buildDeferredShapeBackwardOutputsTemplate(const PhysicalOutputs &forwardOutputs,
                                                          const std::vector<std::string> &wrtNames,
                                                          const UpstreamInputNameMap &upstreamInputNames,
                                                          bool accumulate);

/// The common dispatcher of every entry: validates the options and runs the flat pass (or, for a
/// conditional forward, the conditional pass).
PhysicalOutputs buildBackwardOutputsImpl(const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
                                         const std::optional<UpstreamInputNameMap> &upstreamInputNames,
                                         const std::optional<UpstreamInputDTypeMap> &upstreamInputDTypes,
                                         const std::optional<UpstreamNodeMap> &upstreamNodes,
                                         const std::optional<InputDimsMap> &inputDims,
                                         const GradientAccumulationPolicy &policy, bool allowUnresolvedForwardInfo,
                                         const RetainedValueNameMap *retainedValueNames,
                                         std::vector<ForwardValueRequirement> *forwardValueRequirements);

/// Whether a reserved-prefix input exists anywhere in the outputs' tree; fills the first such name.
bool hasSyntheticSavedForwardInput(const PhysicalOutputs &outputs, std::string *name = nullptr);
/// The outputs unchanged, or std::runtime_error when the tree reads retained forward state.
PhysicalOutputs finishLegacyConditionalBackwardBuild(PhysicalOutputs outputs);

}  // namespace VexaImplementation
