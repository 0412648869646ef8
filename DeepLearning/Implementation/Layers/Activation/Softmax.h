// Softmax over the last dimension, every leading dimension folded into rows.
#pragma once

#include "DeepLearning/Implementation/Layers/Activation/Activation.h"

typedef struct cudnnTensorStruct *cudnnTensorDescriptor_t;

namespace VexaImplementation {

/// fp16, bf16 or fp32 input of d0 x ... x C, computed as rows = d0 * ... by C classes with cuDNN's
/// accurate softmax. With the backward computed externally (by the loss that follows), the layer
/// hands its incoming gradient tensor to its previous layer as that layer's error input and does no
/// backward work of its own.
class Softmax : public Activation {
   public:
    static constexpr float ALPHA_NO_SCALE = 1.0f;
    static constexpr float BETA_CLEAR = 0.0f;

    Softmax() : Softmax(false) {}
    explicit Softmax(bool backwardComputedExternally) : backwardComputedExternally(backwardComputedExternally) {}
    ~Softmax() override;

    /// Releases the descriptor and leaves the compiled and running states.
    void cleanup() override;
    std::optional<Tensor> createFeatureOutputTensor() override;
    std::string getType() override { return "Softmax"; }
    bool isBackwardComputedExternally() const { return backwardComputedExternally; }
    /// With the backward computed externally: hands the incoming gradient tensor to the previous
    /// layer as its error input, once. Stamping runs it before any layer compiles, so the previous
    /// layer compiles against its final error input; compiling runs it too for hand-built graphs.
    void routeErrorPathAroundExternalBackward();

   protected:
    void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) override;
    void backProp(std::optional<Tensor> dataIn, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                  Stream stream) override;
    /// Builds the descriptor; in the external mode reroutes the error path.
    void postCompile() override;

   private:
    cudnnTensorDescriptor_t descriptor = nullptr;
    bool backwardComputedExternally;
};

}  // namespace VexaImplementation
