// What a stage over packed rows reads past the active rows of the current batch, and what the
// packed-tail clearing did about it; shared by every packed-row consumer (matmul, RMS norm).
#pragma once

#include <cstdint>

namespace VexaImplementation {

struct PackedRowConsumerDiagnostic {
    /// 0: a matmul; 1: an RMS norm.
    uint32_t consumerKind = 0;
    uint64_t activeRows = 0;
    uint64_t selectedRows = 0;
    uint64_t capacityRows = 0;
    uint64_t overreadRows = 0;
    uint64_t sanitizedOperands = 0;
    uint64_t sanitizedBytes = 0;
    uint64_t skippedBytes = 0;
};

}  // namespace VexaImplementation
