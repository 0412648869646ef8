// The fully connected layer's architecture JSON and its loader.
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"

#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Activations/Activation.h"
#include "DeepLearning/Api/Layers/FeatureTensorJson.h"
#include "DeepLearning/Api/Layers/StoredFileCheck.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <cmath>
#include <stdexcept>

namespace Vexa {

namespace {

// The comma expression drops the result of register_layer and yields true, so the registration can
// run as the initializer of a namespace-scope constant, before anything reads it. The string must
// stay equal to the "layer_type" that architectureJson writes and that deserialize compares.
const bool fullyConnectedJsonRegistered =
    (TrainableLayer::register_layer("fully_connected", FullyConnected::deserialize), true);

// Being noreturn, it can end a branch without a return or an else after it, and the code below a
// failed check may rely on the condition having held.
[[noreturn]] void refuseFullyConnectedJson(const std::string &message) { throw std::runtime_error(message); }

// Takes values the caller has already resolved and looks up only the row offsets, by the id they
// were saved under. The values id inside `j` is not read here, so a caller that needs the two to
// agree compares them itself, as the epilogue inputs do.
RaggedTensor raggedTensorFrom(const Tensor &values, Network *network, const nlohmann::json &j) {
    const Tensor offsets = network->getApiTensorByOriginalId(
        VexaImplementation::checkedJsonMember<uint64_t>(j.at("offsets"), "id", "Saved FullyConnected layer document"));
    // The row bound is optional in the document. Without the key the tensor is built with no
    // bound, which differs from a bound of 0: preservesPartition compares the presence of a bound
    // before its value.
    if (j.contains("max_values_per_row"))
        return RaggedTensor(values, offsets,
                            VexaImplementation::checkedJsonMember<uint64_t>(j, "max_values_per_row",
                                                                            "Saved FullyConnected layer document"));
    return RaggedTensor(values, offsets);
}

// The constructor receives only the two tensors and perhaps the row bound, so the batch size and
// the capacity come from them. The stored copies are a cross-check: a document whose offsets id
// leads to a tensor of another batch size fails here instead of giving a layer of the wrong size.
bool capacityMatches(const RaggedTensor &tensor, const nlohmann::json &j) {
    return tensor.getBatchSize() == VexaImplementation::checkedJsonMember<uint64_t>(
                                        j, "batch_size", "Saved FullyConnected layer document") &&
           tensor.getMaxTotalValues() == VexaImplementation::checkedJsonMember<uint64_t>(
                                             j, "max_total_values", "Saved FullyConnected layer document");
}

/// The same partition as `first`, with its batch size, capacity and row bound.
bool preservesPartition(const RaggedTensor &tensor, const RaggedTensor &first) {
    if (!tensor.sharesPartitionWith(first) || tensor.getBatchSize() != first.getBatchSize() ||
        tensor.getMaxTotalValues() != first.getMaxTotalValues() || tensor.hasMaxValuesPerRow() != first.hasMaxValuesPerRow())
        return false;
    // Both tensors agree on having a bound once this line is reached, so testing one of them is
    // enough before both bounds are read.
    return !tensor.hasMaxValuesPerRow() || tensor.getMaxValuesPerRow() == first.getMaxValuesPerRow();
}

}  // namespace

// Starts from the base class document and adds or overrides keys. Keys and conditions must stay in
// step with deserialize, which refuses a document whose version is too low for its content.
nlohmann::json FullyConnected::architectureJson() const {
    nlohmann::json j = TrainableLayer::architectureJson();
    const bool ragged = isRagged();
    // Picks the lowest version whose rules admit the content, testing the strictest case first. A
    // ragged layer with an epilogue gets 1.2.0, and a layer with a residual or a dropout of 0.1
    // gets 1.1.0. A dense layer with just an epilogue matches neither branch and keeps what the
    // base class wrote.
    if (ragged && epilogue.has_value())
        j["version"] = "1.2.0";
    else if (residualInput.has_value() || outputDropoutProbability > 0.0f)
        j["version"] = "1.1.0";
    j["layer_type"] = "fully_connected";
    j["num_output_features"] = numOutputFeatures;
    j["has_bias"] = hasBias;
    j["preserve_input_prefix_dimensions"] = preserveInputPrefixDimensions;
    j["weights_data_type"] = dataTypeToJson(weightsDataType);
    j["compute_data_type"] = dataTypeToJson(computeDataType);
    j["output_data_type"] = dataTypeToJson(outputDataType);
    // Widening a float to double is exact, so the cast back to float in deserialize recovers the
    // same probability.
    j["output_dropout_probability"] = static_cast<double>(outputDropoutProbability);
    j["output_dropout_seed"] = outputDropoutSeed;
    j["use_residual"] = residualInput.has_value();
    // Written only when there is a residual, while "use_residual" is written in both cases. The
    // loader goes by the flag and then insists on this key.
    if (residualInput.has_value())
        j["residual_input"] = residualInput->architectureJson();
    if (raggedResidualInput.has_value())
        j["ragged_residual_input"] = raggedResidualInput->architectureJson();
    j["use_ragged"] = ragged;
    // Both arrays follow the order of the feature inputs and outputs, because the loader pairs
    // them by index with the plain tensors and refuses arrays of another length.
    if (ragged) {
        j["ragged_inputs"] = nlohmann::json::array();
        for (const RaggedTensor &input : raggedFeatureInputs)
            j["ragged_inputs"].push_back(input.architectureJson());
        j["ragged_outputs"] = nlohmann::json::array();
        for (const RaggedTensor &output : raggedFeatureOutputs)
            j["ragged_outputs"].push_back(output.architectureJson());
    }
    // A null is stored on purpose for a layer without activation. On loading it leaves the
    // activation pointer null, which verifyLoadedSettings then passes on as an explicit removal.
    j["activation"] = activation != nullptr ? activation->architectureJson() : nlohmann::json(nullptr);
    // The definition is made on the first save and kept in the member, although the method is
    // const. A loaded layer has the epilogue but no definition yet, so it also takes this path.
    // Code that replaces the epilogue later must reset the definition, or the old one would be
    // written.
    if (epilogue.has_value() && !epilogueDefinition.has_value())
        epilogueDefinition = epilogueNames().makeDefinition(*epilogue, epilogueAuxInputNames());
    j["epilogue"] = epilogueDefinition.has_value() ? epilogueDefinition->architectureJson() : nlohmann::json(nullptr);
    addFeatureTensorArraysJson(j, featureInputs, featureOutputs);
    j["epilogue_inputs"] = epilogueInputsJson(epilogueInputBindings, raggedEpilogueInputBindings);
    // Fills in an empty object only if the base class wrote no parameters, so existing entries are
    // never overwritten.
    if (!j.contains("parameters"))
        j["parameters"] = nlohmann::json::object();
    return j;
}

// Note [Loaded fully connected settings are checked]
// A saved layer is trusted by nothing but its file: a hand-edited or damaged archive can hold
// settings the builder would never accept (a dropout probability of 1, an epilogue that reads an
// input it was not given, a data-type plan the GEMM refuses). The loader therefore runs the builder's
// own configuration rules over what it read and reports the first violation as a std::runtime_error.
void FullyConnected::deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                                 Network *network) {
    // The network is needed throughout to resolve saved ids to tensors, so a null one is caught
    // before any of the document is read.
    VEXA_CHECK(network != nullptr);
    const std::string version = j.at("version").get<std::string>();
    // The version is settled first because the checks further down depend on it. A new version has
    // to be added here as well as in architectureJson, or layers saved with it cannot be loaded.
    if (version != "1.0.0" && version != "1.1.0" && version != "1.2.0")
        refuseFullyConnectedJson("Unsupported version in FullyConnected::deserialize: " + version);
    const std::string layerType = j.at("layer_type").get<std::string>();
    if (layerType != "fully_connected")
        refuseFullyConnectedJson("Layer type mismatch in FullyConnected::deserialize: " + layerType);

    // The layer is assembled in a local object and handed to the network only by the last
    // statement. A check that throws on the way therefore leaves no half-loaded layer registered.
    FullyConnected layer;
    // Epilogue inputs are read ahead of the epilogue itself, since rebuilding the expression needs
    // their names.
    if (j.contains("epilogue_inputs")) {
        for (const nlohmann::json &entry : j.at("epilogue_inputs")) {
            const std::string name = entry.at("name").get<std::string>();
            validateEpilogueAuxInputName(name);
            const uint64_t tensorId = VexaImplementation::checkedJsonMember<uint64_t>(
                entry.at("tensor"), "id", "Saved FullyConnected layer document");
            const Tensor tensor = network->getApiTensorByOriginalId(tensorId);
            layer.epilogueInputBindings.emplace_back(name, tensor);
            // A dense entry ends here, with a plain binding only. The ragged list thus holds at
            // most one element per entry, which the later comparison of the two sizes relies on.
            if (!entry.contains("ragged_tensor"))
                continue;
            const nlohmann::json &ragged = entry.at("ragged_tensor");
            // raggedTensorFrom wraps the tensor found through "tensor" and ignores this id, so a
            // document naming two different value tensors has to be refused here.
            if (VexaImplementation::checkedJsonMember<uint64_t>(ragged.at("values"), "id",
                                                                "Saved FullyConnected layer document") != tensorId)
                refuseFullyConnectedJson(
                    "FullyConnected serialized ragged epilogue input values metadata is inconsistent.");
            const RaggedTensor raggedTensor = raggedTensorFrom(tensor, network, ragged);
            if (!capacityMatches(raggedTensor, ragged))
                refuseFullyConnectedJson(
                    "FullyConnected serialized ragged epilogue input metadata does not match reconstructed tensors.");
            layer.raggedEpilogueInputBindings.emplace_back(name, raggedTensor);
        }
    }
    const std::vector<std::string> auxiliaryNames = layer.epilogueAuxInputNames();
    const bool hasEpilogue = j.contains("epilogue") && !j.at("epilogue").is_null();
    // Inputs without an epilogue would be bound to the layer with no expression to read them.
    if (!auxiliaryNames.empty() && !hasEpilogue)
        refuseFullyConnectedJson("FullyConnected serialized epilogue_inputs require a non-null epilogue expression.");
    if (hasEpilogue)
        layer.epilogue = epilogueNames().expressionFromDefinition(
            VexaImplementation::ExpressionDefinition::deserialize(j.at("epilogue")), auxiliaryNames);

    // The double is kept beside the float member because the range and version checks below test
    // the number as stored. A missing key means no dropout.
    const double probability = VexaImplementation::checkedJsonMemberOr(j, "output_dropout_probability", 0.0, "Saved FullyConnected layer document");
    layer.outputDropoutProbability = static_cast<float>(probability);
    layer.outputDropoutSeed = VexaImplementation::checkedJsonMemberOr(j, "output_dropout_seed", int64_t{0}, "Saved FullyConnected layer document");
    // The residual is looked up as a plain tensor here. Its ragged form and its shape can be
    // checked only after the feature inputs and outputs are loaded, further down.
    if (j.value("use_residual", false)) {
        if (!j.contains("residual_input"))
            refuseFullyConnectedJson("FullyConnected serialized residual is missing residual_input metadata.");
        layer.residualInput = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
            j.at("residual_input"), "id", "Saved FullyConnected layer document"));
    }
    // The interval is half open: 0 and 0.5 pass, 1 does not. The result is computed once and used
    // by both version branches.
    const bool finiteInRange = std::isfinite(probability) && probability >= 0.0 && probability < 1.0;
    if (version == "1.0.0") {
        // This comes before the range test, so a 1.0.0 document with probability 1.5 is refused
        // for using dropout at all. A NaN or -0.5 is not greater than 0 and falls through to the
        // range message.
        if (layer.residualInput.has_value() || probability > 0.0)
            refuseFullyConnectedJson("FullyConnected 1.0.0 archives cannot contain residual/output-dropout semantics.");
        if (!finiteInRange)
            refuseFullyConnectedJson(
                "FullyConnected serialized output_dropout_probability must be finite and in [0, 1).");
    } else {
        if (!finiteInRange)
            refuseFullyConnectedJson(
                "FullyConnected serialized output_dropout_probability must be finite and in [0, 1).");
        // An epilogue excludes both a residual and dropout. The 1.0.0 branch needs no such test,
        // having already refused the latter two.
        if (layer.epilogue.has_value() && (layer.residualInput.has_value() || probability > 0.0))
            refuseFullyConnectedJson(
                "FullyConnected serialized custom epilogue cannot be combined with residual/output dropout.");
    }
    if (!layer.raggedEpilogueInputBindings.empty() && version != "1.2.0")
        refuseFullyConnectedJson("FullyConnected serialized ragged epilogue inputs require archive version 1.2.0.");

    // The feature count, bias flag and data types have no default and must be present, whereas a
    // missing "preserve_input_prefix_dimensions" reads as false.
    layer.numOutputFeatures = VexaImplementation::checkedJsonMember<uint32_t>(j, "num_output_features",
                                                                              "Saved FullyConnected layer document");
    layer.hasBias = j.at("has_bias").get<bool>();
    layer.preserveInputPrefixDimensions = j.value("preserve_input_prefix_dimensions", false);
    layer.weightsDataType = dataTypeFromJson(j.at("weights_data_type"));
    layer.computeDataType = dataTypeFromJson(j.at("compute_data_type"));
    layer.outputDataType = dataTypeFromJson(j.at("output_data_type"));
    const VexaImplementation::DataType out = layer.outputDataType;
    // The restriction on the output type applies only with dropout; at probability 0 other types
    // pass this point and are left to verifyLoadedSettings.
    if (probability > 0.0 && out != VexaImplementation::DataType::FP16 && out != VexaImplementation::DataType::FP32 &&
        out != VexaImplementation::DataType::BF16)
        refuseFullyConnectedJson(
            "FullyConnected serialized output dropout supports FP16, BF16, and FP32 output storage.");
    if (j.contains("activation") && !j.at("activation").is_null())
        layer.activation = Activation::deserializeTemplate(j.at("activation"));

    // Inputs are looked up in the network by their saved ids, while outputs are created from their
    // own entries, since this layer is what produces them.
    for (const nlohmann::json &input : j.at("inputs"))
        layer.featureInputs.push_back(network->getApiTensorByOriginalId(
            VexaImplementation::checkedJsonMember<uint64_t>(input, "id", "Saved FullyConnected layer document")));
    for (const nlohmann::json &output : j.at("outputs"))
        layer.featureOutputs.push_back(Tensor::deserialize(output));
    // Input i and output i form one application of the layer, so later loops index both lists with
    // the same i.
    if (layer.featureInputs.size() != layer.featureOutputs.size())
        refuseFullyConnectedJson("FullyConnected deserialize expected equal numbers of inputs and outputs.");

    if (j.value("use_ragged", false)) {
        if (layer.epilogue.has_value() && version != "1.2.0")
            refuseFullyConnectedJson(
                "FullyConnected serialized ragged custom epilogue requires archive version 1.2.0.");
        // Presence and lengths are checked before the loops, which then index the stored arrays by
        // the position of the plain tensors.
        if (!j.contains("ragged_inputs") || !j.contains("ragged_outputs") ||
            j.at("ragged_inputs").size() != layer.featureInputs.size() ||
            j.at("ragged_outputs").size() != layer.featureOutputs.size())
            refuseFullyConnectedJson(
                "FullyConnected serialized ragged metadata does not match its input/output arity.");
        for (size_t i = 0; i < layer.featureInputs.size(); ++i) {
            const nlohmann::json &stored = j.at("ragged_inputs")[i];
            RaggedTensor input = raggedTensorFrom(layer.featureInputs[i], network, stored);
            if (!capacityMatches(input, stored))
                refuseFullyConnectedJson(
                    "FullyConnected serialized ragged input metadata does not match reconstructed tensors.");
            layer.raggedFeatureInputs.push_back(std::move(input));
        }
        for (size_t i = 0; i < layer.featureOutputs.size(); ++i) {
            const nlohmann::json &stored = j.at("ragged_outputs")[i];
            // The output takes its partition from the input of the same index instead of looking
            // up the stored offsets. The stored id, sizes and bound are only compared with the
            // result, so a document cannot give an output a partition of its own.
            const RaggedTensor output = layer.raggedFeatureInputs[i].withValues(layer.featureOutputs[i]);
            // A bound absent from the document is accepted whatever the output has. A stored bound
            // of 16 requires the output to have inherited exactly 16 from its input.
            const bool rowBoundMatches = !stored.contains("max_values_per_row") ||
                                         (output.hasMaxValuesPerRow() &&
                                          output.getMaxValuesPerRow() ==
                                              VexaImplementation::checkedJsonMember<uint64_t>(
                                                  stored, "max_values_per_row", "Saved FullyConnected layer document"));
            if (VexaImplementation::checkedJsonMember<uint64_t>(stored.at("offsets"), "id",
                                                                "Saved FullyConnected layer document") !=
                    layer.raggedFeatureInputs[i].getRowPartitionToken().getOriginalId() ||
                !capacityMatches(output, stored) || !rowBoundMatches)
                refuseFullyConnectedJson(
                    "FullyConnected serialized ragged output must preserve the input row partition and capacity "
                    "metadata.");
            layer.raggedFeatureOutputs.push_back(output);
        }
        // Ragged bindings are only added together with a plain one, so equal counts mean that none
        // lacks its ragged part. Two inputs of which one is dense give 1 against 2 and are
        // refused.
        if (layer.raggedEpilogueInputBindings.size() != layer.epilogueInputBindings.size())
            refuseFullyConnectedJson(
                "FullyConnected serialized ragged epilogue auxiliary inputs must carry ragged metadata.");
        // The partitions below are compared with the first feature input alone, which is
        // meaningful only when there is no second one.
        if (!layer.raggedEpilogueInputBindings.empty() && layer.raggedFeatureInputs.size() != 1)
            refuseFullyConnectedJson(
                "FullyConnected serialized ragged epilogue inputs require exactly one feature input.");
        for (const RaggedEpilogueBinding &binding : layer.raggedEpilogueInputBindings)
            if (!preservesPartition(binding.second, layer.raggedFeatureInputs.front()))
                refuseFullyConnectedJson("FullyConnected serialized ragged epilogue input '" + binding.first +
                                         "' does not preserve the feature row partition.");
    } else if (!layer.raggedEpilogueInputBindings.empty()) {
        refuseFullyConnectedJson("FullyConnected dense serialized epilogue inputs cannot contain ragged metadata.");
    }

    if (layer.residualInput.has_value()) {
        // One output also means one input, because the counts were found equal above. That makes
        // the uses of front() and of index 0 below valid.
        if (layer.featureOutputs.size() != 1)
            refuseFullyConnectedJson(
                "FullyConnected serialized residual requires exactly one feature input/output application.");
        if (layer.isRagged()) {
            if (!j.contains("ragged_residual_input"))
                refuseFullyConnectedJson(
                    "FullyConnected serialized ragged residual is missing ragged_residual_input metadata.");
            // The values come from the residual resolved earlier, and the offsets from the ragged
            // entry. The partition must be that of the feature input, since the residual is added
            // to the projection row by row.
            const RaggedTensor residual = raggedTensorFrom(*layer.residualInput, network, j.at("ragged_residual_input"));
            if (!preservesPartition(residual, layer.raggedFeatureInputs.front()))
                refuseFullyConnectedJson(
                    "FullyConnected serialized ragged residual does not preserve the feature row partition.");
            layer.raggedResidualInput = residual;
        } else if (j.contains("ragged_residual_input")) {
            refuseFullyConnectedJson("FullyConnected dense serialized residual cannot contain ragged metadata.");
        }
        // The residual is added element by element, so type and dimensions must equal those of the
        // output; no broadcasting is accepted.
        if (layer.residualInput->getDataType() != layer.featureOutputs[0].getDataType() ||
            layer.residualInput->getDimensions() != layer.featureOutputs[0].getDimensions())
            refuseFullyConnectedJson(
                "FullyConnected serialized residual input descriptor does not match feature output.");
    }
    if (!layer.epilogueInputBindings.empty()) {
        if (layer.featureOutputs.size() != 1)
            refuseFullyConnectedJson(
                "FullyConnected serialized epilogue_inputs require exactly one primary feature output.");
        for (const EpilogueBinding &binding : layer.epilogueInputBindings) {
            if (binding.second.getDataType() != layer.featureOutputs[0].getDataType())
                refuseFullyConnectedJson(
                    "FullyConnected serialized epilogue input dtype does not match the feature output dtype.");
            if (binding.second.getDimensions() != layer.featureOutputs[0].getDimensions())
                refuseFullyConnectedJson(
                    "FullyConnected serialized epilogue input shape does not match the feature output shape.");
        }
    }
    layer.mapTensors();

    if (j.contains("parameters")) {
        if (!j.at("parameters").is_object())
            refuseFullyConnectedJson("FullyConnected parameters must be an object keyed by parameter name.");
        // Iterating a JSON object this way visits its values, not its keys, so the key under which
        // a parameter is stored plays no part in loading it.
        for (const nlohmann::json &parameter : j.at("parameters"))
            layer.addParameter(ParameterSpecification::deserialize(parameter, archiveReader));
    }
    // This also catches a document without a "parameters" key, which skips the block above.
    if (!layer.hasParameter("weights"))
        refuseFullyConnectedJson("FullyConnected deserialize did not find required weights parameter.");
    if (layer.hasBias && !layer.hasParameter("biases"))
        refuseFullyConnectedJson("FullyConnected deserialize did not find required biases parameter.");
    // The bias flag and the parameter must agree in both directions; a leftover "biases" entry is
    // refused, not ignored.
    if (!layer.hasBias && layer.hasParameter("biases"))
        refuseFullyConnectedJson(
            "Saved FullyConnected layer document field 'has_bias' is false, yet the layer saves a 'biases' parameter.");
    // Runs after all settings and tensors are in place and before the network receives the layer,
    // so a violation still leaves the network without it.
    layer.verifyLoadedSettings();

    layer.initialized = true;
    layer.addToNetwork(network);
}

// See Note [Loaded fully connected settings are checked].
void FullyConnected::verifyLoadedSettings() const {
    // The builder serves only as a carrier for verifyConfig and never builds a layer. A setting
    // added to the layer must be copied here too, or the rules would judge the builder's default
    // in place of the loaded value.
    Builder settings;
    settings._network = nullptr;
    settings._featureInputs = featureInputs;
    settings._raggedFeatureInputs = raggedFeatureInputs;
    settings._numOutputFeatures = numOutputFeatures;
    settings._hasBias = hasBias;
    settings._preserveInputPrefixDimensions = preserveInputPrefixDimensions;
    settings._activation = activation;
    // Marks a null activation as a deliberate choice, so that a layer saved without one is not
    // taken for a builder whose activation was never set.
    settings._activationExplicitlyRemoved = activation == nullptr;
    settings._weightsDataType = weightsDataType;
    settings._computeDataType = computeDataType;
    settings._outputDataType = outputDataType;
    settings._outputDropoutProbability = outputDropoutProbability;
    settings._outputDropoutSeed = outputDropoutSeed;
    settings._residualInput = residualInput;
    settings._raggedResidualInput = raggedResidualInput;
    // The loaded parameters carry their own storage or initializers: these only satisfy the rule.
    settings._weightsInitializer = Glorot::Builder().build();
    settings._biasInitializer = Glorot::Builder().build();
    settings._epilogue = epilogue;
    settings._epilogueInputs = epilogueInputBindings;
    settings._raggedEpilogueInputs = raggedEpilogueInputBindings;
    runAsStoredFileCheck([&] { settings.verifyConfig(); });
}

}  // namespace Vexa
