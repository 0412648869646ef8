// See Layer.h.
#include "DeepLearning/Api/Layers/Layer.h"

#include "DeepLearning/Api/Layers/SavedLayerDocument.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Layer.h"
#include "Utilities/Common/CheckedJsonInteger.h"
#include "Utilities/Common/SavedJsonDocument.h"

#include <cctype>
#include <map>
#include <optional>

namespace Vexa {

// fetch_add returns the value before the increment, so the first constructed layer gets id 2 and
// the next gets 3, without repeats when threads construct layers concurrently.
std::atomic<uint64_t> Layer::nextId{2};

namespace {

// What a layer family registers: one function that loads a layer and one that only answers whether
// the family knows a type, so ownership can be tested without loading anything.
struct Family {
    Layer::FamilyDeserializer deserializer;
    Layer::FamilyMembership hasLayerType;
};

// A function-local static, so a registration made during another source file's static
// initialization finds a constructed map.
std::map<std::string, Family> &families() {
    static std::map<std::string, Family> registered;
    return registered;
}

/// The factory other than `factory` whose registry has `layerType`, if any.
std::optional<std::string> factoryOfLayerType(const std::string &layerType, const std::string &factory,
                                              const TypeRegistry<Layer::Deserializer> &layerRegistry) {
    // The base factory keeps its types in layerRegistry, not in families(), so it needs its own
    // test. After it, families are tried in name order and the first that knows the type wins.
    if (factory != Layer::Factory::Layer.value() && layerRegistry.count(layerType) != 0)
        return Layer::Factory::Layer.value();
    for (const auto &[name, family] : families())
        if (name != factory && family.hasLayerType(layerType))
            return name;
    return std::nullopt;
}

}  // namespace

Layer::Layer() : id(nextId.fetch_add(1, std::memory_order_seq_cst)) {}

// Covers a layer with one input and one output; any tensor other than the feature input fails the
// check.
std::vector<Tensor> Layer::getOutputsFromInput(Tensor inputTensor) {
    VEXA_CHECK(getFeatureInput().has_value());
    VEXA_CHECK(getFeatureOutput().has_value());
    VEXA_CHECK(inputTensor == getFeatureInput().value());
    return {getFeatureOutput().value()};
}

uint64_t Layer::getOutputTensorBytes(uint32_t batchSize) const {
    if (!featureOutput.has_value())
        return 0;
    const uint64_t bytes = featureOutput->getTotalSizeInBytes();
    // A tensor without a batch dimension holds one example: 40 bytes at batch size 32 give 1280.
    // If the batch is already in its dimensions, multiplying would count it twice.
    return outputTensorDimensionsIncludeBatch(*featureOutput) ? bytes : bytes * batchSize;
}

// Both feature tensors use port 0. The layer must have a feature input, and a feature output too
// if the input does not match, since value() throws on an empty optional.
int Layer::getConnectionType(Tensor connectingTensor) const {
    if (connectingTensor == getFeatureInput().value())
        return 0;
    if (connectingTensor == getFeatureOutput().value())
        return 0;
    // Reached only when neither comparison matched, so the condition is false whenever this check
    // runs.
    VEXA_CHECK(connectingTensor == getFeatureInput().value() || connectingTensor == getFeatureOutput().value());
    return 0;
}

// A missing input gives an empty list, whereas getAllOutputTensors requires the output and throws
// std::bad_optional_access without it.
std::vector<Tensor> Layer::getAllInputTensors() const {
    if (featureInput.has_value())
        return {*featureInput};
    return {};
}

std::vector<Tensor> Layer::getAllOutputTensors() const { return {featureOutput.value()}; }

void Layer::compile(std::shared_ptr<VexaImplementation::Layer> layer) { layer->compile(); }

// Accepts a null layer, unlike compile, which needs a real one. The empty list means there are no
// events for the caller to wait on.
std::vector<VexaImplementation::Event> Layer::initialize(std::shared_ptr<VexaImplementation::Layer> layer) {
    if (layer != nullptr)
        layer->initialize();
    return {};
}

// Asks both API layers for their ports, using port 0 where an API layer is null. The driving
// implementation layer must not be null here; connectStampingInput instead tolerates null and
// takes the loading port from its caller.
void Layer::connectTwoLayers(std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                             std::shared_ptr<VexaImplementation::Layer> loadingLayer,
                             std::shared_ptr<Layer> drivingApiLayer, std::shared_ptr<Layer> loadingApiLayer,
                             Tensor connectingApiTensor) {
    const int drivingConnectionType = drivingApiLayer != nullptr ? drivingApiLayer->getConnectionType(connectingApiTensor) : 0;
    const int loadingConnectionType = loadingApiLayer != nullptr ? loadingApiLayer->getConnectionType(connectingApiTensor) : 0;
    drivingLayer->connectToNextLayer(loadingLayer.get(), drivingConnectionType, loadingConnectionType);
}

void Layer::connectStampedLayer(const std::shared_ptr<VexaImplementation::Layer> &drivingLayer,
                                const std::shared_ptr<VexaImplementation::Layer> &stampedLayer,
                                const std::shared_ptr<Layer> &drivingApiLayer, const Tensor &connectingApiTensor) const {
    // The port is asked for only when there is a connection to make: asking advances the port
    // cursors of layers whose tensor feeds several ports.
    if (drivingLayer == nullptr)
        return;
    // The loading port is evaluated as an argument, so it is taken before connectStampingInput
    // asks the driving layer for its own.
    connectStampingInput(drivingLayer, stampedLayer.get(), drivingApiLayer, connectingApiTensor,
                         getConnectionType(connectingApiTensor));
}

void Layer::checkSerializedVersionAndType(const nlohmann::json &j, const std::string &className,
                                          const std::string &layerType) {
    // The version is tested before the type, so a document of another version is reported as such
    // whatever type it names.
    const std::string version = j.at("version").get<std::string>();
    if (version != "1.0.0")
        throw std::runtime_error("Unsupported version in " + className + "::deserialize: " + version);
    const std::string type = j.at("layer_type").get<std::string>();
    if (type != layerType)
        throw std::runtime_error("Layer type mismatch in " + className + "::deserialize: " + type);
}

void Layer::connectStampingInput(const std::shared_ptr<VexaImplementation::Layer> &drivingLayer,
                                 VexaImplementation::Layer *loadingLayer, const std::shared_ptr<Layer> &drivingApiLayer,
                                 const Tensor &connectingApiTensor, int loadingConnectionType) {
    // Returns before asking the driving layer for a port, so its port cursor does not move when
    // nothing gets connected.
    if (drivingLayer == nullptr || loadingLayer == nullptr)
        return;
    const int drivingConnectionType = drivingApiLayer != nullptr ? drivingApiLayer->getConnectionType(connectingApiTensor) : 0;
    drivingLayer->connectToNextLayer(loadingLayer, drivingConnectionType, loadingConnectionType);
}

void Layer::addToNetwork(Network *network) {
    VEXA_CHECK(isInitialized());
    VEXA_CHECK(network != nullptr);
    network->addToNetwork(this);
}

// Built on first call, which lets layers register from static initializers in other source files
// whatever the initialization order.
TypeRegistry<Layer::Deserializer> &Layer::get_registry() {
    static TypeRegistry<Deserializer> registry;
    return registry;
}

void Layer::register_layer(std::string name, std::function<Deserializer> deserializer) {
    get_registry().emplace(std::move(name), std::move(deserializer));
}

void Layer::registerFamily(const std::string &factory, FamilyDeserializer deserializer, FamilyMembership hasLayerType) {
    // emplace does not overwrite, so a second registration under the same factory name is ignored
    // and the first stays in force.
    families().emplace(factory, Family{std::move(deserializer), std::move(hasLayerType)});
}

// A saved document's faults are reported as sentences naming it (Note [Saved document faults]).
void Layer::deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j, Network *network) {
    // Computed first because the shape check and the later messages use it to say which document
    // is at fault.
    const std::string document = savedLayerDocumentName(j);
    checkSavedLayerDocumentShape(j, document);
    const std::string factory = j.at("factory").get<std::string>();
    const std::string layerType = VexaImplementation::requiredJsonMember(j, "layer_type", document).get<std::string>();
    const bool layerFactory = factory == Factory::Layer.value();
    // The families register their entry points at load; a family that is not part of this build
    // (none has registered it) is reported like any other unknown factory.
    const auto family = families().find(factory);
    // The base factory has no entry in families(), so its iterator may be end(); later uses of the
    // iterator are therefore guarded by layerFactory.
    if (!layerFactory && family == families().end())
        throw std::runtime_error("Unknown layer factory: " + factory);
    const bool known = layerFactory ? get_registry().count(layerType) != 0 : family->second.hasLayerType(layerType);
    // Throws only when another factory owns the type, to point at the wrong 'factory' field. A
    // type that no factory knows goes on to the load below, where findRegistered reports it for
    // the base factory.
    if (!known)
        if (const std::optional<std::string> owner = factoryOfLayerType(layerType, factory, get_registry()))
            throw std::runtime_error(document + " field 'factory' is \"" + factory + "\", which has no layer type '" +
                                     layerType + "'; that layer type is of factory \"" + *owner + "\".");
    // Loading runs inside this wrapper so that faults met while reading are reported against the
    // document. Family deserializers also receive the archive reader; base layers get only the
    // JSON and the network.
    VexaImplementation::readingSavedDocument(document, [&] {
        if (layerFactory)
            findRegistered(get_registry(), layerType, "Unknown layer type: ")(j, network);
        else
            FamilyDeserializer(family->second.deserializer)(archiveReader, j, network);
    });
}

// Puts an underscore before each capital except a leading one: "MaxPool" becomes "max_pool", but a
// run of capitals is split, so "RMSNorm" becomes "r_m_s_norm". Digits add no underscore:
// "Convolution1d" becomes "convolution1d".
std::string Layer::to_snake_case(const std::string &name) {
    std::string snake;
    // A character yields at most two, so this reservation is enough to avoid reallocation.
    snake.reserve(2 * name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        // std::isupper and std::tolower are undefined for negative values other than EOF, which a
        // plain char can hold for non-ASCII bytes.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (std::isupper(c)) {
            if (i != 0)
                snake.push_back('_');
            snake.push_back(static_cast<char>(std::tolower(c)));
        } else {
            snake.push_back(name[i]);
        }
    }
    return snake;
}

}  // namespace Vexa
