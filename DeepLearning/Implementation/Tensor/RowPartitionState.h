// The row-partition records that a tensor's backing memory carries for the ragged layers.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace VexaImplementation {

/// The host offsets of the row partition last published on a backing memory. Shared by every
/// handle on the memory; a publication installs a new record rather than editing this one.
struct Tensor::RowPartitionHostState {
    /// Identity of the partition that published it; never 0.
    uint64_t rowPartitionId = 0;
    /// batchSize + 1 offsets, first 0, non-decreasing.
    std::vector<uint64_t> offsets;
};

/// Logical work registered on a backing memory, created the first time work is registered there.
struct Tensor::BackingMemory::RowPartitionLogicalWorkState {
    /// Whether a non-empty row count was asked to be published with each batch.
    bool nonEmptyRowCountRegistered = false;
    /// The partner memories of registered row-partition pairs; weak, so a pair keeps neither alive.
    std::vector<std::weak_ptr<Tensor::BackingMemory>> pairPartners;
};

}  // namespace VexaImplementation
