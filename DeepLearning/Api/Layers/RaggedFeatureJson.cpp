// See RaggedFeatureJson.h.
#include "DeepLearning/Api/Layers/RaggedFeatureJson.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace Vexa {

void addRaggedFeatureJson(nlohmann::json &j, const std::optional<RaggedTensor> &raggedInput,
                          const std::optional<RaggedTensor> &raggedOutput) {
    if (!raggedInput.has_value())
        return;
    VEXA_CHECK(raggedOutput.has_value());
    j["ragged_feature_input"] = raggedInput->architectureJson();
    j["ragged_feature_output"] = raggedOutput->architectureJson();
}

}  // namespace Vexa
