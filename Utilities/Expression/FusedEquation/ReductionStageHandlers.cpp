// Stamping of value-reduction, arg-min/max and offset-segmented reduction stages.
#include "Utilities/Expression/FusedEquation/ReductionStageHandlers.h"

#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"
#include "Utilities/Expression/FusedEquation/ReductionStageSupport.h"
#include "Utilities/Expression/StampedEquation/StampedReductionStages.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

/// The messages of the reduction and arg-min/max handlers, which share one shape.
struct AxisReductionTexts {
    // These are borrowed pointers to string literals, so nothing here owns or frees them. This one
    // is thrown when the compiled payload is null.
    const char *missingPayload;
    // Thrown when the stage is not given exactly one runtime argument.
    const char *inputCount;
    // Thrown when the stage does not declare exactly one output.
    const char *outputCount;
};

// Checks the payload and the counts, settles the output tensor, has stampOperation bind the
// compiled plan to the tensors, then registers the output and appends the stage record. Compiled
// decides which payload field of the record is filled, and kind must agree with it. The pointer
// returned by stampOperation must be non-null, as it is dereferenced at once.
template <typename Compiled, typename StampFunction>
void stampAxisReductionStage(StampingContext &context, const CompiledExecutionStage &stage,
                             const std::shared_ptr<Compiled> &compiled, std::vector<RuntimeInput> &arguments,
                             std::vector<uint32_t> dependencies, const StageWorkCounts &work,
                             StampedExecutionStage::Kind kind, const AxisReductionTexts &texts,
                             StampFunction stampOperation) {
    // The payload is tested before anything else because its output dtype is read further down.
    if (compiled == nullptr)
        throw std::runtime_error(texts.missingPayload);
    if (arguments.size() != 1)
        throw std::runtime_error(texts.inputCount);
    Tensor input = runtimeInputTensor(arguments[0]);
    if (stage.outputs.size() != 1)
        throw std::runtime_error(texts.outputCount);
    const CompiledStageOutput &output = stage.outputs[0];
    const std::vector<uint64_t> dims = requestedStageOutputDims(context, stage, 0, arguments);
    // A tensor supplied by the caller for this output takes precedence. Otherwise a new one is
    // created on the input's placement, with the compiled output dtype and the requested dims.
    const std::optional<Tensor> caller = preallocatedStageOutputByName(context, output, arguments);
    const Tensor outputTensor =
        caller.has_value() ? *caller : Tensor(input.getPlacement(), TensorDescriptor(compiled->outputDType, dims));
    // The output is always supplied by this point, whether it came from the caller or was created
    // above, so the optional is never empty.
    auto stamped = stampOperation(compiled, input, std::optional<Tensor>(outputTensor), dims);

    StampedExecutionStage record;
    record.kind = kind;
    record.dependency_stage_indices = std::move(dependencies);
    record.gpu_num = stamped->gpuNum();
    record.logical_flop_count = work.flopCount;
    record.logical_byte_count = work.byteCount;
    // The choice is made at compile time because stamped has a different type in each
    // instantiation, and the assignment to the other field need not compile.
    if constexpr (std::is_same_v<Compiled, CompiledReduction>)
        record.reduction = stamped;
    else
        record.arg_minmax = stamped;
    // Registers the tensor that the stamped operation reports as its output, so later stages read
    // what that operation writes.
    registerStageOutput(context, output, stamped->getOutput());
    // The record is moved into the list, so it must be complete here and is not read afterwards.
    context.stages.push_back(std::move(record));
}

}  // namespace

// Supplies the reduction payload, texts and kind to stampAxisReductionStage. The lambda captures
// context by reference, which is sound because it is called before this function returns.
void stampReductionStage(StampingContext &context, const CompiledExecutionStage &stage,
                         std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                         const StageWorkCounts &work) {
    static constexpr AxisReductionTexts texts{"Reduction stage missing compiled reduction payload.",
                                              "Reduction stage expects exactly one input.",
                                              "Reduction stage expects exactly one output."};
    stampAxisReductionStage(context, stage, stage.reduction, arguments, std::move(dependencies), work,
                            StampedExecutionStage::Kind::Reduction, texts,
                            [&](const std::shared_ptr<CompiledReduction> &compiled, Tensor &input,
                                const std::optional<Tensor> &output, const std::vector<uint64_t> &dims) {
                                return context.equation.stampReduction(compiled, input, output, context.stream, dims);
                            });
}

// Takes the same route as stampReductionStage with the argMinMax payload, so the helper fills the
// record's arg_minmax field.
void stampArgMinMaxStage(StampingContext &context, const CompiledExecutionStage &stage,
                         std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                         const StageWorkCounts &work) {
    static constexpr AxisReductionTexts texts{"Argmin/argmax stage missing compiled payload.",
                                              "Argmin/argmax stage expects exactly one input.",
                                              "Argmin/argmax stage expects exactly one output."};
    stampAxisReductionStage(context, stage, stage.argMinMax, arguments, std::move(dependencies), work,
                            StampedExecutionStage::Kind::ArgMinMax, texts,
                            [&](const std::shared_ptr<CompiledArgMinMax> &compiled, Tensor &input,
                                const std::optional<Tensor> &output, const std::vector<uint64_t> &dims) {
                                return context.equation.stampArgMinMax(compiled, input, output, context.stream, dims);
                            });
}

// Has its own body because it takes two inputs and builds the stamped object directly instead of
// going through context.equation. The order of the arguments matters: values come first, then
// offsets.
void stampSegmentedReductionStage(StampingContext &context, const CompiledExecutionStage &stage,
                                  std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                                  const StageWorkCounts &work) {
    // A reference to the stage's own pointer, valid for as long as the stage is; the stamped
    // object receives it below.
    const std::shared_ptr<CompiledSegmentedReduction> &compiled = stage.segmentedReduction;
    if (compiled == nullptr)
        throw std::runtime_error("Segmented-reduction stage missing compiled payload.");
    if (arguments.size() != 2)
        throw std::runtime_error("Segmented-reduction stage expects values and offsets inputs.");
    if (stage.outputs.size() != 1)
        throw std::runtime_error("Segmented-reduction stage expects exactly one output.");
    const Tensor values = runtimeInputTensor(arguments[0]);
    const Tensor offsets = runtimeInputTensor(arguments[1]);
    const CompiledStageOutput &output = stage.outputs[0];
    const std::vector<uint64_t> dims = requestedStageOutputDims(context, stage, 0, arguments);
    const std::optional<Tensor> caller = preallocatedStageOutputByName(context, output, arguments);
    // A new output takes its placement from the values tensor, not from the offsets.
    const Tensor outputTensor =
        caller.has_value() ? *caller : Tensor(values.getPlacement(), TensorDescriptor(compiled->outputDType, dims));
    auto stamped = std::make_shared<StampedSegmentedReduction>(compiled, values, outputTensor, offsets, context.stream);

    StampedExecutionStage record;
    record.kind = StampedExecutionStage::Kind::SegmentedReduction;
    record.dependency_stage_indices = std::move(dependencies);
    record.gpu_num = stamped->gpuNum();
    record.logical_flop_count = work.flopCount;
    record.logical_byte_count = 0;
    record.segmented_reduction = stamped;
    // The tensor chosen above is registered directly, whether it belongs to the caller or was
    // newly created.
    registerStageOutput(context, output, outputTensor);
    context.stages.push_back(std::move(record));
}

}  // namespace VexaImplementation
