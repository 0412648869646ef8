// The element-wise activations: one class template over a small traits type per activation, which
// names it and gives the expression of one element. Every one of them has the same interface: made
// directly or through its Builder, with its parameters (if any) given to either constructor.
#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace Vexa {

/// The parameters of an activation without any.
struct NoActivationParameters {
    static void write(nlohmann::json &, const NoActivationParameters &) {}
    static NoActivationParameters read(const nlohmann::json &, bool) { return {}; }
    static void check(const NoActivationParameters &) {}
};

/// Elu's alpha; written widened to a double. The standalone reader requires it, the template reader
/// defaults it to 1.0.
struct EluParameters {
    float alpha = 1.0f;
    static void write(nlohmann::json &j, const EluParameters &p);
    static EluParameters read(const nlohmann::json &j, bool standalone);
    static void check(const EluParameters &) {}
};

/// HardTanh's bounds; minValue <= maxValue is a failed check (a NaN bound fails it too).
struct HardTanhParameters {
    double minValue = -1.0;
    double maxValue = 1.0;
    static void write(nlohmann::json &j, const HardTanhParameters &p);
    static HardTanhParameters read(const nlohmann::json &j, bool standalone);
    static void check(const HardTanhParameters &p) { VEXA_CHECK(p.minValue <= p.maxValue); }
};

/// Threshold's strict bound and the value of every element at or below it.
struct ThresholdParameters {
    double threshold = 0.0;
    double value = 0.0;
    static void write(nlohmann::json &j, const ThresholdParameters &p);
    static ThresholdParameters read(const nlohmann::json &j, bool standalone);
    static void check(const ThresholdParameters &) {}
};

/// One element-wise activation. `Traits` gives: `Parameters`, `type` (getLayerType),
/// `checksStampInput` and `apply(x, parameters)`, the expression of one element.
template <typename Traits>
class ElementwiseActivation : public Activation {
   public:
    using Parameters = typename Traits::Parameters;

    /// The shared activation builder, with the parameters in declaration order given to its
    /// constructor: Relu::Builder(), Elu::Builder(0.5f), HardTanh::Builder(-2.0, 2.0). With a
    /// network and a feature input build() adds a standalone layer; without them it returns an
    /// initialized template for a learning layer.
    class Builder : public ActivationBuilder<ElementwiseActivation> {
       public:
        Builder() = default;
        template <typename... Values>
            requires(sizeof...(Values) > 0)
        explicit Builder(Values... values) : parameters(values...) {
            Parameters::check(parameters);
        }
        std::shared_ptr<Activation> build() override {
            return this->finishBuild(std::make_shared<ElementwiseActivation>(parameters));
        }

       private:
        Parameters parameters;
    };

    /// A constructed activation is a complete template, like the result of a builder without input.
    ElementwiseActivation() {
        Parameters::check(parameters);
        markInitialized();
    }
    /// The parameters in declaration order, e.g. Elu(0.5f), HardTanh(-2.0, 2.0), Threshold(0.5, -1.0).
    template <typename... Values>
        requires(sizeof...(Values) > 0)
    explicit ElementwiseActivation(Values... values) : parameters(values...) {
        Parameters::check(parameters);
        markInitialized();
    }

    const Parameters &getParameters() const { return parameters; }
    static std::string layerTypeName() { return Traits::type; }
    std::string getLayerType() const override { return Traits::type; }
    std::shared_ptr<Layer> clone() const override { return std::make_shared<ElementwiseActivation>(*this); }
    VexaImplementation::Expression toExpression(const VexaImplementation::Expression &x) const override {
        return Traits::apply(x, parameters);
    }
    nlohmann::json architectureJson() const override {
        nlohmann::json j = Activation::architectureJson();
        Parameters::write(j, parameters);
        return j;
    }
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override {
        if constexpr (Traits::checksStampInput) {
            VEXA_CHECK(initialized);
            VEXA_CHECK(connectingApiTensor == featureInput.value());
        }
        return Activation::stamp(placement, drivingLayer, drivingApiLayer, connectingApiTensor, inferenceOnly);
    }

    /// The registered standalone reader.
    static void deserialize(const nlohmann::json &j, Network *network) {
        deserializeConfigured(j, network, Traits::type, Layer::to_snake_case(Traits::type), makeFromJson(j, true));
    }
    /// The registered template reader: absent parameters take their defaults.
    static std::shared_ptr<Activation> deserializeTemplate(const nlohmann::json &j) { return makeFromJson(j, false); }

   private:
    static std::shared_ptr<Activation> makeFromJson(const nlohmann::json &j, bool standalone) {
        auto activation = std::make_shared<ElementwiseActivation>();
        activation->parameters = Parameters::read(j, standalone);
        Parameters::check(activation->parameters);
        return activation;
    }

    Parameters parameters;
};

#define VEXA_ELEMENTWISE_ACTIVATION(Name, ChecksStampInput, ParameterType)                                      \
    struct Name##Traits {                                                                                       \
        using Parameters = ParameterType;                                                                       \
        static constexpr const char *type = #Name;                                                              \
        static constexpr bool checksStampInput = ChecksStampInput;                                              \
        static VexaImplementation::Expression apply(const VexaImplementation::Expression &x, const Parameters &p); \
    };                                                                                                          \
    using Name = ElementwiseActivation<Name##Traits>;

// The catalogue; each expression is in ElementwiseActivation.cpp.
VEXA_ELEMENTWISE_ACTIVATION(Relu, false, NoActivationParameters)
VEXA_ELEMENTWISE_ACTIVATION(Gelu, false, NoActivationParameters)
VEXA_ELEMENTWISE_ACTIVATION(Sigmoid, true, NoActivationParameters)
VEXA_ELEMENTWISE_ACTIVATION(Tanh, false, NoActivationParameters)
VEXA_ELEMENTWISE_ACTIVATION(Elu, false, EluParameters)
VEXA_ELEMENTWISE_ACTIVATION(Exponential, false, NoActivationParameters)
VEXA_ELEMENTWISE_ACTIVATION(HardSigmoid, false, NoActivationParameters)
VEXA_ELEMENTWISE_ACTIVATION(HardSwish, false, NoActivationParameters)
VEXA_ELEMENTWISE_ACTIVATION(HardTanh, false, HardTanhParameters)
VEXA_ELEMENTWISE_ACTIVATION(Mish, false, NoActivationParameters)
VEXA_ELEMENTWISE_ACTIVATION(Relu6, false, NoActivationParameters)
VEXA_ELEMENTWISE_ACTIVATION(Selu, false, NoActivationParameters)
VEXA_ELEMENTWISE_ACTIVATION(SoftPlus, false, NoActivationParameters)
VEXA_ELEMENTWISE_ACTIVATION(SoftSign, false, NoActivationParameters)
VEXA_ELEMENTWISE_ACTIVATION(Swish, false, NoActivationParameters)
VEXA_ELEMENTWISE_ACTIVATION(Threshold, false, ThresholdParameters)

#undef VEXA_ELEMENTWISE_ACTIVATION

}  // namespace Vexa
