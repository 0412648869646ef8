// Stamping of softmax stages: the input checked against the compiled record, the output dims (the
// caller's requested dims when given), the output allocated unless preallocated, the descriptors.
#include "Utilities/Expression/FusedEquation/SoftmaxStageStamping.h"

#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/FusedEquation/NormalizationStageStamping.h"
#include "Utilities/Expression/FusedEquation/OutputQueries.h"
#include "Utilities/Expression/StampedEquation/Softmax/StampedSoftmax.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"

#include <cstdint>
#include <stdexcept>

namespace VexaImplementation {

using namespace DedicatedStageStamping;

// Turns a compiled softmax stage and its runtime tensors into a stamped softmax that can run on
// the given stream. The stage handler gathers the tensors, looks up a requested shape and a caller
// output by output name, and hands them to the equation's stamping method. That method validates
// everything against the compiled record, settles the output tensor, then branches: a ragged stage
// prepares cuDNN execution state from a descriptor, a dense one builds through
// StampedEquation::buildSoftmax. The handler finally registers the output and appends the stage
// record to the shared context.
std::shared_ptr<StampedSoftmax> FusedEquation::stampSoftmax(const std::shared_ptr<CompiledSoftmax> &compiled,
                                                            const std::vector<Tensor> &inputs,
                                                            const std::optional<Tensor> &preallocatedOutput,
                                                            const Stream &stream,
                                                            const std::vector<uint64_t> &requestedOutputDims) const {
    if (compiled == nullptr)
        throw std::runtime_error("stampSoftmax requires non-null compiled stage.");
    const bool ragged = compiled->raggedOffsetsSlot != kNoExprNode;
    // Backward is tested before ragged, so a ragged backward stage needs three inputs: Y first, dY
    // at index 1, and the offsets at raggedOffsetsSlot. A ragged forward stage needs two and a
    // dense forward stage one. The front() and inputs[1] reads below rely on this count.
    const size_t expected = compiled->backward ? 3 : ragged ? 2 : 1;
    if (inputs.size() != expected)
        throw std::runtime_error(
            "stampSoftmax input count does not match compiled dense/ragged forward/backward contract.");
    const Tensor &input = inputs.front();
    if (input.getDataType() != compiled->inputDType)
        throw std::runtime_error(
            "Softmax input dtype does not match the compiled input dtype; implicit dtype adapters are not supported.");
    std::vector<uint64_t> dims = input.getDimensions();
    if (!requestedOutputDims.empty()) {
        // The requested dims replace the input dims only after they are verified against them, so
        // the allocation below cannot use an unchecked shape.
        verifyRequestedOutputLayout(requestedOutputDims, dims);
        dims = requestedOutputDims;
    }
    Tensor output;
    if (preallocatedOutput.has_value()) {
        if (preallocatedOutput->getPlacement() != input.getPlacement())
            throw std::runtime_error(
                "Preallocated softmax output tensor placement does not match the softmax input placement.");
        if (preallocatedOutput->getDataType() != compiled->outputDType)
            throw std::runtime_error(
                "Preallocated softmax output tensor dtype does not match the compiled softmax output dtype.");
        // The caller's tensor is checked against the input shape even when no shape was requested.
        // With a request, it must also equal the requested dims exactly, singleton axes included.
        verifyRequestedOutputLayout(preallocatedOutput->getDimensions(), input.getDimensions());
        if (!requestedOutputDims.empty() && preallocatedOutput->getDimensions() != requestedOutputDims)
            throw std::runtime_error(
                "Preallocated softmax output tensor shape does not match the requested output shape.");
        output = *preallocatedOutput;
    } else {
        // A fresh output takes the placement of the input, the element type of the compiled record
        // and the dims settled above.
        output = Tensor(input.getPlacement(), TensorDescriptor(compiled->outputDType, dims));
    }
    if (ragged) {
        const std::vector<uint64_t> &valueDims = input.getDimensions();
        // The first axis of the packed values is the compiled capacity for active values, and at
        // least one trailing axis must follow it. The trailing axes are folded into one count
        // below and compared with the compiled count per value.
        if (valueDims.size() < 2 || valueDims[0] != compiled->raggedMaxActiveValues)
            throw std::runtime_error(
                "Ragged Softmax packed input shape does not match max_active_values or lacks a trailing axis.");
        uint64_t perValue = 1;
        for (size_t axis = 1; axis < valueDims.size(); ++axis) {
            // Dividing the limit first detects overflow before the product can wrap. The zero test
            // keeps a zero extent from becoming a divisor; such an extent simply makes the product
            // 0.
            if (valueDims[axis] != 0 && perValue > UINT64_MAX / valueDims[axis])
                throw std::runtime_error("Overflow in numelFromDims.");
            perValue *= valueDims[axis];
        }
        if (perValue != compiled->raggedElementsPerValue)
            throw std::runtime_error(
                "Ragged Softmax packed trailing shape does not match the row-partition extent metadata.");
        // The input count alone does not prove that the compiled slot points inside the list, so
        // it is checked before indexing.
        if (compiled->raggedOffsetsSlot >= inputs.size())
            throw std::runtime_error("Ragged Softmax offsets input slot is out of range.");
        const Tensor &offsets = inputs[compiled->raggedOffsetsSlot];
        CudnnRaggedSoftmaxDescriptor descriptor;
        descriptor.maxTotalValues = compiled->raggedMaxActiveValues;
        descriptor.trailingDims.assign(valueDims.begin() + 1, valueDims.end());
        descriptor.ioDataType = compiled->inputDType;
        descriptor.logSoftmax = compiled->algorithm == 2;
        descriptor.name = compiled->backward ? "expression_ragged_softmax_backward" : "expression_ragged_softmax_forward";
        // The state is prepared for this descriptor on this stream, then moved into the stamped
        // softmax, which is built with the same stream.
        CudnnRaggedSoftmaxExecutionState state = CudnnRaggedSoftmax::instance().prepare(descriptor, stream);
        if (!compiled->backward)
            return std::make_shared<StampedSoftmax>(compiled, std::move(state), input, output, offsets, stream);
        const Tensor &dY = inputs[1];
        if (dY.getDimensions() != valueDims || dY.getDataType() != compiled->inputDType)
            throw std::runtime_error("Ragged Softmax backward dY must match Y shape and dtype.");
        return std::make_shared<StampedSoftmax>(compiled, std::move(state), input, dY, output, offsets, stream);
    }
    // cuDNN reads the input in the output's layout: a requested shape that only adds or drops
    // singleton axes describes the same elements.
    Tensor inputView = input;
    // An input of [8,16] with an output of [1,8,16] is viewed as [1,8,16], which is the same 128
    // elements. Equal dims skip this block, so a strided input is refused only when it would have
    // to be reshaped.
    if (inputView.getDimensions() != output.getDimensions()) {
        if (!inputView.isDenseContiguous())
            throw std::runtime_error(
                "Softmax input is a strided view whose requested output shape differs from it; pass a dense input.");
        inputView.reshape(output.getDimensions());
    }
    std::unique_ptr<BuiltSoftmax> built = StampedEquation::buildSoftmax(compiled, inputView, output);
    return std::make_shared<StampedSoftmax>(compiled, std::move(built), inputView, output, stream);
}

// Needs exactly one output, and converts the arguments to tensors in slot order because
// stampSoftmax finds its operands by position.
void stampSoftmaxStage(StampingContext &context, const CompiledExecutionStage &stage,
                       std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                       const StageWorkCounts &work) {
    if (stage.outputs.size() != 1)
        throw std::runtime_error("Softmax stage must have exactly one output.");
    std::vector<Tensor> inputs;
    for (size_t slot = 0; slot < arguments.size(); ++slot)
        inputs.push_back(tensorArgument(arguments, slot, "Softmax"));
    const CompiledStageOutput &output = stage.outputs.front();
    std::vector<uint64_t> requested;
    // An unnamed output cannot be matched to a request, so its requested dims stay empty and the
    // input shape applies.
    if (const auto found = context.requestedShapes.find(output.name);
        !output.name.empty() && found != context.requestedShapes.end())
        requested = found->second;
    std::optional<Tensor> caller;
    // The caller's output is looked up with the shape the stage will produce: the requested one,
    // or else that of the first input. With no inputs there is no shape to offer, and the count
    // check in stampSoftmax then rejects the stage.
    if (!inputs.empty())
        caller = directCallerOutput(context, output, requested.empty() ? inputs.front().getDimensions() : requested,
                                    arguments);
    std::shared_ptr<StampedSoftmax> stamped =
        context.equation.stampSoftmax(stage.softmax, inputs, caller, context.stream, requested);
    // The output and the GPU number are read from the stamped softmax before the pointer is moved
    // into the record.
    registerStageOutput(context, output, stamped->getOutput());
    StampedExecutionStage record =
        dedicatedStageRecord(StampedExecutionStageKind::Softmax, stamped->gpuNum(), std::move(dependencies), work);
    record.softmax = std::move(stamped);
    context.stages.push_back(std::move(record));
}

}  // namespace VexaImplementation
