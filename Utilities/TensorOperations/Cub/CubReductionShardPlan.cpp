// Shard ranges of the widest rows; see CubReductionShardPlan.h.
#include "Utilities/TensorOperations/Cub/CubReductionShardPlan.h"

#include <algorithm>

namespace VexaImplementation::CubReductionInternal {

std::vector<ShardRange> planShardRanges(uint64_t inner, uint64_t outer) {
    if (inner <= shardComponents)
        return {};
    const uint64_t full = inner / shardComponents, rest = inner % shardComponents;
    if (rest == 0)
        return {ShardRange{0, shardComponents, shardComponents, full}};
    const std::vector<ShardRange> fullThenRest = {ShardRange{0, shardComponents, shardComponents, full},
                                                  ShardRange{shardComponents * full, rest, 0, 1}};
    if (rest >= 2048)
        return fullThenRest;
    // t: 2048, 2560 or 3072; v: 2048 to 3071. With many rows a remainder of a few components would
    // run as that many tiny blocks; the last full shard and the remainder become two tail shards
    // of similar width instead.
    const uint64_t t = (rest / 2 + 2304) / 512 * 512, v = rest + shardComponents - t;
    if (std::min(t / 512, (v + 511) / 512) * outer <= 511)
        return fullThenRest;
    const uint64_t lastFull = shardComponents * (full - 1);
    return {ShardRange{0, shardComponents, shardComponents, full - 1}, ShardRange{lastFull, t, 0, 1},
            ShardRange{lastFull + t, v, 0, 1}};
}

}  // namespace VexaImplementation::CubReductionInternal
