// The base of Reshape and Flatten: one input viewed with other dimensions, no data moved. A ragged
// input's packed values keep their capacity and row partition; only each value is reshaped.
#pragma once

#include "DeepLearning/Api/Layers/Utility/PassThroughLayer.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// The subclass says only which implementation layer views its input as the output's shape.
class ShapeViewLayer : public PassThroughLayer {
   public:
    /// A ragged output's values count the packed capacity; a dense output never counts the batch.
    bool outputTensorDimensionsIncludeBatch(const Tensor &tensor) const override;

   protected:
    /// What a saved document holds, its header checked.
    struct SavedTensors {
        Tensor input;
        Tensor output;
        /// Set for a ragged document, whose output was checked to keep the input's packed capacity,
        /// its row partition and its per-row bound.
        std::optional<RaggedTensor> raggedInput;
    };
    static SavedTensors readSavedTensors(const nlohmann::json &j, Network *network, const std::string &layerType);
};

/// `inputRagged`'s trailing dimensions after its packed capacity.
std::vector<uint64_t> trailingDimensionsOf(const Tensor &values);

}  // namespace Vexa
