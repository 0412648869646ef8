// See FeatureTensorJson.h.
#include "DeepLearning/Api/Layers/FeatureTensorJson.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

namespace Vexa {

void addFeatureTensorArraysJson(nlohmann::json &j, const std::vector<Tensor> &inputs, const std::vector<Tensor> &outputs) {
    // Assigning an array first makes an empty list save as [] instead of leaving the key out, and
    // replaces any value already under it.
    j["inputs"] = nlohmann::json::array();
    for (const Tensor &input : inputs)
        j["inputs"].push_back(input.architectureJson());
    j["outputs"] = nlohmann::json::array();
    for (const Tensor &output : outputs)
        j["outputs"].push_back(output.architectureJson());
}

void addRaggedFeatureJson(nlohmann::json &j, const std::optional<RaggedTensor> &raggedInput,
                          const std::optional<RaggedTensor> &raggedOutput) {
    // The ragged input alone decides whether the layer counts as ragged. The output is checked
    // before either key is written, so a failed check leaves no half-written pair.
    if (!raggedInput.has_value())
        return;
    VEXA_CHECK(raggedOutput.has_value());
    j["ragged_feature_input"] = raggedInput->architectureJson();
    j["ragged_feature_output"] = raggedOutput->architectureJson();
}


// Saved ids are looked up through the network instead of being used as live ids.
RaggedTensor savedRaggedInput(const nlohmann::json &saved, Network &network, const std::string &document) {
    const Tensor values = network.getApiTensorByOriginalId(
        VexaImplementation::checkedJsonMember<uint64_t>(saved.at("values"), "id", document));
    const Tensor offsets = network.getApiTensorByOriginalId(
        VexaImplementation::checkedJsonMember<uint64_t>(saved.at("offsets"), "id", document));
    // A missing bound selects the constructor without one, so no default value is made up for it.
    if (!saved.contains("max_values_per_row"))
        return RaggedTensor(values, offsets);
    return RaggedTensor(values, offsets,
                        VexaImplementation::checkedJsonMember<uint64_t>(saved, "max_values_per_row", document));
}

}  // namespace Vexa
