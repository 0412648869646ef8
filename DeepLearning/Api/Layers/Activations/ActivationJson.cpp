// The architecture JSON of the activations and the registries that rebuild them (see Activation.h).
#include "DeepLearning/Api/Layers/Activations/Activation.h"

#include "DeepLearning/Api/Layers/EpilogueNameRules.h"
#include "DeepLearning/Api/Layers/FeatureTensorJson.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using nlohmann::json;

namespace {

// Saves activations as architecture JSON and rebuilds them through two registries keyed by layer
// type, one of readers for standalone layers and one of factories for unconfigured templates.
// Activation::deserialize chooses the path: a ragged document goes through the template factory
// and then deserializeStandaloneFields, a dense one to its registered reader. Stored inputs are
// looked up in the network by their saved ids, so the tensors feeding a layer must be known there
// before the layer is read. The stored output replaces the one that configuring creates.
const EpilogueNameRules &rulesActivationJson() { return epilogueNameRules(EpilogueOwner::ACTIVATION); }

// Registered during static initialization, with the comma expression supplying the constant's
// value. The second lambda accepts a type found in either registry, since a ragged document needs
// only the template factory.
const bool familyRegistered =
    (Layer::registerFamily(
         "activation",
         [](std::shared_ptr<vexa_file::TarReader> &, const json &j, Network *network) { Activation::deserialize(j, network); },
         [](const std::string &layerType) {
             return Activation::get_registry().count(layerType) != 0 ||
                    Activation::get_template_registry().count(layerType) != 0;
         }),
     true);

Tensor networkTensor(Network *network, const json &tensorJson) {
    // Only the id is read from the stored tensor; its other fields are not compared with the
    // tensor found.
    return network->getApiTensorByOriginalId(
        VexaImplementation::checkedJsonMember<uint64_t>(tensorJson, "id", "Saved activation layer document"));
}

}  // namespace

json Activation::architectureJson() const {
    VEXA_CHECK(initialized);
    json j;
    j["factory"] = Layer::Factory::Activation.value();
    j["version"] = getLayerVersion();
    // Saved in snake case and later used unchanged as the lookup key, so types must be registered
    // under that spelling.
    j["layer_type"] = Layer::to_snake_case(getLayerType());
    // An unconfigured template writes neither feature tensor, and deserializeTemplate does not ask
    // for them.
    if (featureInput.has_value())
        j["feature_input"] = featureInput->architectureJson();
    if (featureOutput.has_value())
        j["feature_output"] = featureOutput->architectureJson();
    // Written only when true; the readers take a missing key as false.
    if (raggedFeatureInput.has_value())
        j["use_ragged"] = true;
    addRaggedFeatureJson(j, raggedFeatureInput, raggedFeatureOutput);
    if (epilogue.has_value()) {
        // Built on first use and kept in a mutable member, which lets this const method store it;
        // storeStandaloneConfiguration clears it when the epilogue is replaced.
        if (!epilogueDefinition.has_value())
            epilogueDefinition = rulesActivationJson().makeDefinition(*epilogue, epilogueInputNames());
        j["epilogue"] = epilogueDefinition->architectureJson();
    } else {
        j["epilogue"] = nullptr;
    }
    j["epilogue_inputs"] = epilogueInputsJson(epilogueInputs);
    return j;
}

TypeRegistry<Activation::Deserializer> &Activation::get_registry() {
    // A function-local static is created on the first call, so registrations made by static
    // initializers in other source files find it ready in whatever order they run.
    static TypeRegistry<Deserializer> registry;
    return registry;
}

void Activation::register_layer(std::string layerType, std::function<Deserializer> deserializer) {
    get_registry().emplace(std::move(layerType), std::move(deserializer));
}

TypeRegistry<Activation::TemplateFactory> &Activation::get_template_registry() {
    static TypeRegistry<TemplateFactory> registry;
    return registry;
}

void Activation::register_template(std::string layerType, std::function<TemplateFactory> factory) {
    get_template_registry().emplace(std::move(layerType), std::move(factory));
}

void Activation::deserialize(const json &j, Network *network) {
    VEXA_CHECK(j.at("factory").get<std::string>() == Layer::Factory::Activation.value());
    const std::string layerType = j.at("layer_type").get<std::string>();
    if (j.value("use_ragged", false)) {
        // The registered reader is bypassed here: deserializeTemplate checks the version and marks
        // the object initialized, and the next call configures it from the same document.
        const std::shared_ptr<Activation> activation = deserializeTemplate(j);
        activation->deserializeStandaloneFields(j, network);
        activation->Layer::addToNetwork(network);
        return;
    }
    findRegistered(get_registry(), layerType, "Unknown activation type: ")(j, network);
}

std::shared_ptr<Activation> Activation::deserializeTemplate(const json &j) {
    // A null document stands for no activation, so callers have to allow for an empty pointer.
    if (j.is_null())
        return nullptr;
    const std::string factory = j.at("factory").get<std::string>();
    if (factory != Layer::Factory::Activation.value())
        throw std::runtime_error("Activation template JSON has wrong factory: " + factory);
    const std::string version = j.at("version").get<std::string>();
    if (version != "1.0.0")
        throw std::runtime_error("Unsupported version in Activation::deserializeTemplate: " + version);
    const std::string layerType = j.at("layer_type").get<std::string>();
    const std::shared_ptr<Activation> activation =
        findRegistered(get_template_registry(), layerType, "Unknown activation template type: ")(j);
    // Set here whatever the factory did, because architectureJson refuses an activation without
    // this flag.
    activation->initialized = true;
    return activation;
}

void Activation::deserializeStandaloneFields(const json &j, Network *network) {
    // The document is read into locals and checked before this object is configured, so one that
    // fails those checks leaves the object as it was.
    VEXA_CHECK(network != nullptr);
    const bool ragged = j.value("use_ragged", false);
    std::optional<RaggedTensor> raggedInput;
    std::optional<Tensor> denseInput;
    if (ragged) {
        const json &stored = j.at("ragged_feature_input");
        const Tensor values = networkTensor(network, stored.at("values"));
        const Tensor offsets = networkTensor(network, stored.at("offsets"));
        // Without a stored row limit the constructor that takes none is used, rather than passing
        // a made-up number.
        raggedInput = stored.contains("max_values_per_row")
                          ? RaggedTensor(values, offsets,
                                         VexaImplementation::checkedJsonMember<uint64_t>(
                                             stored, "max_values_per_row", "Saved activation layer document"))
                          : RaggedTensor(values, offsets);
        // These numbers come from the rebuilt tensors, so the stored ones serve as a cross-check:
        // a document that says 32 rows is refused when its tensors give 16.
        if (raggedInput->getBatchSize() != VexaImplementation::checkedJsonMember<uint64_t>(
                                               stored, "batch_size", "Saved activation layer document") ||
            raggedInput->getMaxTotalValues() != VexaImplementation::checkedJsonMember<uint64_t>(
                                                    stored, "max_total_values", "Saved activation layer document"))
            throw std::runtime_error("Activation serialized ragged input metadata does not match reconstructed tensors.");
    } else {
        denseInput = networkTensor(network, j.at("feature_input"));
    }

    EpilogueInputs inputs;
    std::vector<std::string> names;
    if (j.contains("epilogue_inputs")) {
        for (const json &entry : j.at("epilogue_inputs")) {
            inputs.emplace_back(entry.at("name").get<std::string>(), networkTensor(network, entry.at("tensor")));
            names.push_back(inputs.back().first);
        }
    }
    // A missing key and an explicit null both mean no epilogue.
    const bool hasEpilogue = j.contains("epilogue") && !j.at("epilogue").is_null();
    if (!inputs.empty() && !hasEpilogue)
        throw std::runtime_error("Activation serialized epilogue_inputs require a non-null epilogue expression.");
    std::optional<VexaImplementation::Expression> storedEpilogue;
    if (hasEpilogue)
        storedEpilogue = rulesActivationJson().expressionFromDefinition(
            VexaImplementation::ExpressionDefinition::deserialize(j.at("epilogue")), names);

    // Unlike the inputs, the output is made from the document, because this layer produces it; it
    // keeps its saved id, by which later layers can find it.
    const Tensor storedOutput = Tensor::deserialize(j.at("feature_output"));
    // The layer's own rule, an internal check when the builder is given its input.
    if ((ragged ? raggedInput->getValues() : *denseInput).getDimensions().empty())
        throw std::runtime_error("Saved activation layer document has a feature input without dimensions.");
    if (ragged) {
        // raggedFeatureOutput is rebuilt below from the input's partition, so a document naming
        // other offsets for the output would be loaded as something else than it says.
        if (j.at("ragged_feature_output").at("offsets").at("id") != j.at("ragged_feature_input").at("offsets").at("id"))
            throw std::runtime_error("Activation serialized ragged output must preserve the input row partition.");
        initializeStandaloneActivation(*raggedInput, std::move(storedEpilogue), std::move(inputs));
        // Configuring has just made a new output tensor; the stored one takes its place in both
        // members, so the dense and the ragged view stay the same output.
        featureOutput = storedOutput;
        raggedFeatureOutput = raggedInput->withValues(storedOutput);
    } else {
        initializeStandaloneActivation(*denseInput, std::move(storedEpilogue), std::move(inputs));
        featureOutput = storedOutput;
    }
}

// Note [Every activation reads its whole standalone form]
// Each class reads the feature input, the stored output and the epilogue with its named inputs, so a
// saved standalone activation with an epilogue comes back with it: a reader of the dense input and
// output alone would drop the epilogue and compute something else after loading.
void Activation::deserializeConfigured(const json &j, Network *network, const std::string &className,
                                       const std::string &layerType, std::shared_ptr<Activation> activation) {
    // Runs before any field is read, so a document of another class or version is not interpreted
    // as this one.
    checkSerializedVersionAndType(j, className, layerType);
    activation->deserializeStandaloneFields(j, network);
    // Set after configuring and before adding, the same order as in finishBuild.
    activation->initialized = true;
    activation->Layer::addToNetwork(network);
}

}  // namespace Vexa
