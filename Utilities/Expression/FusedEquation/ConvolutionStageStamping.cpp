// Stamping of dense convolution stages: the operands checked against the compiled record, the output
// allocated unless preallocated, the plan prepared and its workspace reserved once.
#include "Utilities/Expression/FusedEquation/ConvolutionStageStamping.h"

#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"
#include "Utilities/Expression/FusedEquation/NormalizationStageStamping.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/Shapes/OperationShapeRules.h"
#include "Utilities/Expression/StampedEquation/Convolution/StampedConvolution.h"
#include "Utilities/Expression/StampedEquation/Normalization/NormalizationExecutableFamily.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"

#include <stdexcept>
#include <type_traits>

namespace VexaImplementation {

using namespace DedicatedStageStamping;

namespace {

// Turns compiled convolution stages, forward and backward, into stamped ones bound to actual
// tensors. A stage entry point passes its payload, error texts and a callback to one shared
// procedure, which unpacks the two operands, finds out whether the caller's output can be written
// directly, and calls back into the equation's stamp function. That function checks operand types,
// derives the output dims, allocates or accepts the output, builds the plan and only then sizes
// the workspace from it. The shared procedure finally compares the dims, registers the output and
// appends the stage record to the context, which is the state that stages have in common.
ConvolutionStageGeometry geometryOf(const CompiledConvolution &plan) {
    const CompiledConvolutionGeometry &g = plan.geometry;
    ConvolutionStageGeometry geometry;
    geometry.is3d = plan.is3d;
    geometry.groups = g.groups;
    // Filled by position: strides, then dilations, then the pre and post padding of one axis after
    // the other. Both the 2-D and the 3-D set are copied whatever is3d says.
    geometry.spatial2d = {g.strideH, g.strideW, g.dilationH, g.dilationW,
                          g.prePaddingH, g.postPaddingH, g.prePaddingW, g.postPaddingW};
    geometry.spatial3d = {g.stride3dD,     g.stride3dH,      g.stride3dW,     g.dilation3dD,   g.dilation3dH,
                          g.dilation3dW,   g.prePadding3dD,  g.postPadding3dD, g.prePadding3dH, g.postPadding3dH,
                          g.prePadding3dW, g.postPadding3dW};
    return geometry;
}

/// The sentences of one direction's stamp function.
struct ConvolutionStampTexts {
    // Call sites fill these by position in the order placement, dtype, dims. They pass string
    // literals, so the pointers stay valid for as long as an error may need them.
    const char *placement;
    const char *dtype;
    const char *dims;
};

// Allocates on the first operand's placement when no tensor is supplied. A supplied one must match
// exactly, including extents of 1: [8, 1, 4, 4] is refused where [8, 4, 4] is expected, unlike in
// a convenience run.
Tensor convolutionOutput(const std::optional<Tensor> &preallocated, const Tensor &first, DataType dtype,
                         const std::vector<uint64_t> &dims, const ConvolutionStampTexts &texts) {
    if (!preallocated.has_value())
        return Tensor(first.getPlacement(), TensorDescriptor(dtype, dims));
    if (preallocated->getPlacement() != first.getPlacement())
        throw std::runtime_error(texts.placement);
    if (preallocated->getDataType() != dtype)
        throw std::runtime_error(texts.dtype);
    if (preallocated->getDimensions() != dims)
        throw std::runtime_error(texts.dims);
    return *preallocated;
}

/// The workspace of a prepared plan, shared with nothing; empty when the plan needs none.
std::optional<Tensor> convolutionWorkspace(const Tensor &input, uint64_t bytes, const char *label) {
    // Starts from an empty optional on each call, so no earlier stage's buffer is passed in for
    // reuse. The helper is the one also used for normalization stages; the label and the input
    // description only identify this request.
    std::optional<Tensor> workspace;
    ensureRmsNormExecutionWorkspace(workspace, input.getPlacement(), bytes, label,
                                    "input=" + input.getDescriptor().toString());
    return workspace;
}

}  // namespace

std::shared_ptr<StampedConvolution> FusedEquation::stampConvolution(const std::shared_ptr<CompiledConvolution> &compiled,
                                                                    Tensor &input, Tensor &filter,
                                                                    const std::optional<Tensor> &preallocatedOutput,
                                                                    const Stream &stream) const {
    if (compiled == nullptr)
        throw std::runtime_error("stampConvolution requires non-null compiled stage.");
    // Types are compared before anything is allocated or built, because the plan is prepared for
    // the compiled types and the operands are used as they come.
    if (input.getDataType() != compiled->xDType)
        throw std::runtime_error(
            "Convolution input tensor dtype does not match the compiled convolution input dtype. Vexa will not "
            "implicitly convert convolution operands during stamping.");
    if (filter.getDataType() != compiled->wDType)
        throw std::runtime_error(
            "Convolution filter tensor dtype does not match the compiled convolution filter dtype. Vexa will not "
            "implicitly convert convolution parameters during stamping.");
    // The dims come from the tensors being stamped and not from the compiled record, which
    // contributes only the geometry.
    const std::vector<uint64_t> dims =
        resolveConvolutionOutputDimsFromInputs(geometryOf(*compiled), {input.getDimensions(), filter.getDimensions()});
    const Tensor output = convolutionOutput(
        preallocatedOutput, input, compiled->yDType, dims,
        {"Preallocated convolution output tensor placement does not match input placement.",
         "Preallocated convolution output tensor dtype does not match compiled output dtype.",
         "Preallocated convolution output tensor dimensions are incompatible with the convolution output shape."});
    // The output must exist by now because the plan is built against all three tensors, on the
    // device of the input.
    std::shared_ptr<BuiltConvolution> built = StampedEquation::buildConvolution(
        compiled, input, filter, output, stream, input.getPlacement().getDeviceNum());
    // The workspace size is known only once the plan is built, so this step cannot move ahead of
    // it.
    return std::make_shared<StampedConvolution>(compiled, built, input, filter, output, stream,
                                                convolutionWorkspace(input, built->workspaceSize, "convolution_forward"));
}

std::shared_ptr<StampedConvolutionBackward> FusedEquation::stampConvolutionBackward(
    const std::shared_ptr<CompiledConvolutionBackward> &compiled, Tensor &input, Tensor &gradient,
    const std::optional<Tensor> &preallocatedOutput, const Stream &stream) const {
    if (compiled == nullptr)
        throw std::runtime_error("stampConvolutionBackward requires non-null compiled stage.");
    // The operands are not interchangeable: `input` is held against the compiled left-hand type
    // and `gradient` against the right-hand one.
    if (input.getDataType() != compiled->lhsDType)
        throw std::runtime_error(
            "Convolution-backward input tensor dtype does not match the compiled input dtype. Vexa will not "
            "implicitly convert convolution operands during stamping.");
    if (gradient.getDataType() != compiled->rhsDType)
        throw std::runtime_error(
            "Convolution-backward gradient tensor dtype does not match the compiled gradient dtype. Vexa will not "
            "implicitly convert convolution operands during stamping.");
    // The backward rule takes the whole compiled record, whereas the forward path first converts
    // its geometry with geometryOf.
    const std::vector<uint64_t> dims =
        resolveConvolutionBackwardOutputDimsFromInputs(*compiled, {input.getDimensions(), gradient.getDimensions()});
    const Tensor output = convolutionOutput(
        preallocatedOutput, input, compiled->outputDType, dims,
        {"Preallocated convolution-backward output tensor placement does not match input placement.",
         "Preallocated convolution-backward output tensor dtype does not match compiled output dtype.",
         "Preallocated convolution-backward output tensor dimensions are incompatible with the convolution-backward "
         "output shape."});
    // Follows the same order as the forward direction: output first, then the plan, then the
    // workspace that the plan asks for.
    std::shared_ptr<BuiltConvolution> built = StampedEquation::buildConvolutionBackward(
        compiled, input, gradient, output, stream, input.getPlacement().getDeviceNum());
    return std::make_shared<StampedConvolutionBackward>(
        compiled, built, input, gradient, output, stream,
        convolutionWorkspace(input, built->workspaceSize, "convolution_backward"));
}

namespace {

/// The procedure both directions share; `Stamp` calls the stamp function.
template <typename Stamp>
void stampConvolutionKind(StampingContext &context, const CompiledExecutionStage &stage,
                          std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                          const StageWorkCounts &work, bool hasPayload, const char *missingPayload,
                          const char *inputCount, const char *outputCount, const char *outputDims,
                          StampedExecutionStageKind kind, const char *stageName, Stamp &&stamp) {
    // The caller evaluates hasPayload, since only it knows which field of the stage holds the
    // payload. This and the two count checks come before the operands are unpacked and
    // `stage.outputs.front()` is read, which needs a non-empty list.
    if (!hasPayload)
        throw std::runtime_error(missingPayload);
    if (arguments.size() != 2)
        throw std::runtime_error(inputCount);
    if (stage.outputs.size() != 1)
        throw std::runtime_error(outputCount);
    // Local, non-const handles, because the stamp functions take their operands by non-const
    // reference.
    Tensor first = tensorArgument(arguments, 0, stageName);
    Tensor second = tensorArgument(arguments, 1, stageName);
    const CompiledStageOutput &output = stage.outputs.front();
    const std::vector<uint64_t> dims = resolveOutputDimsForStageOutput(stage, 0, arguments);
    // A caller tensor that is strided or shares storage with an operand is not written directly: the
    // result is computed aside and copied at the end of the run.
    const std::optional<Tensor> caller = directCallerOutput(context, output, dims, arguments);
    auto stamped = stamp(first, second, caller);
    // The dims are derived twice, from the stage's output description and by the stamp function
    // from the operands. The comparison catches a disagreement between the two before the result
    // is used any further.
    if (stamped->output().getDimensions() != dims)
        throw std::runtime_error(outputDims);
    // Done only once the dims agree, so a mismatch leaves neither a registered output nor a stage
    // record behind from this function.
    registerStageOutput(context, output, stamped->output());
    // Reads the device number while `stamped` is still set; the pointer is moved into the record
    // just below.
    StampedExecutionStage record = dedicatedStageRecord(kind, stamped->gpuNum(), std::move(dependencies), work);
    // The choice is made at compile time because the two pointer types are unrelated: with an
    // ordinary `if`, the assignment in the other branch would not compile. The `kind` argument has
    // to agree with the type that `stamp` returns, as nothing here compares them.
    if constexpr (std::is_same_v<decltype(stamped), std::shared_ptr<StampedConvolution>>)
        record.convolution = std::move(stamped);
    else
        record.convolution_backward = std::move(stamped);
    // Records are appended in stamping order, and this one only after each step above has
    // succeeded.
    context.stages.push_back(std::move(record));
}

}  // namespace

void stampConvolutionStage(StampingContext &context, const CompiledExecutionStage &stage,
                           std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                           const StageWorkCounts &work) {
    // The payload test, the texts, the kind and the callback are all that differ between the
    // directions, and they must be changed together.
    stampConvolutionKind(context, stage, arguments, std::move(dependencies), work, stage.convolution != nullptr,
                         "Convolution stage missing compiled payload.", "Convolution stage expects exactly two inputs.",
                         "Convolution stage expects exactly one output.",
                         "Stamped convolution output tensor dimensions are incompatible with the staged output shape.",
                         StampedExecutionStageKind::Convolution, "Convolution",
                         [&](Tensor &x, Tensor &w, const std::optional<Tensor> &caller) {
                             // Capturing by reference is enough, as the callback is invoked before
                             // stampConvolutionKind returns.
                             return context.equation.stampConvolution(stage.convolution, x, w, caller, context.stream);
                         });
}

void stampConvolutionBackwardStage(StampingContext &context, const CompiledExecutionStage &stage,
                                   std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                                   const StageWorkCounts &work) {
    stampConvolutionKind(
        context, stage, arguments, std::move(dependencies), work, stage.convolutionBackward != nullptr,
        "Convolution-backward stage missing compiled payload.", "Convolution-backward stage expects exactly two inputs.",
        "Convolution-backward stage expects exactly one output.",
        "Stamped convolution-backward output tensor dimensions are incompatible with the staged output shape.",
        StampedExecutionStageKind::ConvolutionBackward, "Convolution-backward",
        [&](Tensor &first, Tensor &gradient, const std::optional<Tensor> &caller) {
            // The second operand is the gradient, so the order of the stage's inputs decides which
            // tensor takes which role. The shared procedure passes them on unchanged as arguments
            // 0 and 1.
            return context.equation.stampConvolutionBackward(stage.convolutionBackward, first, gradient, caller,
                                                             context.stream);
        });
}

}  // namespace VexaImplementation
