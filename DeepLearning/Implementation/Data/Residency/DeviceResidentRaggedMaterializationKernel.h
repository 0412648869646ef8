// Gathers the ragged values of the examples a batch shows into the batch's packed values: batch row i
// takes the run of values that the 16-byte row reference (first value, value count) of example
// rowIndices[i] names, to the place destinationOffsets[i] .. destinationOffsets[i + 1] gives. Rows from
// logicalRows on are left as they are.
//
// A row index at or beyond the record count, or a run that does not lie inside the stored values,
// clears the row's destination run to zeros and, when an error word is given, sets
// DeviceResidentRowCopy::InvalidRowIndex or ValueRunOutsideSource in it; nothing is read outside
// the packed values.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>

void launchDeviceResidentRaggedMaterializationKernel(
    const VexaImplementation::Tensor &recordStorage, const VexaImplementation::Tensor &packedValuesStorage,
    uint64_t numExamples, uint64_t recordSizeBytes, uint64_t referenceOffsetBytes, uint64_t storedValueCount,
    uint64_t valueBytes, uint64_t logicalRows, VexaImplementation::Tensor &destinationValues,
    const VexaImplementation::Tensor &destinationOffsets, const VexaImplementation::Tensor &rowIndicesDevice,
    VexaImplementation::Stream &stream, VexaImplementation::Tensor *rowErrorWord = nullptr);

/// The same with the rows per 256-thread block given (0: the default rule as this platform runs it,
/// DeviceResidentRowCopy::rowsPerBlockOnThisPlatform; else a power of two up to 256).
void launchDeviceResidentRaggedMaterializationKernelWithRowsPerCtaForBenchmark(
    const VexaImplementation::Tensor &recordStorage, const VexaImplementation::Tensor &packedValuesStorage,
    uint64_t numExamples, uint64_t recordSizeBytes, uint64_t referenceOffsetBytes, uint64_t storedValueCount,
    uint64_t valueBytes, uint64_t logicalRows, VexaImplementation::Tensor &destinationValues,
    const VexaImplementation::Tensor &destinationOffsets, const VexaImplementation::Tensor &rowIndicesDevice,
    uint32_t rowsPerBlockOverride, VexaImplementation::Stream &stream,
    VexaImplementation::Tensor *rowErrorWord = nullptr);
