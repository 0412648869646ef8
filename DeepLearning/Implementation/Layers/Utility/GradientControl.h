// Layers that pass their input forward as it is and control the gradient sent back: none at all,
// or the incoming gradient times a scale.
#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"

namespace VexaImplementation {

/// The feature output is the feature input tensor itself; the layer has no error output, so the
/// layer before it receives no gradient from this branch.
class StopGradient : public Layer {
   public:
    std::optional<Tensor> createFeatureOutputTensor() override { return featureInput; }
    std::optional<Tensor> createErrorOutputTensor(bool) override { return std::nullopt; }
    std::string getType() override { return "StopGradient"; }
    uint64_t logicalByteCountForward(uint64_t) override { return 0; }
    uint64_t logicalByteCountBackward(uint64_t) override { return 0; }

   protected:
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
};

/// The feature output is the feature input tensor itself; backward writes the error input times
/// `scale` into the error output. Floating-point inputs only (fp16, fp32, fp64, fp8, bf16).
class ScaleGradient : public Layer {
   public:
    /// A failed check unless `scale` is finite.
    explicit ScaleGradient(float scale);
    std::optional<Tensor> createFeatureOutputTensor() override;
    std::string getType() override { return "ScaleGradient"; }
    float getScale() const { return scale; }
    uint64_t logicalByteCountForward(uint64_t) override { return 0; }

   protected:
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor> dataIn, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                  Stream stream) override;

   private:
    float scale;
};

}  // namespace VexaImplementation
