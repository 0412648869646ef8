// The symbolic ragged tensor of a network definition: packed values plus the row offsets that split
// them into batch rows.
#pragma once

#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensorDescriptor.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace Vexa {

/// A value class. The values tensor is [maxTotalValues, trailing dimensions...]; the offsets tensor
/// (uint32 or uint64) is [batchSize + 1]. The row partition is identified by the offsets tensor's
/// id, so ragged tensors made from one offsets tensor (withValues) share it and layers that keep the
/// partition need not recompute it. Copies carry both ids.
class RaggedTensor {
   public:
    /// Uninitialised: every query but isInitialized fails a check.
    RaggedTensor() = default;
    RaggedTensor(Tensor values, Tensor rowOffsets);
    RaggedTensor(Tensor values, Tensor rowOffsets, uint64_t maxValuesPerRow);
    /// Makes the offsets tensor first, then the values tensor (two new tensor ids in that order).
    RaggedTensor(VexaImplementation::DataType valuesDataType, const std::vector<uint64_t> &trailingDimensions,
                 uint64_t batchSize, uint64_t maxTotalValues, VexaImplementation::DataType offsetsDataType);
    RaggedTensor(VexaImplementation::DataType valuesDataType, const std::vector<uint64_t> &trailingDimensions,
                 uint64_t batchSize, uint64_t maxTotalValues, uint64_t maxValuesPerRow,
                 VexaImplementation::DataType offsetsDataType);

    bool isInitialized() const { return initialized; }
    uint64_t getId() const;
    uint64_t getOriginalId() const;
    Tensor getValues() const;
    Tensor getRowPartitionToken() const;
    uint64_t getRowPartitionId() const;
    VexaImplementation::DataType getValuesDataType() const;
    VexaImplementation::DataType getOffsetsDataType() const;
    std::vector<uint64_t> getValuesDimensions() const;
    std::vector<uint64_t> getTrailingDimensions() const;
    uint64_t getBatchSize() const;
    uint64_t getMaxTotalValues() const;
    bool hasMaxValuesPerRow() const;
    uint64_t getMaxValuesPerRow() const;
    uint32_t getRaggedRank() const;

    /// [maxTotalValues] followed by the trailing dimensions, all non-zero.
    static std::vector<uint64_t> makeValuesDimensions(uint64_t maxTotalValues,
                                                      const std::vector<uint64_t> &trailingDimensions);
    bool sharesPartitionWith(const RaggedTensor &other) const;
    /// The same row partition over other values (any type and trailing shape, same capacity); the
    /// result has a new id.
    RaggedTensor withValues(Tensor newValues) const;
    VexaImplementation::RaggedTensorDescriptor getDescriptor() const;

    nlohmann::json architectureJson() const;
    /// The architecture JSON; nothing is written into the archive.
    nlohmann::json serialize(vexa_file::TarWriter &archiveWriter) const;
    /// Reads versions "1.0.0" and "1.1.0". Values and offsets get new ids, so two ragged tensors
    /// loaded separately never share a partition, whatever they shared when saved.
    static RaggedTensor deserialize(const nlohmann::json &j, vexa_file::TarReader *archiveReader = nullptr);

   private:
    /// Delegation target of the data-type constructors; a maxValuesPerRow of 0 sets none.
    RaggedTensor(std::pair<Tensor, Tensor> valuesAndOffsets, uint64_t maxValuesPerRow);
    void constructFromValuesAndOffsets();

    static std::atomic<uint64_t> nextId;

    uint64_t id = 0;
    uint64_t originalId = 0;
    Tensor values;
    Tensor rowPartitionToken;
    uint64_t rowPartitionId = 0;
    uint64_t batchSize = 0;
    uint64_t maxTotalValues = 0;
    uint64_t maxValuesPerRow = 0;
    bool initialized = false;
};

}  // namespace Vexa
