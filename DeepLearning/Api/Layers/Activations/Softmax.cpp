// See Softmax.h.
#include "DeepLearning/Api/Layers/Activations/Softmax.h"

#include "DeepLearning/Implementation/Layers/Activation/Softmax.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

namespace {
// The comma expression makes both registrations run while this namespace-scope constant is
// initialized; its value only gives the initializer something to store. The string "softmax" is
// also the layer type that deserialize demands.
const bool softmaxRegistered = (Activation::register_layer("softmax", Softmax::deserialize),
                                Activation::register_template("softmax", Softmax::deserializeTemplate), true);
}  // namespace

// Shared by the builder, stamp and deserialize, so a tensor type refused at construction is
// refused on loading too. FP8 gets its own branch only to tell the user which casts help.
void Softmax::validateFeatureInputDataType(DataType dataType) {
    if (dataType == DataType::FP16 || dataType == DataType::FP32 || dataType == DataType::BF16)
        return;
    if (dataType == DataType::FP8_E4M3 || dataType == DataType::FP8_E5M2)
        throw std::invalid_argument("Softmax does not accept FP8 input tensors. Cast to FP16, BF16, or FP32 before Softmax.");
    throw std::invalid_argument("Softmax supports FP16, BF16, and FP32 input tensors.");
}

VexaImplementation::Expression Softmax::toExpression(const VexaImplementation::Expression &x) const {
    // In cuDNN, channel mode normalizes over C separately at each N, H and W position, while
    // instance mode would normalize over C, H and W together.
    return x.softmax(CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_CHANNEL);
}

VexaImplementation::RaggedExpression Softmax::toRaggedExpression(const VexaImplementation::RaggedExpression &x) const {
    return x.softmax();
}

std::shared_ptr<VexaImplementation::Layer> Softmax::stamp(VexaImplementation::TensorPlacement placement,
                                                          std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                          std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                          bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    // Only the feature input can bring in the implementation softmax. It is connected here and
    // returned directly, so Activation::stamp never runs for it.
    if (featureInput.has_value() && connectingApiTensor == *featureInput) {
        validateFeatureInputDataType(featureInput->getDataType());
        if (backwardComputedExternally) {
            auto layer = std::make_shared<VexaImplementation::Softmax>(true);
            connectStampedLayer(drivingLayer, layer, drivingApiLayer, connectingApiTensor);
            return layer;
        }
    }
    // With the flag set, this point is reached only if the connecting tensor is not the feature
    // input, so the check refuses stamping through another tensor instead of falling back to the
    // ordinary softmax.
    if (backwardComputedExternally)
        VEXA_CHECK(connectingApiTensor == featureInput.value());
    return Activation::stamp(placement, drivingLayer, drivingApiLayer, connectingApiTensor, inferenceOnly);
}

uint64_t Softmax::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                        VexaImplementation::TensorPlacement placement) const {
    if (!backwardComputedExternally)
        return Activation::getFirstInstanceMemRequirementInBytes(batchSize, placement);
    // Counts one input and one output per example: with 10 fp32 values each way and a batch of 32,
    // that is 32 * (40 + 40) = 2560 bytes. The batch size is widened before the multiplication.
    return static_cast<uint64_t>(batchSize) *
           (featureOutput.value().getTotalSizeInBytes() + featureInput.value().getTotalSizeInBytes());
}

nlohmann::json Softmax::architectureJson() const {
    nlohmann::json j = Activation::architectureJson();
    // Written only when true; deserialize leaves the flag false when the key is absent, so the two
    // must keep the same default.
    if (backwardComputedExternally)
        j["backward_computed_externally"] = true;
    return j;
}

void Softmax::deserialize(const nlohmann::json &j, Network *network) {
    checkSerializedVersionAndType(j, "Softmax", "softmax");
    auto softmax = std::make_shared<Softmax>();
    if (const auto external = j.find("backward_computed_externally"); external != j.end()) {
        if (!external->is_boolean())
            throw std::runtime_error("Softmax \"backward_computed_externally\" must be a boolean.");
        softmax->backwardComputedExternally = external->get<bool>();
    }
    // The feature input is read by this call, so its presence and type can be checked only
    // afterwards. Adding to the network stays last, behind those checks.
    softmax->deserializeStandaloneFields(j, network);
    VEXA_CHECK(softmax->getFeatureInput().has_value());
    validateFeatureInputDataType(softmax->getFeatureInput()->getDataType());
    softmax->Layer::addToNetwork(network);
}

// Ignores the JSON, so a template softmax always has the external-backward flag off.
std::shared_ptr<Activation> Softmax::deserializeTemplate(const nlohmann::json &) { return std::make_shared<Softmax>(); }

// Returns the derived Builder, so backwardComputedExternally can still be chained after it.
Softmax::Builder &Softmax::Builder::featureInput(Tensor input) {
    validateFeatureInputDataType(input.getDataType());
    ActivationBuilder<Softmax>::featureInput(input);
    return *this;
}

// The type is read from the values tensor, so both initialization checks must precede it.
Softmax::Builder &Softmax::Builder::featureInput(RaggedTensor input) {
    VEXA_CHECK(input.isInitialized());
    VEXA_CHECK(input.getValues().isInitialized());
    validateFeatureInputDataType(input.getValuesDataType());
    ActivationBuilder<Softmax>::featureInput(input);
    return *this;
}

Softmax::Builder &Softmax::Builder::backwardComputedExternally(bool value) {
    // The optional tells "not called" from "called with false", so even a call with false uses up
    // the single permitted setting.
    VEXA_CHECK(!_backwardComputedExternally.has_value());
    _backwardComputedExternally = value;
    return *this;
}

std::shared_ptr<Activation> Softmax::Builder::build() {
    auto softmax = std::make_shared<Softmax>();
    softmax->backwardComputedExternally = _backwardComputedExternally.value_or(false);
    return finishBuild(softmax);
}

}  // namespace Vexa
