// The scale and bias parameters of the normalisation layers, and their default form.
#pragma once

#include "DeepLearning/Implementation/Parameter/PhysicalParameter.h"

#include <cstdint>
#include <memory>
#include <string>

namespace VexaImplementation {

/// A one-dimensional parameter of `elementCount` elements of `dataType`, created on the placement of
/// the layer's only feature input (std::runtime_error from the storage context when it has not
/// exactly one input). The storage is not filled; the initializer fills it.
class NormalizationParameter : public PhysicalParameter {
   public:
    NormalizationParameter(std::string name, uint64_t elementCount, DataType dataType);

    void createStorage(const StorageContext &context) override;

    /// A trainable parameter initialized to the constant `value`: ones for a scale, zeros for a bias.
    static std::shared_ptr<PhysicalParameter> makeDefault(std::string name, uint64_t elementCount, DataType dataType,
                                                          float value);

   private:
    uint64_t elementCount;
    DataType dataType;
};

}  // namespace VexaImplementation
