// The fused epilogues and packed-row bindings of matrix-product nodes, and the epilogue names.
#pragma once

#include <cstdint>

namespace VexaImplementation {

enum class MatmulEpilogue : uint8_t { Default = 0, Relu = 1, Gelu = 2 };

enum class MatmulBackwardEpilogue : uint8_t { Default = 0, DRelu = 1, DGelu = 2 };

/// Which operand rows of a matrix product are packed ragged rows; 0 means none.
enum class MatmulPackedRowBinding : uint8_t { None = 0, RowsOfA = 1, RowsOfB = 2, Both = 3 };

/// "default", "relu", "gelu"; std::runtime_error "Unknown MatmulEpilogue value." otherwise.
const char *matmulEpilogueName(MatmulEpilogue epilogue);
/// "default", "drelu", "dgelu"; std::runtime_error "Unknown MatmulBackwardEpilogue value." otherwise.
const char *matmulBackwardEpilogueName(MatmulBackwardEpilogue epilogue);

}  // namespace VexaImplementation
