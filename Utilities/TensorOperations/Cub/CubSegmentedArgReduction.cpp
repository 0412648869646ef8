// Offset-segmented arg-reductions; see CubSegmentedArgReduction.h.
#include "Utilities/TensorOperations/Cub/CubSegmentedArgReduction.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/Cub/CubArgReductionOffsetSegmented.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/TensorOperations/Cub/CubReductionTensorChecks.h"
#include "Utilities/TensorOperations/Cub/CubSegmentedReductionChecks.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

using namespace CubReductionChecks;

// Gate for an index output supplied by the caller, used by the stamp overload that takes an output
// and by stampRuntimeOffsets. It needs numSegments from checkInputs, because the expected shape is
// derived from it.
void requireExpectedSegmentedArgOutput(const Tensor &values, const Tensor &output, const Tensor &offsets,
                                       DataType indexType, uint64_t numSegments) {
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(output, "index output");
    CubDevicePrimitiveSupport::requireSameGpuPlacement(values, output, "input", "index output");
    // The configured index type is compared exactly; a uint32 output is refused when uint64 was
    // configured, and the reverse, so no narrowing or widening takes place.
    if (output.getDataType() != indexType)
        throw std::invalid_argument("CUB segmented arg-reduction output dtype does not match the configured index dtype.");
    // Only the first dimension changes: values [10,4] with 4 offsets make 3 segments, so the
    // output must be [3,4], one index per segment and column. The rank must match too, so [12] or
    // [3,4,1] is refused.
    std::vector<uint64_t> expected = values.getDimensions();
    expected[0] = numSegments;
    if (output.getDimensions() != expected)
        throw std::invalid_argument("CUB segmented arg-reduction output must have shape [num_segments,D...].");
    // The reduction reads values and offsets while it writes indices, so shared storage could
    // overwrite input that is still to be read.
    if (tensorStorageOverlaps(output, values) || tensorStorageOverlaps(output, offsets))
        throw std::invalid_argument(
            "CUB segmented arg-reduction output storage must not overlap input or offsets storage.");
}

}  // namespace

// Refuses a bad operator or index type at construction, so the stamping methods use both members
// without checking them again.
CubSegmentedArgReduction::CubSegmentedArgReduction(CubArgReductionOp op, DataType indexDataType)
    : op(op), indexDataType(indexDataType) {
    requireSupportedCubArgReductionOp(op);
    if (indexDataType != DataType::UINT32 && indexDataType != DataType::UINT64)
        throw std::invalid_argument("CUB arg reduction index output dtype must be UINT32 or UINT64.");
}

bool CubSegmentedArgReduction::isInputDataTypeSupported(DataType t) { return isSupportedFloatingStorageDType(t); }

// A query for callers who want to test a type beforehand; checkInputs does not call it and goes
// through requireSegmentOffsets instead.
bool CubSegmentedArgReduction::isOffsetDataTypeSupported(DataType t) {
    return t == DataType::UINT32 || t == DataType::UINT64;
}

// Common first step of the three stamping methods: checks values before offsets and returns the
// segment count that the output shape, the size query and the launch all depend on.
uint64_t CubSegmentedArgReduction::checkInputs(const Tensor &values, const Tensor &offsets, const Stream &stream,
                                               bool readOffsets) const {
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(values, "input");
    // Nothing is kept from this call; it matters here only through the shapes it refuses.
    segmentedElementsPerValue(values);
    requireSupportedFloatingStorageDType(values.getDataType(), "segmented arg input");
    CubSegmentedReductionChecks::requireSegmentOffsets(values, offsets, stream);
    // The content check has to wait for the GPU data, so it is skipped for offsets that may not
    // have been written yet. Their correctness is then the caller's duty.
    if (readOffsets)
        CubSegmentedReductionChecks::validateSegmentOffsetContentsAtStamp(values, offsets, stream);
    // N segments are bounded by N+1 offsets, so 5 offsets give 4 segments. The subtraction is
    // unsigned and needs a length of at least 1, as 0 would wrap to 2^64-1.
    return offsets.getDimensions()[0] - 1;
}

// The output is built here from the values' placement, the index type and the segment count, so it
// skips requireExpectedSegmentedArgOutput. Callers reach it through getOutputTensor.
std::shared_ptr<StampedCubSegmentedArgReduction> CubSegmentedArgReduction::stamp(const Tensor &values,
                                                                                 const Tensor &segmentOffsets,
                                                                                 const Stream &stream) const {
    const uint64_t numSegments = checkInputs(values, segmentOffsets, stream, true);
    std::vector<uint64_t> dims = values.getDimensions();
    dims[0] = numSegments;
    const Tensor output(values.getPlacement(), TensorDescriptor(indexDataType, dims));
    return stampValidated(values, output, segmentOffsets, numSegments, stream);
}

std::shared_ptr<StampedCubSegmentedArgReduction> CubSegmentedArgReduction::stamp(const Tensor &values,
                                                                                 const Tensor &output,
                                                                                 const Tensor &segmentOffsets,
                                                                                 const Stream &stream) const {
    const uint64_t numSegments = checkInputs(values, segmentOffsets, stream, true);
    requireExpectedSegmentedArgOutput(values, output, segmentOffsets, indexDataType, numSegments);
    return stampValidated(values, output, segmentOffsets, numSegments, stream);
}

// Differs from the stamp overload with an output only in passing false for readOffsets; the number
// of offsets is still fixed now, since it sizes the output and the workspace.
std::shared_ptr<StampedCubSegmentedArgReduction> CubSegmentedArgReduction::stampRuntimeOffsets(
    const Tensor &values, const Tensor &output, const Tensor &segmentOffsets, const Stream &stream) const {
    const uint64_t numSegments = checkInputs(values, segmentOffsets, stream, false);
    requireExpectedSegmentedArgOutput(values, output, segmentOffsets, indexDataType, numSegments);
    return stampValidated(values, output, segmentOffsets, numSegments, stream);
}

// Repeats none of the tensor checks, so a direct caller must have done them and must pass the
// offsets length minus one as numSegments.
std::shared_ptr<StampedCubSegmentedArgReduction> CubSegmentedArgReduction::stampValidated(
    const Tensor &values, const Tensor &output, const Tensor &segmentOffsets, uint64_t numSegments,
    const Stream &stream) const {
    // Packed positions run from 0 to the element count minus 1, and all ones marks an empty
    // segment. With 4294967295 elements the largest position is 4294967294, which leaves
    // 0xFFFFFFFF free; one more element would make a real position look like the marker.
    if (indexDataType == DataType::UINT32 && values.getTotalNumElements() > 4294967295ull)
        throw std::invalid_argument("CUB segmented arg-reduction packed index domain does not fit in UINT32.");
    if (numSegments > 9223372036854775807ull)
        throw std::invalid_argument("CUB segmented arg-reduction segment count exceeds int64 limits.");
    ScopedGpu gpu(stream.getGpuNum());
    // The size is asked for with the same operator, tensors and count that the launch later
    // receives, so the figure fits every run of the stamped object.
    const uint64_t bytes = CubReductionInternal::queryOffsetSegmentedArgReductionBytes(op, values, output,
                                                                                       segmentOffsets, numSegments,
                                                                                       stream);
    // Allocated once at stamping, which lets runOn enqueue without allocating.
    const Tensor workspace(values.getPlacement(), TensorDescriptor(DataType::UINT8, {bytes}));
    return std::make_shared<StampedCubSegmentedArgReduction>(op, values, output, segmentOffsets, numSegments, bytes,
                                                             workspace, stream);
}

StampedCubSegmentedArgReduction::StampedCubSegmentedArgReduction(CubArgReductionOp op, const Tensor &input,
                                                                 const Tensor &output, const Tensor &segmentOffsets,
                                                                 uint64_t numSegments, uint64_t workspaceBytes,
                                                                 const Tensor &workspace, const Stream &stream)
    : op(op),
      input(input),
      output(output),
      segmentOffsets(segmentOffsets),
      numSegments(numSegments),
      workspaceBytes(workspaceBytes),
      workspace(workspace),
      stream(stream) {
    // The constructor is public, so a workspace from elsewhere is checked against the placement
    // and byte count here instead of at each run.
    CubDevicePrimitiveSupport::requireTempStorage(workspace, input.getPlacement(), workspaceBytes);
}

// May be called repeatedly, and each call uses the same output and workspace. Runs on different
// streams therefore have to be ordered by the caller.
void StampedCubSegmentedArgReduction::runOn(Stream &runStream) const {
    CubReduction::requireCompatibleStream(input, runStream);
    ScopedGpu gpu(runStream.getGpuNum());
    CubReductionInternal::launchOffsetSegmentedArgReduction(
        op, CubDevicePrimitiveSupport::mutableCubTempStoragePtr(workspace), workspaceBytes, input, output,
        segmentOffsets, numSegments, runStream);
}

// The stored stream is const inside this const method while runOn takes a mutable reference. The
// cast is well defined for objects made by stampValidated, since make_shared creates them
// non-const.
void StampedCubSegmentedArgReduction::run() const { runOn(const_cast<Stream &>(stream)); }

}  // namespace VexaImplementation
