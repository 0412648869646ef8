// Stamping of embedding lookup and in-place rotary embedding stages.
#include "Utilities/Expression/FusedEquation/EmbeddingStageStamping.h"

#include "Utilities/Expression/EquationCompiler/CompiledEmbeddingPlans.h"
#include "Utilities/Expression/FusedEquation/NormalizationStageStamping.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/StampedEquation/StampedEmbeddingLookup.h"
#include "Utilities/Expression/StampedEquation/StampedInPlaceRope.h"

#include <stdexcept>

namespace VexaImplementation {

using namespace DedicatedStageStamping;

// Turns the compiled payload and runtime arguments of two dedicated stages into stamped objects
// and appends them, with their dependencies and work counts, to context.stages. The lookup picks a
// result tensor, either the caller's own or a new one, and registers it as the stage output. The
// rotary stage registers the tensors it was given, so its outputs share the identity of its
// inputs. In both, the payload and the inputs are checked before the first output is registered,
// and the stamped object is moved into the stage list last.
void stampEmbeddingLookupStage(StampingContext &context, const CompiledExecutionStage &stage,
                               std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                               const StageWorkCounts &work) {
    const std::shared_ptr<CompiledEmbeddingLookup> &compiled = stage.embeddingLookup;
    if (compiled == nullptr)
        throw std::runtime_error("EmbeddingLookup stage missing compiled payload.");
    if (arguments.size() < 2)
        throw std::runtime_error("EmbeddingLookup stage expects at least two inputs: indices and weights.");
    if (stage.outputs.size() != 1)
        throw std::runtime_error("EmbeddingLookup stage expects exactly one output.");
    const Tensor indices = tensorArgument(arguments, 0, "EmbeddingLookup");
    const Tensor weights = tensorArgument(arguments, 1, "EmbeddingLookup");
    // Slots 0 and 1 are the indices and weights. Slots from 2 on feed the fused epilogue in slot
    // order, so a stage with two arguments passes an empty list.
    std::vector<Tensor> epilogueInputs;
    for (size_t slot = 2; slot < arguments.size(); ++slot)
        epilogueInputs.push_back(tensorArgument(arguments, slot, "EmbeddingLookup"));
    const CompiledStageOutput &output = stage.outputs.front();
    const std::vector<uint64_t> dims = resolveOutputDimsForStageOutput(stage, 0, arguments);
    // The optional can be empty, so has_value() must be tested before the tensor's dims, type or
    // placement are read. If one of them differs, the stage writes to a new tensor on the weights'
    // placement.
    const std::optional<Tensor> caller = directCallerOutput(context, output, dims, arguments);
    // A caller tensor of other dims or type is not written directly either: the driver's end-of-run
    // copy checks it against the stage's own result.
    const Tensor result = caller.has_value() && caller->getDimensions() == dims &&
                                  caller->getDataType() == compiled->outputDType &&
                                  caller->getPlacement() == weights.getPlacement()
                              ? *caller
                              : Tensor(weights.getPlacement(), TensorDescriptor(compiled->outputDType, dims));
    // The dims must be equal, with no broadcasting: for an output of [2, 8, 64], an epilogue input
    // of [1, 8, 64] or [64] throws.
    for (const Tensor &input : epilogueInputs) {
        if (input.getDimensions() != dims)
            throw std::runtime_error(
                "EmbeddingLookup fused epilogue tensor inputs must have exactly the output dimensions.");
        if (input.getDataType() != compiled->outputDType)
            throw std::runtime_error("EmbeddingLookup fused epilogue tensor inputs must match the output dtype.");
    }
    // The epilogue inputs are moved away here, so any check on them has to stay above this call.
    auto stamped = std::make_shared<StampedEmbeddingLookup>(compiled, indices, weights, result, context.stream,
                                                            std::move(epilogueInputs));
    registerStageOutput(context, output, result);
    // stamped->gpuNum() has to be read before the move into record.embedding_lookup, which leaves
    // the pointer null.
    StampedExecutionStage record = dedicatedStageRecord(StampedExecutionStageKind::EmbeddingLookup, stamped->gpuNum(),
                                                        std::move(dependencies), work);
    record.embedding_lookup = std::move(stamped);
    context.stages.push_back(std::move(record));
}

void stampInPlaceRopeStage(StampingContext &context, const CompiledExecutionStage &stage,
                           std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                           const StageWorkCounts &work) {
    const std::shared_ptr<CompiledInPlaceRope> &compiled = stage.inPlaceRope;
    if (compiled == nullptr)
        throw std::runtime_error("In-place RoPE stage missing compiled payload.");
    // Targets, arguments and outputs are paired by position below, so the three counts must agree
    // before any index is used.
    if (compiled->targets.size() != arguments.size() || compiled->targets.size() != stage.outputs.size())
        throw std::runtime_error("In-place RoPE stage input/output count mismatch.");
    std::vector<Tensor> tensors;
    std::vector<RotaryPositionEmbeddingOptions> options;
    for (size_t i = 0; i < compiled->targets.size(); ++i) {
        const CompiledInPlaceRopeTarget &target = compiled->targets[i];
        Tensor tensor = tensorArgument(arguments, i, "In-place RoPE");
        if (tensor.uninitialized())
            throw std::runtime_error("In-place RoPE stage input " + std::to_string(i) + " is an uninitialized tensor.");
        // The rotation walks the compiled dims over flat memory: a strided view would rotate other
        // elements than the ones it shows.
        if (!tensor.isDenseContiguous())
            throw std::runtime_error("In-place RoPE stage input " + std::to_string(i) +
                                     " is a strided view; in-place rotation needs a dense tensor.");
        // The reshape follows the density check and is skipped when the dims already match. An
        // argument of [6, 64] with a target of [1, 6, 64] is only viewed differently, its 384
        // elements stay the same.
        if (tensor.getDimensions() != target.reshapeDims)
            tensor.reshape(target.reshapeDims);
        if (tensor.getDataType() != target.outputDType)
            throw std::runtime_error("In-place RoPE tensor dtype mismatch.");
        tensors.push_back(tensor);
        options.push_back(target.options);
    }
    // Options and tensors hold one entry per target in the same order, so entry i of one describes
    // entry i of the other.
    auto stamped = std::make_shared<StampedInPlaceRope>(std::move(options), tensors, context.stream);
    for (size_t j = 0; j < stage.outputs.size(); ++j) {
        if (j >= stamped->tensors().size())
            throw std::runtime_error("StampedInPlaceRope output index out of range.");
        registerStageOutput(context, stage.outputs[j], stamped->tensors()[j]);
    }
    // This moves the stamped object away, so the loop above has to finish reading its tensors
    // first.
    context.stages.emplace_back(std::move(stamped), std::move(dependencies), work.flopCount, work.byteCount);
}

}  // namespace VexaImplementation
