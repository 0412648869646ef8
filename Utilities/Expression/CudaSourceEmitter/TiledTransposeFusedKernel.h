// The tiled-transpose materialised fused kernel: a fused stage whose one output is stored
// transposed, computed 32 x 32 elements at a time into a shared tile and written back transposed,
// so reads and writes both run along rows. See Note [Tiled transpose kernel].
#pragma once

#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace VexaImplementation {

/// Writes the device templates every tiled-transpose kernel shares (the unsigned storage of 1, 2
/// and 4 bytes, a scalar's bits and their 32-bit tile word), then TILE_DIM 32 and BLOCK_ROWS 8.
void emitTiledTransposePrelude(std::ostream &out);

/// The constants of a tile of 32-bit words of PACK_SCALARS = `pack` output scalars of `OutT` (index type
/// `T`), and the thread's tile row and column origin.
void emitPackedTileSetup(std::ostream &out, const std::string &T, const std::string &OutT, uint32_t pack);

/// Closes a packed tile's load loop (the thread's word into the tile), synchronises, and writes the
/// tile back transposed: a whole 32-bit word where it lies inside the row at an aligned address,
/// otherwise scalar by scalar.
void emitPackedTileWriteBack(std::ostream &out, const std::string &T, const std::string &OutT);

/// Narrow output scalars per shared-tile word of the kernel written for `stage` (1, 2 or 4); the
/// launch divides the input columns among blocks by 32 times this.
uint32_t tiledTransposeEmittedPackScalars(const PhysicalExecutionStage &stage);

/// The source of the kernel for `stage`, whose single output must be materialised transposed.
/// Parameters: the inputs by slot, "out0", then numRows, numCols and batchCount (the input is
/// batchCount row-major numRows x numCols matrices; out0 receives each transposed).
std::string emitTiledTransposeMaterializedFused(const PhysicalExecutionStage &stage, const std::string &kernelName,
                                                bool use32);

}  // namespace VexaImplementation
