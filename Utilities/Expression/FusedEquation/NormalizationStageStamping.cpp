// Stamping of RMS-norm and layer-norm stages.
#include "Utilities/Expression/FusedEquation/NormalizationStageStamping.h"

#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"
#include "Utilities/Expression/Shapes/OperationShapeRules.h"
#include "Utilities/Expression/StampedEquation/Normalization/StampedLayerNorm.h"
#include "Utilities/Expression/StampedEquation/Normalization/StampedRmsNorm.h"
#include "Utilities/Expression/StampedEquation/Normalization/StampedRmsNormBackward.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/StampedEquation/StageStamping.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace DedicatedStageStamping {

// RuntimeInput is a variant, so a slot that holds something other than a tensor throws here, just
// like a slot past the end, and the message names the stage and the slot.
Tensor tensorArgument(const std::vector<RuntimeInput> &arguments, size_t slot, const char *stageName) {
    if (slot >= arguments.size() || !std::holds_alternative<Tensor>(arguments[slot]))
        throw std::runtime_error(std::string(stageName) + " stage expected a tensor input at slot " +
                                 std::to_string(slot) + ".");
    return std::get<Tensor>(arguments[slot]);
}

// Decides whether a stage may write straight into a tensor the caller supplied. An empty result is
// not an error: the stamp functions below then allocate the output themselves. The tensor must be
// initialised, dense and contiguous, and must share no storage with an argument.
std::optional<Tensor> directCallerOutput(const StampingContext &context, const CompiledStageOutput &output,
                                         const std::vector<uint64_t> &dims, const std::vector<RuntimeInput> &arguments) {
    std::optional<Tensor> caller = findPreallocatedStageOutput(output, dims, context.preallocatedOutputs,
                                                               context.directOutputBindings,
                                                               context.aliasSourceOutputBindings);
    if (!caller.has_value() || caller->uninitialized() || !caller->isDenseContiguous())
        return std::nullopt;
    for (const RuntimeInput &argument : arguments) {
        // Storage ids are compared, not views, so two separate views of one storage also count as
        // overlapping. This keeps a stage from overwriting an input it still reads. Arguments
        // without a storage id are passed over.
        const std::optional<uint64_t> storage = storageIdOfValue(argument);
        if (storage.has_value() && *storage == storageIdOf(*caller))
            return std::nullopt;
    }
    return caller;
}

// Publishes the output under its value id, together with the index of the stage that makes it.
// That index is the current stage count, so the call must come after any stage inserted ahead and
// before this stage's own push_back: with five stages present the producer is 5, which is where
// the next push lands.
void registerStageOutput(StampingContext &context, const CompiledStageOutput &output, const Tensor &tensor) {
    context.values[output.valueId] = tensor;
    context.producers[output.valueId] = static_cast<uint32_t>(context.stages.size());
}

// Fills only the fields common to these stage kinds. Each caller must still set the pointer that
// matches kind before it appends the record.
StampedExecutionStage dedicatedStageRecord(StampedExecutionStageKind kind, uint32_t gpu,
                                           std::vector<uint32_t> dependencies, const StageWorkCounts &work) {
    StampedExecutionStage record;
    record.kind = kind;
    record.gpu_num = gpu;
    record.dependency_stage_indices = std::move(dependencies);
    record.logical_flop_count = work.flopCount;
    record.logical_byte_count = work.byteCount;
    return record;
}

}  // namespace DedicatedStageStamping

using namespace DedicatedStageStamping;

// Checks a compiled RMS norm against real tensors and binds them to a stream. Dtypes must match
// the compiled stage exactly, since no conversion is inserted. The stage list is not touched here;
// stampRmsNormStage updates it around the call.
std::shared_ptr<StampedRmsNorm> FusedEquation::stampRmsNorm(const std::shared_ptr<CompiledRmsNorm> &compiled,
                                                            Tensor &input, Tensor &scale,
                                                            const std::optional<Tensor> &preallocatedOutput,
                                                            const Stream &stream,
                                                            const std::optional<Tensor> &rowOffsets,
                                                            bool packed) const {
    if (compiled == nullptr)
        throw std::runtime_error("stampRmsNorm requires non-null compiled stage.");
    if (input.getDataType() != compiled->xDType)
        throw std::runtime_error(
            "RMSNorm input tensor dtype does not match the compiled RMSNorm input dtype. Vexa will not implicitly "
            "convert RMSNorm activations during stamping.");
    if (scale.getDataType() != compiled->scaleDType)
        throw std::runtime_error(
            "RMSNorm scale tensor dtype does not match the compiled RMSNorm scale dtype. Vexa will not implicitly "
            "convert RMSNorm parameters during stamping.");
    const std::vector<uint64_t> dims =
        inferRmsNormOutputDims(compiled->normalizedFeatureCount, input.getDimensions(), scale.getDimensions());
    Tensor output;
    // A supplied output must match placement, dtype and dims exactly; a mismatch throws and does
    // not fall back to an allocation. Without one, a new tensor is made at the input's placement.
    if (preallocatedOutput.has_value()) {
        if (preallocatedOutput->getPlacement() != input.getPlacement())
            throw std::runtime_error("Preallocated RMSNorm output tensor placement does not match input placement.");
        if (preallocatedOutput->getDataType() != compiled->outputDType)
            throw std::runtime_error("Preallocated RMSNorm output tensor dtype does not match compiled output dtype.");
        if (preallocatedOutput->getDimensions() != dims)
            throw std::runtime_error(
                "Preallocated RMSNorm output tensor dimensions are incompatible with the RMSNorm output shape.");
        output = *preallocatedOutput;
    } else {
        output = Tensor(input.getPlacement(), TensorDescriptor(compiled->outputDType, dims));
    }
    return std::make_shared<StampedRmsNorm>(compiled, input, scale, output, stream, rowOffsets, nullptr, packed);
}

// Follows the same steps as stampRmsNorm with a bias as third tensor: check the dtypes, infer the
// dims, take or allocate the output, then bind. It has no packed flag to hand on.
std::shared_ptr<StampedLayerNorm> FusedEquation::stampLayerNorm(const std::shared_ptr<CompiledLayerNorm> &compiled,
                                                                Tensor &input, Tensor &scale, Tensor &bias,
                                                                const std::optional<Tensor> &preallocatedOutput,
                                                                const Stream &stream,
                                                                const std::optional<Tensor> &rowOffsets) const {
    if (compiled == nullptr)
        throw std::runtime_error("stampLayerNorm requires non-null compiled stage.");
    if (input.getDataType() != compiled->xDType || scale.getDataType() != compiled->scaleDType ||
        bias.getDataType() != compiled->biasDType)
        throw std::runtime_error("LayerNorm input/parameter dtype does not match compiled metadata.");
    const std::vector<uint64_t> dims = inferLayerNormOutputDims(compiled->normalizedFeatureCount, input.getDimensions(),
                                                                scale.getDimensions(), bias.getDimensions());
    Tensor output;
    if (preallocatedOutput.has_value()) {
        if (preallocatedOutput->getPlacement() != input.getPlacement())
            throw std::runtime_error("Preallocated LayerNorm output placement does not match input placement.");
        if (preallocatedOutput->getDataType() != compiled->outputDType || preallocatedOutput->getDimensions() != dims)
            throw std::runtime_error("Preallocated LayerNorm output does not match compiled dtype/shape.");
        output = *preallocatedOutput;
    } else {
        output = Tensor(input.getPlacement(), TensorDescriptor(compiled->outputDType, dims));
    }
    return std::make_shared<StampedLayerNorm>(compiled, input, scale, bias, output, stream, rowOffsets);
}

// Stamps both gradients together, in the fixed order dX then dScale. A gradient without a
// preallocation is allocated, even when the stage asked only for the other one.
std::shared_ptr<StampedRmsNormBackward> FusedEquation::stampRmsNormBackward(
    const std::shared_ptr<CompiledRmsNormBackward> &compiled, const Tensor &x, const Tensor &scale, const Tensor &dY,
    const std::vector<std::optional<Tensor>> &preallocations, const Stream &stream,
    const std::optional<Tensor> &rowOffsets, std::shared_ptr<RmsNormForwardState> forwardState,
    bool packedTailSanitized) const {
    if (compiled == nullptr)
        throw std::runtime_error("stampRmsNormBackward requires non-null compiled stage.");
    if (preallocations.size() != 2)
        throw std::runtime_error("stampRmsNormBackward expects semantic dX/dScale preallocation slots.");
    // The two sides must agree: offsets are required when packedRowCapacity is non-zero and
    // refused when it is zero.
    if (rowOffsets.has_value() != (compiled->packedRowCapacity != 0))
        throw std::runtime_error(
            "RMSNorm backward row-partition binding does not match the compiled packed-row contract.");
    std::vector<std::vector<uint64_t>> dims{x.getDimensions(), scale.getDimensions(), dY.getDimensions()};
    if (rowOffsets.has_value())
        dims.push_back(rowOffsets->getDimensions());
    // Index i must mean the same gradient here as in preallocations: row 0 is dX and row 1 is
    // dScale. Swapping the rows would check and allocate each gradient with the other's dtype and
    // dims.
    const struct {
        ExprOp route;
        DataType dtype;
        const char *name;
    } slots[] = {{ExprOp::RMSNORM_BW_X, compiled->dxDType, "dX"}, {ExprOp::RMSNORM_BW_SCALE, compiled->dscaleDType, "dScale"}};
    Tensor gradients[2];
    for (size_t i = 0; i < 2; ++i) {
        const std::vector<uint64_t> slotDims = inferRmsNormBackwardOutputDims(*compiled, dims, slots[i].route);
        const std::optional<Tensor> &given = preallocations[i];
        if (given.has_value()) {
            if (given->getPlacement() != x.getPlacement() || given->getDataType() != slots[i].dtype ||
                given->getDimensions() != slotDims)
                throw std::runtime_error(std::string("Preallocated RMSNorm backward ") + slots[i].name +
                                         " tensor is incompatible.");
            gradients[i] = *given;
        } else {
            gradients[i] = Tensor(x.getPlacement(), TensorDescriptor(slots[i].dtype, slotDims));
        }
    }
    // A dense stage's plan is selected now so that the first run finds it in the selection cache.
    if (compiled->packedRowCapacity == 0)
        CudnnRmsNorm::instance().warmBackward(compiled->descriptorFor(x, scale, dY, gradients[0], gradients[1]),
                                                stream.getGpuNum());
    return std::make_shared<StampedRmsNormBackward>(compiled, x, scale, dY, gradients[0], gradients[1], stream,
                                                    rowOffsets, std::move(forwardState), packedTailSanitized);
}

namespace {

/// The row-partition offsets of a packed stage (its compiled slot), none for a dense one.
std::optional<Tensor> rowOffsetsArgument(const std::vector<RuntimeInput> &arguments, uint32_t slot,
                                         const char *stageName) {
    // kNoExprNode as the slot marks a dense stage, so its absence is no error; a slot that is set
    // must hold a tensor.
    if (slot == kNoExprNode)
        return std::nullopt;
    return tensorArgument(arguments, slot, stageName);
}

// Has to run before the callers read outputs.front(), which is undefined on an empty vector.
void requireSingleOutput(const CompiledExecutionStage &stage, const char *stageName) {
    if (stage.outputs.size() != 1)
        throw std::runtime_error(std::string(stageName) + " stage must have exactly one output.");
}

}  // namespace

// Gathers the arguments, looks for a caller tensor to write into, queues the tail clearing of a
// packed input, stamps the norm and appends its record. dependencies is taken by value, so it can
// be changed here and then moved into the record.
void stampRmsNormStage(StampingContext &context, const CompiledExecutionStage &stage,
                       std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                       const StageWorkCounts &work) {
    const std::shared_ptr<CompiledRmsNorm> &compiled = stage.rmsNorm;
    // A row partition adds a third argument, the offsets. A null compiled stage counts as dense
    // here and below, so with two arguments and one output it gets as far as stampRmsNorm, which
    // throws a message of its own.
    const size_t expectedInputs = compiled != nullptr && compiled->rowPartitionSlot != kNoExprNode ? 3 : 2;
    if (arguments.size() != expectedInputs)
        throw std::runtime_error("RMSNorm stage input count does not match its compiled contract.");
    requireSingleOutput(stage, "RMSNorm");
    Tensor x = tensorArgument(arguments, 0, "RMSNorm");
    Tensor scale = tensorArgument(arguments, 1, "RMSNorm");
    const std::optional<Tensor> offsets =
        rowOffsetsArgument(arguments, compiled == nullptr ? kNoExprNode : compiled->rowPartitionSlot, "RMSNorm");
    const CompiledStageOutput &output = stage.outputs.front();
    std::optional<Tensor> caller;
    // The caller's tensor is matched by the inferred dims, which need a compiled stage. If caller
    // stays empty, stampRmsNorm allocates the output.
    if (compiled != nullptr)
        caller = directCallerOutput(context, output,
                                    inferRmsNormOutputDims(compiled->normalizedFeatureCount, x.getDimensions(),
                                                           scale.getDimensions()),
                                    arguments);
    // A packed input is read up to the capacity bucket; one shared stage per packed value zeroes the
    // rows past the batch, so the norm does not zero them itself.
    if (offsets.has_value())
        sanitizePackedTail(context.stages, context.sanitizedPackedTails, context.producers, stage.inputValueIds[0],
                           stage.inputValueIds[compiled->rowPartitionSlot], x, *offsets, compiled->raggedBatchSize,
                           compiled->packedRowCapacity, context.stream, dependencies);
    // Sorting waits until the tail clearing has been handed the same list, so the record holds its
    // stage indices in ascending order.
    std::sort(dependencies.begin(), dependencies.end());
    // Offsets are present exactly when the stage is packed, so their presence doubles as the
    // packed flag.
    std::shared_ptr<StampedRmsNorm> stamped =
        context.equation.stampRmsNorm(compiled, x, scale, caller, context.stream, offsets, offsets.has_value());
    // Comes after sanitizePackedTail, which may add a stage, and before push_back; otherwise the
    // producer index would name the wrong stage.
    registerStageOutput(context, output, stamped->output());
    StampedExecutionStage record =
        dedicatedStageRecord(StampedExecutionStageKind::RmsNorm, stamped->gpuNum(), std::move(dependencies), work);
    record.rms_norm = std::move(stamped);
    context.stages.push_back(std::move(record));
}

// Runs like stampRmsNormStage but queues no tail clearing, so the dependency list goes into the
// record as it was given and the new stage's index equals the stage count on entry.
void stampLayerNormStage(StampingContext &context, const CompiledExecutionStage &stage,
                         std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                         const StageWorkCounts &work) {
    const std::shared_ptr<CompiledLayerNorm> &compiled = stage.layerNorm;
    const size_t expectedInputs = compiled != nullptr && compiled->rowPartitionSlot != kNoExprNode ? 4 : 3;
    if (arguments.size() != expectedInputs)
        throw std::runtime_error("LayerNorm stage input count does not match its compiled contract.");
    requireSingleOutput(stage, "LayerNorm");
    Tensor x = tensorArgument(arguments, 0, "LayerNorm");
    Tensor scale = tensorArgument(arguments, 1, "LayerNorm");
    Tensor bias = tensorArgument(arguments, 2, "LayerNorm");
    const std::optional<Tensor> offsets =
        rowOffsetsArgument(arguments, compiled == nullptr ? kNoExprNode : compiled->rowPartitionSlot, "LayerNorm");
    const CompiledStageOutput &output = stage.outputs.front();
    std::optional<Tensor> caller;
    if (compiled != nullptr)
        caller = directCallerOutput(context, output,
                                    inferLayerNormOutputDims(compiled->normalizedFeatureCount, x.getDimensions(),
                                                             scale.getDimensions(), bias.getDimensions()),
                                    arguments);
    std::shared_ptr<StampedLayerNorm> stamped =
        context.equation.stampLayerNorm(compiled, x, scale, bias, caller, context.stream, offsets);
    registerStageOutput(context, output, stamped->output());
    StampedExecutionStage record =
        dedicatedStageRecord(StampedExecutionStageKind::LayerNorm, stamped->gpuNum(), std::move(dependencies), work);
    record.layer_norm = std::move(stamped);
    context.stages.push_back(std::move(record));
}

// Serves one or two requested gradients from a single stage. The operation of each output's node
// decides which gradient it gets, so the outputs may come in either order.
void stampRmsNormBackwardStage(StampingContext &context, const CompiledExecutionStage &stage,
                               std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                               const StageWorkCounts &work) {
    const std::shared_ptr<CompiledRmsNormBackward> &compiled = stage.rmsNormBackward;
    const char *contract =
        "RMSNorm-backward stage expects x/scale/dY, optional packed row-partition offsets, and one or two requested "
        "outputs.";
    // Checked first, unlike in the forward stages, because packedRowCapacity decides how many
    // arguments are valid.
    if (compiled == nullptr)
        throw std::runtime_error(contract);
    const bool packed = compiled->packedRowCapacity != 0;
    if (arguments.size() != (packed ? 4u : 3u) || stage.outputs.empty() || stage.outputs.size() > 2)
        throw std::runtime_error(contract);
    const Tensor x = tensorArgument(arguments, 0, "RMSNorm-backward");
    const Tensor scale = tensorArgument(arguments, 1, "RMSNorm-backward");
    const Tensor dY = tensorArgument(arguments, 2, "RMSNorm-backward");
    std::optional<Tensor> offsets;
    if (packed) {
        offsets = tensorArgument(arguments, 3, "RMSNorm-backward");
        // The offsets sit at the fixed slot 3, behind x, scale and dY. The calls below use value
        // ids 0 and 2, the row-bound x and dY; scale at 1 is left out.
        const uint32_t offsetsValue = stage.inputValueIds.at(3);
        // Both row-bound inputs are read up to the bucket: one shared stage per packed value zeroes
        // their rows past the batch.
        sanitizePackedTail(context.stages, context.sanitizedPackedTails, context.producers, stage.inputValueIds.at(0),
                           offsetsValue, x, *offsets, compiled->raggedBatchSize, compiled->packedRowCapacity,
                           context.stream, dependencies);
        sanitizePackedTail(context.stages, context.sanitizedPackedTails, context.producers, stage.inputValueIds.at(2),
                           offsetsValue, dY, *offsets, compiled->raggedBatchSize, compiled->packedRowCapacity,
                           context.stream, dependencies);
        // Both clearings work on the same list, so an index could appear twice. Sorting has to
        // come first because std::unique drops only neighbouring repeats: {4, 2, 4} becomes {2, 4,
        // 4} and then {2, 4}.
        std::sort(dependencies.begin(), dependencies.end());
        dependencies.erase(std::unique(dependencies.begin(), dependencies.end()), dependencies.end());
    }
    // slots is indexed by gradient, 0 for dX and 1 for dScale, while routes is indexed by output
    // and holds the slot of each. A stage that asks only for dScale has routes {1}; slots[0] stays
    // empty, and stampRmsNormBackward allocates a dX that is not registered under a value id.
    std::vector<std::optional<Tensor>> slots(2);
    std::vector<size_t> routes;
    for (size_t j = 0; j < stage.outputs.size(); ++j) {
        const CompiledStageOutput &output = stage.outputs[j];
        if (output.node >= stage.expr.nodes.size())
            throw std::runtime_error("RMSNorm-backward output node index out of range while stamping.");
        const ExprOp op = stage.expr.nodes[output.node].op;
        if (op != ExprOp::RMSNORM_BW_X && op != ExprOp::RMSNORM_BW_SCALE)
            throw std::runtime_error("RMSNorm-backward stage has unsupported output route while stamping.");
        const size_t slot = op == ExprOp::RMSNORM_BW_X ? 0 : 1;
        routes.push_back(slot);
        // The dims are resolved for this output from the bound arguments before anything is
        // stamped. stampRmsNormBackward infers them again and throws if the caller's tensor does
        // not agree.
        slots[slot] = directCallerOutput(context, output, resolveOutputDimsForStageOutput(stage, j, arguments), arguments);
    }
    // No forward state is handed over. The packed flag says that the tails of x and dY are cleared
    // by the stages queued above.
    std::shared_ptr<StampedRmsNormBackward> stamped = context.equation.stampRmsNormBackward(
        compiled, x, scale, dY, slots, context.stream, offsets, nullptr, packed);
    const std::vector<Tensor> gradients = stamped->gradients();
    // The outputs are registered before the record is appended, so both get the same producer
    // index, that of this one stage. Outputs in the order dScale, dX have routes {1, 0} and read
    // gradients 1 and 0, which relies on gradients() listing dX first.
    for (size_t j = 0; j < stage.outputs.size(); ++j)
        registerStageOutput(context, stage.outputs[j], gradients.at(routes[j]));
    StampedExecutionStage record = dedicatedStageRecord(StampedExecutionStageKind::RmsNormBackward, stamped->gpuNum(),
                                                        std::move(dependencies), work);
    record.rms_norm_backward = std::move(stamped);
    context.stages.push_back(std::move(record));
}

}  // namespace VexaImplementation
