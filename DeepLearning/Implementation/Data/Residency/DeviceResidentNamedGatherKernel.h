// Gathers whole rows of a resident tensor into a batch tensor: destination row i gets source row
// rowIndices[i], for rows 0 .. logicalRows - 1. Rows from logicalRows on are left as they are. A row
// index at or beyond the source's rows clears its destination row to zeros and, when an error word
// is given, sets DeviceResidentRowCopy::InvalidRowIndex in it.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>

void launchDeviceResidentNamedGatherKernel(const VexaImplementation::Tensor &source,
                                           VexaImplementation::Tensor &destination,
                                           const VexaImplementation::Tensor &rowIndicesDevice, uint64_t logicalRows,
                                           VexaImplementation::Stream stream,
                                           VexaImplementation::Tensor *rowErrorWord = nullptr);

/// The same with the rows per 256-thread block given (0: the default rule as this platform runs it,
/// DeviceResidentRowCopy::rowsPerBlockOnThisPlatform; else a power of two up to 256).
void launchDeviceResidentNamedGatherKernelWithRowsPerCtaForBenchmark(
    const VexaImplementation::Tensor &source, VexaImplementation::Tensor &destination,
    const VexaImplementation::Tensor &rowIndicesDevice, uint64_t logicalRows, uint32_t rowsPerCta,
    VexaImplementation::Stream stream, VexaImplementation::Tensor *rowErrorWord = nullptr);
