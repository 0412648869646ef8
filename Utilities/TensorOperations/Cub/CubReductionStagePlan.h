// How the staged full-row reductions cut one outer index's slab of rows into pipeline stages:
// how many whole rows one stage buffer takes and which byte alignment every full stage shares, so
// the asynchronous copies can move 16-, 8- or 4-byte units. Host-only; the launchers fall back to
// the row-lane kernel when no plan exists.
#pragma once

#include <cstdint>

namespace VexaImplementation::CubReductionInternal {

/// Bytes of one warp's stage buffer; a group of W warps has W of them per stage.
inline constexpr uint64_t asyncStageBytesPerWarp = 2048;

struct AsyncStagePlan {
    /// Whole rows per stage, at least 1; 0 when the slab cannot be staged.
    uint64_t rowsPerStage = 0;
    /// 16, 8 or 4: rowsPerStage x row bytes is a multiple of it.
    uint64_t copyAlignment = 0;
    bool staged() const { return rowsPerStage != 0; }
};

/// R = min(stageBytes / rowBytes, reduction); for A = 16, 8, 4 the first of the row counts R, R-1,
/// ... (at most A of them, never below 1) whose byte count is a multiple of A wins. No plan when
/// R = 0 (an empty reduction, or a row longer than a stage) or when no level finds a count.
AsyncStagePlan planAsyncRowStages(uint64_t inner, uint64_t reduction, uint32_t elementBytes, uint64_t stageBytes);

}  // namespace VexaImplementation::CubReductionInternal
