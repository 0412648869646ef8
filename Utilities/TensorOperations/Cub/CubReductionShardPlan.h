// How the shard-range kernel covers a dense row wider than one block's 4096 components: a run of
// full 4096-component shards, then one or two tail shards, each an evenly spaced range of shards
// (first component, width, stride, count) placed alike in every row. Host-only.
#pragma once

#include <cstdint>
#include <vector>

namespace VexaImplementation::CubReductionInternal {

/// Components one block of the shard-range kernel covers (256 threads x 16).
inline constexpr uint64_t shardComponents = 4096;

struct ShardRange {
    uint64_t start = 0;
    uint64_t width = 0;
    /// 0 for a single shard.
    uint64_t stride = 0;
    uint64_t count = 0;
    bool operator==(const ShardRange &) const = default;
};

/// The ranges, in launch order, that partition [0, inner) for inner > 4096: with B = inner / 4096
/// and r = inner % 4096, the full shards then the remainder as one shard; a short remainder
/// (r < 2048) whose tail launches would give too few blocks is rebalanced with the last full shard
/// into two tail shards, the second starting a multiple of 512 components in. A multiple of 4096
/// is one run of full shards. Nothing for inner <= 4096.
std::vector<ShardRange> planShardRanges(uint64_t inner, uint64_t outer);

}  // namespace VexaImplementation::CubReductionInternal
