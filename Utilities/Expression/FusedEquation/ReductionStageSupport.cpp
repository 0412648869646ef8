// Output dims, caller tensors and publishing for the reduction-family stage handlers.
#include "Utilities/Expression/FusedEquation/ReductionStageSupport.h"

#include "Utilities/Expression/FusedEquation/OutputQueries.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"

namespace VexaImplementation {

// The dims are resolved from the arguments even when the caller asked for a shape, because the
// request can only be checked against them. Resolved dims {4, 1, 8} with a request of {4, 8}
// differ by a singleton only, so {4, 8} is returned. An unnamed output can't be looked up and
// keeps its resolved dims, as does an empty request.
std::vector<uint64_t> requestedStageOutputDims(const StampingContext &context, const CompiledExecutionStage &stage,
                                               size_t outputIndex, const std::vector<RuntimeInput> &arguments) {
    std::vector<uint64_t> dims = resolveOutputDimsForStageOutput(stage, outputIndex, arguments);
    const std::string &name = stage.outputs.at(outputIndex).name;
    if (name.empty())
        return dims;
    const auto requested = context.requestedShapes.find(name);
    if (requested == context.requestedShapes.end() || requested->second.empty())
        return dims;
    verifyRequestedOutputLayout(requested->second, dims);
    return requested->second;
}

std::optional<Tensor> preallocatedStageOutputByName(const StampingContext &context, const CompiledStageOutput &output,
                                                    const std::vector<RuntimeInput> &arguments) {
    if (output.name.empty())
        return std::nullopt;
    const auto caller = context.preallocatedOutputs.find(output.name);
    if (caller == context.preallocatedOutputs.end() || caller->second.uninitialized())
        return std::nullopt;
    // Storage ids are compared rather than tensors, so an argument that views the same storage
    // under other dims also counts as a clash. An argument without storage yields an empty
    // optional, which never equals the id.
    const uint64_t callerStorage = storageIdOf(caller->second);
    for (const RuntimeInput &argument : arguments)
        if (const std::optional<uint64_t> storage = storageIdOfValue(argument); storage == callerStorage)
            return std::nullopt;
    return caller->second;
}

void registerStageOutput(StampingContext &context, const CompiledStageOutput &output, const Tensor &tensor) {
    context.values[output.valueId] = tensor;
    // The current stage count is the index the next stage will get: with three stages appended,
    // the producer is 3. Call this before appending the stage, or the entry points one past it.
    context.producers[output.valueId] = static_cast<uint32_t>(context.stages.size());
}

}  // namespace VexaImplementation
