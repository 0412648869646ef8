// What the device-resident batch kernels share on the host: the default rows-per-block rule, the
// platform's say in it, and the optional device error word through which they report rows they could
// not fill.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>

namespace VexaImplementation::DeviceResidentRowCopy {

/// Rows served by one 256-thread block for rows of `rowBytes` bytes (or the mean row size) and
/// `logicalRows` rows: capped by the row size (many short rows share a block, long rows get many
/// threads each) and by the row count. Always one of 1, 2, 4, ..., 256.
uint32_t defaultRowsPerBlock(uint64_t rowBytes, uint64_t logicalRows);

/// Each thread's share of a row at most, in bytes, where a block's threads run in turn.
inline constexpr uint64_t kBytesPerThreadRunInTurn = 16384;

/// The rows per block a kernel launches with when its caller leaves the choice to it, given the GPU
/// rule's choice for rows of `rowBytes` (mean) bytes. Where a block's threads run side by side (a
/// GPU) that choice stands. Where they run in turn on one core (the emulation, see
/// VexaPlatform/BlockThreadScheduling.h), a thread that moves a few bytes of a row costs far more than
/// the bytes, so a row gets the fewest threads that keep each share at or below
/// kBytesPerThreadRunInTurn: one thread per row (256 rows per block) for rows up to that size, more for
/// longer rows, whose blocks then spread over the engine's workers. Only the geometry differs; every
/// geometry writes the same bytes.
uint32_t rowsPerBlockOnThisPlatform(uint32_t gpuRowsPerBlock, uint64_t rowBytes);

/// Bits of the error word: a row index outside the source, a row whose values lie outside the
/// packed values. The kernels OR them in atomically; a reported row is cleared to zeros.
enum RowErrorBits : uint32_t { InvalidRowIndex = 1, ValueRunOutsideSource = 2 };

/// The word's device address, or null when none was given; a given word must be one UINT32 element on
/// `placement` (failed checks).
uint32_t *errorWordPointer(Tensor *errorWord, const TensorPlacement &placement);

}  // namespace VexaImplementation::DeviceResidentRowCopy
