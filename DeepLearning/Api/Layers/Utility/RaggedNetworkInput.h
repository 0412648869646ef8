// The ragged boundary of a network on the input side: a pair of network inputs, the values and the
// row offsets, registered under one ragged name.
#pragma once

#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

class Network;

/// Not a layer: the builder makes the values input "<name>.values" and, unless the new input shares
/// the row partition of an existing ragged input, the internal offsets input
/// "__vexa_row_partition.<name>" of [batchSize + 1] elements.
class RaggedNetworkInput {
   public:
    class Builder;
};

/// Every misuse is a failed check.
class RaggedNetworkInput::Builder {
   public:
    virtual ~Builder() = default;
    /// The ragged tensor, registered with the network.
    virtual RaggedTensor build();
    virtual Builder &network(Network &network);
    virtual Builder &name(const std::string &name);
    virtual Builder &valuesDataType(VexaImplementation::DataType dataType);
    /// UINT32 or UINT64; UINT32 when not set.
    virtual Builder &offsetsDataType(VexaImplementation::DataType dataType);
    virtual Builder &trailingDimensions(const std::vector<uint64_t> &dimensions);
    virtual Builder &maxTotalValues(uint64_t maxTotalValues);
    virtual Builder &maxValuesPerRow(uint64_t maxValuesPerRow);
    virtual Builder &batchSize(uint64_t batchSize);
    /// Shares the row partition (offsets input, batch size, capacity, per-row bound) of an external
    /// ragged input of the same network.
    virtual Builder &partition(const RaggedTensor &partition);

   private:
    std::optional<Network *> network_;
    std::optional<std::string> name_;
    std::optional<VexaImplementation::DataType> valuesDataType_;
    std::optional<VexaImplementation::DataType> offsetsDataType_;
    std::vector<uint64_t> trailingDimensions_;
    std::optional<uint64_t> maxTotalValues_;
    std::optional<uint64_t> maxValuesPerRow_;
    std::optional<uint64_t> batchSize_;
    std::optional<RaggedTensor> partition_;
};

}  // namespace Vexa
