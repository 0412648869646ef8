// Stamping of ragged causal conv1d stages; see RaggedConv1dStageStamping.h.
#include "Utilities/Expression/FusedEquation/RaggedConv1dStageStamping.h"

#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"
#include "Utilities/Expression/FusedEquation/NormalizationStageStamping.h"
#include "Utilities/Expression/FusedEquation/PaddedValueStamping.h"
#include "Utilities/Expression/StampedEquation/PaddedRaggedStageStamping.h"
#include "Utilities/Expression/StampedEquation/RaggedConvolution/StampedRaggedConv1dCausal.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

using namespace DedicatedStageStamping;

void stampRaggedConv1dCausalStage(StampingContext &context, const CompiledExecutionStage &stage,
                                  std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                                  const StageWorkCounts &work) {
    if (stage.raggedConv1dCausal == nullptr)
        throw std::runtime_error("Ragged Conv1D stage missing compiled payload.");
    if (arguments.size() != 3 || stage.inputValueIds.size() != 3 || stage.outputs.size() != 1)
        throw std::runtime_error("Ragged Conv1D stage expects values, filter, offsets, and one output.");
    const CompiledRaggedConv1dCausal &compiled = *stage.raggedConv1dCausal;
    const Tensor filter = tensorArgument(arguments, 1, "Ragged Conv1D");
    const Tensor offsets = tensorArgument(arguments, 2, "Ragged Conv1D");
    const uint32_t inputId = stage.inputValueIds[0];
    const uint32_t offsetsId = stage.inputValueIds[2];
    const CompiledStageOutput &output = stage.outputs.front();

    // The result's packed layout; its packed value exists only once something materialises it.
    const std::vector<uint64_t> dims{compiled.maxActiveValues, compiled.outputChannels};
    if (const auto requested = context.requestedShapes.find(output.name);
        !output.name.empty() && requested != context.requestedShapes.end() && !requested->second.empty())
        verifyRequestedOutputLayout(requested->second, dims);
    if (const auto caller = context.preallocatedOutputs.find(output.name);
        !output.name.empty() && caller != context.preallocatedOutputs.end())
        if (caller->second.getDataType() != compiled.outputDType || caller->second.getDimensions() != dims)
            throw std::runtime_error("Preallocated ragged Conv1D output does not match its logical packed layout.");

    const auto &representations = context.compiled.paddedRaggedRepresentations;
    const auto inputRepresentation = representations.find(paddedRaggedRepresentationKey(inputId, offsetsId));
    if (inputRepresentation == representations.end())
        throw std::runtime_error("Ragged Conv1D input is missing its compiler padded-ragged representation.");
    if (inputRepresentation->second.offsetsValueId != offsetsId ||
        !(inputRepresentation->second.layout == compiled.inputLayout))
        throw std::runtime_error("Ragged Conv1D input padded representation does not match its compiled stage.");
    const uint64_t inputKey = paddedRaggedRepresentationKey(inputId, offsetsId);
    if (const auto held = context.paddedValues.find(inputKey);
        held != context.paddedValues.end() && !(held->second.representation == inputRepresentation->second))
        throw std::runtime_error("Retained ragged Conv1D input has a conflicting padded physical representation.");
    const std::shared_ptr<PaddedRaggedSequence> input =
        enterPaddedRegion(context, inputId, inputRepresentation->second, offsets,
                          {"Retained ragged Conv1D input has a conflicting padded physical representation.",
                           "T8A could not materialize a packed value at a padded-region entry.",
                           "T8A could not materialize a packed value at a padded-region entry."});
    if (input == nullptr)
        throw std::runtime_error("T8A retained ragged Conv1D input is missing its physical padded value.");
    const auto inputProducer = context.paddedProducers.find(inputKey);
    if (inputProducer == context.paddedProducers.end())
        throw std::runtime_error("T8A retained ragged Conv1D input is missing its producer stage.");
    sanitizePaddedRaggedTail(context.stages, context.sanitizedPaddedTails, context.producers, input,
                             inputRepresentation->second, inputProducer->second, offsets, context.stream,
                             dependencies);
    std::sort(dependencies.begin(), dependencies.end());

    const auto outputRepresentation = representations.find(paddedRaggedRepresentationKey(output.valueId, offsetsId));
    if (outputRepresentation == representations.end())
        throw std::runtime_error("Ragged Conv1D output is missing its compiler padded-ragged representation.");
    if (outputRepresentation->second.offsetsValueId != offsetsId)
        throw std::runtime_error("Ragged Conv1D output representation does not preserve its canonical offsets.");
    if (context.paddedValues.contains(paddedRaggedRepresentationKey(output.valueId, offsetsId)) ||
        context.paddedKeys.contains(output.valueId))
        throw std::runtime_error("Ragged Conv1D output physical value was produced more than once.");
    std::shared_ptr<PaddedRaggedSequence> result =
        makePaddedRaggedSequence(outputRepresentation->second, offsets, input->getValueStorage().getPlacement());

    auto operation = std::make_shared<StampedRaggedConv1dCausal>(stage.raggedConv1dCausal, input, filter, offsets,
                                                                 result, context.stream);
    StampedExecutionStage record = dedicatedStageRecord(StampedExecutionStageKind::RaggedConv1dCausal,
                                                        operation->gpuNum(), std::move(dependencies), work);
    record.logical_byte_count = 0;
    record.ragged_conv1d_causal = std::move(operation);
    const uint32_t index = static_cast<uint32_t>(context.stages.size());
    context.stages.push_back(std::move(record));
    registerPaddedValue(context, output.valueId, offsetsId, std::move(result), outputRepresentation->second, index,
                        "Ragged Conv1D output physical value was produced more than once.");
}

}  // namespace VexaImplementation
