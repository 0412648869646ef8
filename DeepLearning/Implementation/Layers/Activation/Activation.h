// The base of element-wise activation layers: output creation and work accounting.
#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"

namespace VexaImplementation {

/// Subclasses supply infer and backProp. One operation per element and example in each direction;
/// the backward pass also reads the forward output.
class Activation : public Layer {
   public:
    /// A new tensor of the feature input's placement and descriptor.
    std::optional<Tensor> createFeatureOutputTensor() override;
    uint64_t floatingPointOperationsPerExampleForward() override;
    uint64_t floatingPointOperationsPerExampleBackward() override { return floatingPointOperationsPerExampleForward(); }
    uint64_t logicalByteCountForward(uint64_t validExampleCount) override {
        return Layer::logicalByteCountForward(validExampleCount);
    }
    uint64_t logicalByteCountBackward(uint64_t validExampleCount) override;
};

}  // namespace VexaImplementation
