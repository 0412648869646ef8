// What a backward fused equation records about the forward equation it differentiates.
#pragma once

#include "Utilities/Expression/Core/PhysicalOutputs.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

struct BackwardEquationConfig {
    /// The forward equation; its expression is shared.
    PhysicalOutputs forwardOutputs;
    /// The forward inputs differentiated with respect to; gradient outputs are named
    /// "<name>_grad".
    std::vector<std::string> wrtNames;
    /// Upstream gradient input names by forward output name, when they are given explicitly.
    std::optional<std::unordered_map<std::string, std::string>> upstreamGradientNames;
    /// The gradients are added into buffers the caller owns; each gradient output is then also a
    /// root input of the backward equation.
    bool accumulates = false;
    /// The backward equation reads values retained by its matching forward execution and cannot be
    /// compiled or run on its own.
    bool needsLinkedForward = false;
};

}  // namespace VexaImplementation
