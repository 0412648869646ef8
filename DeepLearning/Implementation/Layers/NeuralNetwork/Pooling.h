// 2-D max and average pooling of NCHW tensors on cuDNN's pooling calls.
#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"

#include <optional>

typedef struct cudnnPoolingStruct *cudnnPoolingDescriptor_t;

namespace VexaImplementation {

/// One window slides over each feature map with the given strides and symmetric padding. Average
/// pooling divides by the window's elements that are not padding; max pooling routes each gradient
/// to its window's maximum. fp16, fp32 and bf16.
class Pooling : public Layer {
   public:
    enum class Type { MAX = 11, AVERAGE = 12 };

    static constexpr float ALPHA_NO_SCALE = 1.0f;
    static constexpr float BETA_CLEAR = 0.0f;

    Pooling(Type poolingType, uint32_t windowHeight, uint32_t windowWidth, uint32_t verticalStride,
            uint32_t horizontalStride, uint32_t verticalPadding, uint32_t horizontalPadding);
    ~Pooling() override;

    /// Destroys the cuDNN descriptors; the layer ends neither running nor compiled.
    void cleanup() override;
    /// [N, C, outputHeight, outputWidth] of the input's type and placement.
    std::optional<Tensor> createFeatureOutputTensor() override;
    /// The error tensors, plus the feature input and output that the backward pass reads.
    uint64_t logicalByteCountBackward(uint64_t validExampleCount) override;
    std::string getType() override { return "Pooling"; }

    /// (inputSize + 2 padding - windowSize) / stride + 1, rounded down; refuses a window beyond the
    /// padded input.
    static uint32_t computeOutputDimensionSize(uint32_t inputSize, uint32_t windowSize, uint32_t stride,
                                               uint32_t padding);

   protected:
    void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) override;
    void backProp(std::optional<Tensor> dataIn, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                  Stream stream) override;
    void compileImpl() override;

   private:
    /// Records N, C, H, W of the feature input and checks them against the window.
    void recordInputDimensions();
    void destroyDescriptors();

    Type poolingType;
    uint32_t windowHeight;
    uint32_t windowWidth;
    uint32_t verticalStride;
    uint32_t horizontalStride;
    uint32_t batchSize = 0;
    uint32_t numFeatures = 0;
    uint32_t inputHeight = 0;
    uint32_t inputWidth = 0;
    uint32_t verticalPadding;
    uint32_t horizontalPadding;
    uint32_t outputHeight = 0;
    uint32_t outputWidth = 0;
    std::optional<cudnnPoolingDescriptor_t> poolingDescriptor;
    std::optional<cudnnTensorDescriptor_t> outputTensorDescriptor;
    std::optional<cudnnTensorDescriptor_t> inputTensorDescriptor;
};

}  // namespace VexaImplementation
