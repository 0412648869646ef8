// The RMS-norm stage, its forward state and its compiled description's member descriptor.
#include "Utilities/Expression/StampedEquation/Normalization/StampedRmsNorm.h"

#include "Utilities/Common/GpuMemoryDiagnostics.h"
#include "Utilities/Expression/StampedEquation/Normalization/NormalizationExecutableFamily.h"
#include "Utilities/Expression/StampedEquation/StampedStageAccounting.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Describes, prepares and runs the forward stage. The constructor builds one executable per
// possible outer extent and a single workspace they share; a run then looks up the member that
// fits its rows, the full extent when dense or the current bucket when packed. When a backward
// stage needs the result, retention replaces the family with its training form, and later runs
// also write the inverse RMS into the shared forward state. That state is only usable after a
// training run has returned, so retention has to come before the run whose values the backward
// stage reads.
const NormalizationFamilyTexts kRmsNormTexts{
    "Packed-row RMSNorm requires an explicit row-partition runtime binding.",
    "Packed-row RMSNorm requires logical [outer, hidden] input whose outer dimension is divisible by "
    "packed_row_capacity.",
    "Packed-row RMSNorm outer samples per packed row must be non-zero.",
    "Stamped RMSNorm finite family produced a duplicate outer extent.",
    "Stamped RMSNorm prepared an empty executable family.",
    "Stamped RMSNorm has no prepared local forward executable for outer extent ",
    "Packed-row RMSNorm is missing its row-partition runtime binding."};

// Raised both when a training family is prepared and when retention is requested, since a fused
// activation rules out either.
const char *kFusedBackwardUnsupported = "RMSNorm fused activation backward is not supported.";

}  // namespace

// Two uninitialised handles do not match. The pointer and the dimensions are both compared, so
// views that start at the same address but cover different extents are told apart.
bool rmsNormTensorMatches(const Tensor &a, const Tensor &b) {
    return a.isInitialized() && b.isInitialized() && a == b && a.getMemPtr<void>() == b.getMemPtr<void>() &&
           a.getDimensions() == b.getDimensions() && a.getDataType() == b.getDataType() &&
           a.getPlacement() == b.getPlacement();
}

// Checks one member's tensors against the compiled description, then fills the descriptor. Only
// the outer size comes from the tensors; everything else is taken from the compiled fields, so a
// packed caller gets a smaller member simply by passing views with fewer rows.
CudnnRmsNormDescriptor CompiledRmsNorm::descriptorFor(const Tensor &x, const Tensor &scale, const Tensor &y) const {
    const std::vector<uint64_t> dims = x.getDimensions();
    // Ranks are checked before sizes because the later comparisons index dims[1] and the first
    // dimension of scale.
    if (dims.size() != 2 || y.getDimensions().size() != 2)
        throw std::runtime_error(
            "Vexa RMSNorm expression stage requires rank-2 logical [outer, hidden] input/output tensors.");
    if (scale.getDimensions().size() != 1)
        throw std::runtime_error("Vexa RMSNorm expression stage requires a rank-1 [hidden] scale tensor.");
    if (y.getDimensions() != dims)
        throw std::runtime_error("Vexa RMSNorm expression stage input/output dimensions must match.");
    if (dims[1] != normalizedFeatureCount || scale.getDimensions()[0] != normalizedFeatureCount)
        throw std::runtime_error("Vexa RMSNorm expression stage hidden dimension does not match the compiled descriptor.");
    if (x.getDataType() != xDType)
        throw std::runtime_error("Vexa RMSNorm expression stage input dtype does not match compiled dtype.");
    if (scale.getDataType() != scaleDType)
        throw std::runtime_error("Vexa RMSNorm expression stage scale dtype does not match compiled dtype.");
    if (y.getDataType() != outputDType)
        throw std::runtime_error("Vexa RMSNorm expression stage output dtype does not match compiled dtype.");
    CudnnRmsNormDescriptor descriptor;
    descriptor.outerSize = dims[0];
    descriptor.normalizedFeatureCount = normalizedFeatureCount;
    descriptor.inputDataType = xDType;
    descriptor.outputDataType = outputDType;
    descriptor.computeDataType = computeDType;
    descriptor.parameterDataType = scaleDType;
    descriptor.epsilon = static_cast<float>(epsilon);
    // Inference is the default here. prepareForwardExecutableFamily sets the flag on the returned
    // descriptor when it builds the training form.
    descriptor.training = false;
    descriptor.fusedActivation = fusedActivation;
    descriptor.name = graphName;
    descriptor.validateForward();
    return descriptor;
}

// A state passed in is shared with its other holders; a null one is replaced, so forwardState can
// be dereferenced everywhere else without a check.
StampedRmsNorm::StampedRmsNorm(std::shared_ptr<CompiledRmsNorm> compiledStage, const Tensor &x, const Tensor &scale,
                               const Tensor &y, const Stream &stream, std::optional<Tensor> rowPartition,
                               std::shared_ptr<RmsNormForwardState> state, bool packedTailSanitized)
    : compiled(std::move(compiledStage)),
      x(x),
      scale(scale),
      rowPartition(std::move(rowPartition)),
      y(y),
      stream(stream),
      forwardState(state != nullptr ? std::move(state) : std::make_shared<RmsNormForwardState>()),
      packedTailSanitized(packedTailSanitized) {
    // Has to precede the family preparation, which dereferences compiled straight away.
    if (compiled == nullptr)
        throw std::runtime_error("StampedRmsNorm requires a compiled RMSNorm payload.");
    prepareForwardExecutableFamily(forwardState->retained);
    // A state that arrives with a buffer keeps it. A new buffer holds one FP32 per row of the full
    // x, so any smaller bucket can use its leading elements.
    if (forwardState->retained && forwardState->invVariance.uninitialized()) {
        ScopedGpuAllocationContext context("rmsnorm_forward_inv_variance");
        forwardState->invVariance = Tensor(this->x.getPlacement(), TensorDescriptor(DataType::FP32, {this->x.getDimensions()[0]}));
    }
}

// Replaces the whole family with inference or training members. The new one is built in a local
// and moved in only when complete, so a throw while members are being prepared leaves the old
// family and preparedForTraining unchanged.
void StampedRmsNorm::prepareForwardExecutableFamily(bool training) {
    if (training && compiled->fusedActivation != CudnnRmsNormFusedActivation::none)
        throw std::runtime_error(kFusedBackwardUnsupported);
    const uint64_t capacity = compiled->packedRowCapacity;
    const std::vector<uint64_t> outers =
        rmsNormFamilyOuters(x, capacity, compiled->raggedBatchSize, rowPartition.has_value(), kRmsNormTexts);
    // The fallback to 0 avoids indexing a missing dimension. The dense path does not use this
    // value, and descriptorFor rejects the wrong rank there with its own message.
    const uint64_t hidden = x.getDimensions().size() == 2 ? x.getDimensions()[1] : 0;
    const auto prepareMember = [&](uint64_t outer) {
        // Packed members see only the leading rows of x and y, which makes descriptorFor record
        // this member's extent rather than the full one. The scale is per hidden feature and is
        // the same for each member.
        CudnnRmsNormDescriptor descriptor =
            capacity != 0 ? compiled->descriptorFor(leadingRowsView(x, outer, hidden), scale,
                                                    leadingRowsView(y, outer, hidden))
                          : compiled->descriptorFor(x, scale, y);
        descriptor.training = training;
        return CudnnRmsNorm::instance().prepareForward(descriptor, stream);
    };
    uint64_t maxWorkspaceBytes = 0;
    std::unordered_map<uint64_t, CudnnRmsNormExecutablePlan> family =
        buildNormalizationFamily<CudnnRmsNormExecutablePlan>(outers, prepareMember, kRmsNormTexts, maxWorkspaceBytes);
    executableFamily = std::move(family);
    preparedForTraining = training;
    // Runs use one member at a time, so a single workspace sized by the largest requirement serves
    // them all.
    ensureRmsNormExecutionWorkspace(workspace, x.getPlacement(), maxWorkspaceBytes,
                                    training ? "rmsnorm_training_forward" : "rmsnorm_forward",
                                    normalizationWorkspaceDetail(x, capacity));
}

const CudnnRmsNormExecutablePlan &StampedRmsNorm::forwardExecutableForOuter(unsigned long outer) const {
    return familyMember(executableFamily, outer, kRmsNormTexts);
}

std::vector<unsigned long> StampedRmsNorm::executablePlanIds() const { return familyExecutableIds(executableFamily); }

std::vector<CudnnFrontendPlanSelection> StampedRmsNorm::planSelections() const {
    return familyPlanSelections(executableFamily);
}

// The order matters: plans are prepared before retained is set, so a failure there does not leave
// a state that claims to be retained. Once everything is in place, another call finds nothing to
// do.
void StampedRmsNorm::retainForwardStateForBackward() {
    if (compiled->fusedActivation != CudnnRmsNormFusedActivation::none)
        throw std::runtime_error(kFusedBackwardUnsupported);
    // Earlier inference runs wrote no inverse RMS, so a backward stage must wait for the next
    // forward run.
    if (!forwardState->retained)
        forwardState->valid = false;
    // Tested apart from retained because the state can be shared: another holder may have marked
    // it retained while this stage still has inference plans.
    if (!preparedForTraining)
        prepareForwardExecutableFamily(true);
    forwardState->retained = true;
    if (forwardState->invVariance.uninitialized()) {
        ScopedGpuAllocationContext context("rmsnorm_forward_inv_variance");
        forwardState->invVariance = Tensor(x.getPlacement(), TensorDescriptor(DataType::FP32, {x.getDimensions()[0]}));
    }
}

void StampedRmsNorm::run() const {
    // runOn needs a mutable stream and this method is const, so it works on a copy of the handle.
    Stream own = stream;
    runOn(own);
}

// Dense runs cover all of x. Packed runs read the active count at call time, so the row partition
// must have published its count for the batch beforehand.
void StampedRmsNorm::runOn(Stream &runStream) const {
    CudnnRmsNorm &norm = CudnnRmsNorm::instance();
    RmsNormForwardState &state = *forwardState;
    if (compiled->packedRowCapacity == 0) {
        const CudnnRmsNormExecutablePlan &member = forwardExecutableForOuter(x.getDimensions()[0]);
        CudnnRmsNormForwardArgs arguments{x, scale, y, std::nullopt};
        if (member.descriptor.training) {
            if (!state.retained || state.invVariance.uninitialized())
                throw std::runtime_error("Stamped RMSNorm training forward state was not prepared before execution.");
            arguments.invVariance = state.invVariance;
            // Cleared before the call and set again only after it returns. If forward throws, the
            // backward stage sees an invalid state instead of taking the previous run's values for
            // current ones.
            state.valid = false;
        }
        norm.forward(member, arguments, workspace, runStream);
        if (member.descriptor.training) {
            // Zeros mark a dense run; the dense backward path checks only valid and the buffer.
            state.activeValueCount = 0;
            state.capacityBucket = 0;
            state.valid = true;
        }
        return;
    }
    if (!rowPartition.has_value())
        throw std::runtime_error(kRmsNormTexts.missingBindingWhenRunning);
    const uint64_t active = requirePublishedActiveValueCount(*rowPartition);
    const uint64_t hidden = x.getDimensions()[1];
    const uint64_t capacity = compiled->packedRowCapacity;
    // The bucket times samples must equal an extent prepared in the family, so these buckets and
    // those behind rmsNormFamilyOuters have to stay in step.
    const std::vector<uint64_t> buckets = makeRaggedRmsNormCapacityBuckets(capacity);
    const uint64_t samples = x.getDimensions()[0] / capacity;
    const uint64_t bucket = bucketForActiveValues(active, buckets);
    // The graph reads whole buckets, so rows past the active ones are read too and must be cleared
    // first, on the same stream. With 5 active values, bucket 8 and 4 samples, those are rows 20
    // to 31.
    if (!packedTailSanitized)
        sanitizePackedRmsNormOverreadRows(x, active, bucket, capacity, samples, runStream);
    // For example, x with 64 rows and capacity 16 has 4 samples per packed row; bucket 8 then
    // gives 32 outer rows, and y beyond row 31 is outside the output view.
    const uint64_t outer = bucket * samples;
    const CudnnRmsNormExecutablePlan &member = forwardExecutableForOuter(outer);
    CudnnRmsNormForwardArgs arguments{leadingRowsView(x, outer, hidden), scale, leadingRowsView(y, outer, hidden),
                                      std::nullopt};
    if (member.descriptor.training) {
        if (!state.retained || state.invVariance.uninitialized())
            throw std::runtime_error("Packed stamped RMSNorm training forward state was not prepared before execution.");
        // One inverse RMS belongs to each outer row, so the view is cut to the same extent as x
        // and y.
        arguments.invVariance = leadingElementsView(state.invVariance, outer);
        state.valid = false;
    }
    norm.forward(member, arguments, workspace, runStream);
    if (member.descriptor.training) {
        // The backward stage compares both numbers with its own before it trusts the buffer.
        state.activeValueCount = active;
        state.capacityBucket = bucket;
        state.valid = true;
    }
}

// Works out from the current row partition how many rows a run would read, overread and skip. It
// enqueues nothing.
std::optional<PackedRowConsumerDiagnostic> StampedRmsNorm::packedRowConsumerDiagnostic() const {
    const uint64_t capacity = compiled->packedRowCapacity;
    if (capacity == 0)
        return std::nullopt;
    if (!rowPartition.has_value())
        throw std::runtime_error("Packed-row RMSNorm diagnostic is missing its row-partition runtime binding.");
    const uint64_t active = requirePublishedActiveValueCount(*rowPartition);
    const uint64_t bucket = bucketForActiveValues(active, makeRaggedRmsNormCapacityBuckets(capacity));
    // Keeps active <= bucket <= capacity, without which the unsigned subtractions below would wrap
    // to huge counts.
    if ((active != 0 && active > bucket) || bucket > capacity)
        throw std::runtime_error("Packed-row RMSNorm diagnostic selected an invalid physical row extent.");
    const std::vector<uint64_t> dims = x.getDimensions();
    if (dims.size() != 2 || dims[0] % capacity != 0 || dims[1] == 0)
        throw std::runtime_error("Packed-row RMSNorm diagnostic requires a contiguous rank-2 full-capacity input.");
    const uint64_t samples = dims[0] / capacity;
    // Bytes of one packed row across all its samples: hidden 64 with 4 samples is 256 elements, or
    // 512 bytes for a 2-byte type.
    const uint64_t rowBytes = logicalTensorBytesForElements(dims[1] * samples, x.getDataType(),
                                                            "Packed-row RMSNorm diagnostic");
    PackedRowConsumerDiagnostic record;
    record.consumerKind = 1;
    record.activeRows = active;
    record.selectedRows = bucket;
    record.capacityRows = capacity;
    record.overreadRows = bucket - active;
    record.sanitizedOperands = record.overreadRows != 0 ? 1 : 0;
    record.sanitizedBytes = record.overreadRows * rowBytes;
    // Counted from the active rows, not from the bucket, so overread rows appear in both figures.
    // With active 5, bucket 8, capacity 16 and 512-byte rows, sanitizedBytes is 1536 and
    // skippedBytes is 5632.
    record.skippedBytes = (capacity - active) * rowBytes;
    return record;
}

std::optional<unsigned long> StampedRmsNorm::runtimeLogicalFlopCount(uint64_t numValidExamples) const {
    if (compiled->packedRowCapacity == 0 || !rowPartition.has_value() || compiled->raggedBatchSize == 0)
        return std::nullopt;
    const char *label = "StampedRmsNorm::runtimeLogicalFlopCount";
    const std::optional<uint64_t> n = runtimePackedLogicalNumel(*rowPartition, compiled->raggedBatchSize,
                                                                compiled->packedRowCapacity, x, label, numValidExamples);
    if (!n.has_value())
        return std::nullopt;
    // Six operations per valid element, plus five for a fused swish: 1000 elements give 6000, or
    // 11000 with swish. Exceptions from the helpers reach the caller here, unlike in the byte
    // count.
    const uint64_t flops = raggedFlopCheckedMul(6, *n, label);
    if (compiled->fusedActivation != CudnnRmsNormFusedActivation::swish)
        return flops;
    const char *swishLabel = "StampedRmsNorm::runtimeLogicalFlopCount swish";
    return raggedFlopCheckedAdd(flops, raggedFlopCheckedMul(5, *n, swishLabel), swishLabel);
}

std::optional<unsigned long> StampedRmsNorm::runtimeLogicalByteCount(uint64_t numValidExamples) const {
    if (compiled->packedRowCapacity == 0 || !rowPartition.has_value() || compiled->raggedBatchSize == 0)
        return std::nullopt;
    try {
        const std::optional<uint64_t> n =
            runtimePackedLogicalNumel(*rowPartition, compiled->raggedBatchSize, compiled->packedRowCapacity, x,
                                      "StampedRmsNorm::runtimeLogicalByteCount", numValidExamples);
        if (!n.has_value())
            return std::nullopt;
        // With no valid elements the scale is not counted either.
        if (*n == 0)
            return 0;
        // Input, scale and output are added up: 1000 elements of 2-byte x and y with a 256-byte
        // scale give 4256.
        uint64_t bytes = logicalTensorBytesForElements(*n, x.getDataType(), "StampedRmsNorm::runtimeLogicalByteCount input");
        bytes = raggedFlopCheckedAdd(bytes, scale.getArraySizeInBytes(), "StampedRmsNorm::runtimeLogicalByteCount scale");
        const char *outputLabel = "StampedRmsNorm::runtimeLogicalByteCount output";
        return raggedFlopCheckedAdd(bytes, logicalTensorBytesForElements(*n, y.getDataType(), outputLabel), outputLabel);
    } catch (...) {
        // Accounting must not stop a run, so any failure is reported as an absent count.
        return std::nullopt;
    }
}

bool StampedRmsNorm::canProvideForwardStateFor(const CompiledRmsNormBackward &backward, const Tensor &backwardX,
                                               const Tensor &backwardScale, const Tensor &dy,
                                               const std::optional<Tensor> &backwardRowPartition) const {
    // Retention would throw for a fused stage, so the answer has to be no before anyone tries to
    // link.
    if (compiled->fusedActivation != CudnnRmsNormFusedActivation::none)
        return false;
    // Packed stages must share the very same partition tensor, because it determines the active
    // rows; dense stages must have none on either side.
    if (compiled->packedRowCapacity != 0) {
        if (!rowPartition.has_value() || !backwardRowPartition.has_value() ||
            !rmsNormTensorMatches(*rowPartition, *backwardRowPartition))
            return false;
    } else if (rowPartition.has_value() || backwardRowPartition.has_value()) {
        return false;
    }
    if (!rmsNormTensorMatches(backwardX, x) || !rmsNormTensorMatches(backwardScale, scale))
        return false;
    // dy is a different tensor from y, so only shape and type can be compared, not identity.
    if (dy.getDimensions() != y.getDimensions() || dy.getDataType() != backward.gradientDType)
        return false;
    // The inverse RMS depends on these settings, so they must agree exactly, epsilon included. The
    // gradient type is matched to the forward output type.
    return backward.normalizedFeatureCount == compiled->normalizedFeatureCount &&
           backward.packedRowCapacity == compiled->packedRowCapacity &&
           backward.raggedBatchSize == compiled->raggedBatchSize && backward.epsilon == compiled->epsilon &&
           backward.xDType == compiled->xDType && backward.scaleDType == compiled->scaleDType &&
           backward.gradientDType == compiled->outputDType && backward.computeDType == compiled->computeDType;
}

}  // namespace VexaImplementation
