// Layers that pass their input forward unchanged and control the gradient sent back: StopGradient
// sends none, ScaleGradient multiplies it by a finite scale. A ragged input passes its values
// through and keeps its row partition.
#pragma once

#include "DeepLearning/Api/Layers/Utility/PassThroughLayer.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <optional>

namespace Vexa {

/// What the two layers share: one input (a dense tensor or a ragged tensor's values), an output of
/// its shape, the builder and loading.
class GradientControlLayer : public PassThroughLayer {
   public:
    bool outputTensorDimensionsIncludeBatch(const Tensor &) const override { return isRagged(); }

    /// network() and featureInput() (once each) for either layer's builder `Derived`.
    template <typename LayerType, typename Derived>
    class Builder {
       public:
        Derived &network(Network &network) {
            VEXA_CHECK(!this->_network.has_value());
            _network = &network;
            return static_cast<Derived &>(*this);
        }
        Derived &featureInput(Tensor _featureInput) {
            VEXA_CHECK(!this->_featureInput.has_value());
            VEXA_CHECK(_featureInput.isInitialized());
            this->_featureInput = std::move(_featureInput);
            return static_cast<Derived &>(*this);
        }
        Derived &featureInput(RaggedTensor _featureInput) {
            VEXA_CHECK(!this->_featureInput.has_value());
            VEXA_CHECK(_featureInput.isInitialized());
            this->_featureInput = _featureInput.getValues();
            this->_raggedFeatureInput = std::move(_featureInput);
            return static_cast<Derived &>(*this);
        }

       protected:
        LayerType buildWith(LayerType layer) {
            VEXA_CHECK(_network.has_value());
            VEXA_CHECK(_featureInput.has_value());
            layer.connect(*_featureInput, _raggedFeatureInput);
            layer.addToNetwork(*_network);
            return layer;
        }

       private:
        std::optional<Network *> _network;
        std::optional<Tensor> _featureInput;
        std::optional<RaggedTensor> _raggedFeatureInput;
    };

   protected:
    /// An output of the input's type and dimensions; a ragged input's output keeps its partition.
    void connect(const Tensor &input, const std::optional<RaggedTensor> &raggedInput = std::nullopt);
    /// Reads a dense document of `layerType` into `layer` (header checks, tensors) and adds it.
    static void loadInto(GradientControlLayer &layer, const nlohmann::json &j, Network *network, const std::string &layerType);
};

class StopGradient : public GradientControlLayer {
   public:
    class Builder : public GradientControlLayer::Builder<StopGradient, Builder> {
       public:
        StopGradient build() { return buildWith(StopGradient()); }
    };

    std::shared_ptr<Layer> clone() const override { return std::make_shared<StopGradient>(*this); }
    std::string getLayerType() const override { return "StopGradient"; }
    static void deserialize(const nlohmann::json &j, Network *network);

   protected:
    std::shared_ptr<VexaImplementation::Layer> makeImplementationLayer() const override;
};

class ScaleGradient : public GradientControlLayer {
   public:
    class Builder : public GradientControlLayer::Builder<ScaleGradient, Builder> {
       public:
        /// Must be finite.
        Builder &scale(float _scale);
        ScaleGradient build();

       private:
        std::optional<float> _scale;
    };

    std::shared_ptr<Layer> clone() const override { return std::make_shared<ScaleGradient>(*this); }
    std::string getLayerType() const override { return "ScaleGradient"; }
    float getScale() const { return scale.value(); }
    static void deserialize(const nlohmann::json &j, Network *network);

   protected:
    std::shared_ptr<VexaImplementation::Layer> makeImplementationLayer() const override;
    void addJsonMembers(nlohmann::json &j) const override;

   private:
    std::optional<float> scale;
};

}  // namespace Vexa
