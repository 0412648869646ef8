// Steps the reduction-family stage handlers share: output dims with the caller's requested shape,
// the caller's tensor for an output, and publishing an output.
#pragma once

#include "Utilities/Expression/FusedEquation/StampingContext.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace VexaImplementation {

/// The dims of output `outputIndex` resolved from the arguments; a non-empty requested shape of the
/// output's name is checked against them (singletons aside) and replaces them.
std::vector<uint64_t> requestedStageOutputDims(const StampingContext &context, const CompiledExecutionStage &stage,
                                               size_t outputIndex, const std::vector<RuntimeInput> &arguments);
/// The caller's preallocated output of the output's name, unless it shares storage with a tensor the
/// stage reads (then the stage writes a new tensor and the plan copies it at the end).
std::optional<Tensor> preallocatedStageOutputByName(const StampingContext &context, const CompiledStageOutput &output,
                                                    const std::vector<RuntimeInput> &arguments);
/// Value table and producer table of the output's value id: `tensor`, written by the stage about to
/// be appended.
void registerStageOutput(StampingContext &context, const CompiledStageOutput &output, const Tensor &tensor);

}  // namespace VexaImplementation
