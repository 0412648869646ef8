// Running prepared convolution plans.
#include "Utilities/Expression/StampedEquation/Convolution/StampedConvolution.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

// Runs prepared convolution plans and reports which plan and workspace a stage holds. Each stage
// keeps the shared built payload, its tensors, a dense staging for each of its two operands and
// the stream it was stamped for. Its runOn checks payload and stream, refreshes the dense
// operands, binds three device pointers by graph uid and passes them to
// executeFrontendConvolutionGraph; run does the same on a copy of the stamping stream. The forward
// stage has one fixed binding, while the backward stage chooses its binding from the op.
ConvolutionOwnershipDiagnostic ownershipOf(const std::shared_ptr<BuiltConvolution> &built,
                                           const std::optional<Tensor> &workspace) {
    // The executable is dereferenced just below, so a null payload and an empty executable are
    // both refused here.
    if (built == nullptr || !built->executable.has_value())
        throw std::runtime_error(
            "Convolution ownership diagnostic requires a prepared local cuDNN Frontend executable.");
    const CudnnFrontendPlanSelection &selection = built->executable->selection();
    // The address is a plain pointer that does not keep the workspace alive. The byte count comes
    // from the built payload, not from the workspace tensor.
    return ConvolutionOwnershipDiagnostic{selection, selection.engineId(),
                                          workspace.has_value() ? workspace->getMemPtr<void>() : nullptr,
                                          built->workspaceSize};
}

// Any other op counts as 2-D; runOn rejects unsupported ops in its own switch before the label is
// used.
bool isThreeDimensional(ExprOp op) { return op == ExprOp::CONV3D_BWD_DATA || op == ExprOp::CONV3D_BWD_FILTER; }

}  // namespace

// Nothing is validated here: a null or unprepared payload is only refused by runOn. The output has
// no staging, so the plan writes straight into y's memory.
StampedConvolution::StampedConvolution(std::shared_ptr<CompiledConvolution> compiled,
                                       std::shared_ptr<BuiltConvolution> built, const Tensor &x, const Tensor &w,
                                       const Tensor &y, const Stream &stream, std::optional<Tensor> workspace)
    : compiled(std::move(compiled)),
      built(std::move(built)),
      x(x),
      w(w),
      y(y),
      denseX(x),
      denseW(w),
      stream(stream),
      workspace(std::move(workspace)) {}

void StampedConvolution::runOn(Stream &runStream) const {
    if (built == nullptr)
        throw std::runtime_error("StampedConvolution missing built convolution payload.");
    // Tested before the refreshes, so a wrong stream receives no packing work either.
    if (!runStream.isInitialized() || !(runStream == stream))
        throw std::runtime_error(
            "StampedConvolution must execute on the same Stream used for stamping because Vexa assigns its "
            "operation-local cuDNN Frontend plan to that stamping execution domain.");
    if (!built->executable.has_value())
        throw std::runtime_error("StampedConvolution received non-frontend convolution payload unexpectedly.");
    // Goes on the same stream ahead of the plan, so that the plan reads the operands' current
    // contents rather than those packed for an earlier run.
    denseX.refresh(runStream);
    denseW.refresh(runStream);
    // The variant pack takes mutable pointers, hence the casts, also for the two operands that the
    // plan only reads.
    const CudnnFrontendVariantPack pack{{kConvolutionActivationUid, const_cast<void *>(denseX.dense().getMemPtr<void>())},
                                        {kConvolutionFilterUid, const_cast<void *>(denseW.dense().getMemPtr<void>())},
                                        {kConvolutionOutputUid, const_cast<void *>(y.getMemPtr<void>())}};
    // The compiled payload only picks the label here, so a null one is tolerated and yields the
    // 2-D label.
    executeFrontendConvolutionGraph(*built, runStream, pack, workspace,
                                    compiled != nullptr && compiled->is3d ? "CONV3D forward" : "CONV2D forward");
}

// runOn takes a mutable stream, while the member is const inside this method; the local copy
// bridges the two.
void StampedConvolution::run() const {
    Stream own = stream;
    runOn(own);
}

ConvolutionOwnershipDiagnostic StampedConvolution::ownershipDiagnostic() const { return ownershipOf(built, workspace); }

// The roles of first and third depend on the op and are resolved in runOn. Only the two operands
// are staged; third is written in place.
StampedConvolutionBackward::StampedConvolutionBackward(std::shared_ptr<CompiledConvolutionBackward> compiled,
                                                       std::shared_ptr<BuiltConvolution> built, const Tensor &first,
                                                       const Tensor &second, const Tensor &third, const Stream &stream,
                                                       std::optional<Tensor> workspace)
    : compiled(std::move(compiled)),
      built(std::move(built)),
      first(first),
      second(second),
      third(third),
      denseFirst(first),
      denseSecond(second),
      stream(stream),
      workspace(std::move(workspace)) {}

void StampedConvolutionBackward::runOn(Stream &runStream) const {
    if (built == nullptr)
        throw std::runtime_error("StampedConvolutionBackward missing built convolution payload.");
    if (!runStream.isInitialized() || !(runStream == stream))
        throw std::runtime_error(
            "StampedConvolutionBackward must execute on the same Stream used for stamping because Vexa assigns its "
            "operation-local cuDNN Frontend plan to that stamping execution domain.");
    // Required here, unlike in the forward stage, because the op decides which uid each address is
    // bound to.
    if (compiled == nullptr)
        throw std::runtime_error("StampedConvolutionBackward missing compiled convolution payload.");
    if (!built->executable.has_value())
        throw std::runtime_error("StampedConvolutionBackward received non-frontend convolution payload unexpectedly.");
    // The addresses are taken before the refreshes below, so this order relies on a refresh
    // filling the storage that dense() has already returned.
    void *firstAddress = const_cast<void *>(denseFirst.dense().getMemPtr<void>());
    void *secondAddress = const_cast<void *>(denseSecond.dense().getMemPtr<void>());
    void *thirdAddress = const_cast<void *>(third.getMemPtr<void>());
    CudnnFrontendVariantPack pack;
    std::string label;
    const bool threeDimensional = isThreeDimensional(compiled->op);
    // Comes before the refreshes so that an unsupported op throws with nothing enqueued. The uids
    // have to mirror the bindings made in buildConvolutionBackward: first and third trade the
    // filter and activation uids between the two gradients.
    switch (compiled->op) {
        case ExprOp::CONV2D_BWD_DATA:
        case ExprOp::CONV3D_BWD_DATA:
            pack = {{kConvolutionFilterUid, firstAddress},
                    {kConvolutionOutputUid, secondAddress},
                    {kConvolutionActivationUid, thirdAddress}};
            label = threeDimensional ? "CONV3D backward-data" : "CONV2D backward-data";
            break;
        case ExprOp::CONV2D_BWD_FILTER:
        case ExprOp::CONV3D_BWD_FILTER:
            pack = {{kConvolutionActivationUid, firstAddress},
                    {kConvolutionOutputUid, secondAddress},
                    {kConvolutionFilterUid, thirdAddress}};
            label = threeDimensional ? "CONV3D backward-filter" : "CONV2D backward-filter";
            break;
        default:
            throw std::runtime_error(
                "StampedConvolutionBackward received unsupported cuDNN Frontend convolution backward op.");
    }
    denseFirst.refresh(runStream);
    denseSecond.refresh(runStream);
    executeFrontendConvolutionGraph(*built, runStream, pack, workspace, label);
}

void StampedConvolutionBackward::run() const {
    Stream own = stream;
    runOn(own);
}

ConvolutionOwnershipDiagnostic StampedConvolutionBackward::ownershipDiagnostic() const {
    return ownershipOf(built, workspace);
}

}  // namespace VexaImplementation
