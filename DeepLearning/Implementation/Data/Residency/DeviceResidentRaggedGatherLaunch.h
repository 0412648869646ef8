// The typed launchers of the ragged value gather, instantiated per destination offset type.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace VexaImplementation::DeviceResidentRaggedGather {

/// What one launch reads and writes; pointers are device addresses.
struct RaggedGatherArguments {
    const unsigned char *records;
    const unsigned char *packedValues;
    const uint64_t *rowIndices;
    const void *destinationOffsets;
    uint64_t numExamples, recordSizeBytes, referenceOffsetBytes, storedValueCount, valueBytes, logicalRows;
    unsigned char *destinationValues;
    uint32_t *rowErrorWord;
};

/// Picks the row-count width (by `batchSize`), the reference word (the widest of 8, 4, 2, 1 bytes
/// that divides the records' address, the record size and the reference offset) and the rows per
/// block, launches and checks.
template <typename OffsetType>
void launchTyped(const RaggedGatherArguments &arguments, uint64_t batchSize, uint32_t rowsPerBlock,
                 cudaStream_t stream);

}  // namespace VexaImplementation::DeviceResidentRaggedGather
