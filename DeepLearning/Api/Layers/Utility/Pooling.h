// The interface 2-D pooling layer: max or average pooling of one [channels, height, width] tensor,
// its builder, its stamp over the implementation pooling layer and its architecture JSON.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace Vexa {

class Network;

/// Windows slide with their strides over the height and width; padding is the same on both sides of
/// an axis. Average pooling counts only the window's elements that are not padding.
class Pooling : public Layer {
   public:
    enum class Type : uint32_t { AVERAGE = 3, MAX = 4 };
    class Builder;

    /// The settings of one layer: what the builder collects and the JSON stores.
    struct Settings {
        Type type = Type::MAX;
        uint32_t windowHeight = 0;
        uint32_t windowWidth = 0;
        uint32_t verticalStride = 1;
        uint32_t horizontalStride = 1;
        uint32_t verticalPadding = 0;
        uint32_t horizontalPadding = 0;
    };

    Pooling() = default;

    /// [channels, outputHeight, outputWidth] for `inputDimensions` [channels, height, width], each
    /// output size (input + 2 padding - window) / stride + 1. Refuses (std::invalid_argument) a zero
    /// window or stride, a padding not below its window and a window beyond the padded input.
    static std::vector<uint64_t> outputDimensions(const Settings &settings, const std::vector<uint64_t> &inputDimensions);

    const Settings &getSettings() const { return settings; }
    /// Batch size times the feature output's bytes.
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    std::shared_ptr<Layer> clone() const override { return std::make_shared<Pooling>(*this); }
    std::string getLayerType() const override { return "Pooling"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    /// Repeats the builder's checks on the loaded settings and refuses an unknown type and an
    /// output that does not follow from them (std::runtime_error); a failed load adds nothing.
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    Settings settings;
};

void to_json(nlohmann::json &j, Pooling::Type type);
/// Only "average" and "max"; anything else is refused (std::runtime_error).
void from_json(const nlohmann::json &j, Pooling::Type &type);

/// Type and both window sizes are required; every setter may be called once (a failed check).
class Pooling::Builder {
   public:
    virtual ~Builder() = default;
    /// Checks the settings (std::invalid_argument), computes the output and adds the layer.
    virtual Pooling build();
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(Tensor featureInput);
    virtual Builder &type(Type type);
    virtual Builder &windowHeight(uint32_t windowHeight);
    virtual Builder &windowWidth(uint32_t windowWidth);
    virtual Builder &verticalStride(uint32_t stride);
    virtual Builder &horizontalStride(uint32_t stride);
    virtual Builder &verticalPadding(uint32_t padding);
    virtual Builder &horizontalPadding(uint32_t padding);
    /// (window - 1) / 2, so that a stride-1 window of odd size keeps the axis' size.
    virtual Builder &verticalSamePadding();
    virtual Builder &horizontalSamePadding();
    virtual Builder &samePadding();
    virtual Builder &noPadding();

   private:
    /// An axis' padding: a count, or same padding resolved once the window is known.
    struct Padding {
        uint32_t rows = 0;
        bool same = false;
    };

    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<Type> _type;
    std::optional<uint32_t> _windowHeight;
    std::optional<uint32_t> _windowWidth;
    std::optional<uint32_t> _verticalStride;
    std::optional<uint32_t> _horizontalStride;
    std::optional<Padding> _verticalPadding;
    std::optional<Padding> _horizontalPadding;
};

}  // namespace Vexa
