// Stamping of ragged causal conv1d stages; see RaggedConv1dStageStamping.h.
#include "Utilities/Expression/FusedEquation/RaggedConv1dStageStamping.h"

#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"
#include "Utilities/Expression/FusedEquation/NormalizationStageStamping.h"
#include "Utilities/Expression/FusedEquation/PaddedValueStamping.h"
#include "Utilities/Expression/StampedEquation/PaddedRaggedStageStamping.h"
#include "Utilities/Expression/StampedEquation/RaggedConvolution/StampedRaggedConv1dCausalBackward.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

using namespace DedicatedStageStamping;

namespace {

/// The sentences of the forward and backward-data handlers, which follow the same steps.
struct PaddedConvolutionTexts {
    // The two constants below fill this struct by position, and all fields have the same type. A
    // change of order here must be repeated in both, or the wrong sentence is thrown without a
    // compile error.
    const char *missingPayload;
    const char *contract;
    const char *preallocated;
    // The operand is the stage's padded input: the values in the forward stage and dY in the
    // backward-data stage. The result is the forward output or dX.
    const char *operandMissingRepresentation;
    const char *operandMismatch;
    const char *operandConflicting;
    // Used for two failures on entry: the packed value is absent, or its type or shape does not
    // fit the layout.
    const char *operandUnmaterialized;
    const char *operandWithoutSequence;
    const char *operandWithoutProducer;
    const char *resultMissingRepresentation;
    const char *resultMismatch;
    const char *resultTwice;
};

constexpr PaddedConvolutionTexts kForwardTexts{
    "Ragged Conv1D stage missing compiled payload.",
    "Ragged Conv1D stage expects values, filter, offsets, and one output.",
    "Preallocated ragged Conv1D output does not match its logical packed layout.",
    "Ragged Conv1D input is missing its compiler padded-ragged representation.",
    "Ragged Conv1D input padded representation does not match its compiled stage.",
    "Retained ragged Conv1D input has a conflicting padded physical representation.",
    "T8A could not materialize a packed value at a padded-region entry.",
    "T8A retained ragged Conv1D input is missing its physical padded value.",
    "T8A retained ragged Conv1D input is missing its producer stage.",
    "Ragged Conv1D output is missing its compiler padded-ragged representation.",
    "Ragged Conv1D output representation does not preserve its canonical offsets.",
    "Ragged Conv1D output physical value was produced more than once.",
};

constexpr PaddedConvolutionTexts kBackwardDataTexts{
    "Ragged Conv1D backward-data stage missing compiled payload.",
    "Ragged Conv1D backward-data stage expects filter, grad_output, offsets, and one output.",
    "Preallocated ragged Conv1D backward-data output does not match its logical packed layout.",
    "Ragged Conv1D backward-data dY is missing its compiler padded representation.",
    "Ragged Conv1D backward-data dY representation does not match its compiled stage.",
    "Retained ragged Conv1D backward-data dY has a conflicting representation.",
    "Ragged Conv1D backward-data could not materialize packed dY at a padded-region entry.",
    "Retained ragged Conv1D backward-data dY is missing its physical value.",
    "Retained ragged Conv1D backward-data dY is missing its producer stage.",
    "Ragged Conv1D backward-data dX is missing its compiler padded representation.",
    "Ragged Conv1D backward-data dX representation does not match its compiled stage.",
    "Ragged Conv1D backward-data dX physical value was produced more than once.",
};

/// Tests a requested shape and a caller tensor under the output's name against `dims`; neither is
/// adopted.
void checkRequestedAndPreallocated(const StampingContext &context, const CompiledStageOutput &output,
                                   const std::vector<uint64_t> &dims, DataType dtype, const char *preallocated) {
    // Requests and caller tensors are looked up by output name, so an unnamed output has nothing
    // to compare.
    if (output.name.empty())
        return;
    // An empty requested shape counts as no request.
    if (const auto requested = context.requestedShapes.find(output.name);
        requested != context.requestedShapes.end() && !requested->second.empty())
        verifyRequestedOutputLayout(requested->second, dims);
    // The tensor is only compared here. The stage writes a padded sequence, and a packed tensor is
    // filled later, by the unpack stage that materializeLogicalValue adds.
    if (const auto caller = context.preallocatedOutputs.find(output.name); caller != context.preallocatedOutputs.end())
        if (caller->second.getDataType() != dtype || caller->second.getDimensions() != dims)
            throw std::runtime_error(preallocated);
}

/// The steps the forward and backward-data stages share: the padded operand `operandSlot` checked,
/// entered and tail-zeroed, the padded result made, the operation built by `make` (operand sequence,
/// result sequence, the other dense tensor, offsets) and the result registered as padded.
template <typename Operation, typename Payload, typename Make>
void stampPaddedConvolution(StampingContext &context, const CompiledExecutionStage &stage,
                            std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                            const StageWorkCounts &work, const std::shared_ptr<Payload> &payload, size_t operandSlot,
                            size_t denseSlot, uint64_t resultChannels, const CompiledPaddedRaggedSequenceLayout &resultLayout,
                            bool checkResultLayout, StampedExecutionStageKind kind,
                            std::shared_ptr<Operation> StampedExecutionStage::*handle,
                            const PaddedConvolutionTexts &texts, Make &&make) {
    // Both callers pass 0 channels and a default layout when the payload is null, so this test has
    // to come before those arguments or the payload itself are used.
    if (payload == nullptr)
        throw std::runtime_error(texts.missingPayload);
    // The offsets are in slot 2 for both stage kinds, while the padded operand and the dense
    // tensor swap slots 0 and 1.
    if (arguments.size() != 3 || stage.inputValueIds.size() != 3 || stage.outputs.size() != 1)
        throw std::runtime_error(texts.contract);
    const Payload &compiled = *payload;
    const Tensor dense = tensorArgument(arguments, denseSlot, "Ragged Conv1D");
    const Tensor offsets = tensorArgument(arguments, 2, "Ragged Conv1D");
    const uint32_t operandId = stage.inputValueIds[operandSlot];
    const uint32_t offsetsId = stage.inputValueIds[2];
    const CompiledStageOutput &output = stage.outputs.front();
    // The logical result is described by its packed capacity, maxActiveValues rows of
    // resultChannels, although the stage stores it padded. A mismatch is reported before this
    // function adds a stage.
    checkRequestedAndPreallocated(context, output, {compiled.maxActiveValues, resultChannels}, compiled.outputDType,
                                  texts.preallocated);

    const auto &representations = context.compiled.paddedRaggedRepresentations;
    // Operand and result are both keyed with the stage's own offsets id, which ties them to the
    // same row partition.
    const uint64_t operandKey = paddedRaggedRepresentationKey(operandId, offsetsId);
    const auto operandRepresentation = representations.find(operandKey);
    if (operandRepresentation == representations.end())
        throw std::runtime_error(texts.operandMissingRepresentation);
    // The operation reads the sequence by the compiled input layout, so a representation with
    // another layout must not be entered.
    if (operandRepresentation->second.offsetsValueId != offsetsId ||
        !(operandRepresentation->second.layout == compiled.inputLayout))
        throw std::runtime_error(texts.operandMismatch);
    // Returns the sequence already held for this key, or appends a pack stage that fills a new
    // one. One text serves both the absent and the mismatching packed value.
    const std::shared_ptr<PaddedRaggedSequence> operand =
        enterPaddedRegion(context, operandId, operandRepresentation->second, offsets,
                          {texts.operandConflicting, texts.operandUnmaterialized, texts.operandUnmaterialized});
    if (operand == nullptr)
        throw std::runtime_error(texts.operandWithoutSequence);
    // Looked up after the entry step, since a pack stage added there has only just registered
    // itself as the producer.
    const auto operandProducer = context.paddedProducers.find(operandKey);
    if (operandProducer == context.paddedProducers.end())
        throw std::runtime_error(texts.operandWithoutProducer);
    // The operand's tail is zeroed after its producer has run. The dependency list is passed along
    // so that the convolution waits for that work and not only for the producer.
    sanitizePaddedRaggedTail(context.stages, context.sanitizedPaddedTails, context.producers, operand,
                             operandRepresentation->second, operandProducer->second, offsets, context.stream,
                             dependencies);
    // Indices added by the zeroing step follow those the caller supplied, so the order is restored
    // before the list goes into the stage record.
    std::sort(dependencies.begin(), dependencies.end());

    const uint64_t resultKey = paddedRaggedRepresentationKey(output.valueId, offsetsId);
    const auto resultRepresentation = representations.find(resultKey);
    if (resultRepresentation == representations.end())
        throw std::runtime_error(texts.resultMissingRepresentation);
    // The offsets id is compared for both stage kinds, but the layout only where checkResultLayout
    // is set, which is the backward-data case.
    if (resultRepresentation->second.offsetsValueId != offsetsId ||
        (checkResultLayout && !(resultRepresentation->second.layout == resultLayout)))
        throw std::runtime_error(texts.resultMismatch);
    // registerPaddedValue makes the same test, but only after the stage has been pushed. Testing
    // here stops a second producer before a result sequence is allocated or an operation is built.
    if (context.paddedValues.contains(resultKey) || context.paddedKeys.contains(output.valueId))
        throw std::runtime_error(texts.resultTwice);
    // The result is placed where the operand's value storage is, so both sides of the convolution
    // share one placement.
    std::shared_ptr<PaddedRaggedSequence> result =
        makePaddedRaggedSequence(resultRepresentation->second, offsets, operand->getValueStorage().getPlacement());

    // The dense tensor goes to the callback third although it may be slot 0 of the stage; each
    // caller arranges the arguments for its own operation type.
    std::shared_ptr<Operation> operation = make(operand, result, dense, offsets);
    StampedExecutionStage record = dedicatedStageRecord(kind, operation->gpuNum(), std::move(dependencies), work);
    // The record's logical byte count is set to zero explicitly, replacing whatever the shared
    // record helper filled in from the work counts.
    record.logical_byte_count = 0;
    // The member pointer selects the field of the record that belongs to this operation type. It
    // has to match the kind passed beside it.
    record.*handle = std::move(operation);
    // The index is read after the pack and zeroing steps have extended the list and just before
    // the push, so it is the position of the convolution itself.
    const uint32_t index = static_cast<uint32_t>(context.stages.size());
    context.stages.push_back(std::move(record));
    // From here on the output exists only in padded form: padded readers take the sequence with
    // this stage as producer, and packed readers cause an unpack.
    registerPaddedValue(context, output.valueId, offsetsId, std::move(result), resultRepresentation->second, index,
                        texts.resultTwice);
}

}  // namespace

void stampRaggedConv1dCausalStage(StampingContext &context, const CompiledExecutionStage &stage,
                                  std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                                  const StageWorkCounts &work) {
    // The reference is captured by the lambda below, which is sound because the helper calls the
    // lambda before it returns.
    const std::shared_ptr<CompiledRaggedConv1dCausal> &payload = stage.raggedConv1dCausal;
    // In the forward stage the values in slot 0 are the padded operand and the filter in slot 1 is
    // the dense tensor. The false argument leaves the result layout uncompared.
    stampPaddedConvolution(
        context, stage, arguments, std::move(dependencies), work, payload, 0, 1,
        payload != nullptr ? payload->outputChannels : 0,
        payload != nullptr ? payload->outputLayout : CompiledPaddedRaggedSequenceLayout{}, false,
        StampedExecutionStageKind::RaggedConv1dCausal, &StampedExecutionStage::ragged_conv1d_causal, kForwardTexts,
        [&](const auto &input, const auto &output, const Tensor &filter, const Tensor &offsets) {
            // The operation takes its tensors in another order than the callback: input, filter,
            // offsets, then the output sequence.
            return std::make_shared<StampedRaggedConv1dCausal>(payload, input, filter, offsets, output, context.stream);
        });
}

void stampRaggedConv1dCausalBackwardDataStage(StampingContext &context, const CompiledExecutionStage &stage,
                                              std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                                              const StageWorkCounts &work) {
    const std::shared_ptr<CompiledRaggedConv1dCausalBackwardData> &payload = stage.raggedConv1dCausalBackwardData;
    // The slots are reversed here: dY in slot 1 is the padded operand and the filter in slot 0 is
    // dense. The result dX has the channel count of the forward input, and its layout must match
    // the compiled one.
    stampPaddedConvolution(
        context, stage, arguments, std::move(dependencies), work, payload, 1, 0,
        payload != nullptr ? payload->inputChannels : 0,
        payload != nullptr ? payload->outputLayout : CompiledPaddedRaggedSequenceLayout{}, true,
        StampedExecutionStageKind::RaggedConv1dCausalBackwardData,
        &StampedExecutionStage::ragged_conv1d_causal_backward_data, kBackwardDataTexts,
        [&](const auto &dY, const auto &dX, const Tensor &filter, const Tensor &offsets) {
            // The filter comes before dY in this constructor, in contrast to the forward
            // operation.
            return std::make_shared<StampedRaggedConv1dCausalBackwardData>(payload, filter, dY, offsets, dX,
                                                                          context.stream);
        });
}

void stampRaggedConv1dCausalBackwardFilterStage(StampingContext &context, const CompiledExecutionStage &stage,
                                                std::vector<RuntimeInput> &arguments,
                                                std::vector<uint32_t> dependencies, const StageWorkCounts &work) {
    // This stage does not use the shared helper, because it has two padded operands and a dense
    // result.
    if (stage.raggedConv1dCausalBackwardFilter == nullptr)
        throw std::runtime_error("Ragged Conv1D backward-filter stage missing compiled payload.");
    if (arguments.size() != 3 || stage.inputValueIds.size() != 3 || stage.outputs.size() != 1)
        throw std::runtime_error("Ragged Conv1D backward-filter stage expects input, grad_output, offsets, and one output.");
    const CompiledRaggedConv1dCausalBackwardFilter &compiled = *stage.raggedConv1dCausalBackwardFilter;
    const Tensor offsets = tensorArgument(arguments, 2, "Ragged Conv1D backward-filter");
    const uint32_t offsetsId = stage.inputValueIds[2];
    // X is entered under the compiled input layout and dY under the output layout, both with the
    // same offsets. Each call may append pack and zeroing stages and extends the one dependency
    // list.
    const std::shared_ptr<PaddedRaggedSequence> x = paddedSequenceForLayout(
        context, stage.inputValueIds[0], compiled.inputLayout, "X", offsets, offsetsId, dependencies);
    const std::shared_ptr<PaddedRaggedSequence> dy = paddedSequenceForLayout(
        context, stage.inputValueIds[1], compiled.outputLayout, "dY", offsets, offsetsId, dependencies);
    // Sorted once, after both operands have added their entries.
    std::sort(dependencies.begin(), dependencies.end());
    // The zero test protects the remainder, and the remainder test makes the division in the
    // filter shape exact.
    if (compiled.groups == 0 || compiled.inputChannels % compiled.groups != 0)
        throw std::runtime_error(
            "Ragged Conv1D backward-filter compiled descriptor has invalid grouped channel geometry.");
    // The gradient has the filter's shape: output channels, input channels per group, kernel
    // width. With 64 output channels, 32 input channels, 4 groups and width 3 this is {64, 8, 3}.
    const std::vector<uint64_t> dims{compiled.outputChannels, compiled.inputChannels / compiled.groups,
                                     compiled.kernelWidth};
    const CompiledStageOutput &output = stage.outputs.front();
    // The name is tested before the found entry is used, so an unnamed output never takes up a
    // request stored under an empty name.
    if (const auto requested = context.requestedShapes.find(output.name);
        !output.name.empty() && requested != context.requestedShapes.end() && !requested->second.empty())
        verifyRequestedOutputLayout(requested->second, dims);
    Tensor dW;
    if (const auto caller = context.preallocatedOutputs.find(output.name);
        !output.name.empty() && caller != context.preallocatedOutputs.end()) {
        // Type and shape must match exactly, since the tensor is adopted and not converted.
        if (caller->second.getDataType() != compiled.outputDType || caller->second.getDimensions() != dims)
            throw std::runtime_error("Preallocated ragged Conv1D backward-filter output does not match dense dW layout.");
        // In contrast to the padded results above, the caller's tensor becomes the operation's
        // output directly, with no unpack stage in between.
        dW = caller->second;
    } else {
        // With no caller tensor the gradient is allocated where the value storage of X is.
        dW = Tensor(x->getValueStorage().getPlacement(), TensorDescriptor(compiled.outputDType, dims));
    }
    auto operation = std::make_shared<StampedRaggedConv1dCausalBackwardFilter>(
        stage.raggedConv1dCausalBackwardFilter, x, dy, offsets, dW, context.stream);
    StampedExecutionStage record = dedicatedStageRecord(StampedExecutionStageKind::RaggedConv1dCausalBackwardFilter,
                                                        operation->gpuNum(), std::move(dependencies), work);
    // Set to zero explicitly, as for the two padded convolution stages.
    record.logical_byte_count = 0;
    record.ragged_conv1d_causal_backward_filter = std::move(operation);
    // The output is an ordinary dense value and goes through the common registration. At this
    // point the stage list does not yet contain the record, so its size equals the index the stage
    // is about to get; moving the push above this line would change that.
    registerStageOutput(context, output, dW);
    context.stages.push_back(std::move(record));
}

}  // namespace VexaImplementation
