// The base of layers that only change a tensor's dimensions.
#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"

namespace VexaImplementation {

/// Neither pass moves data or launches work: the feature output is a view of the feature input with
/// the subclass's dimensions, and the error output is a view of the error input with the input's
/// dimensions. Every replacement of the error input by the next layer runs back at once, so a chain
/// of such layers shares one gradient buffer with the layer that writes it.
class MetadataOnlyReshape : public Layer {
   public:
    /// The feature input handle (same memory) with the output dimensions.
    std::optional<Tensor> createFeatureOutputTensor() override;
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int nextLayerConnectionType = 0) override;
    void replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) override;
    uint64_t logicalByteCountForward(uint64_t validExampleCount) override {
        (void)validExampleCount;
        return 0;
    }
    uint64_t logicalByteCountBackward(uint64_t validExampleCount) override {
        (void)validExampleCount;
        return 0;
    }

   protected:
    /// The output dimensions for an input of `inputDimensions`.
    virtual std::vector<uint64_t> outputDimensions(const std::vector<uint64_t> &inputDimensions) = 0;

    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}

   private:
    /// The error input viewed with the feature input's dimensions.
    Tensor errorViewWithInputDimensions(const Tensor &errorInputTensor) const;
    /// Makes the error output a view of the error input, telling the previous layer.
    void fuseBackwardAliasThroughMetadataOnlyReshape();
};

/// Reshapes to fixed dimensions, batch dimension first; a first entry of 0 stands for the input's
/// batch dimension.
class Reshape : public MetadataOnlyReshape {
   public:
    explicit Reshape(std::vector<uint64_t> newDimensions);
    std::vector<uint64_t> getNewDimensions() const { return newDimensions; }
    std::string getType() override { return "Reshape"; }

   protected:
    std::vector<uint64_t> outputDimensions(const std::vector<uint64_t> &inputDimensions) override;

   private:
    std::vector<uint64_t> newDimensions;
};

/// Folds the trailing dimensions into the last kept one: `toNumDimensions` is the output rank, batch
/// dimension included, and must be below the input rank.
class Flatten : public MetadataOnlyReshape {
   public:
    explicit Flatten(uint32_t toNumDimensions);
    std::string getType() override { return "Flatten"; }

   protected:
    std::vector<uint64_t> outputDimensions(const std::vector<uint64_t> &inputDimensions) override;

   private:
    uint32_t toNumDimensions;
};

}  // namespace VexaImplementation
