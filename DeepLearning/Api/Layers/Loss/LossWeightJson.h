// The loss weight in a loss's architecture JSON: written only when it changes the loss, read back so
// that a weight of exactly 1 is again no weight.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace VexaImplementation {

/// Writes "loss_weight" unless the weight is empty or exactly 1; a non-finite weight throws
/// std::invalid_argument.
void addLossWeightToJson(nlohmann::json &j, std::optional<float> weight);
/// The weight a loss keeps: none for no weight or exactly 1; a non-finite weight throws
/// std::invalid_argument.
std::optional<float> normalizedLossWeight(std::optional<float> weight);
/// No weight for an absent or null "loss_weight" or for exactly 1; a non-finite weight throws.
std::optional<float> lossWeightFromJson(const nlohmann::json &j);

}  // namespace VexaImplementation
