// See GatedLinearUnitActivation.h.
#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitActivation.h"

#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitExpression.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::Expression;

namespace {

// Implements the gated linear units, which multiply one half of the last dimension by a gate
// computed from the other half, and registers every kind for reading. The kind number selects both
// the type name in this table and the gate expression, so the order here must follow the numbering
// of the class aliases. Dense input is stamped as a CustomLayer of its own, while ragged input
// takes the base class's path, which calls toRaggedExpression. Epilogues are refused when the
// activation is added to a network.
constexpr std::array<const char *, kGatedLinearUnitKindCount> kTypeNames = {"Glu", "Reglu", "Geglu", "Swiglu",
                                                                           "BilinearGlu"};

// The fold runs once per kind at compile time, because the kind is a template argument of the
// class and cannot be chosen from a run-time number.
template <uint32_t... Kinds>
bool registerKinds(std::integer_sequence<uint32_t, Kinds...>) {
    ((Activation::register_layer(Layer::to_snake_case(kTypeNames[Kinds]), GatedLinearUnit<Kinds>::deserialize),
      Activation::register_template(Layer::to_snake_case(kTypeNames[Kinds]),
                                    [](const nlohmann::json &) -> std::shared_ptr<Activation> {
                                        // The JSON is ignored: the kind is fixed by the type and
                                        // there are no other parameters.
                                        return std::make_shared<GatedLinearUnit<Kinds>>();
                                    })),
     ...);
    return true;
}

// The sequence covers 0 up to the kind count. Raising the count without adding a name would leave
// a null entry in kTypeNames, which cannot be made into a string.
const bool gatedLinearUnitActivationRegistered =
    registerKinds(std::make_integer_sequence<uint32_t, kGatedLinearUnitKindCount>());

// Epilogue inputs without an epilogue are refused as well, so they are not silently dropped.
void refuseEpilogue(const std::optional<Expression> &epilogue, const Activation::EpilogueInputs &inputs) {
    if (epilogue.has_value() || !inputs.empty())
        throw std::invalid_argument("Standalone gated linear unit activations do not currently support activation epilogues.");
}

}  // namespace

GatedLinearUnitActivation::GatedLinearUnitActivation(uint32_t gateKind) : gateKind(gateKind) {
    // The kind later indexes kTypeNames and selects the gate, so it is bounded once here.
    VEXA_CHECK(gateKind < kGatedLinearUnitKindCount);
    markInitialized();
}

std::string GatedLinearUnitActivation::getLayerType() const { return kTypeNames.at(gateKind); }

std::vector<uint64_t> GatedLinearUnitActivation::outputDimensionsForInput(const std::vector<uint64_t> &inputDims) {
    // Must come first, since back() on an empty vector is undefined.
    VEXA_CHECK(!inputDims.empty());
    for (const uint64_t dim : inputDims)
        VEXA_CHECK(dim != 0);
    VEXA_CHECK((inputDims.back() % 2) == 0);
    VEXA_CHECK(inputDims.back() >= 2);
    std::vector<uint64_t> outputDims = inputDims;
    // {32, 10} becomes {32, 5}, while {32, 7} has already failed the evenness check.
    outputDims.back() /= 2;
    return outputDims;
}

Tensor GatedLinearUnitActivation::standaloneOutputTensorForInput(const Tensor &input) const {
    return Tensor(input.getDataType(), outputDimensionsForInput(input.getDimensions()));
}

Expression GatedLinearUnitActivation::toExpression(const Expression &x) const {
    // The split point depends on the shape, which is taken from the bound input and not from x.
    VEXA_CHECK(featureInput.has_value());
    const std::vector<uint64_t> dims = featureInput->getDimensions();
    // Called only for its checks; the halved dimensions are discarded.
    outputDimensionsForInput(dims);
    return gatedLinearUnitOf(gateKind, x, dims);
}

VexaImplementation::RaggedExpression GatedLinearUnitActivation::toRaggedExpression(
    const VexaImplementation::RaggedExpression &x) const {
    // The width comes from the expression's own descriptor, so unlike toExpression this needs no
    // bound feature input. The checks repeat the dense rule for the last dimension.
    const std::vector<uint64_t> trailing = x.getDescriptor().getTrailingDimensions();
    VEXA_CHECK(!trailing.empty());
    const uint64_t finalWidth = trailing.back();
    VEXA_CHECK(finalWidth >= 2 && (finalWidth % 2) == 0);
    // The arguments are start and length, not start and end: a width of 8 takes (0, 4) for the
    // value and (4, 4) for the gate.
    const VexaImplementation::RaggedExpression value = x.sliceLastDimension(0, finalWidth / 2);
    const VexaImplementation::RaggedExpression gate =
        x.sliceLastDimension(finalWidth / 2, finalWidth / 2).mapValues([this](const Expression &g) {
            return gatedLinearUnitGate(gateKind, g);
        });
    // Both factors are slices of the same x, so their rows and widths line up.
    return value * gate;
}

Tensor GatedLinearUnitActivation::addToNetwork(Tensor input, Network *network, std::optional<Expression> epilogue,
                                               EpilogueInputs epilogueInputs) {
    refuseEpilogue(epilogue, epilogueInputs);
    // Passing no epilogue loses nothing, because refuseEpilogue has just established that both are
    // empty.
    return Activation::addToNetwork(input, network, std::nullopt, {});
}

RaggedTensor GatedLinearUnitActivation::addToNetwork(RaggedTensor input, Network *network,
                                                     std::optional<Expression> epilogue, EpilogueInputs epilogueInputs) {
    refuseEpilogue(epilogue, epilogueInputs);
    return Activation::addToNetwork(input, network, std::nullopt, {});
}

std::shared_ptr<VexaImplementation::Layer> GatedLinearUnitActivation::stamp(
    VexaImplementation::TensorPlacement placement, std::shared_ptr<VexaImplementation::Layer> drivingLayer,
    std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor, bool inferenceOnly) const {
    // Ragged input has to leave before the checks below, which compare against the dense feature
    // input.
    if (getRaggedFeatureInput().has_value())
        return Activation::stamp(placement, drivingLayer, drivingApiLayer, connectingApiTensor, inferenceOnly);
    VEXA_CHECK(initialized);
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    // Stricter than the base class, which accepts any of its feature inputs: this layer has a
    // single input port.
    VEXA_CHECK(connectingApiTensor == *featureInput);
    auto layer = std::make_shared<VexaImplementation::CustomLayer>(
        buildGatedLinearUnitExpression(gateKind, placement), std::vector<std::string>{"feature_input"},
        std::vector<std::string>{"feature_output"}, placement,
        std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>>{}, inferenceOnly, static_cast<int64_t>(getId()));
    // The id tells apart layers of the same type: a Glu with id 7 is named "Glu#7". The ragged
    // path uses the bare type name.
    layer->setName(getLayerType() + "#" + std::to_string(getId()));
    connectStampedLayer(drivingLayer, layer, drivingApiLayer, connectingApiTensor);
    return layer;
}

// The kind is a run-time number here, so the matching GatedLinearUnit is created through the
// template registry, filled by registerKinds under the same snake-case key. A kind beyond the
// table makes at() throw std::out_of_range.
void GatedLinearUnitActivation::deserializeKind(uint32_t kind, const nlohmann::json &j, Network *network) {
    const std::string className = kTypeNames.at(kind);
    auto activation = std::dynamic_pointer_cast<Activation>(
        findRegistered(get_template_registry(), Layer::to_snake_case(className), "Unknown activation template type: ")(j));
    deserializeConfigured(j, network, className, Layer::to_snake_case(className), activation);
}

}  // namespace Vexa
