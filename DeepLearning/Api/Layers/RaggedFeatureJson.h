// The architecture JSON of a layer's ragged feature input and output.
#pragma once

#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace Vexa {

/// "ragged_feature_input" and "ragged_feature_output" when the layer has a ragged input, whose
/// ragged output must then exist ("raggedOutput.has_value()"); nothing for a dense layer.
void addRaggedFeatureJson(nlohmann::json &j, const std::optional<RaggedTensor> &raggedInput,
                          const std::optional<RaggedTensor> &raggedOutput);

}  // namespace Vexa
