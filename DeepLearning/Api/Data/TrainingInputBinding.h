// Which batch input feeds which network input of a training run.
#pragma once

#include <string>

namespace Vexa {

/// A network input name and a batch input name; a default one is unset.
class TrainingInputBinding {
   public:
    TrainingInputBinding() = default;
    TrainingInputBinding(std::string networkInputName, std::string batchInputName)
        : networkInputName(std::move(networkInputName)), batchInputName(std::move(batchInputName)), set(true) {}

    /// Nothing for an unset binding; otherwise both names must be non-empty (std::runtime_error).
    void validate() const;
    bool isSet() const { return set; }
    const std::string &getNetworkInputName() const { return networkInputName; }
    const std::string &getBatchInputName() const { return batchInputName; }

   private:
    std::string networkInputName;
    std::string batchInputName;
    bool set = false;
};

}  // namespace Vexa
