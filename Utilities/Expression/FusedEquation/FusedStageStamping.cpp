// Stamping of fused-kernel and user-kernel stages, the stamped kernel binding and the work counts of
// a compiled stage.
#include "Utilities/Expression/FusedEquation/StampingContext.h"

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/FusedEquation/BroadcastLaunchPlanning.h"
#include "Utilities/Expression/FusedEquation/ConvenienceRunPlan.h"
#include "Utilities/Expression/FusedEquation/FlopAndByteModels.h"
#include "Utilities/Expression/FusedEquation/FusedStageParts.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/FusedEquation/WorkCountArithmetic.h"
#include "Utilities/Expression/StampedEquation/StageStamping.h"
#include "Utilities/Expression/StampedEquation/StampedCudaKernel.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// The trailing period ends the error sentence this text is appended to, so slot 3 gives "3.".
std::string slotText(size_t slot) { return std::to_string(slot) + "."; }

/// The dims of a stage output: resolved from the arguments, replaced by a requested shape of its name
/// after the shape was checked against them (untested when nothing could be resolved from no
/// arguments).
std::vector<uint64_t> requestedOrResolvedDims(const StampingContext &context, const CompiledExecutionStage &stage,
                                              const CompiledStageOutput &output, std::vector<uint64_t> dims,
                                              bool hasArguments) {
    // Shapes are requested by output name, so an unnamed output cannot receive one. An entry
    // holding an empty shape counts as no request, and the resolved dims then stand.
    const auto requested = context.requestedShapes.find(output.name);
    if (output.name.empty() || requested == context.requestedShapes.end() || requested->second.empty())
        return dims;
    // The check is skipped just when there are no arguments and nothing was resolved; with no
    // arguments but non-empty dims it still runs.
    if (hasArguments || !dims.empty())
        verifyRequestedOutputLayout(requested->second, dims);
    (void)stage;
    return requested->second;
}

/// The placement of the first tensor (or tensor-scalar buffer) among the arguments, else in the
/// value table.
TensorPlacement expectedOutputPlacement(const StampingContext &context, const std::vector<RuntimeInput> &arguments) {
    const auto placementOf = [](const RuntimeInput &value) -> std::optional<TensorPlacement> {
        if (const Tensor *tensor = std::get_if<Tensor>(&value))
            return tensor->getPlacement();
        if (const TensorScalarBinding *binding = std::get_if<TensorScalarBinding>(&value))
            return binding->tensor.getPlacement();
        return std::nullopt;
    };
    // The stage's own arguments take precedence over the value table, so an output lands where the
    // stage's first tensor lives, whatever other stages hold.
    for (const RuntimeInput &argument : arguments)
        if (const std::optional<TensorPlacement> placement = placementOf(argument))
            return *placement;
    for (const auto &[valueId, value] : context.values)
        if (const std::optional<TensorPlacement> placement = placementOf(value))
            return *placement;
    throw std::runtime_error("Unable to infer output placement for fused stage with no available tensors.");
}

/// Whether writing `caller` while the stage reads `arguments` is safe: it is, unless an argument
/// shares the caller's storage in a way a same-index element-wise kernel cannot serve (another
/// launch form, or a view of another layout).
bool callerTensorIsHazardFree(const Tensor &caller, const std::vector<RuntimeInput> &arguments, bool sameIndexStage) {
    // Overlap is judged by storage id, not by tensor identity, so two views of one allocation
    // count as sharing.
    const uint64_t callerStorage = storageIdOf(caller);
    for (const RuntimeInput &argument : arguments) {
        const std::optional<uint64_t> storage = storageIdOfValue(argument);
        if (!storage.has_value() || *storage != callerStorage)
            continue;
        // A scalar binding into the caller's storage gives a null tensor here and is refused even
        // for a same-index stage, because its one element would be read by the whole kernel while
        // the outputs are written. In a same-index stage, a caller of dims {4, 8} passes if the
        // argument is that same tensor, and fails if it is an {8, 4} view of the memory.
        const Tensor *tensor = std::get_if<Tensor>(&argument);
        if (!sameIndexStage || tensor == nullptr || !sameTensorLayout(*tensor, caller))
            return false;
    }
    return true;
}

// Declared ahead because it and the per-group function below call each other.
void stampFusedKernel(StampingContext &context, const CompiledExecutionStage &stage,
                      std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                      const StageWorkCounts &work, bool forceBroadcastLaunch);

// Splits a stage into one stamped stage for each broadcast group. The parts take copies of the
// same dependencies and go onto context.stages in group order, so one compiled stage may add
// several stamped ones. The caller must not stamp the whole stage as well.
void stampFusedKernelStagePerGroup(StampingContext &context, const CompiledExecutionStage &stage,
                                   const std::vector<RuntimeInput> &arguments, const std::vector<uint32_t> &dependencies,
                                   const std::vector<SpecializedBroadcastGroup> &groups) {
    for (const SpecializedBroadcastGroup &group : groups) {
        // The part carries its own stage and argument list, so everything below must use
        // part.stage and part.arguments, not the originals.
        FusedStagePart part = fusedStagePartForOutputs(stage, group.outputIndices, arguments);
        std::vector<std::vector<uint64_t>> argumentDims;
        std::vector<std::optional<DataType>> argumentDTypes;
        for (const RuntimeInput &argument : part.arguments) {
            argumentDims.push_back(runtimeInputDims(argument));
            argumentDTypes.push_back(runtimeInputDType(argument));
        }
        // The counts are computed anew from the part's arguments: passing on the whole stage's
        // counts would add them once for each group.
        const StageWorkCounts work = computeStageWorkCounts(part.stage, argumentDims, argumentDTypes);
        // The final true forces the broadcast launch, which also keeps the part from being split
        // again; the recursion therefore ends at depth one.
        stampFusedKernel(context, part.stage, part.arguments, dependencies, work, true);
    }
}

}  // namespace

// The equation's signature describes the whole equation, while a stage has its own inputs; a stage
// with 2 inputs of a 5-input equation therefore compiles with inputCount 2.
EquationSignature stageSignature(const StampingContext &context, const CompiledExecutionStage &stage) {
    EquationSignature signature = context.equation.getSignature();
    signature.inputCount = static_cast<uint32_t>(stage.expr.inputs.size());
    return signature;
}

// FusedKernel stages get plain and fused FLOPs, logical bytes and ragged models; other kinds get
// FLOPs and the dedicated byte model. Each estimate sits in its own try block, so a failure in one
// leaves the rest intact. The function is noexcept, so new code that may throw has to go inside
// such a block or it would terminate the process.
StageWorkCounts computeStageWorkCounts(const CompiledExecutionStage &stage,
                                       const std::vector<std::vector<uint64_t>> &argumentDims,
                                       const std::vector<std::optional<DataType>> &argumentDTypes) noexcept {
    // Accounting never makes stamping fail: a model that cannot be evaluated counts 0.
    StageWorkCounts counts;
    try {
        counts.flopCount = computeStageFlops(stage, argumentDims);
    } catch (...) {
        counts.flopCount = 0;
    }
    if (stage.kind == CompiledExecutionStageKind::FusedKernel) {
        try {
            counts.fusedFlopCount = computeFusedStageFlops(stage, argumentDims);
        } catch (...) {
            counts.fusedFlopCount = 0;
        }
        // With such a node the fixed byte count is not computed and byteCount keeps its initial
        // value; the logical ragged byte model, bound to a carrier when the stage is stamped,
        // covers the bytes if it can be built.
        const bool marksRaggedExtent =
            std::any_of(stage.expr.nodes.begin(), stage.expr.nodes.end(),
                        [](const ExprNode &node) { return node.op == ExprOp::RAGGED_VALUEWISE_EXTENT; });
        if (!marksRaggedExtent) {
            try {
                counts.byteCount = computeFusedStageLogicalBytes(stage, argumentDims);
            } catch (...) {
                counts.byteCount = 0;
            }
        }
        // A model that cannot be evaluated is left out; the plan then reports the fixed counts.
        try {
            counts.raggedFlopModel = computeRaggedFusedStageFlopModel(stage, argumentDims, false);
        } catch (...) {
        }
        try {
            counts.logicalRaggedFlopModel = computeRaggedFusedStageFlopModel(stage, argumentDims, true);
        } catch (...) {
        }
        try {
            counts.logicalRaggedByteModel = computeRaggedFusedStageLogicalByteModel(stage, argumentDims);
        } catch (...) {
        }
    } else {
        try {
            std::vector<DataType> dtypes;
            for (const std::optional<DataType> &dtype : argumentDTypes)
                dtypes.push_back(dtype.value_or(DataType::FP32));
            counts.byteCount = computeDedicatedStageLogicalBytes(stage, argumentDims, dtypes);
        } catch (...) {
            counts.byteCount = 0;
        }
    }
    return counts;
}

// Checks every argument and output against what the kernel was compiled for, then binds them in a
// StampedEquation. It allocates no tensors: outputs must already exist, have the compiled dtype
// and live on the kernel's device. Arguments, names and kernel inputs are matched by position, and
// the count checks come first because the loops index the kernel's vectors by those positions.
std::shared_ptr<StampedEquation> FusedEquation::stampEquation(const std::shared_ptr<CompiledEquation> &kernel,
                                                              const std::vector<std::string> &inputNames,
                                                              std::vector<RuntimeInput> &arguments,
                                                              std::vector<Tensor> &outputs, const Stream &stream) const {
    if (kernel == nullptr)
        throw std::runtime_error("Cannot stamp an empty compiled equation.");
    if (outputs.size() != kernel->outputDTypes.size())
        throw std::runtime_error("Wrong number of outputs passed to FusedEquation::stampEquation.");
    if (arguments.size() != kernel->inputKinds.size())
        throw std::runtime_error("Wrong number of inputs passed to FusedEquation::stampEquation.");
    if (inputNames.size() != kernel->inputKinds.size())
        throw std::runtime_error("Wrong number of input names passed to FusedEquation::stampEquation.");
    if (outputs.empty())
        throw std::runtime_error("FusedEquation::stampEquation requires at least one output tensor.");
    const int32_t gpu = kernel->deviceNum;
    // The slot kind decides which alternative of the variant is accepted: a host float in a TENSOR
    // slot throws, as does a tensor in a RUNTIME_SCALAR slot.
    for (size_t slot = 0; slot < arguments.size(); ++slot) {
        const DataType compiledDType = kernel->inputDTypes.at(slot);
        switch (kernel->inputKinds[slot]) {
            case NamedInput::Kind::TENSOR: {
                const Tensor *tensor = std::get_if<Tensor>(&arguments[slot]);
                if (tensor == nullptr)
                    throw std::runtime_error("FusedEquation::stampEquation expected tensor input at slot " + slotText(slot));
                if (tensor->uninitialized())
                    throw std::runtime_error("Input tensor is not initialized.");
                if (tensor->getDataType() != compiledDType)
                    throw std::runtime_error("Input tensor data type mismatch.");
                if (tensor->getPlacement().getDeviceNum() != gpu)
                    throw std::runtime_error("Input tensor GPU mismatch.");
                break;
            }
            // A runtime scalar has no placement to check; the value is a host float, so the
            // compiled slot must be FP32.
            case NamedInput::Kind::RUNTIME_SCALAR:
                if (!std::holds_alternative<float>(arguments[slot]))
                    throw std::runtime_error("FusedEquation::stampEquation expected runtime scalar input at slot " +
                                             slotText(slot));
                if (compiledDType != DataType::FP32)
                    throw std::runtime_error("Runtime scalar inputs currently require FP32 compiled input dtype.");
                break;
            case NamedInput::Kind::TENSOR_RUNTIME_SCALAR: {
                const TensorScalarBinding *binding = std::get_if<TensorScalarBinding>(&arguments[slot]);
                if (binding == nullptr)
                    throw std::runtime_error("FusedEquation::stampEquation expected tensor runtime scalar input at slot " +
                                             slotText(slot));
                if (binding->tensor.uninitialized())
                    throw std::runtime_error("Tensor runtime scalar buffer is not initialized.");
                if (binding->tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
                    throw std::runtime_error("Tensor runtime scalar buffer must be on GPU.");
                if (binding->tensor.getPlacement().getDeviceNum() != gpu)
                    throw std::runtime_error("Tensor runtime scalar buffer GPU mismatch.");
                if (binding->dtype != compiledDType)
                    throw std::runtime_error("Tensor runtime scalar source dtype mismatch.");
                // A fractional element size rounds up, so a type of half a byte would still need
                // one whole byte.
                const uint64_t elementBytes =
                    static_cast<uint64_t>(std::ceil(TensorDescriptor::getElementSizeInBytes(binding->dtype)));
                const uint64_t bufferBytes = binding->tensor.getArraySizeInBytes();
                // The offset is compared first because the subtraction is unsigned and would wrap.
                // With a 16-byte buffer and a 4-byte element, offset 12 passes (4 bytes left),
                // offset 14 throws (2 left), and offset 20 is stopped by the first test.
                if (binding->byteOffset > bufferBytes || bufferBytes - binding->byteOffset < elementBytes)
                    throw std::runtime_error("Tensor runtime scalar binding exceeds backing buffer size.");
                break;
            }
        }
    }
    for (size_t index = 0; index < outputs.size(); ++index) {
        const Tensor &output = outputs[index];
        if (output.uninitialized())
            throw std::runtime_error("Output tensor is not initialized.");
        if (output.getDataType() != kernel->outputDTypes[index])
            throw std::runtime_error("Output tensor data type mismatch.");
        if (output.getPlacement().getDeviceNum() != gpu)
            throw std::runtime_error("Output tensor GPU mismatch.");
    }
    return std::make_shared<StampedEquation>(kernel, inputNames, arguments, outputs, stream);
}

void stampFusedKernelStage(StampingContext &context, const CompiledExecutionStage &stage,
                           std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                           const StageWorkCounts &work) {
    stampFusedKernel(context, stage, arguments, std::move(dependencies), work, false);
}

namespace {

// Stamps one fused stage in four steps: resolve the output dims and pick a kernel, choose or
// allocate the output tensors, bind kernel and tensors through stampEquation, attach the work
// accounting. The new values and their producer index are recorded in the context.
// forceBroadcastLaunch is set for the parts of an already split stage.
void stampFusedKernel(StampingContext &context, const CompiledExecutionStage &stage,
                      std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                      const StageWorkCounts &work, bool forceBroadcastLaunch) {
    if (stage.outputs.empty())
        throw std::runtime_error("Fused stage requires at least one output.");
    std::vector<uint64_t> firstOutputDims;
    const bool broadcastLaunch =
        fusedStageRequiresBroadcastLaunch(stage, arguments, firstOutputDims) || forceBroadcastLaunch;
    std::vector<std::vector<uint64_t>> outputDims(stage.outputs.size());
    std::shared_ptr<CompiledEquation> kernel;
    if (!broadcastLaunch) {
        // One flat kernel serves all outputs, so it is selected for the largest of them: dims {4,
        // 8} and {4} give counts 32 and 4, and 32 is passed on.
        uint64_t largestCount = 0;
        for (size_t index = 0; index < stage.outputs.size(); ++index) {
            outputDims[index] = requestedOrResolvedDims(context, stage, stage.outputs[index],
                                                        resolveOutputDimsForStageOutput(stage, index, arguments),
                                                        !arguments.empty());
            largestCount = std::max(largestCount, numelFromDims(outputDims[index]));
        }
        kernel = selectFlatCompiledEquation(stage, context.equation.getSignature(), largestCount);
    } else {
        const std::vector<SpecializedBroadcastGroup> groups = buildResolvedBroadcastGroups(stage, arguments);
        if (groups.empty())
            throw std::runtime_error("Fused stage expected at least one broadcast group.");
        if (groups.size() > 1 && !forceBroadcastLaunch && fusedStageTransposes(stage)) {
            // Note [Transposing stages of several shapes]; a part is one group and is not split again.
            stampFusedKernelStagePerGroup(context, stage, arguments, dependencies, groups);
            // The parts have already pushed their stages and recorded their outputs, so going on
            // would stamp the same outputs twice.
            return;
        }
        // Each group lists the outputs it computes, and outputDims is filled by output index, not
        // group order. The groups need to cover all outputs, as an index in none of them would
        // keep empty dims.
        for (const SpecializedBroadcastGroup &group : groups)
            for (const uint32_t index : group.outputIndices) {
                if (index >= stage.outputs.size())
                    throw std::runtime_error("Broadcast group output index out of range.");
                // A transposed output keeps its own dims; a row-major one takes its group's.
                std::vector<uint64_t> dims = stage.outputs[index].layout == 1
                                                 ? resolveOutputDimsForStageOutput(stage, index, arguments)
                                                 : group.outputDims;
                outputDims[index] =
                    requestedOrResolvedDims(context, stage, stage.outputs[index], std::move(dims), !arguments.empty());
            }
        // Compiled with the stage's own input count, unlike the flat path, which hands over the
        // equation's signature unchanged.
        kernel = EquationCompiler::compileSpecializedBroadcastStage(stage, stageSignature(context, stage), groups);
    }

    // Derived from the arguments or known values before any caller tensor is looked at, so that it
    // can serve as the yardstick for those tensors.
    const TensorPlacement placement = expectedOutputPlacement(context, arguments);
    // The index this stage will have once it is pushed at the end. Nothing may be added to
    // context.stages in between, or the producers recorded below would point at the wrong stage.
    const uint32_t stageIndex = static_cast<uint32_t>(context.stages.size());
    std::vector<Tensor> outputs;
    for (size_t index = 0; index < stage.outputs.size(); ++index) {
        const CompiledStageOutput &output = stage.outputs[index];
        const DataType dtype = kernel->outputDTypes.at(index);
        // A caller's tensor is written directly where one is found for this output. A mismatch in
        // placement, dtype or dims throws; an overlap with an input is the one case that falls
        // back to a newly allocated tensor.
        std::optional<Tensor> caller =
            findPreallocatedStageOutput(output, outputDims[index], context.preallocatedOutputs,
                                        context.directOutputBindings, context.aliasSourceOutputBindings);
        if (caller.has_value()) {
            if (caller->uninitialized())
                throw std::runtime_error("Preallocated fused-stage output tensor is not initialized.");
            if (caller->getPlacement() != placement)
                throw std::runtime_error(
                    "Preallocated fused-stage output tensor placement does not match the expected output placement.");
            if (caller->getDataType() != dtype)
                throw std::runtime_error("Preallocated fused-stage output tensor dtype does not match the compiled output "
                                         "dtype for output '" +
                                         output.name + "': preallocated=" +
                                         TensorDescriptor::getElementTypeName(caller->getDataType()) +
                                         ", compiled=" + TensorDescriptor::getElementTypeName(dtype) + ".");
            if (caller->getDimensions() != outputDims[index])
                throw std::runtime_error(
                    "Preallocated fused-stage output tensor dimensions are incompatible with the staged output shape.");
            // A flat kernel reads and writes element i together, so it may overwrite an input of the
            // same layout; a broadcast or transposing kernel reads other elements, so any overlap there
            // (and any other layout) is computed aside and copied at the end.
            if (!callerTensorIsHazardFree(*caller, arguments, !broadcastLaunch && !fusedStageTransposes(stage)))
                caller.reset();
        }
        // After a reset this is new memory on the expected placement with the resolved dims, so
        // the kernel's inputs stay intact while it writes.
        Tensor tensor = caller.has_value() ? *caller : Tensor(placement, TensorDescriptor(dtype, outputDims[index]));
        outputs.push_back(tensor);
        // Outputs are recorded under their value id, also when the tensor is the caller's own.
        // Together with the producer index this lets a consumer find the tensor and the stage that
        // writes it.
        context.values[output.valueId] = tensor;
        context.producers[output.valueId] = stageIndex;
    }

    std::vector<std::string> inputNames;
    for (const NamedInput &input : stage.expr.inputs)
        inputNames.push_back(input.name);
    std::shared_ptr<StampedEquation> stamped =
        context.equation.stampEquation(kernel, inputNames, arguments, outputs, context.stream);

    // The ragged models count over the row partition their carrier argument holds at each run.
    const auto carrierOf = [&](uint32_t slot, const char *message) -> const Tensor & {
        // The slot comes from a model built on dims alone, so it is checked here against the real
        // arguments. Unlike a count that cannot be computed, a carrier that cannot be bound makes
        // stamping fail.
        if (slot >= arguments.size() || !std::holds_alternative<Tensor>(arguments[slot]))
            throw std::runtime_error(message);
        return std::get<Tensor>(arguments[slot]);
    };
    const auto bindFlops = [&](const std::optional<RaggedFusedStageFlopModel> &model, const char *message) {
        std::optional<RuntimeRaggedFusedFlopAccounting> accounting;
        if (model.has_value())
            accounting = RuntimeRaggedFusedFlopAccounting{carrierOf(model->carrierSlot, message), model->rowCount,
                                                          model->valueCapacity, model->flopsPerValue, model->fixedFlops};
        return accounting;
    };
    const std::optional<RuntimeRaggedFusedFlopAccounting> flopAccounting =
        bindFlops(work.raggedFlopModel, "Ragged fused FLOP accounting could not bind the runtime offsets tensor.");
    const std::optional<RuntimeRaggedFusedFlopAccounting> logicalFlopAccounting = bindFlops(
        work.logicalRaggedFlopModel, "Logical ragged fused FLOP accounting could not bind the runtime offsets tensor.");
    std::optional<RuntimeRaggedFusedByteAccounting> byteAccounting;
    if (const std::optional<RaggedFusedStageLogicalByteModel> &model = work.logicalRaggedByteModel; model.has_value())
        byteAccounting = RuntimeRaggedFusedByteAccounting{
            carrierOf(model->carrierSlot, "Logical ragged fused byte accounting could not bind the runtime partition carrier."),
            model->rowCount, model->valueCapacity, model->bytesPerValue, model->fixedBytes};
    // The two ragged FLOP accountings have the same type, so swapping them would still compile:
    // the first is bound from raggedFlopModel, the second from logicalRaggedFlopModel.
    StampedExecutionStage stamp(std::move(stamped), std::move(dependencies), work.flopCount, flopAccounting,
                                work.fusedFlopCount, logicalFlopAccounting, work.byteCount, byteAccounting);
    context.stages.push_back(std::move(stamp));
}

}  // namespace

// Stamps a user-written kernel. Arguments are matched by position to the kernel's declared inputs
// and sorted into maps keyed by parameter name, and stage outputs are translated to the kernel's
// own output names. stampCompiled then fills `produced`, from which the stage's values are
// recorded.
void stampCudaKernelStage(StampingContext &context, const CompiledExecutionStage &stage,
                          std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                          const StageWorkCounts &work) {
    if (stage.cudaKernelExpression == nullptr || stage.compiledCudaKernel == nullptr)
        throw std::runtime_error("CudaKernel compiled stage missing expression or compiled kernel.");
    const CudaKernelExpression &kernel = *stage.cudaKernelExpression;
    if (arguments.size() != kernel.inputs().size())
        throw std::runtime_error("CudaKernel stage input count mismatch while stamping.");
    CudaKernelTensorMap tensorInputs;
    CudaKernelBindingMap tensorScalars;
    for (size_t index = 0; index < arguments.size(); ++index) {
        const CudaKernelExpression::TensorParamSpec &parameter = kernel.inputs()[index];
        switch (parameter.kind) {
            case CudaKernelExpression::TensorParamSpec::TENSOR:
                if (!std::holds_alternative<Tensor>(arguments[index]))
                    throw std::runtime_error("CudaKernel stage expected tensor input: " + parameter.name);
                tensorInputs[parameter.name] = std::get<Tensor>(arguments[index]);
                break;
            case CudaKernelExpression::TensorParamSpec::TENSOR_RUNTIME_SCALAR:
                if (!std::holds_alternative<TensorScalarBinding>(arguments[index]))
                    throw std::runtime_error("CudaKernel stage expected tensor runtime scalar input: " + parameter.name);
                tensorScalars[parameter.name] = std::get<TensorScalarBinding>(arguments[index]);
                break;
            // Any other kind is taken as a host scalar. It is checked for type here but enters
            // neither map.
            default:
                if (!std::holds_alternative<float>(arguments[index]))
                    throw std::runtime_error("CudaKernel stage expected host runtime scalar input: " + parameter.name);
                break;
        }
    }
    CudaKernelTensorMap preallocated;
    CudaKernelShapeMap requested;
    std::vector<std::string> kernelOutputNames;
    for (const CompiledStageOutput &output : stage.outputs) {
        if (output.node >= stage.expr.nodes.size())
            throw std::runtime_error("CudaKernel stage output local node index out of range.");
        // The stage output points to an expression node, and that node holds the index into the
        // kernel's declared outputs. Both hops are range-checked, and the stage may list the
        // kernel's outputs in another order.
        const uint32_t specIndex = stage.expr.nodes[output.node].cuda_kernel_output_index;
        if (specIndex >= kernel.outputs().size())
            throw std::runtime_error("CudaKernel stage output spec index out of range.");
        const std::string &kernelOutputName = kernel.outputs()[specIndex].name;
        // Added before the early continue so that this list stays parallel to stage.outputs; the
        // loop after stamping indexes both together.
        kernelOutputNames.push_back(kernelOutputName);
        // Caller tensors and requested shapes are looked up by name, so an unnamed output has
        // neither and its tensor is left to stampCompiled.
        if (output.name.empty())
            continue;
        // A user kernel may read any element of its inputs, so it never writes a tensor it reads.
        if (const auto caller = context.preallocatedOutputs.find(output.name); caller != context.preallocatedOutputs.end())
            if (callerTensorIsHazardFree(caller->second, arguments, false))
                preallocated[kernelOutputName] = caller->second;
        if (const auto shape = context.requestedShapes.find(output.name); shape != context.requestedShapes.end())
            requested[kernelOutputName] = shape->second;
    }
    CudaKernelTensorMap produced;
    std::shared_ptr<StampedCudaKernel> stamped = kernel.stampCompiled(stage.compiledCudaKernel, tensorInputs, preallocated,
                                                                      requested, context.stream, produced, tensorScalars);
    const uint32_t stageIndex = static_cast<uint32_t>(context.stages.size());
    for (size_t index = 0; index < stage.outputs.size(); ++index) {
        // An output the kernel did not produce throws here, before a missing tensor could be
        // recorded as a value.
        const auto found = produced.find(kernelOutputNames[index]);
        if (found == produced.end())
            throw std::runtime_error("CudaKernel stage did not resolve requested output '" + kernelOutputNames[index] +
                                     "'.");
        context.values[stage.outputs[index].valueId] = found->second;
        context.producers[stage.outputs[index].valueId] = stageIndex;
    }
    // User kernels carry the fixed FLOP and byte counts; the ragged models are built for fused
    // kernels alone.
    context.stages.emplace_back(std::move(stamped), std::move(dependencies), work.flopCount, work.byteCount);
}

}  // namespace VexaImplementation
