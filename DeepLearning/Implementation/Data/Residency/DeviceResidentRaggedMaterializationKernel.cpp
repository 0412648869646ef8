// Host side of the ragged value gather: the checks, the rows-per-block choice and the dispatch on the
// destination offset type.
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentRaggedMaterializationKernel.h"

#include "DeepLearning/Implementation/Data/Residency/DeviceResidentRaggedGatherLaunch.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentRowCopy.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <limits>
#include <stdexcept>

using namespace VexaImplementation;

namespace {

/// The mean value bytes per example, a remainder counting as one more byte.
uint64_t expectedResidentRowBytes(uint64_t storedValueCount, uint64_t valueBytes, uint64_t numExamples) {
    // The product cannot wrap: launchValidated has already checked storedValueCount against the
    // 64-bit maximum divided by valueBytes, and numExamples against zero for the division below.
    const uint64_t total = storedValueCount * valueBytes;
    // 10 stored values of 4 bytes over 3 examples are 40 bytes, 13 each with 1 left over, so the
    // result is 14. Testing the remainder rounds up without first adding numExamples - 1, a sum
    // that could overflow.
    return total / numExamples + (total % numExamples != 0 ? 1 : 0);
}

// Both public entries end here. The checks run in dependency order: tensors are known to be
// initialized before their placement, type or size is read, and divisors are known to be non-zero
// before they divide. The sizes then give a rows-per-block choice, and the offset dtype picks the
// template instance to launch.
void launchValidated(const Tensor &recordStorage, const Tensor &packedValuesStorage, uint64_t numExamples,
                     uint64_t recordSizeBytes, uint64_t referenceOffsetBytes, uint64_t storedValueCount,
                     uint64_t valueBytes, uint64_t logicalRows, Tensor &destinationValues,
                     const Tensor &destinationOffsets, const Tensor &rowIndicesDevice, uint32_t rowsPerBlockOverride,
                     Stream &stream, Tensor *rowErrorWord) {
    VEXA_CHECK(recordStorage.isInitialized());
    // A data set whose examples hold no values may come without a packed tensor; the placement and
    // size checks below allow for that too.
    VEXA_CHECK(packedValuesStorage.isInitialized() || storedValueCount == 0);
    VEXA_CHECK(destinationValues.isInitialized());
    VEXA_CHECK(destinationOffsets.isInitialized());
    VEXA_CHECK(rowIndicesDevice.isInitialized());
    VEXA_CHECK(recordStorage.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(!packedValuesStorage.isInitialized() || packedValuesStorage.getPlacement() == recordStorage.getPlacement());
    VEXA_CHECK(destinationValues.getPlacement() == recordStorage.getPlacement());
    VEXA_CHECK(destinationOffsets.getPlacement() == recordStorage.getPlacement());
    VEXA_CHECK(rowIndicesDevice.getPlacement() == recordStorage.getPlacement());
    VEXA_CHECK(recordStorage.getDataType() == DataType::UINT8);
    VEXA_CHECK(rowIndicesDevice.getDataType() == DataType::UINT64);
    VEXA_CHECK(recordStorage.getDimensions().size() == 1);
    VEXA_CHECK(rowIndicesDevice.getDimensions().size() == 1);
    VEXA_CHECK(destinationOffsets.getDimensions().size() == 1);
    VEXA_CHECK(!destinationValues.getDimensions().empty());
    VEXA_CHECK(numExamples > 0);
    // The row reference is two 64-bit words, so a record must hold at least 16 bytes. This also
    // keeps the subtraction in the next check from going below zero: for 24-byte records the
    // reference may start at offset 8 at the latest.
    VEXA_CHECK(recordSizeBytes >= 2 * sizeof(uint64_t));
    VEXA_CHECK(referenceOffsetBytes <= recordSizeBytes - 2 * sizeof(uint64_t));
    VEXA_CHECK(valueBytes > 0);
    // Must precede the two uses of storedValueCount * valueBytes, in the size check below and in
    // expectedResidentRowBytes.
    VEXA_CHECK(storedValueCount <= std::numeric_limits<uint64_t>::max() / valueBytes);
    VEXA_CHECK((packedValuesStorage.isInitialized() ? packedValuesStorage.getArraySizeInBytes() : 0) ==
               storedValueCount * valueBytes);
    VEXA_CHECK(recordStorage.getArraySizeInBytes() == numExamples * recordSizeBytes);
    const uint64_t batchSize = rowIndicesDevice.getDimensions()[0];
    VEXA_CHECK(batchSize > 0);
    VEXA_CHECK(logicalRows >= 1 && logicalRows <= batchSize);
    // Zero leaves the choice to the default rule. Otherwise a single set bit is required: 64 & 63
    // is 0 and passes, 96 & 95 is 64 and fails.
    VEXA_CHECK(rowsPerBlockOverride == 0 ||
               (rowsPerBlockOverride <= 256 && (rowsPerBlockOverride & (rowsPerBlockOverride - 1)) == 0));
    // Row i ends where row i + 1 begins, so the last row needs one more offset than there are
    // rows.
    VEXA_CHECK(destinationOffsets.getDimensions().front() == batchSize + 1);
    VEXA_CHECK(destinationValues.getDimensions().front() > 0);
    // Row lengths differ within a batch, so the mean over the stored examples stands in for the
    // row size. It steers only the block geometry, not what is copied.
    const uint64_t meanRowBytes = expectedResidentRowBytes(storedValueCount, valueBytes, numExamples);
    const uint32_t rowsPerBlock =
        rowsPerBlockOverride != 0
            ? rowsPerBlockOverride
            : DeviceResidentRowCopy::rowsPerBlockOnThisPlatform(
                  DeviceResidentRowCopy::defaultRowsPerBlock(meanRowBytes, logicalRows), meanRowBytes);
    const DataType offsetType = destinationOffsets.getDataType();
    // Offsets run up to the number of destination values, so that count itself has to fit in 32
    // bits when the offsets do. Any dtype but the two unsigned ones is refused here, which lets
    // the dispatch at the end treat "not UINT32" as UINT64.
    if (offsetType == DataType::UINT32)
        VEXA_CHECK(destinationValues.getDimensions().front() <= std::numeric_limits<uint32_t>::max());
    else if (offsetType != DataType::UINT64)
        throw std::runtime_error("Device resident ragged offsets must use canonical UINT32 or UINT64 dtype.");
    // Resolved before the return for an empty source, so an error word of the wrong type, size or
    // placement fails there as well.
    uint32_t *errorWord = DeviceResidentRowCopy::errorWordPointer(rowErrorWord, recordStorage.getPlacement());
    if (storedValueCount == 0) return;
    const DeviceResidentRaggedGather::RaggedGatherArguments arguments{
        static_cast<const unsigned char *>(recordStorage.getMemPtr<void>()),
        static_cast<const unsigned char *>(packedValuesStorage.getMemPtr<void>()),
        rowIndicesDevice.getMemPtr<uint64_t>(),
        destinationOffsets.getMemPtr<void>(),
        numExamples,
        recordSizeBytes,
        referenceOffsetBytes,
        storedValueCount,
        valueBytes,
        logicalRows,
        static_cast<unsigned char *>(destinationValues.getMemPtr<void>()),
        errorWord};
    // The offset pointer travels as void in the arguments; the template type chosen here tells the
    // launcher how wide each offset is, so it has to match the tensor's dtype.
    if (offsetType == DataType::UINT32)
        DeviceResidentRaggedGather::launchTyped<uint32_t>(arguments, batchSize, rowsPerBlock, stream.getStream());
    else
        DeviceResidentRaggedGather::launchTyped<uint64_t>(arguments, batchSize, rowsPerBlock, stream.getStream());
}

}  // namespace

void launchDeviceResidentRaggedMaterializationKernel(const Tensor &recordStorage, const Tensor &packedValuesStorage,
                                                     uint64_t numExamples, uint64_t recordSizeBytes,
                                                     uint64_t referenceOffsetBytes, uint64_t storedValueCount,
                                                     uint64_t valueBytes, uint64_t logicalRows,
                                                     Tensor &destinationValues, const Tensor &destinationOffsets,
                                                     const Tensor &rowIndicesDevice, Stream &stream,
                                                     Tensor *rowErrorWord) {
    // The 0 stands for no override, so the mean row size and logicalRows decide the rows per
    // block.
    launchValidated(recordStorage, packedValuesStorage, numExamples, recordSizeBytes, referenceOffsetBytes,
                    storedValueCount, valueBytes, logicalRows, destinationValues, destinationOffsets,
                    rowIndicesDevice, 0, stream, rowErrorWord);
}

void launchDeviceResidentRaggedMaterializationKernelWithRowsPerCtaForBenchmark(
    const Tensor &recordStorage, const Tensor &packedValuesStorage, uint64_t numExamples, uint64_t recordSizeBytes,
    uint64_t referenceOffsetBytes, uint64_t storedValueCount, uint64_t valueBytes, uint64_t logicalRows,
    Tensor &destinationValues, const Tensor &destinationOffsets, const Tensor &rowIndicesDevice,
    uint32_t rowsPerBlockOverride, Stream &stream, Tensor *rowErrorWord) {
    launchValidated(recordStorage, packedValuesStorage, numExamples, recordSizeBytes, referenceOffsetBytes,
                    storedValueCount, valueBytes, logicalRows, destinationValues, destinationOffsets,
                    rowIndicesDevice, rowsPerBlockOverride, stream, rowErrorWord);
}
