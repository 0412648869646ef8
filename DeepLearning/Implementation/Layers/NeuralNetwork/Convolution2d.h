// The plain grouped 2-D convolution layer (NCHW input, KCRS weights, optional [K] bias): a custom
// layer whose forward expression is built here; backward and updates come from the custom layer.
#pragma once

#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "Utilities/Expression/Builders/ConvolutionSpatial.h"

namespace VexaImplementation {

class Convolution2d : public CustomLayer {
   public:
    /// `weightsDataType` empty: the feature input's type, for weights and biases alike.
    Convolution2d(uint32_t filterWidth, uint32_t filterHeight, ConvolutionSpatial2d spatial, uint32_t numOutputChannels,
                  bool hasBias, std::optional<DataType> weightsDataType, const TensorPlacement &placement,
                  bool inferenceOnly, int64_t id, uint32_t groups);
    ~Convolution2d() override;

    std::string getLayerType() override { return "Convolution2d"; }

    static std::vector<std::shared_ptr<PhysicalParameter>> defineParameters(uint32_t numOutputChannels, bool hasBias,
                                                                            uint32_t filterWidth, uint32_t filterHeight,
                                                                            std::optional<DataType> weightsDataType,
                                                                            uint32_t groups);
    static DynamicExpression buildExpression(bool hasBias, uint32_t groups, ConvolutionSpatial2d spatial,
                                             TensorPlacement placement);
};

}  // namespace VexaImplementation
