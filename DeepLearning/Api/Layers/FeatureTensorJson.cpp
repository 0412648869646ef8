// See RaggedFeatureJson.h.
#include "DeepLearning/Api/Layers/FeatureTensorJson.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace Vexa {

void addFeatureTensorArraysJson(nlohmann::json &j, const std::vector<Tensor> &inputs, const std::vector<Tensor> &outputs) {
    j["inputs"] = nlohmann::json::array();
    for (const Tensor &input : inputs)
        j["inputs"].push_back(input.architectureJson());
    j["outputs"] = nlohmann::json::array();
    for (const Tensor &output : outputs)
        j["outputs"].push_back(output.architectureJson());
}

void addRaggedFeatureJson(nlohmann::json &j, const std::optional<RaggedTensor> &raggedInput,
                          const std::optional<RaggedTensor> &raggedOutput) {
    if (!raggedInput.has_value())
        return;
    VEXA_CHECK(raggedOutput.has_value());
    j["ragged_feature_input"] = raggedInput->architectureJson();
    j["ragged_feature_output"] = raggedOutput->architectureJson();
}

}  // namespace Vexa
