// Which batch input feeds which network input of a training run.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace Vexa {

/// A network input name and a batch input name; a default-constructed one is uninitialized and
/// passes validate() silently (containers refuse it with their own message).
class TrainingInputBinding {
   public:
    TrainingInputBinding() = default;
    /// Both names must be non-empty (std::runtime_error).
    TrainingInputBinding(std::string networkInputName, std::string batchInputName);

    /// Nothing for an uninitialized binding; otherwise both names must be non-empty (std::runtime_error).
    void validate() const;
    bool isInitialized() const { return initialized; }
    const std::string &getNetworkInputName() const { return networkInputName; }
    const std::string &getBatchInputName() const { return batchInputName; }

    bool operator==(const TrainingInputBinding &other) const;
    /// Lexicographic over (initialized, network input name, batch input name).
    bool operator<(const TrainingInputBinding &other) const;

    /// The record {"version", "network_input_name", "batch_input_name"}, after validate().
    nlohmann::json architectureJson() const;
    /// Compact text of architectureJson().
    std::string architectureJsonString() const;
    /// Reads a record of version "1.0.0"; the result is validated.
    static TrainingInputBinding deserialize(const nlohmann::json &j);

   private:
    std::string networkInputName;
    std::string batchInputName;
    bool initialized = false;
};

}  // namespace Vexa
