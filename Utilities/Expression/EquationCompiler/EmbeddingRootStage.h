// An element-wise epilogue over one embedding lookup, fused into the lookup's stage.
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace VexaImplementation {

/// An EmbeddingLookup stage computing the epilogue rooted at `node` (add, sub, mul, div and neg over
/// one lookup, direct inputs and constants) under `valueId` and `name`: slot 0 the indices, slot 1
/// the weights, then each further input in first-use order. Throws std::runtime_error for an
/// epilogue that is not fusible, malformed lookup operands and operands that are not direct inputs.
PhysicalExecutionStage buildEmbeddingRootFusedStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                    const std::string &name,
                                                    const std::unordered_map<uint32_t, uint32_t> &valueIds);

}  // namespace VexaImplementation
