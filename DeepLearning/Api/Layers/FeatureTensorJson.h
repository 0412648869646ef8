// The architecture JSON of a layer's feature tensors: the input and output arrays, and the ragged
// feature input and output.
#pragma once

#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Api/Tensor/Tensor.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace Vexa {

/// "inputs" and "outputs": each tensor's architecture JSON, in order.
void addFeatureTensorArraysJson(nlohmann::json &j, const std::vector<Tensor> &inputs, const std::vector<Tensor> &outputs);

/// "ragged_feature_input" and "ragged_feature_output" when the layer has a ragged input, whose
/// ragged output must then exist ("raggedOutput.has_value()"); nothing for a dense layer.
void addRaggedFeatureJson(nlohmann::json &j, const std::optional<RaggedTensor> &raggedInput,
                          const std::optional<RaggedTensor> &raggedOutput);

}  // namespace Vexa
