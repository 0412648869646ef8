// Copies one fixed-size field out of whole resident records into a batch tensor: batch row i gets the
// field of record rowIndices[i], for rows 0 .. logicalRows - 1. Rows from logicalRows on are left as
// they are. A row index at or beyond the record count clears its batch row to zeros and, when an
// error word is given, sets DeviceResidentRowCopy::InvalidRowIndex in it.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>

void launchDeviceResidentDirectMaterializationKernel(const VexaImplementation::Tensor &recordStorage,
                                                     uint64_t numExamples, uint64_t recordSizeBytes,
                                                     uint64_t fieldOffsetBytes, uint64_t fieldBytes,
                                                     uint64_t logicalRows, VexaImplementation::Tensor &destination,
                                                     const VexaImplementation::Tensor &rowIndicesDevice,
                                                     VexaImplementation::Stream stream,
                                                     VexaImplementation::Tensor *rowErrorWord = nullptr);

/// The same with the rows per 256-thread block given (0: the default rule as this platform runs it,
/// DeviceResidentRowCopy::rowsPerBlockOnThisPlatform; else a power of two up to 256).
void launchDeviceResidentDirectMaterializationKernelWithRowsPerCtaForBenchmark(
    const VexaImplementation::Tensor &recordStorage, uint64_t numExamples, uint64_t recordSizeBytes,
    uint64_t fieldOffsetBytes, uint64_t fieldBytes, uint64_t logicalRows, VexaImplementation::Tensor &destination,
    const VexaImplementation::Tensor &rowIndicesDevice, uint32_t rowsPerCta, VexaImplementation::Stream stream,
    VexaImplementation::Tensor *rowErrorWord = nullptr);
