// The ragged shape the ragged normalisation tests share: four examples of up to ten packed value
// rows of eight channels, and host tensors to feed them.
#pragma once

#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <optional>
#include <string>
#include <vector>

namespace RaggedNormalizationTest {

using VexaImplementation::DataType;

constexpr uint64_t kRows = 4, kCapacity = 10, kChannels = 8;

inline VexaImplementation::Tensor hostTensor(DataType type, std::vector<uint64_t> dimensions) {
    return VexaImplementation::Tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(type, dimensions));
}

/// A ragged fp32 network input of kChannels per value row: its own partition of kRows examples and
/// kCapacity values, or `partition`'s.
inline Vexa::RaggedTensor raggedChannels(Vexa::Network &network, const std::string &name,
                                         const std::optional<Vexa::RaggedTensor> &partition = std::nullopt) {
    Vexa::RaggedNetworkInput::Builder builder;
    builder.network(network).name(name).valuesDataType(DataType::FP32).trailingDimensions({kChannels});
    if (partition.has_value())
        builder.partition(*partition);
    else
        builder.maxTotalValues(kCapacity).batchSize(kRows);
    return builder.build();
}

}  // namespace RaggedNormalizationTest
