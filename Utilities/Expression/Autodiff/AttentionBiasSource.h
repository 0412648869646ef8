// How an attention-backward node's bias is recognised as the bias its forward attention read.
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VexaImplementation {

// Note [Expanded attention bias]
// A bias broadcast over a sequence axis ([B, H, 1, Skv]) is expanded to the dense score shape in
// the backward graph (cast to the compute type, then BROADCAST_TO), because the backward kernels
// need a dense bias. The forward attention read the unexpanded tensor, so comparing the two bias
// operands node for node never matches. They are the same bias when the backward one, once the
// expansion is looked through, is the input holding the forward's bias value and the expansion
// only fills in the forward bias's extents of 1.

/// Whether `backwardBias` (a node of `backward`) is the forward attention's bias: the input named
/// `forwardBiasInputName` itself, or its dense expansion from `forwardBiasDims`.
bool attentionBiasMatchesForwardBias(const PhysicalExpression &backward, uint32_t backwardBias,
                                     const std::string &forwardBiasInputName, const std::vector<uint64_t> &forwardBiasDims);

}  // namespace VexaImplementation
