// Entry points of the segmented scans and arg-scans: validation, plans and the element-type
// dispatch into the typed halves (CubScanTypedLaunch.h).
#include "Utilities/TensorOperations/Cub/CubSegmentedScan.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveDTypes.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Cub/CubScanTypedLaunch.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

using CubScanInternal::dispatchScanElementType;

namespace {

// Validates segmented scans and arg-scans, sizes their workspace and passes them to typed code
// chosen by the input's element type. Uniform segments are given by a count and a size, the others
// by an offsets tensor. A prepare call checks the tensors and returns a plan with the placement,
// types, counts, codes and workspace bytes. The caller then brings a workspace of that size to the
// matching run call, which validates the tensors again and compares them with the plan before
// launching. Empty scans are still validated and ask for one byte, but launch nothing.
constexpr const char *uniformScanName = "CUB segmented-uniform scan";
constexpr const char *uniformArgScanName = "CUB segmented-uniform arg scan";
// Handed to the element-type dispatcher by the uniform scans, the offset scans and the offset
// arg-scans alike. The two offset families run requireDType first with their own prefix, so an
// unsupported type is reported there under that wording.
constexpr const char *unsupportedSegmentedExclusiveSumDType = "Unsupported CUB exclusive-sum dtype ";
constexpr const char *unsupportedSegmentedScanDType = "Unsupported CUB segmented scan dtype ";
constexpr const char *unsupportedSegmentedArgScanDType = "Unsupported CUB segmented arg scan dtype ";
constexpr const char *unsupportedUniformArgScanDType = "Unsupported CUB segmented-uniform arg scan dtype ";
constexpr const char *argScanInputName = "segmented arg scan input";
constexpr const char *argScanOutputName = "segmented arg scan output";

// Uniform scans that pass validateUniformGeometry are empty just when both counts are zero, since
// a non-zero segment count needs a non-zero size and so a non-zero item count. The offset scans
// have no such rule in this file, so either count may be the zero one.
bool isEmpty(uint64_t numItems, uint64_t numSegments) { return numItems == 0 || numSegments == 0; }

void requireSegmentedScanOp(CubScanOp op) {
    // A range test on the raw code, which treats Product as the highest valid value. An enumerator
    // placed after Product is refused until this bound moves with it.
    if (static_cast<uint8_t>(op) > static_cast<uint8_t>(CubScanOp::Product))
        throw std::invalid_argument("Unsupported CUB segmented scan op.");
}

void requireSegmentedScanDirection(CubScanDirection direction) {
    // Reverse is the upper bound here, so the order of the enumerators matters as it does for the
    // scan operations.
    if (static_cast<uint8_t>(direction) > static_cast<uint8_t>(CubScanDirection::Reverse))
        throw std::invalid_argument("Unsupported CUB segmented scan direction.");
}

void requireSegmentedArgScanOp(CubArgScanOp op) {
    // Arg-scans have their own operation enum, bounded by Max; a CubScanOp code must not be tested
    // against this limit.
    if (static_cast<uint8_t>(op) > static_cast<uint8_t>(CubArgScanOp::Max))
        throw std::invalid_argument("Unsupported CUB segmented arg scan op.");
}

void requireDType(DataType dataType, const char *refusalPrefix) {
    // The prefixes end in a space because the type's name and a full stop are appended to them.
    if (!isCubScanDTypeSupported(dataType))
        throw std::invalid_argument(refusalPrefix + CubDevicePrimitiveSupport::dtypeName(dataType) + ".");
}

int64_t signedCount(uint64_t count, const char *name) {
    // The cast relies on checkedCubInt64Count to refuse counts above the int64_t range; unchecked,
    // 2^63 would turn negative.
    return static_cast<int64_t>(CubDevicePrimitiveSupport::checkedCubInt64Count(count, name));
}

/// The geometry rules of uniform segments: no segments means no items; otherwise a non-zero segment
/// size whose product with the segment count is exactly numItems.
void validateUniformGeometry(uint64_t numItems, uint64_t numSegments, uint64_t segmentSize, const char *name) {
    if (numSegments == 0) {
        if (numItems != 0)
            throw std::invalid_argument(std::string(name) +
                                        " requires num_items to be zero when num_segments is zero.");
        // The segment size is not looked at in this case, so zero segments of any size are
        // accepted as an empty scan.
        return;
    }
    // Tested apart from the product below, because 5 segments of size 0 would otherwise agree with
    // numItems == 0.
    if (segmentSize == 0)
        throw std::invalid_argument(std::string(name) +
                                    " requires non-zero segment_size when num_segments is non-zero.");
    uint64_t product = 0;
    // 4 segments of 8 need exactly 32 items; 33 is refused, as there is no partial last segment.
    // The overflow test is needed because 2^33 segments of 2^31 items wrap to 0 in 64 bits, which
    // would match numItems == 0.
    if (__builtin_mul_overflow(numSegments, segmentSize, &product) || product != numItems)
        throw std::invalid_argument(std::string(name) + " requires num_items == num_segments * segment_size.");
    // Called for the exception alone. Passing here is what lets
    // prepareCubDeviceSegmentedUniformScan cast both numbers to int64_t without checking again.
    CubDevicePrimitiveSupport::checkedCubInt64Count(numSegments, "num_segments");
    CubDevicePrimitiveSupport::checkedCubInt64Count(segmentSize, "segment_size");
}

void validateUniformSegmentedSum(const Tensor &input, const Tensor &output, uint64_t numItems, uint64_t numSegments,
                                 uint64_t segmentSize, const char *name) {
    // Used by both the prepare and the run call, so the tensors given at run time meet the same
    // rules as those the plan was sized for. The tensor checks come first, so with several errors
    // the tensor one is reported.
    CubDevicePrimitiveSupport::validateExclusiveSum(input, output, numItems);
    validateUniformGeometry(numItems, numSegments, segmentSize, name);
}

void validateUniformSegmentedArgScan(const Tensor &input, const Tensor &output, uint64_t numItems,
                                     uint64_t numSegments, uint64_t segmentSize, const char *name) {
    // Checks tensors and geometry but not the input's element type; both callers follow it with
    // requireDType.
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(input, argScanInputName);
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(output, argScanOutputName);
    CubDevicePrimitiveSupport::requireSameGpuPlacement(input, output, argScanInputName, argScanOutputName);
    CubDevicePrimitiveSupport::requireStorageForNumItems(input, argScanInputName, numItems);
    CubDevicePrimitiveSupport::requireStorageForNumItems(output, argScanOutputName, numItems);
    // The result type is fixed at UINT32 whatever the input's element type is.
    if (output.getDataType() != DataType::UINT32)
        throw std::invalid_argument("CUB segmented arg scan output dtype must be UINT32.");
    validateUniformGeometry(numItems, numSegments, segmentSize, name);
}

void validateSegmentedScan(const Tensor &input, const Tensor &output, const Tensor &segmentOffsets,
                           uint64_t numItems, uint64_t numSegments) {
    // The tensor and offsets rules are those of the segmented exclusive sum and serve every scan
    // operation here; the element type is then tested separately, to give a message that speaks of
    // scans.
    CubDevicePrimitiveSupport::validateSegmentedExclusiveSum(input, output, segmentOffsets, numItems, numSegments);
    requireDType(input.getDataType(), unsupportedSegmentedScanDType);
}

void validateSegmentedArgScan(const Tensor &input, const Tensor &output, const Tensor &segmentOffsets,
                              uint64_t numItems, uint64_t numSegments) {
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(input, argScanInputName);
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(output, argScanOutputName);
    CubDevicePrimitiveSupport::requireStorageForNumItems(input, argScanInputName, numItems);
    CubDevicePrimitiveSupport::requireStorageForNumItems(output, argScanOutputName, numItems);
    // The offsets are validated against the input, the item count and the segment count together,
    // since they make sense only in relation to all three.
    CubDevicePrimitiveSupport::validateSegmentOffsets(input, segmentOffsets, numItems, numSegments,
                                                      std::string(argScanInputName));
    CubDevicePrimitiveSupport::requireSameGpuPlacement(input, output, argScanInputName, argScanOutputName);
    if (output.getDataType() != DataType::UINT32)
        throw std::invalid_argument("CUB segmented arg scan output dtype must be UINT32.");
    // Comes last, so storage, offsets and output type errors are reported before an unsupported
    // element type.
    requireDType(input.getDataType(), unsupportedSegmentedArgScanDType);
}

// Keeps a plan from asking for an empty workspace: 0 becomes 1, while 300 stays 300.
uint64_t atLeastOne(uint64_t bytes) { return bytes == 0 ? 1 : bytes; }

/// Records in `plan` what every segmented scan's plan keeps of its call.
template <typename Plan, typename Op>
void recordCall(Plan &plan, const Tensor &input, uint64_t numItems, uint64_t numSegments, Op op, CubScanMode mode,
                CubScanDirection direction) {
    // Placement and type come from the input alone; nothing about the output is stored, so the run
    // calls have to validate the output afresh. Callers add what differs between the families: the
    // segment size for uniform segments, the offsets' type for the others.
    plan.placement = input.getPlacement();
    plan.dtype = input.getDataType();
    plan.numItems = numItems;
    plan.numSegments = numSegments;
    plan.op = op;
    plan.mode = mode;
    plan.direction = direction;
}

}  // namespace

// ---- Uniform segmented scans ----

CubDeviceSegmentedUniformScanPlan prepareCubDeviceSegmentedUniformScan(const Tensor &input, const Tensor &output,
                                                                       uint64_t numItems, uint64_t numSegments,
                                                                       uint64_t segmentSize, CubScanOp op,
                                                                       CubScanMode mode, CubScanDirection direction) {
    // Runs before the plan is filled, so a bad tensor or geometry throws and no plan comes back.
    validateUniformSegmentedSum(input, output, numItems, numSegments, segmentSize, uniformScanName);
    CubDeviceSegmentedUniformScanPlan plan;
    recordCall(plan, input, numItems, numSegments, op, mode, direction);
    plan.segmentSize = segmentSize;
    if (isEmpty(numItems, numSegments)) {
        plan.tempStorageBytes = 1;  // codes unchecked: an empty scan never runs them
        return plan;
    }
    // Checked ahead of the dispatch, so the typed query is not reached with a code outside the
    // enum.
    requireSegmentedScanOp(op);
    requireSegmentedScanDirection(direction);
    // The dispatcher calls the lambda with a tag whose nested Type is the C++ element type. The
    // lambda is generic, so its body is instantiated per type and T selects the matching query.
    plan.tempStorageBytes = atLeastOne(dispatchScanElementType(plan.dtype, unsupportedSegmentedExclusiveSumDType, [&](auto tag) {
        using T = typename decltype(tag)::Type;
        // Plain casts are enough, because validateUniformGeometry has already bounded both
        // numbers.
        return CubScanInternal::queryUniformSegmentedScanBytes<T>(input, output, static_cast<int64_t>(numSegments),
                                                                  static_cast<int64_t>(segmentSize), op, mode,
                                                                  direction);
    }));
    return plan;
}

uint64_t cubDeviceSegmentedUniformScanTempBytes(const Tensor &input, const Tensor &output, uint64_t numItems,
                                                uint64_t numSegments, uint64_t segmentSize, CubScanOp op,
                                                CubScanMode mode, CubScanDirection direction) {
    // Goes through the whole prepare step and keeps just the size, so it throws in the same cases
    // and cannot disagree with the plan.
    return prepareCubDeviceSegmentedUniformScan(input, output, numItems, numSegments, segmentSize, op, mode,
                                                direction)
        .tempStorageBytes;
}

void cubDeviceSegmentedUniformScan(const CubDeviceSegmentedUniformScanPlan &plan, const Tensor &tempStorage,
                                   const Tensor &input, Tensor &output, Stream &stream) {
    // The counts come from the plan while the tensors come from the caller, who may pass other
    // tensors than at prepare time; their storage must therefore be checked against the plan's
    // item count again.
    validateUniformSegmentedSum(input, output, plan.numItems, plan.numSegments, plan.segmentSize, uniformScanName);
    // The workspace size was queried for this element type and placement. A plan made for FP32
    // input, for example, is refused for FP16 input even if the item counts agree.
    if (input.getPlacement() != plan.placement || input.getDataType() != plan.dtype)
        throw std::invalid_argument("CUB segmented-uniform scan plan is not compatible with the provided tensors.");
    // Stands before the empty exit, so even an empty scan must bring a workspace that meets the
    // plan's one byte.
    CubDevicePrimitiveSupport::requireTempStorage(tempStorage, plan.placement, plan.tempStorageBytes);
    if (isEmpty(plan.numItems, plan.numSegments))
        return;
    // The plan's fields are open to callers, so its codes are tested again here and not taken over
    // from the prepare call.
    requireSegmentedScanOp(plan.op);
    void *workspace = CubDevicePrimitiveSupport::mutableCubTempStoragePtr(tempStorage);
    requireSegmentedScanDirection(plan.direction);
    dispatchScanElementType(plan.dtype, unsupportedSegmentedExclusiveSumDType, [&](auto tag) {
        using T = typename decltype(tag)::Type;
        // The typed half gets the raw workspace pointer and the native stream handle, unlike the
        // arg-scan launch further down, which passes the Tensor and the Stream.
        CubScanInternal::runUniformSegmentedScan<T>(plan, workspace, input, output, stream.getStream());
    });
}

// ---- Uniform segmented arg-scans ----

namespace {

uint64_t uniformArgScanTempBytes(const Tensor &input, const Tensor &output, uint64_t numItems, uint64_t numSegments,
                                 uint64_t segmentSize, CubArgScanOp op, CubScanMode mode,
                                 CubScanDirection direction) {
    // Shared by the prepare call and the size query, so both apply the same checks and arrive at
    // the same number.
    validateUniformSegmentedArgScan(input, output, numItems, numSegments, segmentSize, uniformArgScanName);
    requireDType(input.getDataType(), unsupportedUniformArgScanDType);
    // Leaves before the operation code is checked and before any typed query, as an empty scan
    // needs neither.
    if (isEmpty(numItems, numSegments))
        return 1;
    requireSegmentedArgScanOp(op);
    // An arg-scan needs room for its pairs on top of the scan's own scratch space. This part
    // depends on the item count alone, not on the element type.
    const uint64_t pairBytes =
        CubScanInternal::argScanPairStorageBytes(numItems, "CUB segmented arg scan pair workspace size overflow.");
    const int64_t cubSegments = signedCount(numSegments, "num_segments");
    const int64_t size = signedCount(segmentSize, "segment_size");
    // The plan asks for one block that covers both parts: 800 bytes of pairs and a query result of
    // 256 would give 1056.
    return pairBytes +
           dispatchScanElementType(input.getDataType(), unsupportedUniformArgScanDType, [&](auto tag) {
               using T = typename decltype(tag)::Type;
               return CubScanInternal::queryUniformSegmentedArgScanBytes<T>(input, numItems, cubSegments, size, op,
                                                                            mode, direction);
           });
}

}  // namespace

CubDeviceSegmentedUniformArgScanPlan prepareCubDeviceSegmentedUniformArgScan(const Tensor &input,
                                                                             const Tensor &output, uint64_t numItems,
                                                                             uint64_t numSegments,
                                                                             uint64_t segmentSize, CubArgScanOp op,
                                                                             CubScanMode mode,
                                                                             CubScanDirection direction) {
    CubDeviceSegmentedUniformArgScanPlan plan;
    // Sizing includes validation, so it comes first and the call is recorded after the tensors
    // have passed.
    plan.tempStorageBytes =
        uniformArgScanTempBytes(input, output, numItems, numSegments, segmentSize, op, mode, direction);
    recordCall(plan, input, numItems, numSegments, op, mode, direction);
    plan.segmentSize = segmentSize;
    return plan;
}

uint64_t cubDeviceSegmentedUniformArgScanTempBytes(const Tensor &input, const Tensor &output, uint64_t numItems,
                                                   uint64_t numSegments, uint64_t segmentSize, CubArgScanOp op,
                                                   CubScanMode mode, CubScanDirection direction) {
    // Calls the sizing helper directly, as no plan has to be filled for a bare size.
    return uniformArgScanTempBytes(input, output, numItems, numSegments, segmentSize, op, mode, direction);
}

void cubDeviceSegmentedUniformArgScan(const CubDeviceSegmentedUniformArgScanPlan &plan, const Tensor &tempStorage,
                                      const Tensor &input, Tensor &output, Stream &stream) {
    // Repeats the prepare-time checks with the plan's counts and segment size, because input and
    // output are supplied anew on each run.
    validateUniformSegmentedArgScan(input, output, plan.numItems, plan.numSegments, plan.segmentSize,
                                    uniformArgScanName);
    if (input.getPlacement() != plan.placement || input.getDataType() != plan.dtype)
        throw std::invalid_argument(
            "CUB segmented-uniform arg scan plan is not compatible with the provided tensors.");
    // Follows the plan comparison, so a tensor whose type differs from the plan's is reported as
    // incompatible, not as unsupported.
    requireDType(input.getDataType(), unsupportedUniformArgScanDType);
    CubDevicePrimitiveSupport::requireTempStorage(tempStorage, plan.placement, plan.tempStorageBytes);
    if (isEmpty(plan.numItems, plan.numSegments))
        return;
    requireSegmentedArgScanOp(plan.op);
    dispatchScanElementType(plan.dtype, unsupportedUniformArgScanDType, [&](auto tag) {
        using T = typename decltype(tag)::Type;
        // Receives the whole workspace tensor, which holds the pair storage as well as the scan's
        // scratch space, so the typed half has to divide it the way the sizing helper added it up.
        CubScanInternal::runUniformSegmentedArgScan<T>(plan, tempStorage, input, output, stream);
    });
}

// ---- Offset-segmented scans ----

CubDeviceSegmentedScanPlan prepareCubDeviceSegmentedScan(const Tensor &input, const Tensor &output,
                                                         const Tensor &segmentOffsets, uint64_t numItems,
                                                         uint64_t numSegments, CubScanOp op, CubScanMode mode,
                                                         CubScanDirection direction) {
    // Offsets are validated along with input and output, before their type is read into the plan.
    validateSegmentedScan(input, output, segmentOffsets, numItems, numSegments);
    CubDeviceSegmentedScanPlan plan;
    recordCall(plan, input, numItems, numSegments, op, mode, direction);
    // Kept because the workspace query sees the offsets; the run call refuses a plan made with
    // UINT32 offsets when it is given UINT64 ones.
    plan.offsetDtype = segmentOffsets.getDataType();
    if (isEmpty(numItems, numSegments)) {
        // Matches atLeastOne, so empty and non-empty plans both ask for at least one byte.
        plan.tempStorageBytes = 1;
        return plan;
    }
    requireSegmentedScanOp(op);
    // Converted with a check here, as there is no uniform geometry test on this path to bound the
    // segment count first.
    const int64_t cubSegments = signedCount(numSegments, "num_segments");
    plan.tempStorageBytes = atLeastOne(dispatchScanElementType(plan.dtype, unsupportedSegmentedExclusiveSumDType, [&](auto tag) {
        using T = typename decltype(tag)::Type;
        // The query takes the segment count in signed form but the item count as it came, so the
        // two are not interchangeable in type.
        return CubScanInternal::querySegmentedScanBytes<T>(input, output, segmentOffsets, numItems, cubSegments, op,
                                                           mode, direction);
    }));
    return plan;
}

uint64_t cubDeviceSegmentedScanTempBytes(const Tensor &input, const Tensor &output, const Tensor &segmentOffsets,
                                         uint64_t numItems, uint64_t numSegments, CubScanOp op, CubScanMode mode,
                                         CubScanDirection direction) {
    // The offsets tensor is needed even for a bare size, since prepare validates it and the typed
    // query receives it.
    return prepareCubDeviceSegmentedScan(input, output, segmentOffsets, numItems, numSegments, op, mode, direction)
        .tempStorageBytes;
}

void cubDeviceSegmentedScan(const CubDeviceSegmentedScanPlan &plan, const Tensor &tempStorage, const Tensor &input,
                            Tensor &output, const Tensor &segmentOffsets, Stream &stream) {
    validateSegmentedScan(input, output, segmentOffsets, plan.numItems, plan.numSegments);
    // Adds the offsets' type to the comparison made for uniform scans. The offsets' contents are
    // not part of the plan, so other offsets of the same type and counts can be used with it.
    if (input.getPlacement() != plan.placement || input.getDataType() != plan.dtype ||
        segmentOffsets.getDataType() != plan.offsetDtype)
        throw std::invalid_argument("CUB segmented scan plan is not compatible with the provided tensors.");
    // The placement is the one recorded from the input, so the workspace is checked against the
    // device the scan runs on.
    CubDevicePrimitiveSupport::requireTempStorage(tempStorage, plan.placement, plan.tempStorageBytes);
    if (isEmpty(plan.numItems, plan.numSegments))
        return;
    requireSegmentedScanOp(plan.op);
    // Derived again from the plan's unsigned count, since the plan does not store the signed form.
    const int64_t cubSegments = signedCount(plan.numSegments, "num_segments");
    void *workspace = CubDevicePrimitiveSupport::mutableCubTempStoragePtr(tempStorage);
    dispatchScanElementType(plan.dtype, unsupportedSegmentedExclusiveSumDType, [&](auto tag) {
        using T = typename decltype(tag)::Type;
        // The plan carries operation, mode and direction to the typed half; the signed segment
        // count travels beside it.
        CubScanInternal::runSegmentedScan<T>(plan, workspace, input, output, segmentOffsets, cubSegments,
                                             stream.getStream());
    });
}

// ---- Offset-segmented arg-scans ----

namespace {

uint64_t segmentedArgScanTempBytes(const Tensor &input, const Tensor &output, const Tensor &segmentOffsets,
                                   uint64_t numItems, uint64_t numSegments, CubArgScanOp op, CubScanMode mode,
                                   CubScanDirection direction) {
    // Covers the element type too, so unlike the uniform helper this one needs no separate
    // requireDType call.
    validateSegmentedArgScan(input, output, segmentOffsets, numItems, numSegments);
    if (isEmpty(numItems, numSegments))
        return 1;
    // Placed after the empty exit, so an empty arg-scan is sized without its operation code being
    // looked at.
    requireSegmentedArgScanOp(op);
    const uint64_t pairBytes =
        CubScanInternal::argScanPairStorageBytes(numItems, "CUB segmented arg scan pair workspace size overflow.");
    const int64_t cubSegments = signedCount(numSegments, "num_segments");
    // The lower bound applies to the sum of pair storage and typed query, not to each part.
    return atLeastOne(
        pairBytes + dispatchScanElementType(input.getDataType(), unsupportedSegmentedExclusiveSumDType, [&](auto tag) {
            using T = typename decltype(tag)::Type;
            return CubScanInternal::querySegmentedArgScanBytes<T>(input, segmentOffsets, numItems, cubSegments, op,
                                                                  mode, direction);
        }));
}

}  // namespace

CubDeviceSegmentedArgScanPlan prepareCubDeviceSegmentedArgScan(const Tensor &input, const Tensor &output,
                                                               const Tensor &segmentOffsets, uint64_t numItems,
                                                               uint64_t numSegments, CubArgScanOp op,
                                                               CubScanMode mode, CubScanDirection direction) {
    CubDeviceSegmentedArgScanPlan plan;
    // As in the uniform version, a refused call throws here, before anything is recorded.
    plan.tempStorageBytes =
        segmentedArgScanTempBytes(input, output, segmentOffsets, numItems, numSegments, op, mode, direction);
    recordCall(plan, input, numItems, numSegments, op, mode, direction);
    // recordCall does not see the offsets, so their type has to be added here for the run call to
    // compare.
    plan.offsetDtype = segmentOffsets.getDataType();
    return plan;
}

uint64_t cubDeviceSegmentedArgScanTempBytes(const Tensor &input, const Tensor &output, const Tensor &segmentOffsets,
                                            uint64_t numItems, uint64_t numSegments, CubArgScanOp op,
                                            CubScanMode mode, CubScanDirection direction) {
    // Yields the same number that a plan for these arguments would carry, since both come from
    // this helper.
    return segmentedArgScanTempBytes(input, output, segmentOffsets, numItems, numSegments, op, mode, direction);
}

void cubDeviceSegmentedArgScan(const CubDeviceSegmentedArgScanPlan &plan, const Tensor &tempStorage,
                               const Tensor &input, Tensor &output, const Tensor &segmentOffsets, Stream &stream) {
    // Rechecks the offsets tensor as well, using the plan's counts; a tensor that no longer fits
    // them is refused before the workspace is touched.
    validateSegmentedArgScan(input, output, segmentOffsets, plan.numItems, plan.numSegments);
    // All three must agree with prepare time, because the scratch size was queried for this
    // element type and these offsets.
    if (input.getPlacement() != plan.placement || input.getDataType() != plan.dtype ||
        segmentOffsets.getDataType() != plan.offsetDtype)
        throw std::invalid_argument("CUB segmented arg scan plan is not compatible with the provided tensors.");
    CubDevicePrimitiveSupport::requireTempStorage(tempStorage, plan.placement, plan.tempStorageBytes);
    // By now tensors, plan and workspace have been checked, so an empty call still reports
    // mismatched arguments before it returns without work.
    if (isEmpty(plan.numItems, plan.numSegments))
        return;
    requireSegmentedArgScanOp(plan.op);
    // Dispatches on the plan's type, which the comparison above has shown to equal the input's, so
    // T fits both the data and the workspace size.
    dispatchScanElementType(plan.dtype, unsupportedSegmentedExclusiveSumDType, [&](auto tag) {
        using T = typename decltype(tag)::Type;
        CubScanInternal::runSegmentedArgScan<T>(plan, tempStorage, input, output, segmentOffsets, stream);
    });
}

}  // namespace VexaImplementation
