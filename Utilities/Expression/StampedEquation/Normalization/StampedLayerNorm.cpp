// The layer-norm stage and its compiled description's member descriptors.
#include "Utilities/Expression/StampedEquation/Normalization/StampedLayerNorm.h"

#include "Utilities/Expression/StampedEquation/Normalization/NormalizationExecutableFamily.h"
#include "Utilities/Expression/StampedEquation/StampedStageAccounting.h"
#include "Utilities/TensorOperations/Matmul/RaggedCapacityBuckets.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// The initialisers are positional and all of type const char *, so swapping two would compile and
// report the wrong sentence. The missing-key text ends in a space because familyMember appends the
// extent and a full stop.
const NormalizationFamilyTexts kLayerNormTexts{
    "Packed-row LayerNorm requires an explicit row-partition runtime binding.",
    "Packed-row LayerNorm requires logical [outer, hidden] input whose outer dimension is divisible by "
    "packed_row_capacity.",
    "Packed-row LayerNorm outer samples per packed row must be non-zero.",
    "Stamped LayerNorm finite family produced a duplicate outer extent.",
    "Stamped LayerNorm prepared an empty executable family.",
    "Stamped LayerNorm has no prepared local forward executable for outer extent ",
    "Packed-row LayerNorm is missing its row-partition runtime binding."};

}  // namespace

// Checks the tensors against the compiled metadata, shapes before types, then fills the
// descriptor. Only outerSize is read from the tensors; the other fields come from the compiled
// stage, so the members of one family differ in row count alone.
CudnnLayerNormDescriptor CompiledLayerNorm::descriptorFor(const Tensor &x, const Tensor &scale, const Tensor &bias,
                                                          const Tensor &y) const {
    const std::vector<uint64_t> dims = x.getDimensions();
    if (dims.size() != 2 || y.getDimensions() != dims)
        throw std::runtime_error(
            "Vexa LayerNorm expression stage requires rank-2 logical [outer, hidden] input/output tensors.");
    // Scale and bias must each be one-dimensional, with one entry per hidden feature.
    const std::vector<uint64_t> parameterDims{normalizedFeatureCount};
    if (scale.getDimensions() != parameterDims || bias.getDimensions() != parameterDims ||
        dims[1] != normalizedFeatureCount)
        throw std::runtime_error("Vexa LayerNorm expression stage parameter/hidden dimensions do not match.");
    if (x.getDataType() != xDType || scale.getDataType() != scaleDType || bias.getDataType() != biasDType ||
        y.getDataType() != outputDType)
        throw std::runtime_error("Vexa LayerNorm expression stage tensor dtype does not match compiled metadata.");
    CudnnLayerNormDescriptor descriptor;
    descriptor.outerSize = dims[0];
    descriptor.normalizedFeatureCount = normalizedFeatureCount;
    descriptor.inputDataType = xDType;
    descriptor.outputDataType = outputDType;
    descriptor.parameterDataType = scaleDType;
    descriptor.computeDataType = computeDType;
    descriptor.epsilon = static_cast<float>(epsilon);
    descriptor.training = false;
    descriptor.name = graphName;
    // Validation runs last because it needs the fields filled in above.
    descriptor.validateForward();
    return descriptor;
}

// Takes its tensors by value, checks that the binding agrees with the compiled stage, then
// prepares every executable, so a constructed stage can run without selecting plans. Inside the
// body the bare names x, y, scale and bias mean the moved-from parameters, not the members.
StampedLayerNorm::StampedLayerNorm(std::shared_ptr<CompiledLayerNorm> compiledStage, Tensor x, Tensor scale,
                                   Tensor bias, Tensor y, const Stream &stream, std::optional<Tensor> rowPartition)
    : compiled(std::move(compiledStage)),
      x(std::move(x)),
      scale(std::move(scale)),
      bias(std::move(bias)),
      rowPartition(std::move(rowPartition)),
      y(std::move(y)),
      stream(stream) {
    // Must come before the first use of compiled, which the next check dereferences.
    if (compiled == nullptr)
        throw std::invalid_argument("StampedLayerNorm requires a compiled stage.");
    const bool packed = compiled->packedRowCapacity != 0;
    // Rejects both mismatches: a packed stage without a binding and a dense stage with one. The
    // this-> is needed because the bare name is the parameter, already moved from.
    if (packed != this->rowPartition.has_value())
        throw std::runtime_error("LayerNorm row-partition binding does not match the compiled packed-row contract.");
    // The buckets have to exist before the family is prepared, which throws for a packed stage
    // with an empty list.
    if (packed)
        capacityBuckets = makeRaggedMatmulCapacityBuckets(compiled->packedRowCapacity);
    prepareForwardExecutableFamily();
}

// Works out the row counts, builds one executable for each, and stores the result in the members
// only once the whole family exists. A throw while building leaves the family and the rows per
// packed value as they were.
void StampedLayerNorm::prepareForwardExecutableFamily() {
    const uint64_t capacity = compiled->packedRowCapacity;
    std::vector<uint64_t> outers;
    uint64_t samples = 0;
    if (capacity != 0) {
        samples = packedOuterSamplesPerRow(x, capacity, compiled->raggedBatchSize, rowPartition.has_value(),
                                           kLayerNormTexts);
        if (capacityBuckets.empty())
            throw std::runtime_error("Packed-row LayerNorm is missing its precomputed finite capacity family.");
        for (const uint64_t bucket : capacityBuckets)
            outers.push_back(bucket * samples);
    } else {
        outers.push_back(x.getDimensions().empty() ? 0 : x.getDimensions()[0]);
    }
    // The fallback 0 is reached only by a dense stage, since the packed branch has already
    // insisted on rank 2. The dense branch of the lambda ignores hidden, and descriptorFor then
    // rejects the rank.
    const uint64_t hidden = x.getDimensions().size() == 2 ? x.getDimensions()[1] : 0;
    const auto prepareMember = [&](uint64_t outer) {
        // Packed members are described through views of the leading rows, so the descriptor's
        // outerSize, which becomes the family key, equals outer. The parameters have no row
        // dimension and are passed whole.
        const CudnnLayerNormDescriptor descriptor =
            capacity != 0 ? compiled->descriptorFor(leadingRowsView(x, outer, hidden), scale, bias,
                                                    leadingRowsView(y, outer, hidden))
                          : compiled->descriptorFor(x, scale, bias, y);
        return CudnnLayerNorm::instance().prepareForward(descriptor, stream);
    };
    uint64_t maxWorkspaceBytes = 0;
    std::unordered_map<uint64_t, CudnnLayerNormExecutablePlan> family =
        buildNormalizationFamily<CudnnLayerNormExecutablePlan>(outers, prepareMember, kLayerNormTexts,
                                                               maxWorkspaceBytes);
    executableFamily = std::move(family);
    // Stays 0 for a dense stage, whose run does not use it.
    outerSamplesPerPackedRow = samples;
    // One buffer sized for the largest member serves them all; if no member needs workspace, none
    // is allocated.
    ensureRmsNormExecutionWorkspace(workspace, x.getPlacement(), maxWorkspaceBytes, "layernorm_forward",
                                    normalizationWorkspaceDetail(x, capacity));
}

// The argument is a row count, not a bucket: bucket 256 with 4 rows per packed value is looked up
// as 1024.
const CudnnLayerNormExecutablePlan &StampedLayerNorm::forwardExecutableForOuter(unsigned long outer) const {
    return familyMember(executableFamily, outer, kLayerNormTexts);
}

std::vector<unsigned long> StampedLayerNorm::executablePlanIds() const { return familyExecutableIds(executableFamily); }

std::vector<CudnnFrontendPlanSelection> StampedLayerNorm::planSelections() const {
    return familyPlanSelections(executableFamily);
}

unsigned long StampedLayerNorm::executablePlanId() const {
    // A packed stage with several buckets has no single plan, so it throws here; executablePlanIds
    // covers that case.
    if (executableFamily.size() != 1)
        throw std::runtime_error("StampedLayerNorm executablePlanId requires exactly one prepared executable plan.");
    return executablePlanIds().front();
}

CudnnFrontendPlanSelection StampedLayerNorm::planSelection() const {
    if (executableFamily.size() != 1)
        throw std::runtime_error("StampedLayerNorm planSelection requires exactly one prepared executable plan.");
    return executableFamily.begin()->second.executable.selection();
}

// A dense stage runs its only member on the full tensors. A packed stage reads the active count
// the host has published, picks the bucket covering it, and runs that member on the leading rows,
// so the count must be published before this call.
void StampedLayerNorm::runOn(Stream &runStream) const {
    CudnnLayerNorm &norm = CudnnLayerNorm::instance();
    if (compiled->packedRowCapacity == 0) {
        if (executableFamily.size() != 1)
            throw std::runtime_error("Dense LayerNorm requires exactly one prepared executable plan.");
        const CudnnLayerNormForwardArgs arguments{x, scale, bias, y, std::nullopt, std::nullopt};
        norm.forward(executableFamily.begin()->second, arguments, workspace, runStream);
        return;
    }
    if (!rowPartition.has_value())
        throw std::runtime_error(kLayerNormTexts.missingBindingWhenRunning);
    const uint64_t active = requirePublishedActiveValueCount(*rowPartition);
    // An empty batch enqueues nothing, and y keeps its previous contents.
    if (active == 0)
        return;
    // With buckets 256 and 512, 300 active values select 512; at 4 rows per value the member then
    // covers 2048 rows, although only 1200 hold this batch's data.
    const uint64_t bucket = chooseRaggedMatmulCapacityBucket(active, capacityBuckets);
    const uint64_t outer = bucket * outerSamplesPerPackedRow;
    const uint64_t hidden = compiled->normalizedFeatureCount;
    // The views must have exactly the extent the member was built for. Layer norm treats each row
    // independently, so leftover rows between active and bucket cannot alter the active ones, but
    // their outputs in y are written too and carry no meaning for this batch.
    const CudnnLayerNormForwardArgs arguments{leadingRowsView(x, outer, hidden), scale, bias,
                                              leadingRowsView(y, outer, hidden), std::nullopt, std::nullopt};
    norm.forward(forwardExecutableForOuter(outer), arguments, workspace, runStream);
}

// Absent for a dense stage or when the active count is unknown, so the caller must handle a
// missing value rather than read it as zero work.
std::optional<unsigned long> StampedLayerNorm::runtimeLogicalFlopCount(uint64_t numValidExamples) const {
    if (compiled->packedRowCapacity == 0 || !rowPartition.has_value() || compiled->raggedBatchSize == 0)
        return std::nullopt;
    const char *label = "StampedLayerNorm::runtimeLogicalFlopCount";
    const std::optional<uint64_t> n = runtimePackedLogicalNumel(*rowPartition, compiled->raggedBatchSize,
                                                                compiled->packedRowCapacity, x, label, numValidExamples);
    if (!n.has_value())
        return std::nullopt;
    // Counts 8 operations per logical element of the active rows, not of the larger bucket
    // actually run: 19200 elements give 153600.
    return raggedFlopCheckedMul(8, *n, label);
}

// Sums the input and output bytes of the active elements plus the whole scale and bias. With 19200
// fp32 elements and 16 features, that is 76800 + 64 + 64 + 76800 = 153728.
std::optional<unsigned long> StampedLayerNorm::runtimeLogicalByteCount(uint64_t numValidExamples) const {
    if (compiled->packedRowCapacity == 0 || !rowPartition.has_value() || compiled->raggedBatchSize == 0)
        return std::nullopt;
    try {
        const std::optional<uint64_t> n =
            runtimePackedLogicalNumel(*rowPartition, compiled->raggedBatchSize, compiled->packedRowCapacity, x,
                                      "StampedLayerNorm::runtimeLogicalByteCount", numValidExamples);
        if (!n.has_value())
            return std::nullopt;
        // Has to precede the parameter sizes; otherwise an empty batch, for which runOn enqueues
        // nothing, would still be charged for scale and bias.
        if (*n == 0)
            return 0;
        uint64_t bytes = logicalTensorBytesForElements(*n, x.getDataType(), "StampedLayerNorm::runtimeLogicalByteCount input");
        bytes = raggedFlopCheckedAdd(bytes, scale.getArraySizeInBytes(), "StampedLayerNorm::runtimeLogicalByteCount scale");
        bytes = raggedFlopCheckedAdd(bytes, bias.getArraySizeInBytes(), "StampedLayerNorm::runtimeLogicalByteCount bias");
        const char *outputLabel = "StampedLayerNorm::runtimeLogicalByteCount output";
        return raggedFlopCheckedAdd(bytes, logicalTensorBytesForElements(*n, y.getDataType(), outputLabel), outputLabel);
    } catch (...) {
        // Any exception from the lookup or the checked arithmetic becomes an absent count, whereas
        // runtimeLogicalFlopCount lets it reach the caller.
        return std::nullopt;
    }
}

}  // namespace VexaImplementation
