// What the interface layers over ragged tensors share when they rebuild an operand from architecture
// JSON or check its value type.
#pragma once

#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <nlohmann/json.hpp>

#include <string>

namespace Vexa {

class Network;

namespace SegmentedPrimitiveDetail {

/// The ragged tensor of `serializedRagged` over the network's tensors with the saved values and
/// offsets ids, with the saved per-row bound when there is one. Saved extents that the tensors do
/// not give throw std::runtime_error beginning with `layerName`.
RaggedTensor reconstructInput(const nlohmann::json &serializedRagged, Network *network, const char *layerName);
/// The same with the whole refusal text given.
RaggedTensor reconstructRaggedTensor(const nlohmann::json &serializedRagged, Network *network,
                                     const std::string &metadataMismatch);

/// The saved output must name the input's offsets tensor and carry its batch size, capacity and
/// per-row bound (std::runtime_error beginning with `layerName` otherwise).
void validateSerializedPreservedPartition(const nlohmann::json &serializedOutput, const nlohmann::json &serializedInput,
                                          const RaggedTensor &reconstructedInput, const char *layerName);

/// fp16, bf16 and fp32; anything else throws std::invalid_argument beginning with `layerName`.
void requireSupportedValueDataType(VexaImplementation::DataType dataType, const char *layerName);

}  // namespace SegmentedPrimitiveDetail
}  // namespace Vexa
