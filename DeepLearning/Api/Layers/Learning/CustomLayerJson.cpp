// See CustomLayer.h: the layer's architecture JSON and its reconstruction when a network is loaded.
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"

#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using nlohmann::json;
using VexaImplementation::DynamicExpression;
using VexaImplementation::ExpressionDefinition;

namespace {

// The comma operator gives the constant a value whatever register_layer returns, so the
// registration runs during static initialization. The key is the same string that architectureJson
// writes as `layer_type` and deserialize checks.
const bool customLayerJsonRegistered = (TrainableLayer::register_layer("custom_layer", CustomLayer::deserialize), true);

[[noreturn]] void refuseCustomLayerJson(const std::string &message) { throw std::runtime_error(message); }

// Objects of this JSON type are sorted by key, so port order is not kept here; it is carried by
// the `input_names` and `output_names` arrays. A name missing from the interface throws.
json interfaceJson(const CustomLayer::Interface &interface, const std::vector<std::string> &names) {
    json j = json::object();
    for (const std::string &name : names)
        j[name] = interface.at(name).architectureJson();
    return j;
}

// Each entry must supply what deserialize reads back: the ids of the values and offsets,
// `batch_size`, `max_total_values` and, when there is one, `max_values_per_row`.
json raggedInterfaceJson(const CustomLayer::RaggedInterface &interface, const std::vector<std::string> &names) {
    json j = json::object();
    for (const std::string &name : names)
        j[name] = interface.at(name).architectureJson();
    return j;
}

/// The ragged tensor of saved `entry` over these tensors, checked against the saved extents; a saved
/// row bound is kept, so that layers which need one still accept the reloaded tensor.
RaggedTensor reconstructRagged(const Tensor &values, const Tensor &offsets, const json &entry, const char *mismatch) {
    const RaggedTensor ragged = entry.contains("max_values_per_row")
                                    ? RaggedTensor(values, offsets,
                                                   VexaImplementation::checkedJsonMember<uint64_t>(
                                                       entry, "max_values_per_row", "Saved CustomLayer layer document"))
                                    : RaggedTensor(values, offsets);
    // The extents are not taken from the document but compared with those the rebuilt tensor
    // reports. A saved batch size of 32 over tensors that give 16 is refused with the caller's
    // message.
    if (ragged.getBatchSize() !=
            VexaImplementation::checkedJsonMember<uint64_t>(entry, "batch_size", "Saved CustomLayer layer document") ||
        ragged.getMaxTotalValues() != VexaImplementation::checkedJsonMember<uint64_t>(
                                          entry, "max_total_values", "Saved CustomLayer layer document"))
        refuseCustomLayerJson(mismatch);
    return ragged;
}

}  // namespace

// The serialization analysis must have succeeded before this is called. Breaking that order is a
// programming error, hence logic_error rather than the runtime_error used for bad documents.
json CustomLayer::architectureJson() const {
    if (!_serializationAnalyzed || serializableExpressionDefinition == nullptr)
        throw std::logic_error(
            "CustomLayer serialization invariant violated: generic CustomLayer instances must have a verified symbolic "
            "ExpressionDefinition before they are added to a model.");
    json j;
    j["factory"] = Layer::Factory::Learning.value();
    j["version"] = getLayerVersion();
    j["layer_type"] = "custom_layer";
    j["input_names"] = _inputNames;
    j["output_names"] = _outputNames;
    // Both batch flags are required when loading, so they are written even when false;
    // `use_ragged` may be absent from a document and then means dense.
    j["uses_batch_validity"] = _usesBatchValidity;
    j["requires_full_batch"] = _requiresFullBatch;
    j["use_ragged"] = _raggedInterfacesEnabled;
    j["input_interfaces"] = json::array();
    j["output_interfaces"] = json::array();
    j["parameters"] = json::object();
    for (const Interface &interface : _inputInterfaces)
        j["input_interfaces"].push_back(interfaceJson(interface, _inputNames));
    for (const Interface &interface : _outputInterfaces)
        j["output_interfaces"].push_back(interfaceJson(interface, _outputNames));
    if (_raggedInterfacesEnabled) {
        // The ragged interfaces are written in addition to the plain ones and in the same order,
        // because deserialize pairs the two arrays by index and compares their value ids.
        j["ragged_input_interfaces"] = json::array();
        j["ragged_output_interfaces"] = json::array();
        for (const RaggedInterface &interface : raggedInputInterfaces)
            j["ragged_input_interfaces"].push_back(raggedInterfaceJson(interface, _inputNames));
        for (const RaggedInterface &interface : raggedOutputInterfaces)
            j["ragged_output_interfaces"].push_back(raggedInterfaceJson(interface, _outputNames));
    }
    // Keyed by name, so parameter names must be unique within the layer; buildExpressionForBatch
    // refuses a name that is already taken.
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters())
        if (parameter != nullptr)
            j["parameters"][parameter->getName()] = parameter->architectureJson(false);
    // The symbolic definition is saved rather than the DynamicExpression, which deserialize
    // rebuilds from it with fromExpressionDefinition.
    j["expression"] = serializableExpressionDefinition->architectureJson();
    return j;
}

// Note [Kernel sources of loaded custom layers]
// Kernel sources inside a loaded expression compile only with the consent and the keys the caller
// gave Network::load. The keys are handed to the definition reader for this one call and never
// kept, written or shown by the layer.
void CustomLayer::deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const json &j, Network *network) {
    // Checked first, so a document of another layer type or an unsupported version is refused
    // before its fields are interpreted.
    checkSerializedVersionAndType(j, "CustomLayer", "custom_layer");
    const std::vector<std::string> inputNames = j.at("input_names").get<std::vector<std::string>>();
    const std::vector<std::string> outputNames = j.at("output_names").get<std::vector<std::string>>();
    // The old field is refused by name, so that the caller learns which field replaces it instead
    // of having the setting ignored or seeing a plain missing-key error.
    if (j.contains("uses_batch_validity_mask"))
        refuseCustomLayerJson(
            "CustomLayer field uses_batch_validity_mask is no longer supported; use uses_batch_validity.");
    const bool usesBatchValidity = j.at("uses_batch_validity").get<bool>();
    const bool requiresFullBatch = j.at("requires_full_batch").get<bool>();
    // The network is needed from here on: for the consent and keys below, for finding the input
    // tensors, and for adding the finished layer.
    if (network == nullptr)
        refuseCustomLayerJson("CustomLayer::deserialize requires the network being loaded.");
    // See Note [Kernel sources of loaded custom layers].
    const ExpressionDefinition definition =
        ExpressionDefinition::deserialize(j.at("expression"), network->allowsLoadedCudaKernelCompilation(),
                                          network->getLoadedCudaKernelSigningPublicKey(),
                                          network->getLoadedCudaKernelSourceDecryptionKey());

    // Input tensors belong to layers loaded earlier, so they are looked up in the network by saved
    // id and not created again. The layers that produce them must therefore be loaded before this
    // one.
    std::vector<Interface> inputInterfaces;
    for (const json &element : j.at("input_interfaces")) {
        Interface interface;
        for (const std::string &name : inputNames)
            interface.emplace(name, network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
                                        element.at(name), "id", "Saved CustomLayer layer document")));
        inputInterfaces.push_back(std::move(interface));
    }
    // This layer is the source of its outputs, so they are rebuilt from their own JSON rather than
    // looked up in the network.
    std::vector<Interface> outputInterfaces;
    for (const json &element : j.at("output_interfaces")) {
        Interface interface;
        for (const std::string &name : outputNames)
            interface.emplace(name, Tensor::deserialize(element.at(name)));
        outputInterfaces.push_back(std::move(interface));
    }
    const json &parametersJson = j.at("parameters");
    if (!parametersJson.is_object())
        refuseCustomLayerJson("CustomLayer parameters must be an object keyed by parameter name.");
    // Iteration follows the sorted keys of the JSON object, so the parameters may come back in
    // another order than they had when saved; their names, not their positions, identify them.
    std::vector<std::shared_ptr<ParameterSpecification>> parameters;
    for (auto it = parametersJson.begin(); it != parametersJson.end(); ++it)
        parameters.push_back(std::make_shared<ParameterSpecification>(*ParameterSpecification::deserialize(*it, archiveReader)));
    // A document without the field is read as a dense layer.
    const bool useRagged = j.value("use_ragged", false);

    // Left empty at first because the dense and ragged branches use different interface types;
    // both fill it, and one addToNetwork call serves the two.
    std::optional<CustomLayer> layer;
    if (!useRagged) {
        layer.emplace(DynamicExpression::fromExpressionDefinition(definition), inputNames, outputNames, inputInterfaces,
                      outputInterfaces, parameters, usesBatchValidity, requiresFullBatch);
    } else {
        // A ragged layer is built with both flags false at the end of this branch, so a document
        // that sets either one is refused rather than having it dropped.
        if (usesBatchValidity || requiresFullBatch)
            refuseCustomLayerJson("Serialized ragged CustomLayer cannot use dense placement-batch semantics.");
        if (!j.contains("ragged_input_interfaces") || !j.contains("ragged_output_interfaces"))
            refuseCustomLayerJson("Serialized ragged CustomLayer is missing ragged interface metadata.");
        const json &raggedInputs = j.at("ragged_input_interfaces");
        const json &raggedOutputs = j.at("ragged_output_interfaces");
        // The ragged and plain arrays are paired by index below, so their lengths must agree
        // before any entry is read.
        if (raggedInputs.size() != inputInterfaces.size() || raggedOutputs.size() != outputInterfaces.size())
            refuseCustomLayerJson(
                "Serialized ragged CustomLayer interface metadata does not match its application count.");
        std::vector<RaggedInterface> raggedInputInterfaces;
        std::vector<RaggedInterface> raggedOutputInterfaces;
        for (size_t i = 0; i < inputInterfaces.size(); ++i) {
            const json &inputs = raggedInputs.at(i);
            // The first input supplies the application's offsets. Without one,
            // `applicationOffsets` would still be empty when the outputs dereference it.
            if (inputNames.empty())
                refuseCustomLayerJson("Serialized ragged CustomLayer application has no inputs.");
            RaggedInterface raggedInput;
            // Starts empty for each application: sharing of offsets is required among the inputs
            // of one application, not between applications.
            std::optional<Tensor> applicationOffsets;
            for (const std::string &name : inputNames) {
                const json &entry = inputs.at(name);
                const uint64_t valuesId = VexaImplementation::checkedJsonMember<uint64_t>(
                    entry.at("values"), "id", "Saved CustomLayer layer document");
                const uint64_t offsetsId = VexaImplementation::checkedJsonMember<uint64_t>(
                    entry.at("offsets"), "id", "Saved CustomLayer layer document");
                // The values id is stored twice, in the ragged entry and in the plain interface,
                // and both must name the same tensor. If one says 7 and the other 9, the document
                // is refused.
                if (valuesId != VexaImplementation::checkedJsonMember<uint64_t>(
                                    j.at("input_interfaces").at(i).at(name), "id", "Saved CustomLayer layer document"))
                    refuseCustomLayerJson(
                        "Serialized ragged CustomLayer values metadata disagrees with its logical input interface.");
                const Tensor values = network->getApiTensorByOriginalId(valuesId);
                const Tensor offsets = network->getApiTensorByOriginalId(offsetsId);
                // The first input passes because nothing is recorded yet; each later one is
                // compared with the offsets recorded before it, so a single differing input is
                // enough to refuse.
                if (applicationOffsets.has_value() && *applicationOffsets != offsets)
                    refuseCustomLayerJson(
                        "Serialized ragged CustomLayer inputs in one application do not share offsets.");
                applicationOffsets = offsets;
                raggedInput.emplace(name, reconstructRagged(values, offsets, entry,
                                                            "Serialized ragged CustomLayer input metadata does not match "
                                                            "reconstructed tensors."));
            }
            const json &outputs = raggedOutputs.at(i);
            RaggedInterface raggedOutput;
            for (const std::string &name : outputNames) {
                const json &entry = outputs.at(name);
                // Two saved ids are compared here, since the output tensor itself was rebuilt from
                // the plain interface and that same tensor is reused for the ragged output below.
                if (VexaImplementation::checkedJsonMember<uint64_t>(entry.at("values"), "id",
                                                                    "Saved CustomLayer layer document") !=
                    VexaImplementation::checkedJsonMember<uint64_t>(j.at("output_interfaces").at(i).at(name), "id",
                                                                    "Saved CustomLayer layer document"))
                    refuseCustomLayerJson(
                        "Serialized ragged CustomLayer values metadata disagrees with its logical output interface.");
                // Outputs keep the row partition of their inputs: if the inputs use offsets with
                // id 12, an output entry naming 15 is refused. `applicationOffsets` is set by now,
                // because an empty input list was refused above.
                if (VexaImplementation::checkedJsonMember<uint64_t>(entry.at("offsets"), "id",
                                                                    "Saved CustomLayer layer document") !=
                    applicationOffsets->getOriginalId())
                    refuseCustomLayerJson(
                        "Serialized ragged CustomLayer output must preserve its application's input offsets.");
                // Combines the output tensor already in `outputInterfaces` with the inputs' own
                // offsets tensor, so no second copy of either is created for the ragged view.
                raggedOutput.emplace(name, reconstructRagged(outputInterfaces[i].at(name), *applicationOffsets, entry,
                                                             "Serialized ragged CustomLayer output metadata does not "
                                                             "match reconstructed tensors."));
            }
            raggedInputInterfaces.push_back(std::move(raggedInput));
            raggedOutputInterfaces.push_back(std::move(raggedOutput));
        }
        // The ragged interfaces select the other constructor; both batch flags are known to be
        // false at this point.
        layer.emplace(DynamicExpression::fromExpressionDefinition(definition), inputNames, outputNames,
                      raggedInputInterfaces, raggedOutputInterfaces, parameters, false, false);
    }
    // Comes last, so a document refused by any check above never adds its layer to the network.
    layer->addToNetwork(network);
}

}  // namespace Vexa
