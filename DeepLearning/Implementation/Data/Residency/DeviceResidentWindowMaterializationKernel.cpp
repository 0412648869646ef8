// The window materialisation entry: checks, the pad word, the rows-per-block choice and the choice
// of plan layout, mode and widths.
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentWindowMaterializationKernel.h"

#include "DeepLearning/Implementation/Data/Residency/DeviceResidentRowCopy.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentWindowLaunch.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

using namespace VexaImplementation;

namespace {

// Callers pass the destination's placement, so this check also requires the destination itself to
// be on a GPU. The label only completes the error text.
void validateTensor(const Tensor &tensor, TensorPlacement placement, const char *label) {
    if (!tensor.isInitialized() || !(tensor.getPlacement() == placement) ||
        placement.getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::runtime_error(std::string("Invalid compact resident ") + label + " tensor.");
}

uint64_t largestPowerOfTwoAtMost(uint64_t value) {
    uint64_t result = 1;
    while (result * 2 <= value) result *= 2;
    return result;
}

/// Rows per block for rows of `rowBytes` bytes: at most about 1 KiB of short rows or 4 KiB of rows
/// of 512 to 2048 bytes per block and grid step, never more than the row target.
uint32_t windowRowsPerBlock(uint64_t rowBytes, uint64_t rows) {
    // 10000 rows give 19, rounded down to 16; fewer than 4096 rows give 4.
    const uint64_t target = rows < 4096 ? 4 : std::min<uint64_t>(256, largestPowerOfTwoAtMost(rows / 512));
    uint64_t cap;
    // The exact sizes 512 and 1024 come before the ranges that contain them; otherwise 512-byte
    // rows would fall to the next range and get 2 instead of 4.
    if (rowBytes == 512 && rows >= 8192)
        cap = 4;
    else if (rowBytes == 1024 && rows >= 4096)
        cap = rows >= 16384 ? 4 : 2;
    else if (rowBytes <= 512) {
        // The entry has checked that window length and step size are positive, so rowBytes is not
        // zero here. Rows of 100 bytes give q = 10 and a cap of 8; rows of 257 to 512 bytes give q
        // below 4 and a cap of 2.
        const uint64_t q = 1024 / rowBytes;
        cap = q < 4 ? 2 : std::min<uint64_t>(256, largestPowerOfTwoAtMost(q));
    } else if (rows >= 16384) {
        // Rows of 600 bytes give q = 6 and a cap of 4, 2000 bytes give 2, and 5000 bytes give q =
        // 0, which still has to become one row per block.
        const uint64_t q = 4096 / rowBytes;
        cap = q >= 4 ? 4 : (q >= 2 ? 2 : 1);
    } else if (rows >= 8192) {
        cap = 2048 / rowBytes >= 2 ? 2 : 1;
    } else {
        cap = 1;
    }
    // The row target wins for small batches: 100 rows of 16 bytes have a cap of 64 but a target of
    // 4, so 4 is returned.
    return static_cast<uint32_t>(std::min(cap, target));
}

}  // namespace

void launchDeviceResidentWindowMaterializationKernel(const Tensor &source, const Tensor &rowPlans,
                                                     uint64_t logicalRows,
                                                     const DeviceResidentWindowMaterializationSpec &spec,
                                                     Tensor &destination, Stream &stream, Tensor *rowErrorWord) {
    // The 0 asks for the default rows per block; all checks are in the function called.
    launchDeviceResidentWindowMaterializationKernelWithRowsPerCtaForBenchmark(source, rowPlans, logicalRows, spec,
                                                                             destination, 0, stream, rowErrorWord);
}

void launchDeviceResidentWindowMaterializationKernelWithRowsPerCtaForBenchmark(
    const Tensor &source, const Tensor &rowPlans, uint64_t logicalRows,
    const DeviceResidentWindowMaterializationSpec &spec, Tensor &destination, uint32_t rowsPerCta, Stream &stream,
    Tensor *rowErrorWord) {
    // Comes first because the destination's placement is the reference for the other tensors.
    VEXA_CHECK(destination.isInitialized());
    VEXA_CHECK(rowPlans.isInitialized());
    validateTensor(rowPlans, destination.getPlacement(), "window row-plan");
    // Plans may arrive as raw bytes or as 64-bit words; the exact byte size checked further down
    // is what ties the tensor to the record layout.
    VEXA_CHECK(rowPlans.getDataType() == DataType::UINT8 || rowPlans.getDataType() == DataType::UINT64);
    // Mask mode writes validity bytes from the plans alone, so its source may be uninitialized and
    // is then passed on as null with size 0.
    if (!spec.writeMask) validateTensor(source, destination.getPlacement(), "source storage");
    VEXA_CHECK(spec.windowLength > 0);
    VEXA_CHECK(spec.sourceStepBytes > 0);
    const std::vector<uint64_t> destinationDims = destination.getDimensions();
    VEXA_CHECK(!destinationDims.empty());
    const uint64_t batchCapacity = destinationDims[0];
    VEXA_CHECK(logicalRows <= batchCapacity);
    VEXA_CHECK(rowsPerCta == 0 || (rowsPerCta <= 256 && (rowsPerCta & (rowsPerCta - 1)) == 0));
    // Relies on the non-zero step check above for its division, and keeps the product on the next
    // line from wrapping.
    VEXA_CHECK(spec.windowLength <= std::numeric_limits<uint64_t>::max() / spec.sourceStepBytes);
    const uint64_t payloadRowBytes = spec.windowLength * spec.sourceStepBytes;
    // A mask row has one byte per step whatever the element type, so the size checks and the rows
    // per block use windowLength there. A window of 100 steps of 8 bytes is 800 bytes of values
    // but 100 bytes of mask.
    const uint64_t rowBytes = spec.writeMask ? spec.windowLength : payloadRowBytes;
    // The zero test comes first to avoid dividing by an empty batch's capacity. Past this check
    // the capacity times row size products below cannot wrap.
    VEXA_CHECK(batchCapacity == 0 || rowBytes <= std::numeric_limits<uint64_t>::max() / batchCapacity);
    if (spec.writeMask) {
        VEXA_CHECK(destination.getDataType() == DataType::UINT8);
        VEXA_CHECK(destination.getArraySizeInBytes() == batchCapacity * spec.windowLength);
    } else {
        VEXA_CHECK(destination.getDataType() == spec.dataType);
        VEXA_CHECK(destination.getArraySizeInBytes() == batchCapacity * payloadRowBytes);
    }
    // The choice follows from the window length alone, so whoever builds the plans must use the
    // same limit: up to 0xFFFFFFFF steps the 16-byte record, beyond it the 24-byte one.
    const bool widePlans = spec.windowLength > 0xFFFFFFFFull;
    const uint64_t planBytes = widePlans ? 24 : 16;
    VEXA_CHECK(logicalRows == 0 || planBytes <= std::numeric_limits<uint64_t>::max() / logicalRows);
    // The plans must match logicalRows exactly, not the batch capacity: 100 logical rows need 1600
    // bytes of narrow plans or 2400 of wide ones.
    VEXA_CHECK(rowPlans.getArraySizeInBytes() == logicalRows * planBytes);
    if (logicalRows == 0) return;

    // Also runs in mask mode, so spec.dataType has to be a supported type even when no values are
    // written.
    const uint64_t elementBytes = DeviceResidentWindowPadding::dataTypeBytes(spec.dataType);
    // A step must be a whole number of elements, so that the pad pattern, which repeats once per
    // element, starts afresh at each step.
    VEXA_CHECK(spec.sourceStepBytes % elementBytes == 0);
    // The element's bits fill a whole 64-bit word: the 2-byte pattern 0x3C00 becomes
    // 0x3C003C003C003C00.
    const uint64_t padWord = DeviceResidentWindowPadding::repeatedPadWord(
        DeviceResidentWindowPadding::padBits(spec.dataType, spec.padValue), elementBytes);
    const uint32_t rows =
        rowsPerCta != 0 ? rowsPerCta
                        : DeviceResidentRowCopy::rowsPerBlockOnThisPlatform(windowRowsPerBlock(rowBytes, logicalRows),
                                                                            rowBytes);
    // The kernel checks every plan against the source's size, so a corrupt plan cannot read past it.
    const DeviceResidentWindow::WindowLaunch launch{
        source.isInitialized() ? static_cast<const unsigned char *>(source.getMemPtr<void>()) : nullptr,
        source.isInitialized() ? source.getArraySizeInBytes() : 0,
        rowPlans.getMemPtr<void>(),
        static_cast<unsigned char *>(destination.getMemPtr<void>()),
        logicalRows,
        spec.windowLength,
        spec.sourceStepBytes,
        padWord,
        DeviceResidentRowCopy::errorWordPointer(rowErrorWord, destination.getPlacement())};
    using DeviceResidentWindow::launchForLayout;
    const cudaStream_t cudaStream = stream.getStream();
    // Plan width and mode are template parameters, so both run-time choices are settled here. The
    // record type has to agree with the planBytes checked above, or the kernel would step through
    // the plans at the wrong stride.
    if (widePlans) {
        if (spec.writeMask)
            launchForLayout<DeviceResidentWindowRowPlan64, true>(launch, rowBytes, rows, cudaStream);
        else
            launchForLayout<DeviceResidentWindowRowPlan64, false>(launch, rowBytes, rows, cudaStream);
    } else {
        if (spec.writeMask)
            launchForLayout<DeviceResidentWindowRowPlan32, true>(launch, rowBytes, rows, cudaStream);
        else
            launchForLayout<DeviceResidentWindowRowPlan32, false>(launch, rowBytes, rows, cudaStream);
    }
}
