// The stamp functions of value reductions and arg-min/max: check the runtime input against the
// compiled record, build (or find) the reduction plan, fix the output and bind the stamped stage.
#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/FusedEquation/OutputQueries.h"
#include "Utilities/Expression/StampedEquation/ReductionBuilder.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedReductionStages.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

/// The messages of one of the two reduction kinds.
struct ReductionStampTexts {
    // Thrown when the caller's tensor has another placement than the reduction input.
    const char *placement;
    // Thrown when the caller's tensor differs from the compiled output dtype.
    const char *dtype;
    // Thrown only when dims were requested and the caller's tensor doesn't have exactly those
    // dims.
    const char *shape;
};

constexpr ReductionStampTexts kValueTexts{
    "Preallocated reduction output tensor placement does not match the reduction input placement.",
    "Preallocated reduction output tensor dtype does not match the compiled reduction output dtype.",
    "Preallocated reduction output tensor shape does not match the requested output shape."};
constexpr ReductionStampTexts kArgTexts{
    "Preallocated argmin/argmax output tensor placement does not match the argmin/argmax input placement.",
    "Preallocated argmin/argmax output tensor dtype does not match the compiled argmin/argmax output dtype.",
    "Preallocated argmin/argmax output tensor shape does not match the requested output shape."};

/// Output dims from the built plan, replaced by the requested dims, then the caller's tensor checked
/// or a new one made.
Tensor reductionOutputTensor(const BuiltReduction &built, const Tensor &input, const std::optional<Tensor> &preallocated,
                             DataType outputDType, const std::vector<uint64_t> &requestedOutputDims,
                             const ReductionStampTexts &texts) {
    // The dims are computed from the built plan's key, not from the compiled record, so the output
    // matches the input dims and axes the plan was really built with.
    std::vector<uint64_t> dims = StampedEquation::computeReductionOutputDims(
        built.key.input_dims, built.key.reduction_axes, built.key.squeeze_axes);
    // A copy is kept because dims may be overwritten by the request below, while the caller's
    // tensor still has to be checked against the computed layout.
    const std::vector<uint64_t> computed = dims;
    if (!requestedOutputDims.empty()) {
        verifyRequestedOutputLayout(requestedOutputDims, dims);
        dims = requestedOutputDims;
    }
    // Without a caller's tensor, a new one is made on the input's placement, with the requested
    // dims if there were any and the computed dims otherwise.
    if (!preallocated.has_value())
        return Tensor(input.getPlacement(), TensorDescriptor(outputDType, dims));
    const Tensor &output = *preallocated;
    if (output.getPlacement() != input.getPlacement())
        throw std::runtime_error(texts.placement);
    if (output.getDataType() != outputDType)
        throw std::runtime_error(texts.dtype);
    // This check runs with or without a request. With no request it is the only shape check, so a
    // caller's tensor of {4} can stand for computed dims {4, 1}, where just a singleton differs.
    verifyRequestedOutputLayout(output.getDimensions(), computed);
    // A request tightens the rule to exact equality. If {4} was requested, a caller's tensor of
    // {4, 1} is refused here although its layout agrees with the computed dims.
    if (!requestedOutputDims.empty() && output.getDimensions() != requestedOutputDims)
        throw std::runtime_error(texts.shape);
    return output;
}

}  // namespace

// Stamps in a fixed order: check the compiled record and input dtype, get the plan, settle the
// output, then bind all of them to the stream. The output step needs the plan's key, so it can't
// move ahead of the build.
std::shared_ptr<StampedReduction> FusedEquation::stampReduction(const std::shared_ptr<CompiledReduction> &compiled,
                                                                Tensor &input,
                                                                const std::optional<Tensor> &preallocatedOutput,
                                                                const Stream &stream,
                                                                const std::vector<uint64_t> &requestedOutputDims) const {
    if (compiled == nullptr)
        throw std::runtime_error("Tried to stamp reduction on a non-reduction FusedEquation.");
    // Checked before the build because the plan is requested with the compiled input dtype, and a
    // tensor of another dtype would be bound to a plan made for different elements.
    if (input.getDataType() != compiled->inputDType)
        throw std::runtime_error("Runtime reduction input dtype does not match the compiled reduction input dtype.");
    // The stream contributes its GPU number here, so the plan is obtained for the same device that
    // the stamped stage is later bound to.
    const std::shared_ptr<BuiltReduction> built = StampedEquation::buildReduction(
        compiled->op, compiled->reductionAxes, compiled->squeezeAxes, compiled->inputDType, compiled->outputDType,
        compiled->computeDType, ReductionResultKind::Value, input, stream.getGpuNum());
    // Guards the pairing of plan and stage type: an arg plan must not end up inside a
    // StampedReduction.
    if (built->key.result_kind != ReductionResultKind::Value)
        throw std::runtime_error("Dense value reduction produced an unexpected reduction result kind.");
    const Tensor output =
        reductionOutputTensor(*built, input, preallocatedOutput, compiled->outputDType, requestedOutputDims, kValueTexts);
    return std::make_shared<StampedReduction>(built, input, output, stream);
}

// Passes no caller's tensor, so the result is always written to a newly made output. Every check
// of the full overload still applies.
std::shared_ptr<StampedReduction> FusedEquation::stampReduction(const std::shared_ptr<CompiledReduction> &compiled,
                                                                Tensor &input, const Stream &stream,
                                                                const std::vector<uint64_t> &requestedOutputDims) const {
    return stampReduction(compiled, input, std::nullopt, stream, requestedOutputDims);
}

// Follows the same steps as stampReduction, but asks for an arg plan and wraps it in a
// StampedArgMinMax. The compiled output dtype describes the index tensor here and isn't passed to
// the plan build.
std::shared_ptr<StampedArgMinMax> FusedEquation::stampArgMinMax(const std::shared_ptr<CompiledArgMinMax> &compiled,
                                                                Tensor &input,
                                                                const std::optional<Tensor> &preallocatedOutput,
                                                                const Stream &stream,
                                                                const std::vector<uint64_t> &requestedOutputDims) const {
    if (compiled == nullptr)
        throw std::runtime_error("stampArgMinMax requires non-null compiled stage.");
    if (input.getDataType() != compiled->inputDType)
        throw std::runtime_error("Runtime argmin/argmax input dtype does not match the compiled reduction input dtype.");
    // The plan's value type is fp32 whatever the index output type: arg plans compare in fp32.
    const std::shared_ptr<BuiltReduction> built = StampedEquation::buildReduction(
        compiled->op, compiled->reductionAxes, compiled->squeezeAxes, compiled->inputDType, DataType::FP32,
        compiled->computeDType, ReductionResultKind::Arg, input, stream.getGpuNum());
    // The counterpart of the check in stampReduction: a value plan would give reduced values where
    // the stage's reader expects indices.
    if (built->key.result_kind != ReductionResultKind::Arg)
        throw std::runtime_error("Dense argmin/argmax produced an unexpected reduction result kind.");
    // The output takes the compiled index dtype, not the FP32 handed to the build above. Using the
    // plan's value type here would make a float tensor for indices.
    const Tensor output =
        reductionOutputTensor(*built, input, preallocatedOutput, compiled->outputDType, requestedOutputDims, kArgTexts);
    return std::make_shared<StampedArgMinMax>(built, input, output, stream);
}

// The overload for callers without their own output tensor; a new index tensor is made on the
// input's placement.
std::shared_ptr<StampedArgMinMax> FusedEquation::stampArgMinMax(const std::shared_ptr<CompiledArgMinMax> &compiled,
                                                                Tensor &input, const Stream &stream,
                                                                const std::vector<uint64_t> &requestedOutputDims) const {
    return stampArgMinMax(compiled, input, std::nullopt, stream, requestedOutputDims);
}

}  // namespace VexaImplementation
