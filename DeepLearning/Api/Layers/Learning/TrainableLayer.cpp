// See TrainableLayer.h.
#include "DeepLearning/Api/Layers/Learning/TrainableLayer.h"

#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace Vexa {

namespace {
// Implements what layers owning parameters share: memory estimates, the saved JSON form,
// initialisation of the stamped counterpart and restoring from an archive. Static initialisation
// here registers the "learning" family with Layer, together with a predicate that asks the type
// registry whether it knows a layer type. Loading goes through deserialize, which checks the saved
// entry and hands it to the deserializer stored under its "layer_type", so a type must be
// registered before an entry naming it is loaded. Saving starts from the derived layer's
// architectureJson and then has the parameter entries completed from the stamped network.
const bool trainableLayerRegistered =
    (Layer::registerFamily("learning", TrainableLayer::deserialize,
                           [](const std::string &layerType) { return TrainableLayer::get_registry().count(layerType) != 0; }),
     true);
}  // namespace

TrainableLayer::TrainableLayer(std::vector<std::shared_ptr<ParameterSpecification>> parameters) {
    // Set before the loop, so parameters are added to an object that already carries its final id.
    setParameterizableId(getId());
    for (const std::shared_ptr<ParameterSpecification> &parameter : parameters)
        addParameter(parameter);
}

uint64_t TrainableLayer::getParameterBytes() const {
    uint64_t bytes = 0;
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters()) {
        const std::optional<VexaImplementation::DataType> dtype = parameter->getDtype();
        const std::optional<std::vector<uint64_t>> shape = parameter->getShape();
        // Type and shape are optional on a specification, so the estimate needs both to be set on
        // every parameter and fails the check otherwise.
        VEXA_CHECK(dtype.has_value());
        VEXA_CHECK(shape.has_value());
        // Starting at one makes an empty shape count as a single element, while a zero dimension
        // brings the product to zero. A shape of {1000, 512} gives 512000. The conversion to float
        // below is exact up to 2^24 elements; 16777217 is counted as 16777216.
        uint64_t elements = 1;
        for (uint64_t dimension : *shape)
            elements *= dimension;
        // Estimated in single precision, as the memory planner has always counted it.
        bytes += static_cast<uint64_t>(static_cast<float>(elements) * Tensor::elementSizeInBytes(*dtype));
    }
    return bytes;
}

uint64_t TrainableLayer::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                               VexaImplementation::TensorPlacement) const {
    // Only the output part grows with the batch size; the parameter part is the same for every
    // batch.
    return getOutputTensorBytes(batchSize) + getParameterBytes();
}

uint64_t TrainableLayer::getNonFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                                  VexaImplementation::TensorPlacement) const {
    return getOutputTensorBytes(batchSize);
}

// The declaration is pure virtual, yet it has this body so that an override can call it for the
// common keys and then add its own.
nlohmann::json TrainableLayer::architectureJson() const {
    nlohmann::json j{{"factory", Layer::Factory::Learning.value()},
                     {"version", getLayerVersion()},
                     {"layer_type", getLayerType()},
                     {"layer_name", "layer" + std::to_string(getId())}};
    // Without parameters the key is left out rather than written empty; serialize and the loading
    // code test for its presence.
    if (!getParameters().empty())
        j["parameters"] = getParametersArchitectureJson(false).at("parameters");
    return j;
}

// Reaching this form is a programming error: it has neither the stamped network nor the optimizer
// flag that serializeParameters takes in the overload below.
nlohmann::json TrainableLayer::serialize(vexa_file::TarWriter &, VexaImplementation::Stream) const { VEXA_UNREACHABLE(); }

nlohmann::json TrainableLayer::serialize(vexa_file::TarWriter &archiveWriter, VexaImplementation::Stream stream,
                                         bool saveOptimizerState, VexaImplementation::StampedNetwork &stampedNetwork) const {
    // A virtual call, so the keys added by the derived layer are included. The string passed as
    // the last argument below is the one the base architectureJson writes as "layer_name".
    nlohmann::json j = architectureJson();
    if (j.is_object() && j.contains("parameters"))
        serializeParameters(j["parameters"], archiveWriter, stream, saveOptimizerState, stampedNetwork,
                            "layer" + std::to_string(getId()));
    return j;
}

void TrainableLayer::compile(std::shared_ptr<VexaImplementation::Layer> layer) { layer->compile(); }

std::vector<VexaImplementation::Event> TrainableLayer::initialize(
    std::shared_ptr<VexaImplementation::TrainableLayer> layer, bool isFirstStamp,
    std::shared_ptr<VexaImplementation::TrainableLayer> sisterLayer,
    std::optional<VexaImplementation::Event> sisterLayerLoadedEvent) {
    VEXA_CHECK(layer != nullptr);
    layer->initialize();
    std::vector<VexaImplementation::Event> events;
    for (const std::string &name : layer->listParameters()) {
        const std::shared_ptr<VexaImplementation::PhysicalParameter> physical = layer->getParameter(name);
        // Skipping here also skips the optimizer: a parameter without an initializer gets neither
        // values nor optimizer initialisation from this method.
        if (physical == nullptr || !physical->hasInitializer())
            continue;
        const std::optional<VexaImplementation::Tensor> storage = physical->getStorage();
        // An initializer needs storage to write to, so missing storage fails here instead of being
        // passed over.
        VEXA_CHECK(storage.has_value());
        const VexaImplementation::TensorPlacement placement = storage->getPlacement();
        // The device number is used as a GPU index only for GPU memory; storage placed anywhere
        // else is uploaded on a stream of GPU 0.
        const uint32_t gpu = placement.getMemDevice() == VexaImplementation::TensorPlacement::MemDevices::GPU
                                 ? static_cast<uint32_t>(placement.getDeviceNum())
                                 : 0;
        VexaImplementation::Stream uploadStream = VexaImplementation::Stream::getNextUploadStream(gpu);
        physical->initialize(uploadStream);
        // The event is put on the stream after the initializer has used it, so that it marks a
        // point past the upload. In the reverse order a waiter could go ahead before the values
        // are in place.
        events.push_back(uploadStream.putEvent());

        // The unqualified hasParameter asks this API layer, not the physical one, so
        // getParameterSpecification is reached only for names both sides know.
        if (layer->isInferenceOnly() || !physical->hasOptimizer() || !hasParameter(name))
            continue;
        const std::shared_ptr<Optimizer> apiOptimizer = getParameterSpecification(name)->getOptimizer();
        if (apiOptimizer == nullptr)
            continue;
        // Stays null when there is no sister layer, when it lacks this parameter, or when its
        // parameter has no optimizer. The sister's loaded event is passed on in each case.
        std::shared_ptr<VexaImplementation::Optimizer> sisterOptimizer;
        if (sisterLayer != nullptr && sisterLayer->hasParameter(name) && sisterLayer->getParameter(name)->hasOptimizer())
            sisterOptimizer = sisterLayer->getParameter(name)->getOptimizer();
        for (VexaImplementation::Event &event :
             apiOptimizer->initialize(physical->getOptimizer(), isFirstStamp, sisterOptimizer, sisterLayerLoadedEvent))
            events.push_back(std::move(event));
    }
    return events;
}

// A layer with no parameters, or with none that is both trainable and enabled, reports true.
bool TrainableLayer::hasOptimizer() const {
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters())
        if (parameter->isTrainable() && parameter->isTrainingInitiallyEnabled() && !parameter->hasOptimizer())
            return false;
    return true;
}

void TrainableLayer::attachDefaultOptimizer(std::shared_ptr<Optimizer> optimizer) {
    // The test is the same as in hasOptimizer, so exactly the parameters that make it return false
    // are changed, and an optimizer already set is kept.
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters())
        if (parameter->isTrainable() && parameter->isTrainingInitiallyEnabled() && !parameter->hasOptimizer())
            parameter->setOptimizer(optimizer, false);
}

void TrainableLayer::deserializeParameterArchitectureJson(const nlohmann::json &j,
                                                          std::shared_ptr<vexa_file::TarReader> &archiveReader) {
    if (!j.is_object() || !j.contains("parameters"))
        return;
    const nlohmann::json &parameters = j.at("parameters");
    if (!parameters.is_object() && !parameters.is_array())
        throw std::runtime_error("TrainableLayer parameters must be an object keyed by parameter name.");
    // Iterating a JSON object yields its values, so one loop serves both forms and the object's
    // keys are not read here.
    for (const nlohmann::json &parameter : parameters)
        addParameter(ParameterSpecification::deserialize(parameter, archiveReader));
}

TypeRegistry<TrainableLayer::Deserializer> &TrainableLayer::get_registry() {
    // Built on the first call, so registrations that run during static initialisation of other
    // source files find it ready whatever their order.
    static TypeRegistry<Deserializer> registry;
    return registry;
}

void TrainableLayer::register_layer(std::string name, std::function<Deserializer> deserializer) {
    get_registry().emplace(std::move(name), std::move(deserializer));
}

namespace {

bool hasSavedStorage(const nlohmann::json &parameter) {
    // Either key counts as stored weights. An entry that is not an object counts as having none,
    // so the check below refuses it in a trained layer.
    return parameter.is_object() && (parameter.contains("storage_file") || parameter.contains("parameter_storage"));
}

/// Whether the saved optimizer entry, or one nested in it, names a state tensor file.
bool hasSavedOptimizerState(const nlohmann::json &optimizer) {
    if (!optimizer.is_object()) return false;
    // The length test keeps the subtraction from wrapping and requires text before the suffix: a
    // string under "m_tensor" counts, one under the bare key "_tensor" does not. Nested objects
    // are searched recursively.
    for (const auto &[key, value] : optimizer.items())
        if ((key.size() > 7 && key.compare(key.size() - 7, 7, "_tensor") == 0 && value.is_string()) ||
            (value.is_object() && hasSavedOptimizerState(value)))
            return true;
    return false;
}

}  // namespace

// Note [Trained layers keep every parameter]
// A layer saved with its training state stores every parameter it has, and an optimizer saved with
// state stores its moments; a definition-only save stores neither. A layer that stores some of this
// but lacks a parameter's storage is a damaged archive: loading it would initialise that weight
// afresh beside the trained ones (and beside its own saved moments), so it is refused.
void TrainableLayer::checkSavedParameterStorage(const nlohmann::json &j) {
    if (!j.is_object() || !j.contains("parameters")) return;
    const nlohmann::json &parameters = j.at("parameters");
    if (!parameters.is_object() && !parameters.is_array()) return;
    // Two passes are needed because the faulty entry may come first: if the first parameter lacks
    // storage and the second has it, only the finished first pass shows that the layer was
    // trained.
    bool trained = false;
    for (const nlohmann::json &parameter : parameters)
        trained = trained || hasSavedStorage(parameter) ||
                  (parameter.is_object() &&
                   (hasSavedOptimizerState(parameter.value("optimizer_override", nlohmann::json())) ||
                    hasSavedOptimizerState(parameter.value("optimizer", nlohmann::json()))));
    if (!trained) return;
    for (const nlohmann::json &parameter : parameters)
        if (!hasSavedStorage(parameter)) {
            // The JSON value() call throws on anything but an object, hence the guard; the message
            // then shows null as the name.
            const nlohmann::json name =
                parameter.is_object() ? parameter.value("name", nlohmann::json()) : nlohmann::json();
            throw std::runtime_error("Saved layer '" + j.value("layer_name", std::string("?")) +
                                     "' holds trained state, but its parameter " + name.dump() +
                                     " has no 'storage_file': the archive is incomplete.");
        }
}

void TrainableLayer::deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                                 Network *network) {
    using std::string;
    VEXA_CHECK(j.at("factory").get<string>() == Layer::Factory::Learning.value());
    // Runs before the registered deserializer is called, so an incomplete entry throws while the
    // network is still untouched.
    checkSavedParameterStorage(j);
    const std::string layerType = j.at("layer_type").get<std::string>();
    findRegistered(get_registry(), layerType, "Unknown trainable layer type: ")(archiveReader, j, network);
}

}  // namespace Vexa
