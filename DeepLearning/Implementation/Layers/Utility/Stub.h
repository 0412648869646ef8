// The layer that ends a branch whose feature tensor nothing consumes.
#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"

namespace VexaImplementation {

/// Accepts its feature input, computes nothing, has no output and never sends a gradient back, so
/// the layer before it drops its error output (Note [Error-input withdrawal]).
class Stub : public Layer {
   public:
    Stub() = default;

    /// A stub never has a next layer.
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int nextLayerConnectionType = 0) override;
    std::optional<Tensor> createErrorOutputTensor(bool backPropagateError) override {
        (void)backPropagateError;
        return std::nullopt;
    }
    std::string getType() override { return "Stub"; }
    uint64_t logicalByteCountForward(uint64_t validExampleCount) override {
        (void)validExampleCount;
        return 0;
    }
    uint64_t logicalByteCountBackward(uint64_t validExampleCount) override {
        (void)validExampleCount;
        return 0;
    }

   protected:
    void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) override;
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
};

}  // namespace VexaImplementation
