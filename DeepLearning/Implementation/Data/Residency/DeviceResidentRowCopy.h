// What the device-resident batch kernels share on the host: the default rows-per-block rule and the
// optional device error word through which they report rows they could not fill.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>

namespace VexaImplementation::DeviceResidentRowCopy {

/// Rows served by one 256-thread block for rows of `rowBytes` bytes (or the mean row size) and
/// `logicalRows` rows: capped by the row size (many short rows share a block, long rows get many
/// threads each) and by the row count. Always one of 1, 2, 4, ..., 256.
uint32_t defaultRowsPerBlock(uint64_t rowBytes, uint64_t logicalRows);

/// Bits of the error word: a row index outside the source, a row whose values lie outside the
/// packed values. The kernels OR them in atomically; a reported row is cleared to zeros.
enum RowErrorBits : uint32_t { InvalidRowIndex = 1, ValueRunOutsideSource = 2 };

/// The word's device address, or null when none was given; a given word must be one UINT32 element on
/// `placement` (failed checks).
uint32_t *errorWordPointer(Tensor *errorWord, const TensorPlacement &placement);

}  // namespace VexaImplementation::DeviceResidentRowCopy
