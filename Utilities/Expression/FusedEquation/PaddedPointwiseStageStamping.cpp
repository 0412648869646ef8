// Padded pointwise stages in stamping; see Note [Padded values in stamping] and Note [Padded pointwise
// stage].
#include "Utilities/Expression/FusedEquation/PaddedPointwiseStageStamping.h"

#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/PlannedStageForm.h"
#include "Utilities/Expression/FusedEquation/ActiveExtentFlopModels.h"
#include "Utilities/Expression/FusedEquation/PaddedValueStamping.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/StampedEquation/StampedPaddedRaggedPointwise.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

namespace {

// Turns one marked fused pointwise stage into a stamped stage that works on padded ragged
// sequences. The compiled marker for the stage gives the row offsets value, and each input slot is
// then classified as padded, per-channel, uniform or row offsets. Packed tensors are entered into
// the padded region only after every slot has been accepted, so a refusal leaves no pack stage
// made here. The kernel is then compiled for that list of accesses, and the new stage and its
// output are recorded in the shared StampingContext. Inconsistent metadata throws, while an
// operand that merely does not fit returns false.
constexpr PaddedRaggedPointwiseInputAccess kPaddedOperand = 0, kPerChannelOperand = 1, kUniformOperand = 2,
                                           kRowOffsets = 3;

/// What one input slot of the stage reads.
struct ClassifiedInput {
    // Non-tensor inputs rely on this default: their branch sets only the binding.
    PaddedRaggedPointwiseInputAccess access = kUniformOperand;
    // For a padded operand this is replaced by an empty Tensor, because the data travels in the
    // separate list of padded sequences.
    RuntimeInput binding = 0.0f;
    /// Access 0: the sequence already held, or the representation a pack stage must enter.
    std::shared_ptr<PaddedRaggedSequence> padded;
    // Set while classifying and acted on in the second loop, since a later slot can still make the
    // whole stage fall back.
    std::optional<CompiledPaddedRaggedValueRepresentation> pending;
};

// Materializes only ids known as padded values or aliases; an unknown id just yields false, so the
// caller chooses the error. After true, context.values.at(valueId) cannot throw.
bool tryMaterialize(StampingContext &context, uint32_t valueId) {
    if (!context.values.contains(valueId) &&
        (context.paddedKeys.contains(valueId) || context.aliasesById.contains(valueId)))
        materializeLogicalValue(context, valueId);
    return context.values.contains(valueId);
}

// A binding that is neither a tensor nor a TensorScalarBinding, such as a plain float, carries no
// type here and gives nullopt.
std::optional<DataType> bindingDType(const RuntimeInput &value) {
    if (const Tensor *tensor = std::get_if<Tensor>(&value))
        return tensor->getDataType();
    if (const TensorScalarBinding *binding = std::get_if<TensorScalarBinding>(&value))
        return binding->dtype;
    return std::nullopt;
}

/// The runtime accountings of a padded pointwise stage: its work follows the active values of the
/// batch, which its padded operands hold.
struct ActiveExtentAccountings {
    std::optional<RuntimeRaggedFusedFlopAccounting> flops;
    std::optional<RuntimeRaggedFusedFlopAccounting> logicalFlops;
    std::optional<RuntimeRaggedFusedByteAccounting> logicalBytes;
};

/// The three models over the padded operand slots, bound to the batch's row offsets. The row offsets
/// need not be an input of the stage: they then take the slot after the stage's inputs. A model that
/// cannot be evaluated is absent; accounting never makes stamping fail.
ActiveExtentAccountings activeExtentAccountings(const CompiledExecutionStage &stage,
                                                std::vector<std::vector<uint64_t>> argumentDims,
                                                const std::vector<PaddedRaggedPointwiseInputAccess> &accesses,
                                                const Tensor &offsets, const CompiledPaddedRaggedSequenceLayout &layout) {
    std::unordered_set<uint32_t> paddedSlots;
    // The slot whose argument is the row offsets. If several slots read them, the first one is
    // used.
    std::optional<uint32_t> carrierSlot;
    for (uint32_t slot = 0; slot < accesses.size(); ++slot) {
        if (accesses[slot] == kPaddedOperand)
            paddedSlots.insert(slot);
        else if (accesses[slot] == kRowOffsets && !carrierSlot.has_value())
            carrierSlot = slot;
    }
    // With three inputs and no offsets among them, the carrier becomes slot 3 and a fourth dims
    // entry is appended. argumentDims is a by-value copy, so the caller's list keeps one entry per
    // stage input. This has to happen before the models below read the list.
    if (!carrierSlot.has_value()) {
        carrierSlot = static_cast<uint32_t>(argumentDims.size());
        argumentDims.push_back(offsets.getDimensions());
    }
    const ActiveExtent extent{*carrierSlot, layout.batchSize, layout.maxTotalValues};
    ActiveExtentAccountings accountings;
    // Captures by reference, so it sees the appended offsets dims. A missing model and a thrown
    // exception both end as nullopt.
    const auto flopModel = [&](const std::vector<uint32_t> &multiplicities)
        -> std::optional<RuntimeRaggedFusedFlopAccounting> {
        try {
            const std::optional<ActiveExtentFusedStageFlopModel> model =
                computeActiveExtentFusedStageFlopModel(stage, argumentDims, extent, paddedSlots, multiplicities);
            if (model.has_value())
                return RuntimeRaggedFusedFlopAccounting{offsets, model->rowCount, model->valueCapacity,
                                                        model->flopsPerValue, model->fixedFlops};
        } catch (...) {
        }
        return std::nullopt;
    };
    // No multiplicities here, against the stage's own node multiplicities for the logical count;
    // the two calls differ in nothing else.
    accountings.flops = flopModel({});
    accountings.logicalFlops = flopModel(stage.nodeMultiplicities);
    // Has its own try, so a failure in the byte model keeps the flop accountings already set.
    try {
        const std::optional<RaggedFusedStageLogicalByteModel> bytes =
            computeActiveExtentFusedStageLogicalByteModel(stage, argumentDims, extent, paddedSlots);
        if (bytes.has_value())
            accountings.logicalBytes = RuntimeRaggedFusedByteAccounting{offsets, bytes->rowCount, bytes->valueCapacity,
                                                                        bytes->bytesPerValue, bytes->fixedBytes};
    } catch (...) {
    }
    return accountings;
}

// Works on a by-value copy. Inputs must share the output's layout but may differ in element type,
// so the type is swapped before comparing or entering.
CompiledPaddedRaggedValueRepresentation withValueType(CompiledPaddedRaggedValueRepresentation representation,
                                                      DataType valueType) {
    representation.layout.valueDType = static_cast<uint32_t>(valueType);
    return representation;
}

}  // namespace

// Returns true once the stage is appended and its output registered, and false when the caller
// must stamp it another way. The marker is looked up by context.compiledStageIndex, so that index
// must belong to `stage`.
bool stampPaddedRaggedPointwiseStage(StampingContext &context, const CompiledExecutionStage &stage) {
    const auto marked = context.compiled.paddedRaggedStageOffsets.find(context.compiledStageIndex);
    if (marked == context.compiled.paddedRaggedStageOffsets.end())
        return false;
    // Identifies the ragged batch: it is the second half of every representation key used below.
    const uint32_t offsetsId = marked->second;
    // The loops below index expression inputs, value ids and input types with one slot number, so
    // the three lists must have equal length. Only the first output is ever read, hence exactly
    // one is required.
    if (stage.kind != CompiledExecutionStageKind::FusedKernel || stage.expr.nodes.empty() ||
        stage.compiledEquation == nullptr || stage.outputs.size() != 1 ||
        stage.expr.inputs.size() != stage.inputValueIds.size() ||
        stage.compiledEquation->inputDTypes.size() != stage.inputValueIds.size())
        throw std::runtime_error("T8B padded-ragged fused-stage metadata points at an invalid stage.");
    // The order matters: tryMaterialize runs first, so at() is reached only for an id that is
    // present.
    if (!tryMaterialize(context, offsetsId) || !std::holds_alternative<Tensor>(context.values.at(offsetsId)))
        throw std::runtime_error("T8B padded-ragged pointwise stage is missing canonical row offsets.");
    const Tensor offsets = std::get<Tensor>(context.values.at(offsetsId));

    const CompiledStageOutput &output = stage.outputs.front();
    const auto outputRepresentation =
        context.compiled.paddedRaggedRepresentations.find(paddedRaggedRepresentationKey(output.valueId, offsetsId));
    if (outputRepresentation == context.compiled.paddedRaggedRepresentations.end())
        throw std::runtime_error("T8B padded-ragged pointwise output is missing its compiler representation.");
    // The output's representation is also the template for every padded input; apart from the
    // element type they must agree with it.
    const CompiledPaddedRaggedValueRepresentation &representation = outputRepresentation->second;
    const CompiledPaddedRaggedSequenceLayout &layout = representation.layout;
    if (layout.batchSize == 0 || layout.channelsPerValue == 0 || representation.widthCapacities.empty())
        throw std::runtime_error("T8B padded-ragged pointwise representation is structurally incomplete.");

    // Classify every slot; any operand that fits none of the padded access modes leaves the stage to
    // the ordinary fused kernel.
    const std::vector<uint64_t> packedDims{layout.maxTotalValues, layout.channelsPerValue};
    std::vector<ClassifiedInput> inputs(stage.inputValueIds.size());
    bool anyPadded = false;
    for (size_t slot = 0; slot < inputs.size(); ++slot) {
        const uint32_t valueId = stage.inputValueIds[slot];
        const DataType expectedType = stage.compiledEquation->inputDTypes[slot];
        ClassifiedInput &input = inputs[slot];
        // Tested before anything else, so the offsets value is never taken for an ordinary tensor
        // operand.
        if (valueId == offsetsId) {
            input.access = kRowOffsets;
            input.binding = offsets;
            continue;
        }
        // Scalars keep the uniform access. A missing one is an error and not a reason to fall
        // back.
        if (stage.expr.inputs[slot].kind != NamedInput::Kind::TENSOR) {
            if (!tryMaterialize(context, valueId))
                throw std::runtime_error("T8B fused stage is missing a runtime scalar input.");
            input.binding = context.values.at(valueId);
            continue;
        }
        // A value already held in padded form for these offsets is used directly, without
        // materializing its packed tensor.
        if (const auto held = context.paddedValues.find(paddedRaggedRepresentationKey(valueId, offsetsId));
            held != context.paddedValues.end()) {
            // A different layout cannot share one kernel with the output, so the stage is left to
            // the ordinary path.
            if (!(held->second.representation == withValueType(representation, expectedType)))
                return false;
            input.access = kPaddedOperand;
            input.padded = held->second.sequence;
            input.binding = Tensor();
            anyPadded = true;
            continue;
        }
        materializeLogicalValue(context, valueId);
        const RuntimeInput &value = context.values.at(valueId);
        if (!std::holds_alternative<Tensor>(value))
            return false;
        const Tensor &tensor = std::get<Tensor>(value);
        const std::vector<uint64_t> &dims = tensor.getDimensions();
        // With maxTotalValues 100 and channelsPerValue 8, a packed operand is exactly {100, 8} in
        // the expected type. This test precedes the per-channel one because with maxTotalValues 1
        // the packed shape {1, 8} would match both.
        if (tensor.getDataType() == expectedType && dims == packedDims) {
            input.access = kPaddedOperand;
            input.pending = withValueType(representation, expectedType);
            input.binding = Tensor();
            anyPadded = true;
        } else if (dims == std::vector<uint64_t>{layout.channelsPerValue} ||
                   dims == std::vector<uint64_t>{1, layout.channelsPerValue}) {
            // For 8 channels the accepted shapes are {8} and {1, 8}. With a single channel, {1}
            // lands here and not in the uniform case below.
            input.access = kPerChannelOperand;
            input.binding = tensor;
        } else if (tensor.getTotalNumElements() == 1) {
            // Any rank is accepted as long as there is one element, for example {1, 1, 1}.
            input.access = kUniformOperand;
            input.binding = tensor;
        } else {
            // For instance, with capacity 100 and 8 channels, a {100, 4} tensor fits no mode and
            // ends the attempt.
            return false;
        }
    }
    // Without a padded operand there would be no sequence to take the result's row offsets from.
    if (!anyPadded)
        return false;

    const PaddedRegionEntryTexts entryTexts{"T8B retained padded value has a conflicting physical representation.",
                                            "T8B padded-region entry requires a materialized packed tensor value.",
                                            "T8B packed-region entry tensor does not match its padded representation."};
    std::vector<uint32_t> dependencies;
    std::vector<uint64_t> readStorageIds;
    std::vector<std::shared_ptr<PaddedRaggedSequence>> paddedInputs(inputs.size());
    std::vector<RuntimeInput> bindings;
    std::vector<PaddedRaggedPointwiseInputAccess> accesses;
    std::vector<std::string> inputNames;
    std::vector<std::vector<uint64_t>> argumentDims;
    std::vector<std::optional<DataType>> argumentDTypes;
    // From here on the stage is committed: problems throw and nothing returns false. Each pass
    // adds one entry to every per-slot list, so they stay aligned with the kernel's inputs.
    for (size_t slot = 0; slot < inputs.size(); ++slot) {
        const uint32_t valueId = stage.inputValueIds[slot];
        ClassifiedInput &input = inputs[slot];
        // Must come before the producer lookup below, which throws if the padded value has no
        // producer stage.
        if (input.pending.has_value())
            input.padded = enterPaddedRegion(context, valueId, *input.pending, offsets, entryTexts);
        if (input.access == kPaddedOperand) {
            // The dependency is on the stage that made the padded form, not on the producer of the
            // packed tensor.
            const auto producer = context.paddedProducers.find(paddedRaggedRepresentationKey(valueId, offsetsId));
            if (producer == context.paddedProducers.end())
                throw std::runtime_error("T8B retained padded input is missing its producer stage.");
            appendStageIndexOnce(dependencies, producer->second);
            paddedInputs[slot] = input.padded;
            argumentDims.push_back(packedDims);
            argumentDTypes.push_back(stage.compiledEquation->inputDTypes[slot]);
        } else {
            // A value made by a stage is ordered through that dependency. Otherwise, if its
            // storage is also an in-place output, the read is noted instead, once per storage even
            // when two slots share it.
            if (const auto producer = context.producers.find(valueId); producer != context.producers.end())
                appendStageIndexOnce(dependencies, producer->second);
            else if (const std::optional<uint64_t> storage = storageIdOfValue(input.binding);
                     storage.has_value() && context.inPlaceOutputIds.contains(*storage) &&
                     std::find(readStorageIds.begin(), readStorageIds.end(), *storage) == readStorageIds.end())
                readStorageIds.push_back(*storage);
            argumentDims.push_back(runtimeInputDims(input.binding));
            argumentDTypes.push_back(bindingDType(input.binding));
        }
        bindings.push_back(input.binding);
        accesses.push_back(input.access);
        inputNames.push_back(stage.expr.inputs[slot].name);
    }
    // Null entries mark non-padded slots; the first real sequence supplies the row offsets that
    // the result is built on.
    const auto reference = std::find_if(paddedInputs.begin(), paddedInputs.end(),
                                        [](const auto &sequence) { return sequence != nullptr; });
    if (reference == paddedInputs.end())
        throw std::runtime_error("T8B padded pointwise stage has no physical ragged operand after classification.");
    // Dependencies were gathered in slot order, so producers 7 then 3 become 3, 7.
    std::sort(dependencies.begin(), dependencies.end());

    std::shared_ptr<PaddedRaggedSequence> result =
        makePaddedRaggedSequence(representation, (*reference)->getRowOffsets(), offsets.getPlacement());
    // The stage was checked to be a fused kernel above, so its planned form keeps that kind.
    std::shared_ptr<CompiledEquation> compiled = EquationCompiler::compilePaddedRaggedPointwiseStage(
        plannedFormOf(stage), stageSignature(context, stage), accesses, layout.batchSize, layout.channelsPerValue);

    // Padded slots report the packed dims, so these counts cover the full capacity, 100 by 8 in
    // the example above, whatever the batch actually holds.
    const StageWorkCounts work = computeStageWorkCounts(stage, argumentDims, argumentDTypes);
    ActiveExtentAccountings accountings = activeExtentAccountings(stage, argumentDims, accesses, offsets, layout);
    auto pointwise = std::make_shared<StampedPaddedRaggedPointwise>(
        std::move(compiled), std::move(inputNames), accesses, std::move(bindings), std::move(paddedInputs),
        std::vector<std::shared_ptr<PaddedRaggedSequence>>{result}, representation.widthCapacities, context.stream);
    // Taken before the append, so it equals the new stage's position; registration and storage
    // tracking both use it.
    const uint32_t index = static_cast<uint32_t>(context.stages.size());
    context.stages.emplace_back(std::move(pointwise), std::move(dependencies), work.flopCount,
                                std::move(accountings.flops), work.fusedFlopCount, std::move(accountings.logicalFlops),
                                std::move(accountings.logicalBytes));
    // Stored under the same pair of output id and offsets id that the slot lookup uses, so a later
    // padded stage can find it.
    registerPaddedValue(context, output.valueId, offsetsId, std::move(result), representation, index,
                        "T8B pointwise padded output was produced more than once.");
    // The tracking lists are indexed by stage, so they are grown to cover the new stage before its
    // reads are added. Its write entry gets nothing here.
    if (!context.inPlaceOutputIds.empty()) {
        context.storageReads.resize(context.stages.size());
        context.storageWrites.resize(context.stages.size());
        for (const uint64_t storage : readStorageIds)
            context.storageReads[index].push_back(storage);
    }
    // Runs last, once the output has been registered.
    context.applyAliases();
    return true;
}

}  // namespace VexaImplementation
