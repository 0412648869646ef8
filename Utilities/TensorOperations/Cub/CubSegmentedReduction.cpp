// Offset-segmented value reductions; see CubSegmentedReduction.h.
#include "Utilities/TensorOperations/Cub/CubSegmentedReduction.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/TensorOperations/Cub/CubReductionTensorChecks.h"
#include "Utilities/TensorOperations/Cub/CubSegmentedReductionChecks.h"
#include "Utilities/TensorOperations/Cub/CubSegmentedReductionLaunch.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

using namespace CubReductionChecks;

// Checks a caller's output against the resolved output type and the shape derived from the values.
// Unlike the vector case, scalar values (rank 1) allow some freedom in how the output's dimensions
// are written.
void requireExpectedSegmentedOutput(const Tensor &values, const Tensor &output, const Tensor &offsets, DataType type,
                                    uint64_t numSegments) {
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(output, "output");
    CubDevicePrimitiveSupport::requireSameGpuPlacement(values, output, "input", "output");
    if (output.getDataType() != type)
        throw std::invalid_argument(
            "CUB segmented-reduction preallocated output dtype does not match the configured output dtype.");
    // For values [10,4] and 3 segments this becomes [3,4]; for values [10] it becomes [3].
    std::vector<uint64_t> expected = values.getDimensions();
    expected[0] = numSegments;
    // With feature dimensions the shape must match exactly, because each remaining axis says which
    // column a result belongs to.
    if (expected.size() > 1) {
        if (output.getDimensions() != expected)
            throw std::invalid_argument("CUB segmented-reduction vector output must have shape [num_segments,D...].");
    } else if (output.getTotalNumElements() != numSegments ||
               CubReduction::stripSingletonDimensions(output.getDimensions()) !=
                   CubReduction::stripSingletonDimensions(expected)) {
        // Reached when the element count or the layout without size-1 dimensions differs. For 3
        // segments [3], [3,1] and [1,3] pass; for 6 segments [2,3] has the right count but is
        // still refused, as its layout is not [6].
        throw std::invalid_argument(
            "CUB segmented-reduction scalar output must preserve the [num_segments] non-singleton layout.");
    }
    // Results are written while values and offsets are being read, so an in-place reduction is
    // refused.
    if (tensorStorageOverlaps(output, values) || tensorStorageOverlaps(output, offsets))
        throw std::invalid_argument("CUB segmented-reduction output storage must not overlap input or offsets storage.");
}

}  // namespace

// Accepts four operators and an optional output type. An absent type means "same as the input",
// which is not known yet, so only a given type can be checked here.
CubSegmentedReduction::CubSegmentedReduction(CubReductionOp op, std::optional<DataType> outputDataType)
    : op(op), outputDataType(outputDataType) {
    if (op != CubReductionOp::Sum && op != CubReductionOp::Min && op != CubReductionOp::Max &&
        op != CubReductionOp::Mean)
        throw std::invalid_argument("Offset-segmented CUB reduction supports sum, mean, min, and max.");
    if (outputDataType.has_value())
        requireSupportedFloatingStorageDType(*outputDataType, "segmented output");
}

// Turns the optional setting into a concrete type for one input. The three stamping methods all
// use it, so an allocated output and a caller's output follow the same rule.
DataType CubSegmentedReduction::resolveOutputDataType(DataType inputDataType) const {
    requireSupportedFloatingStorageDType(inputDataType, "segmented input");
    // A configured type wins over the input's type; for example, fp32 input with no configured
    // type resolves to fp32.
    const DataType resolved = outputDataType.value_or(inputDataType);
    requireSupportedFloatingStorageDType(resolved, "segmented output");
    return resolved;
}

bool CubSegmentedReduction::isInputDataTypeSupported(DataType t) { return isSupportedFloatingStorageDType(t); }

bool CubSegmentedReduction::isOffsetDataTypeSupported(DataType t) {
    return t == DataType::UINT32 || t == DataType::UINT64;
}

// Validates the inputs in order, values first because the offset checks take them as an argument,
// and returns the number of segments.
uint64_t CubSegmentedReduction::checkInputs(const Tensor &values, const Tensor &offsets, const Stream &stream,
                                            bool readOffsets) const {
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(values, "input");
    // Called for its refusals alone; stampValidated works out the item count itself.
    segmentedElementsPerValue(values);
    requireSupportedFloatingStorageDType(values.getDataType(), "segmented input");
    CubSegmentedReductionChecks::requireSegmentOffsets(values, offsets, stream);
    // Reads the offsets' contents, so they must already be written or queued on this stream in
    // time for the check. stampRuntimeOffsets turns it off.
    if (readOffsets)
        CubSegmentedReductionChecks::validateSegmentOffsetContentsAtStamp(values, offsets, stream);
    // Offsets hold one entry more than there are segments: 4 entries bound 3 segments. A length of
    // 0 would wrap around, so at least one entry is required.
    return offsets.getDimensions()[0] - 1;
}

// Replaces the row dimension with the segment count and allocates the output on the values' GPU.
// Shape, type and placement match by construction, so no output check follows.
std::shared_ptr<StampedCubSegmentedReduction> CubSegmentedReduction::stamp(const Tensor &values,
                                                                           const Tensor &segmentOffsets,
                                                                           const Stream &stream) const {
    const uint64_t numSegments = checkInputs(values, segmentOffsets, stream, true);
    std::vector<uint64_t> dims = values.getDimensions();
    dims[0] = numSegments;
    const Tensor output(values.getPlacement(), TensorDescriptor(resolveOutputDataType(values.getDataType()), dims));
    return stampValidated(values, output, segmentOffsets, numSegments, stream);
}

// Inputs are checked before the output because the expected shape needs the segment count they
// yield.
std::shared_ptr<StampedCubSegmentedReduction> CubSegmentedReduction::stamp(const Tensor &values, const Tensor &output,
                                                                           const Tensor &segmentOffsets,
                                                                           const Stream &stream) const {
    const uint64_t numSegments = checkInputs(values, segmentOffsets, stream, true);
    requireExpectedSegmentedOutput(values, output, segmentOffsets, resolveOutputDataType(values.getDataType()),
                                   numSegments);
    return stampValidated(values, output, segmentOffsets, numSegments, stream);
}

// Meant for offsets that GPU work fills in later. Type, shape and overlap are still checked now,
// but nothing here looks at the offset values, so the caller must ensure they are valid before the
// run reads them.
std::shared_ptr<StampedCubSegmentedReduction> CubSegmentedReduction::stampRuntimeOffsets(
    const Tensor &values, const Tensor &output, const Tensor &segmentOffsets, const Stream &stream) const {
    const uint64_t numSegments = checkInputs(values, segmentOffsets, stream, false);
    requireExpectedSegmentedOutput(values, output, segmentOffsets, resolveOutputDataType(values.getDataType()),
                                   numSegments);
    return stampValidated(values, output, segmentOffsets, numSegments, stream);
}

// Last step of all three stamping methods: applies the count limits, sizes and allocates the
// workspace, and bundles everything for later runs. It trusts numSegments as passed and does not
// compare it with the offsets.
std::shared_ptr<StampedCubSegmentedReduction> CubSegmentedReduction::stampValidated(const Tensor &values,
                                                                                    const Tensor &output,
                                                                                    const Tensor &segmentOffsets,
                                                                                    uint64_t numSegments,
                                                                                    const Stream &stream) const {
    const uint64_t numItems = values.getTotalNumElements();
    constexpr uint64_t int64Limit = 9223372036854775807ull;
    // The limit applies to rank-1 values only, where the item count equals the row count. Values
    // with feature dimensions pass this line whatever their counts.
    if (values.getDimensions().size() == 1 && (numSegments > int64Limit || numItems > int64Limit))
        throw std::invalid_argument("Scalar CUB segmented-reduction item or segment count exceeds int64 limits.");
    // Declared before the size query and the workspace allocation so that both happen while the
    // stream's GPU is selected; the scope ends on return or on an exception.
    ScopedGpu gpu(stream.getGpuNum());
    // The output is part of the query along with the input, as their types may differ when an
    // output type was configured.
    const uint64_t bytes = CubReductionInternal::queryOffsetSegmentedReductionBytes(op, values, output, segmentOffsets,
                                                                                    numItems, numSegments, stream);
    const Tensor workspace(values.getPlacement(), TensorDescriptor(DataType::UINT8, {bytes}));
    return std::make_shared<StampedCubSegmentedReduction>(op, values, output, segmentOffsets, numItems, numSegments,
                                                          bytes, workspace, stream);
}

// Stores the counts and the byte figure next to the tensors, so a run derives nothing anew and
// matches what was sized at stamping.
StampedCubSegmentedReduction::StampedCubSegmentedReduction(CubReductionOp op, const Tensor &input,
                                                           const Tensor &output, const Tensor &segmentOffsets,
                                                           uint64_t numItems, uint64_t numSegments,
                                                           uint64_t workspaceBytes, const Tensor &workspace,
                                                           const Stream &stream)
    : op(op),
      input(input),
      output(output),
      segmentOffsets(segmentOffsets),
      numItems(numItems),
      numSegments(numSegments),
      workspaceBytes(workspaceBytes),
      workspace(workspace),
      stream(stream) {
    // Checked once here against the input's placement, so runOn can hand the workspace over
    // without testing its size again.
    CubDevicePrimitiveSupport::requireTempStorage(workspace, input.getPlacement(), workspaceBytes);
}

// The stream may differ from the stamped one but must suit the input, which is tested before its
// GPU is selected. Successive runs overwrite the same output and share one workspace, so runs on
// separate streams must not overlap in time.
void StampedCubSegmentedReduction::runOn(Stream &runStream) const {
    CubReduction::requireCompatibleStream(input, runStream);
    ScopedGpu gpu(runStream.getGpuNum());
    // The offsets tensor is passed again at each run, so its contents may change between runs, but
    // the number of segments stays the one fixed at stamping.
    CubReductionInternal::launchOffsetSegmentedReduction(op, CubDevicePrimitiveSupport::mutableCubTempStoragePtr(workspace),
                                                         workspaceBytes, input, output, segmentOffsets, numItems,
                                                         numSegments, runStream);
}

// Runs on the stream given at stamping. The cast only removes the const that this method adds to
// the member.
void StampedCubSegmentedReduction::run() const { runOn(const_cast<Stream &>(stream)); }

}  // namespace VexaImplementation
