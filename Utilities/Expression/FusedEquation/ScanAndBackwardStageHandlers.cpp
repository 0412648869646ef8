// Stamping of scan, segmented-broadcast and the two min/max backward stages.
#include "Utilities/Expression/FusedEquation/ReductionStageHandlers.h"

#include "Utilities/Expression/Core/ScanAttributes.h"
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"
#include "Utilities/Expression/FusedEquation/ReductionStageSupport.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/StampedEquation/StampedReduceMinMaxBackward.h"
#include "Utilities/Expression/StampedEquation/StampedScanStages.h"
#include "Utilities/Expression/StampedEquation/StampedSegmentedBroadcast.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Turns compiled scan, segmented-broadcast and min/max backward stages into stamped ones bound to
// concrete tensors. Each handler checks the payload and the argument and output counts, unpacks
// the arguments by fixed position, picks or allocates its output tensors, stamps, then registers
// the outputs with the context and appends a stage record. The context is the shared state: it
// supplies the stream and any caller tensors, and collects outputs and stages. Nothing is
// registered or appended until stamping has succeeded, so a failed check leaves no half-added
// stage.
StampedExecutionStage stageRecord(StampedExecutionStage::Kind kind, std::vector<uint32_t> dependencies, uint32_t gpu,
                                  uint64_t flops, uint64_t bytes) {
    StampedExecutionStage record;
    record.kind = kind;
    record.dependency_stage_indices = std::move(dependencies);
    record.gpu_num = gpu;
    record.logical_flop_count = flops;
    record.logical_byte_count = bytes;
    return record;
}

bool isArgScanOp(ScanOp op) { return op == ScanOp::ArgMin || op == ScanOp::ArgMax; }

// The operation is read from the expression node the output refers to, since the output entry
// itself is only asked for a node index. Both lookups use at(), so a bad index throws
// std::out_of_range.
ScanOp scanOpOfOutput(const CompiledExecutionStage &stage, size_t outputIndex) {
    const uint32_t node = stage.outputs.at(outputIndex).node;
    return stage.expr.nodes.at(node).scan_op;
}

/// The caller's tensor of an output by name, else a new one of `dtype` and `dims` on `placement`.
Tensor boundStageOutput(const StampingContext &context, const CompiledStageOutput &output,
                        const std::vector<RuntimeInput> &arguments, const TensorPlacement &placement, DataType dtype,
                        const std::vector<uint64_t> &dims) {
    // A caller's tensor is returned as it is, without comparing it here to the requested dtype,
    // dims or placement; those three arguments only shape a newly allocated tensor.
    const std::optional<Tensor> caller = preallocatedStageOutputByName(context, output, arguments);
    return caller.has_value() ? *caller : Tensor(placement, TensorDescriptor(dtype, dims));
}

}  // namespace

// Argument 0 is the input and, for a segmented scan, argument 1 holds the offsets. One output is a
// plain scan; two outputs are an arg scan paired with its values, both produced by a single
// stamped stage.
void stampScanStage(StampingContext &context, const CompiledExecutionStage &stage, std::vector<RuntimeInput> &arguments,
                    std::vector<uint32_t> dependencies, const StageWorkCounts &work) {
    const std::shared_ptr<CompiledScan> &compiled = stage.scan;
    if (compiled == nullptr)
        throw std::runtime_error("Scan stage missing compiled payload.");
    // The count must match exactly, which is what makes reading arguments[1] valid later when the
    // scan is segmented.
    if (arguments.size() != (compiled->segmented ? 2u : 1u))
        throw std::runtime_error("Scan stage expects its compiled input count.");
    if (stage.outputs.empty() || stage.outputs.size() > 2)
        throw std::runtime_error("Scan stage expects one output, or paired value/index outputs.");
    const Tensor input = runtimeInputTensor(arguments[0]);
    std::vector<Tensor> outputs;
    // Tensors are collected in the order of stage.outputs, so index i means the same output here,
    // in the pairing logic and at registration.
    for (size_t i = 0; i < stage.outputs.size(); ++i)
        outputs.push_back(boundStageOutput(context, stage.outputs[i], arguments, input.getPlacement(),
                                           stage.outputDType(i), requestedStageOutputDims(context, stage, i, arguments)));

    size_t primary = 0;
    std::optional<Tensor> valueOutput;
    if (outputs.size() == 2) {
        // The arg scan is the primary output; the other output carries the values, in whichever
        // order the compiler listed the pair.
        primary = isArgScanOp(scanOpOfOutput(stage, 1)) && !isArgScanOp(scanOpOfOutput(stage, 0)) ? 1 : 0;
        // With two arg scans primary is 0 and output 1 is also an arg scan, so valueOutput stays
        // empty and the check below throws.
        if (!isArgScanOp(scanOpOfOutput(stage, 1 - primary)))
            valueOutput = outputs[1 - primary];
        if (!valueOutput.has_value())
            throw std::runtime_error("Paired scan stage is missing its value output.");
    }
    std::optional<Tensor> offsets;
    if (compiled->segmented)
        offsets = runtimeInputTensor(arguments[1]);
    auto stamped =
        std::make_shared<StampedScan>(compiled, input, outputs[primary], context.stream, offsets, valueOutput);

    StampedExecutionStage record = stageRecord(StampedExecutionStage::Kind::Scan, std::move(dependencies),
                                               stamped->gpuNum(), work.flopCount, work.byteCount);
    record.scan = stamped;
    // Both tensors of a pair are registered, in their listed order rather than primary first, so
    // that each keeps its own output entry.
    for (size_t i = 0; i < outputs.size(); ++i)
        registerStageOutput(context, stage.outputs[i], outputs[i]);
    context.stages.push_back(std::move(record));
}

// Takes exactly two arguments, the per-segment values first and the offsets second. The offsets
// are mandatory, unlike in the other handlers, where a segmented flag on the payload decides
// whether they are expected.
void stampSegmentedBroadcastStage(StampingContext &context, const CompiledExecutionStage &stage,
                                  std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                                  const StageWorkCounts &work) {
    const std::shared_ptr<CompiledSegmentedBroadcast> &compiled = stage.segmentedBroadcast;
    if (compiled == nullptr)
        throw std::runtime_error("Segmented-broadcast stage missing compiled payload.");
    if (arguments.size() != 2 || stage.outputs.size() != 1)
        throw std::runtime_error("Segmented-broadcast stage expects per-segment values, offsets, and one output.");
    const Tensor values = runtimeInputTensor(arguments[0]);
    const Tensor offsets = runtimeInputTensor(arguments[1]);
    const CompiledStageOutput &output = stage.outputs[0];
    // A new output lives where the values live and takes its dtype from the compiled payload,
    // whereas the scan handler asks the stage for the dtype of each output.
    const Tensor outputTensor = boundStageOutput(context, output, arguments, values.getPlacement(),
                                                 compiled->outputDType, requestedStageOutputDims(context, stage, 0, arguments));
    auto stamped = std::make_shared<StampedSegmentedBroadcast>(compiled, values, offsets, outputTensor, context.stream);

    // The logical byte count is recorded as 0 here; only the flop count of the work estimate is
    // carried over.
    StampedExecutionStage record = stageRecord(StampedExecutionStage::Kind::SegmentedBroadcast, std::move(dependencies),
                                               stamped->gpuNum(), work.flopCount, 0);
    record.segmented_broadcast = stamped;
    registerStageOutput(context, output, outputTensor);
    context.stages.push_back(std::move(record));
}

// Arguments are the forward input, the gradient and, when segmented, the offsets. Stamping goes
// through the equation held by the context instead of constructing the stamped object directly, as
// the scan and broadcast handlers do.
void stampReduceMinMaxBackwardStage(StampingContext &context, const CompiledExecutionStage &stage,
                                    std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                                    const StageWorkCounts &work) {
    const std::shared_ptr<CompiledReduceMinMaxBackward> &compiled = stage.reduceMinMaxBackward;
    if (compiled == nullptr)
        throw std::runtime_error("Reduce-min/max-backward stage missing compiled payload.");
    // Two arguments unsegmented, three segmented; any other count throws before an argument is
    // read.
    if (arguments.size() != (compiled->segmented ? 3u : 2u))
        throw std::runtime_error("Reduce-min/max-backward stage expects input, grad, and optional offsets inputs.");
    Tensor input = runtimeInputTensor(arguments[0]);
    Tensor grad = runtimeInputTensor(arguments[1]);
    std::optional<Tensor> offsets;
    if (compiled->segmented)
        offsets = runtimeInputTensor(arguments[2]);
    if (stage.outputs.size() != 1)
        throw std::runtime_error("Reduce-min/max-backward stage expects exactly one output.");
    const CompiledStageOutput &output = stage.outputs[0];
    // The dims come from the stage and its arguments alone, without the context that
    // requestedStageOutputDims receives in the scan and broadcast handlers. Placement follows the
    // forward input, not the gradient.
    const Tensor outputTensor = boundStageOutput(context, output, arguments, input.getPlacement(), compiled->outputDType,
                                                 resolveOutputDimsForStageOutput(stage, 0, arguments));
    auto stamped = context.equation.stampReduceMinMaxBackward(compiled, input, grad, offsets,
                                                              std::optional<Tensor>(outputTensor), context.stream);

    StampedExecutionStage record = stageRecord(StampedExecutionStage::Kind::ReduceMinMaxBackward,
                                               std::move(dependencies), stamped->gpuNum(), work.flopCount,
                                               work.byteCount);
    record.reduce_minmax_backward = stamped;
    registerStageOutput(context, output, outputTensor);
    context.stages.push_back(std::move(record));
}

// Follows the same argument layout and sequence as the reduce variant, but uses the scan payload
// and its own stamping call. The output count is checked before the arguments are unpacked.
void stampScanMinMaxBackwardStage(StampingContext &context, const CompiledExecutionStage &stage,
                                  std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                                  const StageWorkCounts &work) {
    const std::shared_ptr<CompiledScanMinMaxBackward> &compiled = stage.scanMinMaxBackward;
    if (compiled == nullptr)
        throw std::runtime_error("Scan-min/max-backward stage missing compiled payload.");
    if (arguments.size() != (compiled->segmented ? 3u : 2u))
        throw std::runtime_error("Scan-min/max-backward stage expects input, grad, and optional offsets inputs.");
    if (stage.outputs.size() != 1)
        throw std::runtime_error("Scan-min/max-backward stage expects exactly one output.");
    Tensor input = runtimeInputTensor(arguments[0]);
    Tensor grad = runtimeInputTensor(arguments[1]);
    // Stays empty for an unsegmented scan, which is how the stamping call is told that there are
    // no segments.
    std::optional<Tensor> offsets;
    if (compiled->segmented)
        offsets = runtimeInputTensor(arguments[2]);
    const CompiledStageOutput &output = stage.outputs[0];
    Tensor outputTensor = boundStageOutput(context, output, arguments, input.getPlacement(), compiled->outputDType,
                                           resolveOutputDimsForStageOutput(stage, 0, arguments));
    auto stamped =
        context.equation.stampScanMinMaxBackward(compiled, input, grad, offsets, outputTensor, context.stream);

    // The GPU number is taken from the stamped object, so the record can only be built after
    // stamping; dependencies is moved and must not be read afterwards.
    StampedExecutionStage record = stageRecord(StampedExecutionStage::Kind::ScanMinMaxBackward,
                                               std::move(dependencies), stamped->gpuNum(), work.flopCount,
                                               work.byteCount);
    record.scan_minmax_backward = stamped;
    registerStageOutput(context, output, outputTensor);
    context.stages.push_back(std::move(record));
}

}  // namespace VexaImplementation
