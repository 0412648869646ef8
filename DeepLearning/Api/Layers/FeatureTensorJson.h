// The architecture JSON of a layer's feature tensors: the input and output arrays, and the ragged
// feature input and output.
#pragma once

#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Api/Tensor/Tensor.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace Vexa {

class Network;

/// "inputs" and "outputs": each tensor's architecture JSON, in order.
void addFeatureTensorArraysJson(nlohmann::json &j, const std::vector<Tensor> &inputs, const std::vector<Tensor> &outputs);

/// "ragged_feature_input" and "ragged_feature_output" when the layer has a ragged input, whose
/// ragged output must then exist ("raggedOutput.has_value()"); nothing for a dense layer.
void addRaggedFeatureJson(nlohmann::json &j, const std::optional<RaggedTensor> &raggedInput,
                          const std::optional<RaggedTensor> &raggedOutput);

/// The ragged tensor a saved layer document names for an input: its "values" and "offsets" are the
/// loading network's tensors of those saved ids, with the saved "max_values_per_row" when there is
/// one. Integers are read as fields of `document` (for example "Saved RMSNorm layer document").
RaggedTensor savedRaggedInput(const nlohmann::json &saved, Network &network, const std::string &document);

}  // namespace Vexa
