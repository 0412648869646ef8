// The direct field materialisation: checks, the rows-per-block choice, and one span-copy kernel per
// index width and rows-per-block value.
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentDirectMaterializationKernel.h"

#include "DeepLearning/Implementation/Data/Residency/DeviceResidentRowCopy.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Copy/SpanCopy.cuh"

#include <VexaPlatform/KernelLaunch.h>

using namespace VexaImplementation;

namespace {

template <typename RowIndexType, unsigned int RowsPerCta>
__global__ void __launch_bounds__(SpanCopy::kBlockThreads)
    materializeDirectFieldKernel(const unsigned char *records, const uint64_t *rowIndices, unsigned char *destination,
                                 RowIndexType logicalRows, uint64_t numExamples, uint64_t recordSizeBytes,
                                 uint64_t fieldOffsetBytes, uint64_t fieldBytes, uint32_t *rowErrorWord) {
    SpanCopy::copySpansOfBlock<RowIndexType, RowsPerCta>(logicalRows, [&](RowIndexType row) {
        unsigned char *batchRow = destination + static_cast<uint64_t>(row) * fieldBytes;
        const uint64_t record = __ldg(rowIndices + row);
        if (record >= numExamples) {
            if (rowErrorWord != nullptr) atomicOr(rowErrorWord, DeviceResidentRowCopy::InvalidRowIndex);
            return SpanCopy::spanClearEntry(batchRow, fieldBytes);
        }
        return SpanCopy::spanCopyEntry(records + record * recordSizeBytes + fieldOffsetBytes, batchRow, fieldBytes);
    });
}

template <typename RowIndexType>
void launchForRowIndexType(const unsigned char *records, const uint64_t *rowIndices, unsigned char *destination,
                           uint64_t logicalRows, uint64_t numExamples, uint64_t recordSizeBytes,
                           uint64_t fieldOffsetBytes, uint64_t fieldBytes, uint32_t rowsPerCta,
                           uint32_t *rowErrorWord, cudaStream_t stream) {
    SpanCopy::dispatchSpansPerCta(rowsPerCta, "Invalid device-resident direct rows-per-CTA selection.", [&](auto rows) {
        constexpr unsigned int RowsPerCta = decltype(rows)::value;
        VEXA_CHECK_STATUS(SpanCopy::cudaErrorPendingBeforeLaunch());
        vexaLaunch((materializeDirectFieldKernel<RowIndexType, RowsPerCta>), SpanCopy::spanGrid(logicalRows, RowsPerCta),
                   dim3(SpanCopy::kBlockThreads), 0, stream, records, rowIndices, destination,
                   static_cast<RowIndexType>(logicalRows), numExamples, recordSizeBytes, fieldOffsetBytes, fieldBytes,
                   rowErrorWord);
        VEXA_CHECK_STATUS(cudaGetLastError());
    });
}

}  // namespace

void launchDeviceResidentDirectMaterializationKernel(const Tensor &recordStorage, uint64_t numExamples,
                                                     uint64_t recordSizeBytes, uint64_t fieldOffsetBytes,
                                                     uint64_t fieldBytes, uint64_t logicalRows, Tensor &destination,
                                                     const Tensor &rowIndicesDevice, Stream stream,
                                                     Tensor *rowErrorWord) {
    launchDeviceResidentDirectMaterializationKernelWithRowsPerCtaForBenchmark(
        recordStorage, numExamples, recordSizeBytes, fieldOffsetBytes, fieldBytes, logicalRows, destination,
        rowIndicesDevice, 0, stream, rowErrorWord);
}

void launchDeviceResidentDirectMaterializationKernelWithRowsPerCtaForBenchmark(
    const Tensor &recordStorage, uint64_t numExamples, uint64_t recordSizeBytes, uint64_t fieldOffsetBytes,
    uint64_t fieldBytes, uint64_t logicalRows, Tensor &destination, const Tensor &rowIndicesDevice, uint32_t rowsPerCta,
    Stream stream, Tensor *rowErrorWord) {
    VEXA_CHECK(recordStorage.isInitialized());
    VEXA_CHECK(destination.isInitialized());
    VEXA_CHECK(rowIndicesDevice.isInitialized());
    VEXA_CHECK(recordStorage.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(destination.getPlacement() == recordStorage.getPlacement());
    VEXA_CHECK(rowIndicesDevice.getPlacement() == recordStorage.getPlacement());
    VEXA_CHECK(recordStorage.getDataType() == DataType::UINT8);
    VEXA_CHECK(rowIndicesDevice.getDataType() == DataType::UINT64);
    VEXA_CHECK(recordStorage.getDimensions().size() == 1);
    VEXA_CHECK(rowIndicesDevice.getDimensions().size() == 1);
    VEXA_CHECK(!destination.getDimensions().empty());
    VEXA_CHECK(numExamples > 0);
    VEXA_CHECK(recordSizeBytes > 0);
    VEXA_CHECK(fieldBytes > 0);
    VEXA_CHECK(fieldOffsetBytes <= recordSizeBytes);
    VEXA_CHECK(fieldBytes <= recordSizeBytes - fieldOffsetBytes);
    VEXA_CHECK(recordStorage.getArraySizeInBytes() % recordSizeBytes == 0);
    VEXA_CHECK(recordStorage.getArraySizeInBytes() / recordSizeBytes == numExamples);
    const uint64_t batchCapacity = destination.getDimensions()[0];
    const uint64_t rowIndexCapacity = rowIndicesDevice.getDimensions()[0];
    VEXA_CHECK(batchCapacity > 0);
    VEXA_CHECK(logicalRows >= 1 && logicalRows <= batchCapacity);
    VEXA_CHECK(logicalRows <= rowIndexCapacity);
    VEXA_CHECK(destination.getArraySizeInBytes() % fieldBytes == 0);
    VEXA_CHECK(destination.getArraySizeInBytes() / fieldBytes == batchCapacity);
    VEXA_CHECK(rowsPerCta == 0 || (rowsPerCta <= 256 && (rowsPerCta & (rowsPerCta - 1)) == 0));
    uint32_t *errorWord = DeviceResidentRowCopy::errorWordPointer(rowErrorWord, recordStorage.getPlacement());
    const uint32_t rows = rowsPerCta != 0 ? rowsPerCta
                                         : DeviceResidentRowCopy::rowsPerBlockOnThisPlatform(
                                               DeviceResidentRowCopy::defaultRowsPerBlock(fieldBytes, logicalRows),
                                               fieldBytes);
    const auto *records = static_cast<const unsigned char *>(recordStorage.getMemPtr<void>());
    const uint64_t *rowIndices = rowIndicesDevice.getMemPtr<uint64_t>();
    auto *batch = static_cast<unsigned char *>(destination.getMemPtr<void>());
    if (logicalRows <= 0xFFFFFFFFull)
        launchForRowIndexType<uint32_t>(records, rowIndices, batch, logicalRows, numExamples, recordSizeBytes,
                                        fieldOffsetBytes, fieldBytes, rows, errorWord, stream.getStream());
    else
        launchForRowIndexType<uint64_t>(records, rowIndices, batch, logicalRows, numExamples, recordSizeBytes,
                                        fieldOffsetBytes, fieldBytes, rows, errorWord, stream.getStream());
}
