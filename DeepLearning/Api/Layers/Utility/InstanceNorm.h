// The interface instance normalisation: every example's channels of [C, spatial...] inputs normalised
// over their spatial positions, then scaled ("weights") and shifted ("biases") per channel.
#pragma once

#include "DeepLearning/Api/Layers/Utility/NormalizationLayer.h"

#include <cstdint>
#include <vector>

namespace Vexa {

/// Stamps the implementation InstanceNorm; input k is port k.
class InstanceNorm : public NormalizationLayer {
   public:
    class Builder;

    InstanceNorm() = default;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<InstanceNorm>(*this); }
    std::string getLayerType() const override { return "InstanceNorm"; }
    uint64_t getChannelCount() const { return channelCount; }
    double getEpsilon() const { return epsilon; }
    VexaImplementation::DataType getParameterDataType() const { return parameterDataType; }

    /// The spatial element count of [C, spatial...] dimensions (std::invalid_argument for fewer than
    /// two dimensions, a zero or an overflowing count).
    static uint64_t validateInputShape(const std::vector<uint64_t> &dims);
    /// fp16 and bf16 inputs need a channel count that is a multiple of 8 (the primary engines').
    static void validateCudnnFrontendContract(uint64_t channels, VexaImplementation::DataType dataType);

    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    /// Repeats the builder's checks on the loaded settings, "channel_count" included (std::runtime_error).
    static void deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                            Network *network);

   private:
    uint64_t channelCount = 0;
    double epsilon = 1e-5;
    VexaImplementation::DataType parameterDataType = VexaImplementation::DataType::FP32;
};

/// Parameters default to fp32 weights of 1 and biases of 0, epsilon to 1e-5.
class InstanceNorm::Builder : public NormalizationBuilderOptions<InstanceNorm::Builder, true, false> {
   public:
    /// Checks the settings (std::invalid_argument) and adds the layer with "weights" and "biases" of [C].
    virtual InstanceNorm build();
    /// std::invalid_argument at the first broken rule, in a fixed order.
    void verifyConfig() const;

   private:
    friend class InstanceNorm;
};

}  // namespace Vexa
