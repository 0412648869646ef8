// The stamp functions of the min/max backward stages: the reduce form (dense over axes or segmented
// over ragged rows) and the scan form.
#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Core/ScanAttributes.h"
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/FlatScatterAddKernel.h"
#include "Utilities/Expression/FusedEquation/OutputQueries.h"
#include "Utilities/Expression/StampedEquation/ReductionBuilder.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedReduceMinMaxBackward.h"
#include "Utilities/Expression/StampedEquation/StampedScanStages.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Prepares the backward pass of min/max reductions and scans around index tensors that tell which
// input elements won. The reduce form has a segmented branch, which uses a CUB arg reduction over
// row offsets, and a dense branch, which builds an arg reduction over axes; its two shorter
// overloads forward to the full one. The scan form pairs an arg scan, which fills the indices,
// with a scatter-add that uses them to route the upstream gradient into the input gradient. All
// forms check dtypes and shapes against the compiled plan first. The dtype test here gates only
// the segmented reduce branch.
bool isArgReductionInputType(DataType type) {
    return type == DataType::FP16 || type == DataType::FP32 || type == DataType::FP8_E4M3 ||
           type == DataType::FP8_E5M2 || type == DataType::BF16;
}

}  // namespace

// The segmented branch returns on its own, so everything after it handles the dense case. The
// output is prepared before the split because both cases need a gradient with the input's dims and
// placement.
std::shared_ptr<StampedReduceMinMaxBackward> FusedEquation::stampReduceMinMaxBackward(
    const std::shared_ptr<CompiledReduceMinMaxBackward> &compiled, Tensor &input, Tensor &gradOutput,
    const std::optional<Tensor> &rowOffsets, const std::optional<Tensor> &preallocatedOutput,
    const Stream &stream) const {
    if (compiled == nullptr)
        throw std::runtime_error("stampReduceMinMaxBackward requires non-null compiled stage.");
    if (input.getDataType() != compiled->inputDType)
        throw std::runtime_error(
            "Runtime reduce-min/max-backward input dtype does not match the compiled reduction input dtype.");
    if (gradOutput.getDataType() != compiled->gradDType)
        throw std::runtime_error("Grad-output dtype does not match compiled reduce-min/max-backward grad-output dtype.");

    Tensor output;
    // A caller's tensor is used only if placement, dtype and dims all match exactly; otherwise
    // stamping fails instead of falling back to a new allocation.
    if (preallocatedOutput.has_value()) {
        output = *preallocatedOutput;
        if (output.getPlacement() != input.getPlacement())
            throw std::runtime_error(
                "Preallocated reduce-min/max-backward output tensor placement does not match the input placement.");
        if (output.getDataType() != compiled->outputDType)
            throw std::runtime_error(
                "Preallocated reduce-min/max-backward output tensor dtype does not match the compiled output dtype.");
        if (output.getDimensions() != input.getDimensions())
            throw std::runtime_error(
                "Preallocated reduce-min/max-backward output tensor dimensions do not match the input dimensions.");
    } else {
        output = Tensor(input.getPlacement(), TensorDescriptor(compiled->outputDType, input.getDimensions()));
    }

    if (compiled->segmented) {
        // The compiled offsets dtype is tested together with the tensor because it is dereferenced
        // further down.
        if (!rowOffsets.has_value() || !compiled->offsetsDType.has_value())
            throw std::runtime_error("Segmented reduce-min/max backward requires row-partition offsets.");
        const Tensor &offsets = *rowOffsets;
        const std::vector<uint64_t> inputDims = input.getDimensions(), gradDims = gradOutput.getDimensions(),
                                    offsetDims = offsets.getDimensions();
        // The emptiness tests make the front() calls below valid.
        if (inputDims.empty() || gradDims.empty() || offsetDims.size() != 1)
            throw std::runtime_error(
                "Segmented reduce-min/max backward requires input [N,D...], grad [B,D...], and rank-1 offsets tensors.");
        if (offsets.getDataType() != *compiled->offsetsDType)
            throw std::runtime_error("Runtime segmented reduce-min/max-backward offsets dtype does not match compiled dtype.");
        const uint64_t length = offsetDims.front();
        // Offsets hold one entry more than there are rows, so 5 offsets need a gradient whose
        // first extent is 4. Testing length == 0 before the last comparison keeps length - 1 from
        // wrapping. Refusing length 1 and an empty input also leaves both first extents non-zero,
        // which the modulo and division below depend on.
        if (length == 1 || inputDims.front() == 0 || length == 0 || gradDims.front() != length - 1)
            throw std::runtime_error("Segmented reduce-min/max backward received inconsistent batch dimensions.");
        // Only the number of elements per row is compared, not the trailing dims themselves. Input
        // [10,3,2] has 60 / 10 = 6 and gradient [4,6] has 24 / 4 = 6, so they match.
        if (input.getTotalNumElements() % inputDims.front() != 0 || gradOutput.getTotalNumElements() % gradDims.front() != 0 ||
            input.getTotalNumElements() / inputDims.front() != gradOutput.getTotalNumElements() / gradDims.front())
            throw std::runtime_error(
                "Segmented reduce-min/max backward input and upstream gradient trailing extents must match.");
        if (offsets.getPlacement() != input.getPlacement())
            throw std::runtime_error("Segmented reduce-min/max-backward offsets placement must match packed input placement.");
        if (!isArgReductionInputType(compiled->inputDType))
            throw std::runtime_error(
                "Segmented reduce-min/max backward input dtype is not supported by the CUB arg-reduction backend.");
        if (*compiled->offsetsDType != DataType::UINT32 && *compiled->offsetsDType != DataType::UINT64)
            throw std::runtime_error(
                "Segmented reduce-min/max backward offsets dtype is not supported by the CUB arg-reduction backend.");
        // The width depends on the total element count, not on the number of rows: 4294967295
        // elements still use UINT32, and one more switches to UINT64.
        const DataType indexType = input.getTotalNumElements() > std::numeric_limits<uint32_t>::max() ? DataType::UINT64
                                                                                                      : DataType::UINT32;
        // One winner per upstream gradient element, hence the gradient's dims.
        const Tensor winners(input.getPlacement(), TensorDescriptor(indexType, gradDims));
        // Every op other than SEG_REDUCE_MIN_BW is taken as a maximum.
        const CubArgReductionOp op =
            compiled->op == ExprOp::SEG_REDUCE_MIN_BW ? CubArgReductionOp::ArgMin : CubArgReductionOp::ArgMax;
        return std::make_shared<StampedReduceMinMaxBackward>(op, input, gradOutput, output, winners, offsets, stream);
    }

    if (rowOffsets.has_value())
        throw std::runtime_error("Dense reduce-min/max backward does not accept row-partition offsets.");
    std::vector<uint64_t> axes = compiled->reductionAxes;
    // An empty axis list means all axes, so a rank-3 input gets 0, 1, 2. The expanded copy serves
    // only the shape check below; buildReduction receives the compiled list as it stands.
    if (axes.empty())
        for (uint64_t axis = 0; axis < input.getDimensions().size(); ++axis)
            axes.push_back(axis);
    // The gradient must have the shape of the forward reduction's result, with axes of extent 1
    // disregarded. Reducing [4,5,6] over axis 1 therefore accepts both [4,6] and [4,1,6].
    if (!outputDimensionsMatchIgnoringSingletons(
            gradOutput.getDimensions(),
            StampedEquation::computeReductionOutputDims(input.getDimensions(), axes, compiled->squeezeAxes)))
        throw std::runtime_error("Grad-output tensor dimensions are incompatible with reduce-min/max-backward stage.");
    // Builds the matching forward reduction but asks for the Arg result, because the backward pass
    // needs the position of the extremum and not its value.
    const std::shared_ptr<BuiltReduction> built = StampedEquation::buildReduction(
        compiled->op == ExprOp::RMIN_BW ? ExprOp::RMIN : ExprOp::RMAX, compiled->reductionAxes, compiled->squeezeAxes,
        compiled->inputDType, DataType::FP32, compiled->computeDType, ReductionResultKind::Arg, input,
        stream.getGpuNum());
    // The winners tensor below is allocated for indices, so a plan that yields another kind of
    // result cannot be used with it.
    if (built->key.result_kind != ReductionResultKind::Arg)
        throw std::runtime_error("Dense reduce-min/max backward produced an unexpected reduction result kind.");
    // The dims come from the key of the built reduction, which ties the buffer to the plan that
    // fills it. The index type is fixed to UINT32 here, unlike in the segmented branch.
    const Tensor winners(input.getPlacement(),
                         TensorDescriptor(DataType::UINT32, StampedEquation::computeReductionOutputDims(
                                                                built->key.input_dims, built->key.reduction_axes,
                                                                built->key.squeeze_axes)));
    return std::make_shared<StampedReduceMinMaxBackward>(built, input, gradOutput, output, winners, stream);
}

// Dense only, since no offsets are passed and a segmented plan throws. The output is newly
// allocated.
std::shared_ptr<StampedReduceMinMaxBackward> FusedEquation::stampReduceMinMaxBackward(
    const std::shared_ptr<CompiledReduceMinMaxBackward> &compiled, Tensor &input, Tensor &gradOutput,
    const Stream &stream) const {
    return stampReduceMinMaxBackward(compiled, input, gradOutput, std::nullopt, std::nullopt, stream);
}

// Also dense only, but lets the caller supply the output tensor.
std::shared_ptr<StampedReduceMinMaxBackward> FusedEquation::stampReduceMinMaxBackward(
    const std::shared_ptr<CompiledReduceMinMaxBackward> &compiled, Tensor &input, Tensor &gradOutput,
    const std::optional<Tensor> &preallocatedOutput, const Stream &stream) const {
    return stampReduceMinMaxBackward(compiled, input, gradOutput, std::nullopt, preallocatedOutput, stream);
}

// Unlike the reduce form, this one never allocates the gradient: gradInput must already exist with
// the input's dims and placement and the compiled output dtype.
std::shared_ptr<StampedScanMinMaxBackward> FusedEquation::stampScanMinMaxBackward(
    const std::shared_ptr<CompiledScanMinMaxBackward> &compiled, Tensor &input, Tensor &gradOutput,
    const std::optional<Tensor> &rowOffsets, Tensor &gradInput, const Stream &stream) const {
    if (compiled == nullptr)
        throw std::runtime_error("stampScanMinMaxBackward requires non-null compiled stage.");
    // Needed for the choice of arg scan below, which treats anything other than Min as ArgMax.
    if (compiled->scanOp != ScanOp::Min && compiled->scanOp != ScanOp::Max)
        throw std::runtime_error("stampScanMinMaxBackward supports only min/max scans.");
    if (input.getDataType() != compiled->inputDType)
        throw std::runtime_error("Scan-min/max-backward input dtype does not match compiled dtype.");
    if (gradOutput.getDataType() != compiled->gradDType || gradInput.getDataType() != compiled->outputDType)
        throw std::runtime_error("Scan-min/max-backward grad/output dtype does not match compiled dtype.");
    if (gradOutput.getDimensions() != input.getDimensions() || gradInput.getDimensions() != input.getDimensions())
        throw std::runtime_error("Scan-min/max-backward grad/output dimensions must match input dimensions.");
    if (gradOutput.getPlacement() != input.getPlacement() || gradInput.getPlacement() != input.getPlacement())
        throw std::runtime_error("Scan-min/max-backward tensors must be on the same placement.");
    // Fails both ways: a segmented plan without offsets and a dense plan with offsets.
    if (rowOffsets.has_value() != compiled->segmented)
        throw std::runtime_error("Scan-min/max-backward segmented-offset presence does not match compiled descriptor.");
    if (rowOffsets.has_value()) {
        if (!compiled->offsetsDType.has_value() || *compiled->offsetsDType != rowOffsets->getDataType())
            throw std::runtime_error("Scan-min/max-backward offsets dtype does not match compiled descriptor.");
        if (rowOffsets->getPlacement() != input.getPlacement())
            throw std::runtime_error("Scan-min/max-backward offsets placement must match input placement.");
    }
    // A scan keeps the shape of its input, so there is one index for each input element.
    const Tensor indices(input.getPlacement(), TensorDescriptor(DataType::UINT32, input.getDimensions()));
    // Derives an arg scan from the backward plan. Mode, axis, direction and segmentation must be
    // copied unchanged, or the indices would describe another scan than the one being
    // differentiated; only the op and the output dtype differ.
    auto argScanPlan = std::make_shared<CompiledScan>();
    argScanPlan->scanOp = compiled->scanOp == ScanOp::Min ? ScanOp::ArgMin : ScanOp::ArgMax;
    argScanPlan->scanMode = compiled->scanMode;
    argScanPlan->scanAxis = compiled->scanAxis;
    argScanPlan->scanReverse = compiled->scanReverse;
    argScanPlan->segmented = compiled->segmented;
    argScanPlan->inputDType = compiled->inputDType;
    argScanPlan->outputDType = DataType::UINT32;
    argScanPlan->offsetsDType = compiled->offsetsDType;
    auto argScan = std::make_shared<StampedScan>(argScanPlan, input, indices, stream, rowOffsets, std::nullopt);
    // Scan positions often share a winner, so gradients have to be added and not just stored. A
    // running maximum over [3,1,5] has winners 0, 0, 2: the first two gradients sum into element
    // 0, the third goes to element 2, and element 1 gets nothing.
    std::shared_ptr<BuiltFlatScatterAdd> scatter =
        prepareFlatScatterAdd(gradOutput, indices, gradInput, FlatScatterAddIndexPolicy::SortAndReduce);
    // The arg scan and the scatter share the indices tensor, so the scan has to fill it before the
    // scatter reads it.
    return std::make_shared<StampedScanMinMaxBackward>(compiled, argScan, scatter, input, gradOutput, gradInput,
                                                       indices, stream);
}

}  // namespace VexaImplementation
