// The row-partition records that a tensor's backing memory carries: the published host state of the
// current batch and the logical-work summaries that consumers registered for.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace VexaImplementation {

/// The host offsets of the row partition last published on a backing memory, with the counts derived
/// from them. Shared by every handle on the memory. A publication installs a new record rather than
/// editing this one; only logical-work registration fills the two optional counts in place.
struct Tensor::RowPartitionHostState {
    /// Identity of the partition that published it; never 0.
    uint64_t rowPartitionId = 0;
    /// batchSize + 1 offsets, first 0, non-decreasing.
    std::vector<uint64_t> offsets;
    /// offsets.back().
    uint64_t activeValueCount = 0;
    /// The longest row; 0 without rows.
    uint64_t maxActiveRowLength = 0;
    /// Rows with at least one value; present only when a consumer registered for it.
    std::optional<uint64_t> nonEmptyRowCount;
    /// Sum of squared row lengths; present only when registered for and it fits in 64 bits.
    std::optional<uint64_t> sumSquaredRowLengths;
    /// 1 for the first state on a backing memory, one more for each later publication or propagation.
    uint64_t generation = 0;
};

/// Logical work registered on a backing memory, created the first time work is registered there and
/// filled by every later publication in its validation pass. Requests are never withdrawn.
struct Tensor::BackingMemory::RowPartitionLogicalWorkState {
    /// The sum over rows of this side's length times a partner's length.
    struct PairSummary {
        /// Weak, so a registered pair keeps neither side alive.
        std::weak_ptr<BackingMemory> partner;
        /// Generations of the two host states the result belongs to; 0 for none.
        uint64_t selfGeneration = 0;
        uint64_t partnerGeneration = 0;
        uint64_t productSum = 0;
        /// False when the sum overflowed 64 bits or the summary is stale.
        bool productSumValid = false;
        /// Entry k = the sum over rows 0 .. k-1. Both summaries of one registered pair share it (the
        /// sum is symmetric, so either side's publication may write it).
        std::shared_ptr<std::vector<uint64_t>> productSumPrefix;

        // Used during one publication on this side only; reset at its end.
        const RowPartitionHostState *scratchPartnerState = nullptr;
        uint64_t scratchPartnerGeneration = 0;
        uint64_t scratchRunningSum = 0;
        bool scratchAccumulating = false;
    };

    bool nonEmptyRowCountRequested = false;
    bool sumSquaredRowLengthsRequested = false;
    /// Entry k = sum of squared lengths of rows 0 .. k-1.
    std::vector<uint64_t> sumSquaredRowLengthPrefix;
    uint64_t sumSquaredRowLengthPrefixGeneration = 0;
    /// Entry k = rows of non-zero length among rows 0 .. k-1.
    std::vector<uint64_t> nonEmptyRowCountPrefix;
    uint64_t nonEmptyRowCountPrefixGeneration = 0;
    /// One per registered partner memory.
    std::vector<PairSummary> pairSummaries;
};

}  // namespace VexaImplementation
