// The row-split reduction of a dense [outer, reduction, inner] walk with few rows and a long
// reduction: every row's runs are cut into P shards of consecutive runs, a first kernel reduces
// each (row, shard) pair into fp32 partial values in the workspace ([outer][shard][component]),
// and a second folds the P partials of every output element in shard order, finalises and stores.
//
// P lives only in the workspace size: the query fixes it from the device's multiprocessor count
// (about two first-stage blocks per multiprocessor) and every launch recovers it from the stamped
// byte count, so query and launch must see the same geometry and device. Host-only.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"

#include <cstdint>

namespace VexaImplementation::CubReductionInternal {

/// TiledFixedSegment without a pitched or payload-transposed input, natural dense output,
/// 1 <= outer <= 128, 15 <= inner <= 4096, reduction >= 1024, input fp32, fp16 or bf16.
bool isRowSplitEligible(const CubReductionGeometry &geometry, DataType inputType);

/// P = ceil(2 x multiprocessors / outer), at least 1 and at most `reduction`.
uint64_t rowSplitShardCount(uint64_t outer, uint64_t reduction, int32_t multiprocessors);

/// outer x P x inner x 4 for the multiprocessor count of `device`; std::runtime_error when the
/// count cannot be read or is not positive, std::logic_error for no outer index and
/// std::overflow_error when a count or the byte size would not fit.
uint64_t queryRowSplitWorkspaceBytes(const CubReductionGeometry &geometry, int32_t device);

/// P from a stamped workspace of `workspaceBytes`; std::logic_error when the size is not a
/// positive multiple of outer x inner x 4 or gives more shards than runs.
uint64_t rowSplitShardsOfWorkspace(uint64_t outer, uint64_t reduction, uint64_t inner, uint64_t workspaceBytes);

struct RowSplitShard {
    uint64_t first, count;
};

/// The runs [first, first + count) of shard s of P over `reduction` runs: the first reduction % P
/// shards take one run more. Shared by the host and the first-stage kernel.
constexpr RowSplitShard rowSplitShard(uint64_t reduction, uint64_t shards, uint64_t s) {
    const uint64_t q = reduction / shards, m = reduction % shards;
    return RowSplitShard{s * q + (s < m ? s : m), q + (s < m ? 1 : 0)};
}

}  // namespace VexaImplementation::CubReductionInternal
