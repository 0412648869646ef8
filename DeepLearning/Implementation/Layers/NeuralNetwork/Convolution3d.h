// The plain grouped 3-D convolution layer (NCDHW input, KCDHW weights, optional [K] bias, dilation 1,
// symmetric padding): a custom layer whose forward expression is built here.
#pragma once

#include "DeepLearning/Implementation/Layers/CustomLayer.h"

namespace VexaImplementation {

class Convolution3d : public CustomLayer {
   public:
    /// `weightsDataType` empty: the feature input's type, for weights and biases alike.
    Convolution3d(uint32_t filterWidth, uint32_t filterHeight, uint32_t filterDepth, uint32_t strideW, uint32_t strideH,
                  uint32_t strideD, uint32_t paddingW, uint32_t paddingH, uint32_t paddingD, uint32_t numOutputChannels,
                  bool hasBias, std::optional<DataType> weightsDataType, const TensorPlacement &placement,
                  bool inferenceOnly, int64_t id, uint32_t groups);
    ~Convolution3d() override;

    std::string getLayerType() override { return "Convolution3d"; }

    static std::vector<std::shared_ptr<PhysicalParameter>> defineParameters(uint32_t numOutputChannels, bool hasBias,
                                                                            uint32_t filterWidth, uint32_t filterHeight,
                                                                            uint32_t filterDepth,
                                                                            std::optional<DataType> weightsDataType,
                                                                            uint32_t groups);
    static DynamicExpression buildExpression(bool hasBias, uint32_t groups, uint32_t strideD, uint32_t strideH,
                                             uint32_t strideW, uint32_t paddingD, uint32_t paddingH, uint32_t paddingW,
                                             TensorPlacement placement);
};

}  // namespace VexaImplementation
