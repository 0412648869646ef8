// Stage-building pieces of stamping; see StageStamping.h.
#include "Utilities/Expression/StampedEquation/StageStamping.h"

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/ValueAliases.h"
#include "Utilities/Expression/StampedEquation/StampedSanitizePackedTail.h"
#include "Utilities/Expression/StampedEquation/StampedPaddedRaggedPointwise.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// An id without an entry is an ordinary answer, not an error: sanitizePackedTail turns the empty
// result into generation 0 and into one dependency fewer.
std::optional<uint32_t> producerOf(const std::unordered_map<uint32_t, uint32_t> &producers, uint32_t valueId) {
    const auto found = producers.find(valueId);
    return found == producers.end() ? std::nullopt : std::optional<uint32_t>(found->second);
}

}  // namespace

// The linear search leaves the entries in order of first insertion, so a consumer's list keeps the
// order in which its needs were found.
void appendStageIndexOnce(std::vector<uint32_t> &list, uint32_t index) {
    if (std::find(list.begin(), list.end(), index) == list.end())
        list.push_back(index);
}

// Shape and element type are left out, so a reshaped handle on the same elements still matches,
// while a view that starts at another element or covers another count does not.
StampedTensorIdentity StampedTensorIdentity::of(const Tensor &tensor) {
    return {tensor.getBaseMemPtr(), tensor.getStorageElementOffset(), tensor.getTotalNumElements()};
}

void sanitizePackedTail(std::vector<StampedExecutionStage> &stages, std::vector<SanitizedPackedTailRecord> &records,
                        const std::unordered_map<uint32_t, uint32_t> &producers, uint32_t valuesValueId,
                        uint32_t offsetsValueId, const Tensor &values, const Tensor &offsets, uint64_t raggedBatchSize,
                        uint64_t packedRowCapacity, const Stream &stream, std::vector<uint32_t> &dependencies) {
    // This check comes before any list is touched, so the caller's stages, records and
    // dependencies are unchanged when it throws.
    if (raggedBatchSize == 0 || packedRowCapacity == 0)
        throw std::runtime_error("SANITIZE_PACKED_TAIL requires compiled packed-row metadata.");
    const std::optional<uint32_t> valuesProducer = producerOf(producers, valuesValueId);
    SanitizedPackedTailRecord request;
    request.values = StampedTensorIdentity::of(values);
    request.offsets = StampedTensorIdentity::of(offsets);
    // The + 1 keeps a value produced by stage 0 (generation 1) apart from a value no stage
    // produces (generation 0). Widening to 64 bits first keeps the sum from wrapping.
    request.generation = valuesProducer.has_value() ? uint64_t{*valuesProducer} + 1 : 0;
    request.raggedBatchSize = raggedBatchSize;
    request.packedRowCapacity = packedRowCapacity;
    for (const SanitizedPackedTailRecord &record : records) {
        // The same memory under another generation holds what a different stage wrote, so an
        // earlier clearing says nothing about it and the search goes on.
        if (!(record.values == request.values) || record.generation != request.generation)
            continue;
        // The values and their producer match here, so a differing partition would mean two
        // different tails for one set of contents. Sharing the earlier stage would then clear the
        // wrong rows for one of the consumers.
        if (!(record.offsets == request.offsets) || record.raggedBatchSize != raggedBatchSize ||
            record.packedRowCapacity != packedRowCapacity)
            throw std::runtime_error(
                "One packed physical value cannot be sanitized against conflicting row-partition metadata.");
        // The consumer only has to wait for the stage that already clears these values; no second
        // stage or record is made.
        appendStageIndexOnce(dependencies, static_cast<uint32_t>(record.stageIndex));
        return;
    }

    StampedExecutionStage stage;
    stage.kind = StampedExecutionStageKind::SanitizePackedTail;
    // The clearing must follow the stage that writes the values, or that stage would fill the tail
    // again.
    if (valuesProducer.has_value())
        appendStageIndexOnce(stage.dependency_stage_indices, *valuesProducer);
    // When one stage produces both the values and the offsets, its index is entered once.
    if (const std::optional<uint32_t> offsetsProducer = producerOf(producers, offsetsValueId))
        appendStageIndexOnce(stage.dependency_stage_indices, *offsetsProducer);
    // Producers are added values first, so stages 5 and 2 would give {5, 2}; sorting makes it {2,
    // 5}.
    std::sort(stage.dependency_stage_indices.begin(), stage.dependency_stage_indices.end());
    // The last argument is true exactly when no producer stage is known for the values.
    stage.sanitize_packed_tail =
        std::make_shared<StampedSanitizePackedTail>(values, offsets, raggedBatchSize, packedRowCapacity, stream,
                                                    !valuesProducer.has_value());
    stage.gpu_num = stage.sanitize_packed_tail->gpuNum();
    // The size before the push is the index the new stage will have: with 4 stages present it
    // becomes stage 4. Taking it after the push would point one past it.
    request.stageIndex = stages.size();
    stages.push_back(std::move(stage));
    records.push_back(request);
    appendStageIndexOnce(dependencies, static_cast<uint32_t>(request.stageIndex));
}

std::optional<Tensor> findPreallocatedStageOutput(const CompiledStageOutput &output,
                                                  const std::vector<uint64_t> &runtimeDims,
                                                  const std::unordered_map<std::string, Tensor> &preallocatedOutputs,
                                                  const std::unordered_map<uint32_t, Tensor> &directBindings,
                                                  const std::unordered_map<uint32_t, Tensor> &aliasSourceBindings) {
    std::optional<Tensor> found;
    // An unnamed output skips the name lookup and goes straight to its value id.
    if (!output.name.empty())
        if (const auto named = preallocatedOutputs.find(output.name); named != preallocatedOutputs.end())
            found = named->second;
    // Each later lookup runs only while nothing is found. A strided tensor found by name therefore
    // ends the search with an empty result and is not replaced by a tensor bound to the value id.
    if (!found.has_value())
        if (const auto direct = directBindings.find(output.valueId); direct != directBindings.end())
            found = direct->second;
    if (!found.has_value())
        if (const auto alias = aliasSourceBindings.find(output.valueId); alias != aliasSourceBindings.end())
            found = alias->second;
    // Reshaping a view would drop its strides and write it as if it were dense.
    if (!found.has_value() || (found->isInitialized() && !found->isDenseContiguous()))
        return std::nullopt;
    // The found tensor is a local copy of the handle, so the reshape leaves the handle in the
    // caller's map with its own dimensions.
    found->reshape(resolveDynamicAliasDims(found->getDimensions(), runtimeDims, true, "Preallocated stage output alias"));
    return found;
}

std::optional<std::string> matmulRuntimeScalarName(const CompiledExecutionStage &stage, uint32_t slot,
                                                   const std::vector<NamedInput> &rootInputs) {
    // The marker for no slot must be tested before the range check, which it would fail.
    if (slot == 0xFFFFFFFFu)
        return std::nullopt;
    if (slot >= stage.inputValueIds.size())
        throw std::runtime_error("Matmul stage runtime scalar local slot is out of range.");
    const uint32_t valueId = stage.inputValueIds[slot];
    // Root inputs are matched by comparing their slot with the value id, not with the local slot.
    // With inputValueIds {4, 7}, local slot 1 reads value 7, so the root input whose slot is 7
    // decides the answer.
    for (const NamedInput &input : rootInputs)
        if (input.slot == valueId)
            return input.kind == NamedInput::Kind::RUNTIME_SCALAR ? std::optional<std::string>(input.name)
                                                                  : std::nullopt;
    // No root input carries this value id, so there is no runtime scalar to name.
    return std::nullopt;
}

}  // namespace VexaImplementation
