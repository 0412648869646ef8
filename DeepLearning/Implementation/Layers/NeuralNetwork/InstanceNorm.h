// Instance normalisation over [N, C, spatial...]: every (sample, channel) pair normalized over its
// spatial values, then a learned per-channel scale ("weights") and shift ("biases").
#pragma once

#include "DeepLearning/Implementation/Layers/NeuralNetwork/CudnnNormalizationLayer.h"

namespace VexaImplementation {

class InstanceNorm : public CudnnNormalizationLayer<InstanceNormPrimitive> {
   public:
    /// A channel count of 0 is refused first, then the frame's epsilon and fp32 parameter rules.
    InstanceNorm(const TensorPlacement &placement, bool inferenceOnly, uint64_t channelCount,
                 std::optional<double> epsilon, std::optional<DataType> parameterDataType,
                 const std::vector<std::shared_ptr<PhysicalParameter>> &parameters, int64_t id);

    static uint64_t checkedChannelCount(uint64_t channelCount);
    /// Rank ≥ 3, fp16/bf16/fp32, N > 0, C equal to the configured count (a multiple of 8 for fp16 and
    /// bf16, which the primary engines need), non-zero spatial dimensions.
    void validateConfiguredInput(const Tensor &input) const override;
    /// The product of the dimensions after the channel.
    uint64_t computeSpatialElementCount(const Tensor &input) const;

    uint64_t getChannelCount() const { return channelCount; }

   protected:
    void configureFromFirstInput(const Tensor &firstInput) override;
    void validateFurtherInput(const Tensor &input) const override;
    std::vector<uint64_t> statisticsDimensions() const override { return {batchSize, channelCount}; }
    CudnnInstanceNormDescriptor forwardDescriptor(const Tensor &input, const Tensor &output) const override;

   private:
    uint64_t channelCount;
    uint64_t batchSize = 0;
    uint64_t spatialElementCount = 0;
    std::vector<uint64_t> firstInputDimensions;
};

}  // namespace VexaImplementation
