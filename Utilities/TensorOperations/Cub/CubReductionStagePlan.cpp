// Stage planning of the staged full-row reductions; see CubReductionStagePlan.h.
#include "Utilities/TensorOperations/Cub/CubReductionStagePlan.h"

#include <algorithm>

namespace VexaImplementation::CubReductionInternal {

// Picks how many whole rows fill one stage, giving up a few rows when that buys a wider copy
// alignment.
AsyncStagePlan planAsyncRowStages(uint64_t inner, uint64_t reduction, uint32_t elementBytes, uint64_t stageBytes) {
    AsyncStagePlan plan;
    if (inner == 0 || elementBytes == 0)
        return plan;
    const uint64_t rowBytes = inner * elementBytes;
    const uint64_t rows = std::min(stageBytes / rowBytes, reduction);
    if (rows == 0)
        return plan;
    // Alignment outranks row count: 6-byte rows in 2048 bytes start at 341, and 336 wins because
    // 2016 is a multiple of 16.
    for (uint64_t alignment : {16u, 8u, 4u}) {
        for (uint64_t tried = 0, r = rows; tried < alignment && r >= 1; ++tried, --r)
            if (r * rowBytes % alignment == 0) {
                plan.rowsPerStage = r;
                plan.copyAlignment = alignment;
                return plan;
            }
    }
    return plan;
}

}  // namespace VexaImplementation::CubReductionInternal
