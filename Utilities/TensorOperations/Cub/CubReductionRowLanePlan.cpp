// Row-lane launch shapes; see CubReductionRowLanePlan.h.
#include "Utilities/TensorOperations/Cub/CubReductionRowLanePlan.h"

#include <algorithm>

namespace VexaImplementation::CubReductionInternal {

namespace {

uint64_t ceilDivCubReductionRowLanePlan(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

// The width must divide into 32 at least once, or the span becomes zero and the next division
// fails. With G = 4, a span is 8 components, so inner = 64 and outer = 10 give 80 lanes.
RowLanePlan planRowLanes(uint64_t outer, uint64_t reduction, uint64_t inner, uint32_t logicalWarpWidth) {
    const uint64_t componentsPerSpan = 32 / logicalWarpWidth;
    RowLanePlan plan;
    plan.lanesPerOuter = ceilDivCubReductionRowLanePlan(inner, componentsPerSpan);
    plan.lanes = plan.lanesPerOuter * outer;
    const uint64_t groups = ceilDivCubReductionRowLanePlan(reduction, logicalWarpWidth);
    // The floor of 1 keeps an empty geometry from dividing by zero; its block count still ends at
    // 0.
    const uint64_t target = ceilDivCubReductionRowLanePlan(1024, std::max<uint64_t>(plan.lanes, 1));
    const uint64_t m = std::min(target, groups);
    int32_t split = m <= 1 ? 1 : m == 2 ? 2 : m <= 4 ? 4 : 8;
    // Rounding m up to a power of two can overshoot the groups: 3 groups pick 4, which is halved
    // to 2.
    while (split > 1 && groups < static_cast<uint64_t>(split))
        split /= 2;
    plan.warpSplit = split;
    const uint64_t lanesPerBlock = 8 / static_cast<uint64_t>(split);
    plan.blocks =
        static_cast<uint32_t>(std::min<uint64_t>(ceilDivCubReductionRowLanePlan(plan.lanes, lanesPerBlock), 65535));
    return plan;
}

}  // namespace VexaImplementation::CubReductionInternal
