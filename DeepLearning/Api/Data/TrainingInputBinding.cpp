/*
 * Pairs a network input name with a batch input name and converts the pair to and from a versioned
 * JSON record. The constructor, and through it deserialize(), validates the names, and
 * architectureJson() validates again before writing.
 */
#include "DeepLearning/Api/Data/TrainingInputBinding.h"

#include <stdexcept>
#include <tuple>

namespace Vexa {

// The flag must be set before validate(), which would otherwise return without looking at the
// names. The parameters shadow the members here and are already moved from; validate() reads the
// members.
TrainingInputBinding::TrainingInputBinding(std::string networkInputName, std::string batchInputName)
    : networkInputName(std::move(networkInputName)), batchInputName(std::move(batchInputName)), initialized(true) {
    validate();
}

void TrainingInputBinding::validate() const {
    if (!initialized)
        return;
    if (networkInputName.empty())
        throw std::runtime_error("TrainingInputBinding requires a non-empty network input name.");
    if (batchInputName.empty())
        throw std::runtime_error("TrainingInputBinding requires a non-empty batch input name.");
}

bool TrainingInputBinding::operator==(const TrainingInputBinding &other) const {
    return initialized == other.initialized && networkInputName == other.networkInputName &&
           batchInputName == other.batchInputName;
}

bool TrainingInputBinding::operator<(const TrainingInputBinding &other) const {
    // False sorts before true, so an uninitialized binding precedes every initialized one. Then
    // ("a", "z") comes before ("b", "a"), since the network name decides first.
    return std::tie(initialized, networkInputName, batchInputName) <
           std::tie(other.initialized, other.networkInputName, other.batchInputName);
}

nlohmann::json TrainingInputBinding::architectureJson() const {
    validate();
    return {{"version", "1.0.0"}, {"network_input_name", networkInputName}, {"batch_input_name", batchInputName}};
}

std::string TrainingInputBinding::architectureJsonString() const { return architectureJson().dump(); }

TrainingInputBinding TrainingInputBinding::deserialize(const nlohmann::json &j) {
    const std::string version = j.at("version").get<std::string>();
    // Only an exact match is accepted, so "1.0.1" is refused as well.
    if (version != "1.0.0")
        throw std::runtime_error("Unsupported TrainingInputBinding version: " + version);
    std::string batchInputName = j.at("batch_input_name").get<std::string>();
    std::string networkInputName = j.at("network_input_name").get<std::string>();
    return TrainingInputBinding(std::move(networkInputName), std::move(batchInputName));
}

}  // namespace Vexa
