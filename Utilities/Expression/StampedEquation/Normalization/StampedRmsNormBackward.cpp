// The RMS-norm backward stage and its compiled description's member descriptor.
#include "Utilities/Expression/StampedEquation/Normalization/StampedRmsNormBackward.h"

#include "Utilities/Expression/StampedEquation/Normalization/NormalizationExecutableFamily.h"
#include "Utilities/Expression/StampedEquation/StampedStageAccounting.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Computes the gradients of RMS norm for the input and the scale from dy, x, scale and the inverse
// RMS saved by a forward stage. Construction prepares one backward executable per outer extent,
// but a run also needs a forward state, given to the constructor or attached later by linking.
// Linking switches the forward stage to its training form, so that stage must run after the link
// and before this one. Each run checks that the saved state is valid and, for packed batches, that
// it was written for the same active count and bucket.
const NormalizationFamilyTexts kBackwardTexts{
    "Packed-row RMSNorm backward requires an explicit row-partition runtime binding.",
    "Packed-row RMSNorm backward requires [outer, hidden] input divisible by packed row capacity.",
    "Packed-row RMSNorm backward outer samples per packed row must be non-zero.",
    "Stamped RMSNorm backward finite family produced a duplicate outer extent.",
    "Stamped RMSNorm backward prepared an empty executable family.",
    "Stamped RMSNorm backward has no prepared local executable for outer extent ",
    "Packed-row RMSNorm backward is missing its row-partition runtime binding."};

}  // namespace

// Validates one member's five tensors and describes the matching forward graph. The types of dx
// and dScale are checked here but have no field of their own in the descriptor.
CudnnRmsNormDescriptor CompiledRmsNormBackward::descriptorFor(const Tensor &x, const Tensor &scale, const Tensor &dy,
                                                              const Tensor &dx, const Tensor &dScale) const {
    const std::vector<uint64_t> dims = x.getDimensions();
    // Comparing dy and dx with dims as whole vectors also settles their rank.
    if (dims.size() != 2 || dy.getDimensions() != dims || dx.getDimensions() != dims)
        throw std::runtime_error(
            "Vexa RMSNorm backward stage requires rank-2 x/dy/dx tensors with identical dimensions.");
    // A one-element vector lets a single comparison check both rank and hidden size.
    const std::vector<uint64_t> hiddenDims{normalizedFeatureCount};
    if (scale.getDimensions() != hiddenDims || dScale.getDimensions() != hiddenDims)
        throw std::runtime_error("Vexa RMSNorm backward stage requires rank-1 scale/dscale tensors matching hidden size.");
    if (dims[1] != normalizedFeatureCount)
        throw std::runtime_error("Vexa RMSNorm backward hidden dimension does not match the compiled descriptor.");
    if (x.getDataType() != xDType || scale.getDataType() != scaleDType || dy.getDataType() != gradientDType ||
        dx.getDataType() != dxDType || dScale.getDataType() != dscaleDType)
        throw std::runtime_error("Vexa RMSNorm backward tensor dtype does not match the compiled descriptor.");
    CudnnRmsNormDescriptor descriptor;
    descriptor.outerSize = dims[0];
    descriptor.normalizedFeatureCount = normalizedFeatureCount;
    descriptor.inputDataType = xDType;
    descriptor.parameterDataType = scaleDType;
    // The descriptor's output type is that of dy, which canProvideForwardStateFor requires to
    // equal the forward stage's output type.
    descriptor.outputDataType = gradientDType;
    descriptor.computeDataType = computeDType;
    descriptor.epsilon = static_cast<float>(epsilon);
    // The backward graph consumes the inverse RMS, which only the training form of the forward
    // writes. Fused activations stay off because no fused forward stage agrees to provide state.
    descriptor.training = true;
    descriptor.fusedActivation = CudnnRmsNormFusedActivation::none;
    descriptor.name = graphName;
    descriptor.validateForward();
    return descriptor;
}

// One stage yields two results, so the requested op decides whether the type of dx or of dScale
// applies; any other op throws.
DataType CompiledRmsNormBackward::outputDTypeFor(ExprOp op) const {
    if (op == ExprOp::RMSNORM_BW_X)
        return dxDType;
    if (op == ExprOp::RMSNORM_BW_SCALE)
        return dscaleDType;
    throw std::runtime_error("CompiledRmsNormBackward::outputDTypeFor received a non-RMSNorm-backward op.");
}

// forwardState may be null here. The stage can still be built and its plans prepared, but runOn
// throws until a state is linked.
StampedRmsNormBackward::StampedRmsNormBackward(std::shared_ptr<CompiledRmsNormBackward> compiledStage,
                                               const Tensor &x, const Tensor &scale, const Tensor &dy,
                                               const Tensor &dx, const Tensor &dScale, const Stream &stream,
                                               std::optional<Tensor> rowPartition,
                                               std::shared_ptr<RmsNormForwardState> forwardState,
                                               bool packedTailSanitized)
    : compiled(std::move(compiledStage)),
      x(x),
      scale(scale),
      dy(dy),
      dx(dx),
      dScale(dScale),
      rowPartition(std::move(rowPartition)),
      stream(stream),
      forwardState(std::move(forwardState)),
      packedTailSanitized(packedTailSanitized) {
    if (compiled == nullptr)
        throw std::runtime_error("StampedRmsNormBackward requires a compiled RMSNorm backward payload.");
    prepareBackwardExecutableFamilies();
}

// Mirrors the forward stage's preparation, with members built in a local first, so a throw while
// preparing them keeps the previous family.
void StampedRmsNormBackward::prepareBackwardExecutableFamilies() {
    const uint64_t capacity = compiled->packedRowCapacity;
    const std::vector<uint64_t> outers =
        rmsNormFamilyOuters(x, capacity, compiled->raggedBatchSize, rowPartition.has_value(), kBackwardTexts);
    // Avoids indexing a missing dimension; a dense input of the wrong rank is then rejected by
    // descriptorFor.
    const uint64_t hidden = x.getDimensions().size() == 2 ? x.getDimensions()[1] : 0;
    const auto prepareMember = [&](uint64_t outer) {
        // The tensors with one row per outer sample are narrowed to the member's extent. scale and
        // dScale have only the hidden dimension, so they are passed whole.
        const CudnnRmsNormDescriptor descriptor =
            capacity != 0 ? compiled->descriptorFor(leadingRowsView(x, outer, hidden), scale,
                                                    leadingRowsView(dy, outer, hidden), leadingRowsView(dx, outer, hidden),
                                                    dScale)
                          : compiled->descriptorFor(x, scale, dy, dx, dScale);
        return CudnnRmsNorm::instance().prepareBackward(descriptor, stream);
    };
    uint64_t maxWorkspaceBytes = 0;
    std::unordered_map<uint64_t, CudnnRmsNormExecutablePlan> family =
        buildNormalizationFamily<CudnnRmsNormExecutablePlan>(outers, prepareMember, kBackwardTexts, maxWorkspaceBytes);
    executableFamily = std::move(family);
    // One workspace, sized by the largest member, is enough because each run executes a single
    // member.
    ensureRmsNormExecutionWorkspace(workspace, x.getPlacement(), maxWorkspaceBytes, "rmsnorm_backward",
                                    normalizationWorkspaceDetail(x, capacity));
}

const CudnnRmsNormExecutablePlan &StampedRmsNormBackward::backwardExecutableForOuter(unsigned long outer) const {
    return familyMember(executableFamily, outer, kBackwardTexts);
}

std::vector<unsigned long> StampedRmsNormBackward::backwardExecutablePlanIds() const {
    return familyExecutableIds(executableFamily);
}

std::vector<CudnnFrontendPlanSelection> StampedRmsNormBackward::backwardPlanSelections() const {
    return familyPlanSelections(executableFamily);
}

void StampedRmsNormBackward::run() const {
    // A copy of the handle, because runOn takes a mutable stream and this method is const.
    Stream own = stream;
    runOn(own);
}

// Needs a completed training run of the linked forward stage. There is no fallback that recomputes
// the inverse RMS, so a missing or stale state throws before the backward graph is called.
void StampedRmsNormBackward::runOn(Stream &runStream) const {
    // Holding a reference of its own keeps the state alive until the call returns.
    const std::shared_ptr<RmsNormForwardState> state = forwardState;
    if (state == nullptr)
        throw std::runtime_error(
            "RMSNorm backward is not linked to its matching retained real-forward state; forward replay is not a "
            "supported correctness path.");
    CudnnRmsNorm &norm = CudnnRmsNorm::instance();
    if (compiled->packedRowCapacity == 0) {
        // A dense extent never varies between runs, so valid and the buffer are enough; the
        // recorded count and bucket are not consulted.
        if (!state->valid || state->invVariance.uninitialized())
            throw std::runtime_error(
                "Dense RMSNorm backward requires retained cuDNN state produced by its matching real forward, but that "
                "forward state is invalid.");
        const CudnnRmsNormExecutablePlan &member = backwardExecutableForOuter(x.getDimensions()[0]);
        norm.backward(member, CudnnRmsNormBackwardArgs{dy, x, scale, state->invVariance, dx, dScale}, workspace,
                      runStream);
        return;
    }
    if (!rowPartition.has_value())
        throw std::runtime_error(kBackwardTexts.missingBindingWhenRunning);
    // Read again now rather than taken from the state, so that a partition republished since the
    // forward run is noticed below.
    const uint64_t active = requirePublishedActiveValueCount(*rowPartition);
    const uint64_t hidden = x.getDimensions()[1];
    const uint64_t capacity = compiled->packedRowCapacity;
    const uint64_t samples = x.getDimensions()[0] / capacity;
    const uint64_t bucket = bucketForActiveValues(active, makeRaggedRmsNormCapacityBuckets(capacity));
    // The count must match as well as the bucket. If the forward ran with 5 active values in
    // bucket 8 and the partition now says 6, the bucket may still be 8, but the saved values
    // belong to another batch, so the run is refused.
    if (!state->valid || state->invVariance.uninitialized() || state->activeValueCount != active ||
        state->capacityBucket != bucket)
        throw std::runtime_error(
            "Packed-row RMSNorm backward requires retained cuDNN state from the matching real forward at the current "
            "logical/bucket extent.");
    // Only dy is cleared here; the forward stage deals with the tail of x before its own run.
    // Leftover values in the overread rows of dy would otherwise reach dScale, which sums over the
    // outer rows.
    if (!packedTailSanitized)
        sanitizePackedRmsNormOverreadRows(dy, active, bucket, capacity, samples, runStream);
    // With 64 rows and capacity 16 there are 4 samples per packed row, so bucket 8 covers 32 rows.
    // Rows of dx from 32 on lie outside the view given to the graph.
    const uint64_t outer = bucket * samples;
    const CudnnRmsNormExecutablePlan &member = backwardExecutableForOuter(outer);
    norm.backward(member,
                  CudnnRmsNormBackwardArgs{leadingRowsView(dy, outer, hidden), leadingRowsView(x, outer, hidden), scale,
                                           leadingElementsView(state->invVariance, outer),
                                           leadingRowsView(dx, outer, hidden), dScale},
                  workspace, runStream);
}

// Only asks the question: neither stage is changed, so several providers can be tried in turn.
bool StampedRmsNormBackward::canLinkTo(const StampedRmsNorm &provider) const {
    return provider.canProvideForwardStateFor(*compiled, x, scale, dy, rowPartition);
}

// Changes the provider as well: it moves to training plans, and a state not retained before
// becomes invalid until the provider runs again. Tensors and settings are not compared here, so
// the caller must have checked canLinkTo.
void StampedRmsNormBackward::linkForwardStateFrom(StampedRmsNorm &provider) {
    provider.retainForwardStateForBackward();
    const std::shared_ptr<RmsNormForwardState> &state = provider.getForwardState();
    if (state == nullptr || !state->retained || state->invVariance.uninitialized())
        throw std::runtime_error("RMSNorm forward provider failed to retain complete state for linked backward execution.");
    // The pointer is shared, not the contents copied, so later runs of the provider update what
    // this stage reads without another link.
    forwardState = state;
}

// Returns false for a null or mismatching provider and leaves it untouched. Once the match is
// accepted, exceptions from the linking itself still reach the caller.
bool StampedRmsNormBackward::tryLinkForwardStateFrom(const std::shared_ptr<StampedRmsNorm> &provider) {
    if (provider == nullptr || !canLinkTo(*provider))
        return false;
    linkForwardStateFrom(*provider);
    return true;
}

std::optional<unsigned long> StampedRmsNormBackward::runtimeLogicalFlopCount(uint64_t numValidExamples) const {
    if (compiled->packedRowCapacity == 0 || !rowPartition.has_value() || compiled->raggedBatchSize == 0)
        return std::nullopt;
    const char *label = "StampedRmsNormBackward::runtimeLogicalFlopCount";
    const std::optional<uint64_t> n = runtimePackedLogicalNumel(*rowPartition, compiled->raggedBatchSize,
                                                                compiled->packedRowCapacity, x, label, numValidExamples);
    if (!n.has_value())
        return std::nullopt;
    // Twelve operations per valid element, twice the forward's base rate: 1000 elements give
    // 12000. The figure does not depend on which gradients were requested.
    return raggedFlopCheckedMul(12, *n, label);
}

std::optional<unsigned long> StampedRmsNormBackward::runtimeLogicalByteCount(uint64_t numValidExamples) const {
    // With neither gradient requested there is no logical work to report, so the count is absent
    // rather than zero.
    if (compiled->packedRowCapacity == 0 || !rowPartition.has_value() || compiled->raggedBatchSize == 0 ||
        (!compiled->dxRequested && !compiled->dscaleRequested))
        return std::nullopt;
    try {
        const std::optional<uint64_t> n =
            runtimePackedLogicalNumel(*rowPartition, compiled->raggedBatchSize, compiled->packedRowCapacity, x,
                                      "StampedRmsNormBackward::runtimeLogicalByteCount", numValidExamples);
        if (!n.has_value())
            return std::nullopt;
        uint64_t bytes = 0;
        // Only the terms for x, scale, dy and dx depend on there being valid elements. An empty
        // batch skips them but still counts a requested dScale, unlike the forward stage, which
        // reports 0.
        if (*n != 0) {
            const char *inputLabel = "StampedRmsNormBackward::runtimeLogicalByteCount input";
            bytes = logicalTensorBytesForElements(*n, x.getDataType(), inputLabel);
            bytes = raggedFlopCheckedAdd(bytes, scale.getArraySizeInBytes(),
                                         "StampedRmsNormBackward::runtimeLogicalByteCount scale");
            const char *dyLabel = "StampedRmsNormBackward::runtimeLogicalByteCount dY";
            bytes = raggedFlopCheckedAdd(bytes, logicalTensorBytesForElements(*n, dy.getDataType(), dyLabel), dyLabel);
            // Each output counts only if requested. With 1000 elements of 2-byte x, dy and dx, and
            // 256 bytes each for scale and dScale, the total is 2000 + 256 + 2000 + 2000 + 256 =
            // 6512.
            if (compiled->dxRequested) {
                const char *dxLabel = "StampedRmsNormBackward::runtimeLogicalByteCount dX";
                bytes = raggedFlopCheckedAdd(bytes, logicalTensorBytesForElements(*n, dx.getDataType(), dxLabel), dxLabel);
            }
        }
        if (compiled->dscaleRequested)
            bytes = raggedFlopCheckedAdd(bytes, dScale.getArraySizeInBytes(),
                                         "StampedRmsNormBackward::runtimeLogicalByteCount dScale");
        return bytes;
    } catch (...) {
        // A failure in the accounting becomes an absent count, so it cannot interrupt the caller.
        return std::nullopt;
    }
}

}  // namespace VexaImplementation
