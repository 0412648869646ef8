// Entry points of the device scans and arg-scans: validation, plans and the element-type dispatch
// into the typed halves (CubScanTypedLaunch.h).
#include "Utilities/TensorOperations/Cub/CubScan.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveDTypes.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Cub/CubScanTypedLaunch.h"

#include <stdexcept>

namespace VexaImplementation {

using CubScanInternal::dispatchScanElementType;

namespace {

// Validates the tensors of scans and arg-scans, sizes their temporary storage, and forwards the
// work to code typed by element. A caller first prepares a plan, allocates at least its byte
// count, then runs the scan with that plan. The run repeats the tensor checks and compares
// placement and element type with the plan, because the tensors passed then need not be the ones
// it was prepared from. Empty scans pass the tensor checks but launch nothing.
constexpr const char *unsupportedExclusiveSumDType = "Unsupported CUB exclusive-sum dtype ";
// Shared by the explicit type check and the dispatch, so both name an unsupported type with the
// same words.
constexpr const char *unsupportedArgScanDType = "Unsupported CUB arg scan dtype ";

void requireScanOp(CubScanOp op) {
    // An enum variable can hold a code that names no enumerator, for instance after a cast, so the
    // numeric value is compared.
    if (static_cast<uint8_t>(op) > static_cast<uint8_t>(CubScanOp::Product))
        throw std::invalid_argument("Unsupported CUB scan op.");
}

void requireScanDirection(CubScanDirection direction) {
    if (static_cast<uint8_t>(direction) > static_cast<uint8_t>(CubScanDirection::Reverse))
        throw std::invalid_argument("Unsupported CUB scan direction.");
}

void requireArgScanOp(CubArgScanOp op) {
    if (static_cast<uint8_t>(op) > static_cast<uint8_t>(CubArgScanOp::Max))
        throw std::invalid_argument("Unsupported CUB arg scan op.");
}

// Both tensors must be dense, on the same GPU placement and large enough for numItems. The output
// holds indices, so its type is fixed whatever the input's is.
void validateArgScanTensors(const Tensor &input, const Tensor &output, uint64_t numItems) {
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(input, "arg scan input");
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(output, "arg scan output");
    CubDevicePrimitiveSupport::requireSameGpuPlacement(input, output, "arg scan input", "arg scan output");
    CubDevicePrimitiveSupport::requireStorageForNumItems(input, "arg scan input", numItems);
    CubDevicePrimitiveSupport::requireStorageForNumItems(output, "arg scan output", numItems);
    if (output.getDataType() != DataType::UINT32)
        throw std::invalid_argument("CUB arg scan output dtype must be UINT32.");
}

void requireArgScanDType(DataType dataType) {
    if (!isCubScanDTypeSupported(dataType))
        throw std::invalid_argument(std::string(unsupportedArgScanDType) +
                                    CubDevicePrimitiveSupport::dtypeName(dataType) + ".");
}

}  // namespace

// ---- Device scans ----

CubDeviceScanPlan prepareCubDeviceScan(const Tensor &input, const Tensor &output, uint64_t numItems, CubScanOp op,
                                       CubScanMode mode, CubScanDirection direction) {
    // Used for every op and mode, not just exclusive sums.
    CubDevicePrimitiveSupport::validateExclusiveSum(input, output, numItems);
    CubDeviceScanPlan plan;
    plan.placement = input.getPlacement();
    plan.dataType = input.getDataType();
    plan.numItems = numItems;
    plan.op = op;
    plan.mode = mode;
    plan.direction = direction;
    // Returns before the element-type dispatch as well, so no size query is made for an empty
    // scan.
    if (numItems == 0) {
        plan.tempStorageBytes = 1;  // codes unchecked: an empty scan never runs them
        return plan;
    }
    requireScanOp(op);
    // The count goes through its check before being narrowed to int, since the typed scans take an
    // int count.
    const int cubItems = static_cast<int>(CubDevicePrimitiveSupport::checkedCubNumItems(numItems));
    requireScanDirection(direction);
    // The tag carries the C++ type chosen for the runtime data type, so the lambda is instantiated
    // per element type and returns the byte count for that one.
    plan.tempStorageBytes = dispatchScanElementType(plan.dataType, unsupportedExclusiveSumDType, [&](auto tag) {
        using T = typename decltype(tag)::Type;
        return CubScanInternal::queryDeviceScanBytes<T>(input, output, cubItems, op, mode, direction);
    });
    return plan;
}

uint64_t cubDeviceScanTempBytes(const Tensor &input, const Tensor &output, uint64_t numItems, CubScanOp op,
                                CubScanMode mode, CubScanDirection direction) {
    // Runs the whole preparation and keeps only the size, so it throws in the same cases.
    return prepareCubDeviceScan(input, output, numItems, op, mode, direction).tempStorageBytes;
}

void cubDeviceScan(const CubDeviceScanPlan &plan, const Tensor &tempStorage, const Tensor &input, Tensor &output,
                   Stream &stream) {
    CubDevicePrimitiveSupport::validateExclusiveSum(input, output, plan.numItems);
    // The stored byte count was queried for this type and placement, so it cannot be reused for
    // others.
    if (input.getPlacement() != plan.placement || input.getDataType() != plan.dataType)
        throw std::invalid_argument("CUB scan plan is not compatible with the provided tensors.");
    // Checked before the empty return, so even an empty scan must be given storage that satisfies
    // its 1-byte plan.
    CubDevicePrimitiveSupport::requireTempStorage(tempStorage, plan.placement, plan.tempStorageBytes);
    if (plan.numItems == 0)
        return;
    // The plan's fields are checked again here because preparing an empty plan skips these checks.
    requireScanOp(plan.op);
    void *workspace = CubDevicePrimitiveSupport::mutableCubTempStoragePtr(tempStorage);
    const int cubItems = static_cast<int>(CubDevicePrimitiveSupport::checkedCubNumItems(plan.numItems));
    requireScanDirection(plan.direction);
    dispatchScanElementType(plan.dataType, unsupportedExclusiveSumDType, [&](auto tag) {
        using T = typename decltype(tag)::Type;
        CubScanInternal::runDeviceScan<T>(workspace, plan.tempStorageBytes, input, output, cubItems,
                                          stream.getStream(), plan.op, plan.mode, plan.direction);
    });
}

// Prepares a plan on the spot, for callers that keep only a byte count.
void cubDeviceScan(const Tensor &tempStorage, uint64_t tempStorageBytes, const Tensor &input, Tensor &output,
                   uint64_t numItems, Stream &stream, CubScanOp op, CubScanMode mode, CubScanDirection direction) {
    CubDeviceScanPlan plan = prepareCubDeviceScan(input, output, numItems, op, mode, direction);
    if (tempStorageBytes < plan.tempStorageBytes)
        throw std::invalid_argument("temp_storage_bytes is smaller than the prepared CUB scan requirement.");
    // The caller's size replaces the minimum: if 1000 bytes are needed and 4096 are stated, the
    // tensor is checked against 4096 and the scan is told it has 4096.
    plan.tempStorageBytes = tempStorageBytes;
    cubDeviceScan(plan, tempStorage, input, output, stream);
}

// ---- Device arg-scans ----

namespace {

// Adds the pair storage to what the typed scan asks for. There is no direction parameter because
// the size does not depend on it.
uint64_t argScanTempBytes(const Tensor &input, const Tensor &output, uint64_t numItems, CubArgScanOp op,
                          CubScanMode mode) {
    validateArgScanTensors(input, output, numItems);
    requireArgScanDType(input.getDataType());
    // An empty scan still has its tensors and element type checked, but not its op.
    if (numItems == 0)
        return 1;
    requireArgScanOp(op);
    const uint64_t pairBytes =
        CubScanInternal::argScanPairStorageBytes(numItems, "CUB arg scan pair workspace size overflow.");
    return pairBytes + dispatchScanElementType(input.getDataType(), unsupportedArgScanDType, [&](auto tag) {
               using T = typename decltype(tag)::Type;
               return CubScanInternal::queryDeviceArgScanBytes<T>(input, numItems, op, mode);
           });
}

}  // namespace

CubDeviceArgScanPlan prepareCubDeviceArgScan(const Tensor &input, const Tensor &output, uint64_t numItems,
                                             CubArgScanOp op, CubScanMode mode, CubScanDirection direction) {
    CubDeviceArgScanPlan plan;
    // Comes first because it does all the validation; the rest only records the request. The
    // direction has no part in the size and is kept for the run.
    plan.tempStorageBytes = argScanTempBytes(input, output, numItems, op, mode);
    plan.placement = input.getPlacement();
    plan.dataType = input.getDataType();
    plan.numItems = numItems;
    plan.op = op;
    plan.mode = mode;
    plan.direction = direction;
    return plan;
}

// The direction is unnamed because it is ignored; it keeps the parameter list in line with the
// prepare function.
uint64_t cubDeviceArgScanTempBytes(const Tensor &input, const Tensor &output, uint64_t numItems, CubArgScanOp op,
                                   CubScanMode mode, CubScanDirection) {
    return argScanTempBytes(input, output, numItems, op, mode);
}

void cubDeviceArgScan(const CubDeviceArgScanPlan &plan, const Tensor &tempStorage, const Tensor &input,
                      Tensor &output, Stream &stream) {
    validateArgScanTensors(input, output, plan.numItems);
    if (input.getPlacement() != plan.placement || input.getDataType() != plan.dataType)
        throw std::invalid_argument("CUB arg scan plan is not compatible with the provided tensors.");
    requireArgScanDType(input.getDataType());
    // As with the plain scans, the storage is checked before an empty scan returns.
    CubDevicePrimitiveSupport::requireTempStorage(tempStorage, plan.placement, plan.tempStorageBytes);
    if (plan.numItems == 0)
        return;
    requireArgScanOp(plan.op);
    dispatchScanElementType(plan.dataType, unsupportedArgScanDType, [&](auto tag) {
        using T = typename decltype(tag)::Type;
        // The typed half receives the whole plan, so op, mode, direction and byte count all come
        // from there.
        CubScanInternal::runDeviceArgScan<T>(plan, tempStorage, input, output, stream);
    });
}

// Turns the indices of an arg-scan into the values they refer to, as a separate launch that needs
// no temporary storage. All three tensors must hold numItems elements.
void cubDeviceArgScanValuesFromIndices(const Tensor &valueInput, const Tensor &indices, Tensor &valueOutput,
                                       uint64_t numItems, CubArgScanOp op, Stream &stream) {
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(valueInput, "arg scan value input");
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(indices, "arg scan index output");
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(valueOutput, "arg scan value output");
    // Both other tensors are compared with the value input, which puts all three on one placement.
    CubDevicePrimitiveSupport::requireSameGpuPlacement(valueInput, indices, "arg scan value input",
                                                       "arg scan index output");
    CubDevicePrimitiveSupport::requireSameGpuPlacement(valueInput, valueOutput, "arg scan value input",
                                                       "arg scan value output");
    CubDevicePrimitiveSupport::requireStorageForNumItems(valueInput, "arg scan value input", numItems);
    CubDevicePrimitiveSupport::requireStorageForNumItems(indices, "arg scan index output", numItems);
    CubDevicePrimitiveSupport::requireStorageForNumItems(valueOutput, "arg scan value output", numItems);
    if (indices.getDataType() != DataType::UINT32)
        throw std::invalid_argument("CUB arg scan indices must be UINT32.");
    // The gather is instantiated for a single element type, so input and output values must share
    // it.
    if (valueOutput.getDataType() != valueInput.getDataType())
        throw std::invalid_argument("CUB arg scan value output dtype must match input dtype.");
    if (!isCubScanDTypeSupported(valueInput.getDataType()))
        throw std::invalid_argument("Unsupported CUB arg scan value dtype " +
                                    CubDevicePrimitiveSupport::dtypeName(valueInput.getDataType()) + ".");
    if (numItems == 0)
        return;
    // The gather takes an unsigned count, narrowed only after the check.
    const unsigned int count = static_cast<unsigned int>(CubDevicePrimitiveSupport::checkedCubNumItems(numItems));
    dispatchScanElementType(valueInput.getDataType(), "Unsupported CUB arg scan value dtype ", [&](auto tag) {
        using T = typename decltype(tag)::Type;
        CubScanInternal::launchArgScanValueGather<T>(valueInput, indices, valueOutput, count, op, stream.getStream());
    });
}

namespace CubScanInternal {

uint64_t argScanPairStorageBytes(uint64_t numItems, const char *overflowMessage) {
    // Rejects 2^61 items or more, where the multiplication by 8 would no longer fit: 2^61 x 8 is
    // 2^64, which wraps to 0.
    if ((numItems >> 61) != 0)
        throw std::invalid_argument(overflowMessage);
    // Takes 8 bytes per item and rounds up to a multiple of 256 by adding 255 and clearing the low
    // 8 bits: 100 items need 800 bytes and get 1024, while 32 items need exactly 256 and stay
    // there.
    return (numItems * 8 + 255) & ~uint64_t(255);
}

std::string scanDTypeName(DataType dataType) { return CubDevicePrimitiveSupport::dtypeName(dataType); }

}  // namespace CubScanInternal

}  // namespace VexaImplementation
