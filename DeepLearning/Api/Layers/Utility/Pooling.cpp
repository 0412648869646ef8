// See Pooling.h.
#include "DeepLearning/Api/Layers/Utility/Pooling.h"

#include "DeepLearning/Api/Layers/StoredFileCheck.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/Pooling.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>
#include <string>

namespace Vexa {

using VexaImplementation::DataType;

namespace {

// Registers the loader during static initialisation; the value true only gives the expression
// something to initialise. The name must match the "layer_type" that architectureJson derives from
// getLayerType and that deserialize compares.
const bool poolingRegistered = (Layer::register_layer("pooling", Pooling::deserialize), true);

// Gives the configuration errors one exception type. Being noreturn, it tells the compiler that
// code after a failed check is not reached.
[[noreturn]] void refusePooling(const std::string &message) { throw std::invalid_argument(message); }

/// One axis of the output; `axis` names it in the messages.
uint64_t outputSize(uint64_t input, uint32_t window, uint32_t stride, uint32_t padding, const std::string &axis) {
    // Zero is refused first, since a zero window would otherwise fail the padding test below with
    // a misleading message. The stride test likewise has to precede the division.
    if (window == 0)
        refusePooling("Pooling window" + axis + " must be non-zero.");
    if (stride == 0)
        refusePooling("Pooling " + std::string(axis == "Height" ? "vertical" : "horizontal") +
                      " stride must be non-zero.");
    // Keeps the first window on real input: window 3 with padding 2 starts at position -2 and
    // still covers position 0, while padding 3 would leave it wholly in the padding.
    if (padding >= window)
        refusePooling("Pooling " + std::string(axis == "Height" ? "vertical" : "horizontal") +
                      " padding must be below window" + axis + ".");
    // 2ULL makes the doubling 64 bits wide; in 32 bits a padding of 2^31 would double to 0.
    const uint64_t padded = input + 2ULL * padding;
    // Guards the unsigned subtraction below, which would wrap to a huge size.
    if (window > padded)
        refusePooling("Pooling window" + axis + " must fit the padded input.");
    // The division rounds down, so positions that do not fill another stride are dropped: window 3
    // and stride 2 without padding give 3 outputs for input 7 and also for input 8, whose last
    // position is not covered.
    return (padded - window) / stride + 1;
}

}  // namespace

// Found by argument-dependent lookup when architectureJson stores settings.type.
void to_json(nlohmann::json &j, Pooling::Type type) { j = type == Pooling::Type::MAX ? "max" : "average"; }

// The inverse of to_json. A value that is not a string equals neither name, so it also ends in the
// error, with its JSON text in the message.
void from_json(const nlohmann::json &j, Pooling::Type &type) {
    if (j == "max")
        type = Pooling::Type::MAX;
    else if (j == "average")
        type = Pooling::Type::AVERAGE;
    else
        throw std::runtime_error("Pooling type must be \"average\" or \"max\", got " + j.dump() + ".");
}

// The single source of the output shape, used by build to create the output and by deserialize to
// verify a stored one. The channels pass through: [64, 56, 56] with window 3, stride 2 and padding
// 1 on both axes gives (58 - 3) / 2 + 1 = 28, so [64, 28, 28].
std::vector<uint64_t> Pooling::outputDimensions(const Settings &settings, const std::vector<uint64_t> &inputDimensions) {
    if (inputDimensions.size() != 3)
        refusePooling("Pooling expects a feature input of dimensions [channels, height, width].");
    // An enum can hold a value outside its named members through a cast, so both are tested
    // explicitly.
    if (settings.type != Type::MAX && settings.type != Type::AVERAGE)
        refusePooling("Pooling type must be AVERAGE or MAX.");
    const uint64_t height = outputSize(inputDimensions[1], settings.windowHeight, settings.verticalStride,
                                       settings.verticalPadding, "Height");
    const uint64_t width = outputSize(inputDimensions[2], settings.windowWidth, settings.horizontalStride,
                                      settings.horizontalPadding, "Width");
    // The implementation layer and cuDNN hold extents in 32 bits.
    if (inputDimensions[1] + 2ULL * settings.verticalPadding > UINT32_MAX ||
        inputDimensions[2] + 2ULL * settings.horizontalPadding > UINT32_MAX)
        refusePooling("Pooling padded input extents must fit in 32 bits.");
    return {inputDimensions[0], height, width};
}

uint64_t Pooling::getFirstInstanceMemRequirementInBytes(uint32_t batchSize, VexaImplementation::TensorPlacement) const {
    // The output's dimensions leave out the batch, hence the factor. The cast widens batchSize
    // before multiplying: [64, 28, 28] in fp32 is 200704 bytes, and a batch of 8 needs 1605632.
    return static_cast<uint64_t>(batchSize) * featureOutput.value().getTotalSizeInBytes();
}

// Padding is saved as the numbers build settled on, so same padding leaves no trace: a window of 5
// is stored with padding 2. The keys have to stay in step with those deserialize reads.
nlohmann::json Pooling::architectureJson() const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    return {{"factory", Layer::Factory::Layer.value()},
            {"version", getLayerVersion()},
            {"layer_type", Layer::to_snake_case(getLayerType())},
            {"feature_input", featureInput->architectureJson()},
            {"feature_output", featureOutput->architectureJson()},
            {"type", settings.type},
            {"window_height", settings.windowHeight},
            {"window_width", settings.windowWidth},
            {"vertical_stride", settings.verticalStride},
            {"horizontal_stride", settings.horizontalStride},
            {"vertical_padding", settings.verticalPadding},
            {"horizontal_padding", settings.horizontalPadding}};
}

std::shared_ptr<VexaImplementation::Layer> Pooling::stamp(VexaImplementation::TensorPlacement,
                                                          std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                          std::shared_ptr<Layer> drivingApiLayer,
                                                          Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(connectingApiTensor == getFeatureInput().value());
    // The implementation has its own enum, so the kind is mapped by name instead of cast. Treating
    // everything but AVERAGE as MAX is enough because outputDimensions has refused other values.
    const auto kind = settings.type == Type::AVERAGE ? VexaImplementation::Pooling::Type::AVERAGE
                                                     : VexaImplementation::Pooling::Type::MAX;
    // Height comes before width and vertical before horizontal; the arguments are all plain
    // integers, so a swapped pair would still compile.
    auto physical = std::make_shared<VexaImplementation::Pooling>(kind, settings.windowHeight, settings.windowWidth,
                                                                  settings.verticalStride, settings.horizontalStride,
                                                                  settings.verticalPadding, settings.horizontalPadding);
    physical->setConstructForInferenceOnly(inferenceOnly);
    Layer::connectTwoLayers(drivingLayer, physical, drivingApiLayer, nullptr, connectingApiTensor);
    return physical;
}

// Fills a layer directly, without the Builder, so the checks on the settings and the stored output
// have to be made here before the layer joins the network.
void Pooling::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    // The version is settled first, before members whose meaning depends on it are read.
    const std::string version = j.at("version").get<std::string>();
    if (version != "1.0.0")
        throw std::runtime_error("Unsupported version in Pooling::deserialize: " + version);
    const std::string layerType = j.at("layer_type").get<std::string>();
    if (layerType != "pooling")
        throw std::runtime_error("Layer type mismatch in Pooling::deserialize: " + layerType);
    if (!j.contains("feature_input") || !j.contains("feature_output"))
        throw std::runtime_error("Pooling::deserialize requires feature_input and feature_output.");
    Pooling layer;
    // The input is a live tensor of the network, found by its saved id, whereas the output is
    // rebuilt from the document.
    layer.featureInput = network->getApiTensorByOriginalId(
        VexaImplementation::checkedJsonMember<uint64_t>(j.at("feature_input"), "id", "Saved Pooling layer document"));
    layer.featureOutput = Tensor::deserialize(j.at("feature_output"));
    layer.settings.type = j.at("type").get<Type>();
    const auto setting = [&j](const char *key) {
        return VexaImplementation::checkedJsonMember<uint32_t>(j, key, "Saved Pooling layer document");
    };
    layer.settings.windowHeight = setting("window_height");
    layer.settings.windowWidth = setting("window_width");
    layer.settings.verticalStride = setting("vertical_stride");
    layer.settings.horizontalStride = setting("horizontal_stride");
    layer.settings.verticalPadding = setting("vertical_padding");
    layer.settings.horizontalPadding = setting("horizontal_padding");
    // A stored output that the settings do not give would let the pooling write past it.
    std::vector<uint64_t> expected;
    // Applies build's rules to the stored settings, inside the stored-file wrapper because a
    // failure here concerns the document and not a caller's argument.
    runAsStoredFileCheck([&] { expected = outputDimensions(layer.settings, layer.featureInput->getDimensions()); });
    if (layer.featureOutput->getDimensions() != expected ||
        layer.featureOutput->getDataType() != layer.featureInput->getDataType())
        throw std::runtime_error("Pooling serialized feature_output does not match the output its settings give.");
    // Reached only once the stored output agrees with the settings, so a refused document adds
    // nothing to the network.
    layer.initialized = true;
    layer.addToNetwork(network);
}

Pooling::Builder &Pooling::Builder::network(Network &network) {
    VEXA_CHECK(!this->_network.has_value());
    // Keeps the address only; the network has to be alive when build adds the layer to it.
    _network = &network;
    return *this;
}

Pooling::Builder &Pooling::Builder::featureInput(Tensor featureInput) {
    VEXA_CHECK(!this->_featureInput.has_value());
    VEXA_CHECK(featureInput.isInitialized());
    _featureInput = featureInput;
    return *this;
}

Pooling::Builder &Pooling::Builder::type(Type type) {
    VEXA_CHECK(!this->_type.has_value());
    VEXA_CHECK(type == Type::AVERAGE || type == Type::MAX);
    _type = type;
    return *this;
}

// Zero is accepted here and refused in build, where the window is judged together with stride and
// padding.
Pooling::Builder &Pooling::Builder::windowHeight(uint32_t windowHeight) {
    VEXA_CHECK(!this->_windowHeight.has_value());
    _windowHeight = windowHeight;
    return *this;
}

Pooling::Builder &Pooling::Builder::windowWidth(uint32_t windowWidth) {
    VEXA_CHECK(!this->_windowWidth.has_value());
    _windowWidth = windowWidth;
    return *this;
}

Pooling::Builder &Pooling::Builder::verticalStride(uint32_t stride) {
    VEXA_CHECK(!this->_verticalStride.has_value());
    _verticalStride = stride;
    return *this;
}

Pooling::Builder &Pooling::Builder::horizontalStride(uint32_t stride) {
    VEXA_CHECK(!this->_horizontalStride.has_value());
    _horizontalStride = stride;
    return *this;
}

// Shares its optional with verticalSamePadding, so an axis takes either an explicit amount or same
// padding, and the second call fails in either order.
Pooling::Builder &Pooling::Builder::verticalPadding(uint32_t padding) {
    VEXA_CHECK(!this->_verticalPadding.has_value());
    _verticalPadding = Padding{padding, false};
    return *this;
}

Pooling::Builder &Pooling::Builder::horizontalPadding(uint32_t padding) {
    VEXA_CHECK(!this->_horizontalPadding.has_value());
    _horizontalPadding = Padding{padding, false};
    return *this;
}

Pooling::Builder &Pooling::Builder::verticalSamePadding() {
    VEXA_CHECK(!this->_verticalPadding.has_value());
    // The 0 is not used: build works the amount out from the window, so this may be called before
    // windowHeight.
    _verticalPadding = Padding{0, true};
    return *this;
}

Pooling::Builder &Pooling::Builder::horizontalSamePadding() {
    VEXA_CHECK(!this->_horizontalPadding.has_value());
    _horizontalPadding = Padding{0, true};
    return *this;
}

// Sets both axes, so it fails if either already has a padding; noPadding behaves the same way.
Pooling::Builder &Pooling::Builder::samePadding() { return verticalSamePadding().horizontalSamePadding(); }

Pooling::Builder &Pooling::Builder::noPadding() { return verticalPadding(0).horizontalPadding(0); }

// Checks presence, then data type, then the same-padding conditions, and leaves the numeric limits
// to outputDimensions. The network is touched last, after all of these have passed.
Pooling Pooling::Builder::build() {
    if (!_network.has_value())
        refusePooling("Pooling::Builder requires network().");
    if (!_featureInput.has_value())
        refusePooling("Pooling::Builder requires featureInput().");
    if (!_type.has_value())
        refusePooling("Pooling::Builder requires type().");
    if (!_windowHeight.has_value() || !_windowWidth.has_value())
        refusePooling("Pooling::Builder requires windowHeight() and windowWidth().");
    const DataType dataType = _featureInput->getDataType();
    if (dataType != DataType::FP16 && dataType != DataType::FP32 && dataType != DataType::BF16)
        refusePooling("Pooling supports fp16, bf16 and fp32 feature inputs.");
    Settings settings;
    settings.type = *_type;
    settings.windowHeight = *_windowHeight;
    settings.windowWidth = *_windowWidth;
    // An unset stride is 1, not the window size, so windows larger than 1 overlap by default.
    settings.verticalStride = _verticalStride.value_or(1);
    settings.horizontalStride = _horizontalStride.value_or(1);
    const Padding vertical = _verticalPadding.value_or(Padding{});
    const Padding horizontal = _horizontalPadding.value_or(Padding{});
    // Same padding keeps the axis' size only for stride 1 and an odd window.
    if (vertical.same && (settings.verticalStride != 1 || settings.windowHeight % 2 == 0))
        refusePooling("Pooling vertical same padding requires verticalStride 1 and an odd windowHeight.");
    if (horizontal.same && (settings.horizontalStride != 1 || settings.windowWidth % 2 == 0))
        refusePooling("Pooling horizontal same padding requires horizontalStride 1 and an odd windowWidth.");
    // With stride 1 and an odd window w, (w - 1) / 2 on each side restores the size: input 10 and
    // window 5 take padding 2, and 14 - 5 + 1 = 10. An even window would need unequal sides.
    settings.verticalPadding = vertical.same ? (settings.windowHeight - 1) / 2 : vertical.rows;
    settings.horizontalPadding = horizontal.same ? (settings.windowWidth - 1) / 2 : horizontal.rows;

    Pooling layer;
    layer.settings = settings;
    layer.featureInput = *_featureInput;
    // Throws if a window, stride or padding does not fit the input, before the layer is marked
    // initialized.
    layer.featureOutput = Tensor(dataType, outputDimensions(settings, _featureInput->getDimensions()));
    layer.initialized = true;
    layer.addToNetwork(*_network);
    return layer;
}

}  // namespace Vexa
