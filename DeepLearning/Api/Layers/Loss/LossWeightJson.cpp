// See LossWeightJson.h.
#include "DeepLearning/Api/Layers/Loss/LossWeightJson.h"

#include "DeepLearning/Implementation/Layers/Loss.h"
#include "Utilities/Common/CheckedJsonInteger.h"

namespace VexaImplementation {

// A loss weight has one normal form on its way into a loss, out to JSON and back: an empty
// optional stands for 1. Each function validates a present weight before comparing it with 1. A
// weight of 0.5 is written and read back as 0.5, while 1 leaves no key and reads back as empty.
void addLossWeightToJson(nlohmann::json &j, std::optional<float> weight) {
    if (!weight.has_value())
        return;
    validateLossWeight(weight.value());
    if (weight.value() != 1.0f)
        j["loss_weight"] = weight.value();
}

std::optional<float> normalizedLossWeight(std::optional<float> weight) {
    if (!weight.has_value())
        return std::nullopt;
    validateLossWeight(weight.value());
    return weight.value() == 1.0f ? std::nullopt : weight;
}

std::optional<float> lossWeightFromJson(const nlohmann::json &j) {
    const auto found = j.find("loss_weight");
    // The end test must come first, because the iterator may not be dereferenced when the key is
    // absent.
    if (found == j.end() || found->is_null())
        return std::nullopt;
    const float weight = checkedJsonReal<float>(*found, "Saved loss document", "loss_weight");
    validateLossWeight(weight);
    if (weight == 1.0f)
        return std::nullopt;
    return weight;
}

}  // namespace VexaImplementation
