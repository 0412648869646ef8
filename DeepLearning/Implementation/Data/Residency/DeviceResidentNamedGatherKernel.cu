// The named row gather: checks, the rows-per-block choice, and one span-copy kernel per index width
// and rows-per-block value.
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedGatherKernel.h"

#include "DeepLearning/Implementation/Data/Residency/DeviceResidentRowCopy.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Copy/SpanCopy.cuh"

#include <VexaPlatform/KernelLaunch.h>

using namespace VexaImplementation;

namespace {

template <typename RowIndexType, unsigned int RowsPerCta>
__global__ void __launch_bounds__(SpanCopy::kBlockThreads)
    gatherRowsKernel(const unsigned char *source, unsigned char *destination, const uint64_t *rowIndices,
                     RowIndexType logicalRows, uint64_t rowBytes, uint64_t sourceRows, uint32_t *rowErrorWord) {
    SpanCopy::copySpansOfBlock<RowIndexType, RowsPerCta>(logicalRows, [&](RowIndexType row) {
        unsigned char *batchRow = destination + static_cast<uint64_t>(row) * rowBytes;
        const uint64_t sourceRow = __ldg(rowIndices + row);
        if (sourceRow >= sourceRows) {
            if (rowErrorWord != nullptr) atomicOr(rowErrorWord, DeviceResidentRowCopy::InvalidRowIndex);
            return SpanCopy::spanClearEntry(batchRow, rowBytes);
        }
        return SpanCopy::spanCopyEntry(source + sourceRow * rowBytes, batchRow, rowBytes);
    });
}

void validateGatherTensorShapes(const Tensor &source, const Tensor &destination, const Tensor &rowIndicesDevice) {
    VEXA_CHECK(source.isInitialized());
    VEXA_CHECK(destination.isInitialized());
    VEXA_CHECK(rowIndicesDevice.isInitialized());
    VEXA_CHECK(source.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(destination.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(rowIndicesDevice.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(source.getPlacement() == destination.getPlacement());
    VEXA_CHECK(source.getPlacement() == rowIndicesDevice.getPlacement());
    VEXA_CHECK(source.getDataType() == destination.getDataType());
    VEXA_CHECK(rowIndicesDevice.getDataType() == VexaImplementation::DataType::UINT64);
    const std::vector<uint64_t> sourceDims = source.getDimensions(), destDims = destination.getDimensions(),
                                indexDims = rowIndicesDevice.getDimensions();
    VEXA_CHECK(!sourceDims.empty());
    VEXA_CHECK(!destDims.empty());
    VEXA_CHECK(sourceDims.size() == destDims.size());
    VEXA_CHECK(indexDims.size() == 1);
    VEXA_CHECK(indexDims.at(0) == destDims.at(0));
    VEXA_CHECK(sourceDims.at(0) > 0);
    VEXA_CHECK(destDims.at(0) > 0);
    for (size_t i = 1; i < sourceDims.size(); ++i) VEXA_CHECK(sourceDims.at(i) == destDims.at(i));
}

template <typename RowIndexType>
void launchForRowIndexType(const unsigned char *source, unsigned char *destination, const uint64_t *rowIndices,
                           uint64_t logicalRows, uint64_t rowBytes, uint64_t sourceRows, uint32_t rowsPerCta,
                           uint32_t *rowErrorWord, cudaStream_t stream) {
    SpanCopy::dispatchSpansPerCta(rowsPerCta, "Invalid device-resident named gather rows-per-CTA selection.", [&](auto rows) {
        constexpr unsigned int RowsPerCta = decltype(rows)::value;
        VEXA_CHECK_STATUS(SpanCopy::cudaErrorPendingBeforeLaunch());
        vexaLaunch((gatherRowsKernel<RowIndexType, RowsPerCta>), SpanCopy::spanGrid(logicalRows, RowsPerCta),
                   dim3(SpanCopy::kBlockThreads), 0, stream, source, destination, rowIndices,
                   static_cast<RowIndexType>(logicalRows), rowBytes, sourceRows, rowErrorWord);
        VEXA_CHECK_STATUS(cudaGetLastError());
    });
}

}  // namespace

void launchDeviceResidentNamedGatherKernel(const Tensor &source, Tensor &destination, const Tensor &rowIndicesDevice,
                                           uint64_t logicalRows, Stream stream, Tensor *rowErrorWord) {
    launchDeviceResidentNamedGatherKernelWithRowsPerCtaForBenchmark(source, destination, rowIndicesDevice, logicalRows,
                                                                    0, stream, rowErrorWord);
}

void launchDeviceResidentNamedGatherKernelWithRowsPerCtaForBenchmark(const Tensor &source, Tensor &destination,
                                                                     const Tensor &rowIndicesDevice,
                                                                     uint64_t logicalRows, uint32_t rowsPerCta,
                                                                     Stream stream, Tensor *rowErrorWord) {
    validateGatherTensorShapes(source, destination, rowIndicesDevice);
    const uint64_t batchCapacity = destination.getDimensions()[0];
    const uint64_t rowIndexCapacity = rowIndicesDevice.getDimensions()[0];
    const uint64_t sourceRows = source.getDimensions()[0];
    VEXA_CHECK(logicalRows >= 1 && logicalRows <= batchCapacity);
    VEXA_CHECK(logicalRows <= rowIndexCapacity);
    const uint64_t totalBytes = destination.getArraySizeInBytes();
    const uint64_t rowBytes = totalBytes / batchCapacity;
    VEXA_CHECK(rowBytes > 0);
    VEXA_CHECK(totalBytes == batchCapacity * rowBytes);
    VEXA_CHECK(source.getArraySizeInBytes() == sourceRows * rowBytes);
    VEXA_CHECK(rowsPerCta == 0 || (rowsPerCta <= 256 && (rowsPerCta & (rowsPerCta - 1)) == 0));
    uint32_t *errorWord = DeviceResidentRowCopy::errorWordPointer(rowErrorWord, source.getPlacement());
    const uint32_t rows = rowsPerCta != 0 ? rowsPerCta
                                         : DeviceResidentRowCopy::rowsPerBlockOnThisPlatform(
                                               DeviceResidentRowCopy::defaultRowsPerBlock(rowBytes, logicalRows),
                                               rowBytes);
    const auto *sourceBytes = static_cast<const unsigned char *>(source.getMemPtr<void>());
    auto *destinationBytes = static_cast<unsigned char *>(destination.getMemPtr<void>());
    const uint64_t *rowIndices = rowIndicesDevice.getMemPtr<uint64_t>();
    if (logicalRows <= 0xFFFFFFFFull)
        launchForRowIndexType<uint32_t>(sourceBytes, destinationBytes, rowIndices, logicalRows, rowBytes, sourceRows,
                                        rows, errorWord, stream.getStream());
    else
        launchForRowIndexType<uint64_t>(sourceBytes, destinationBytes, rowIndices, logicalRows, rowBytes, sourceRows,
                                        rows, errorWord, stream.getStream());
}
