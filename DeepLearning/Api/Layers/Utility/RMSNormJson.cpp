// The RMS norm's architecture JSON and its loader (see RMSNorm.h).
#include "DeepLearning/Api/Layers/Utility/RMSNorm.h"

#include "DeepLearning/Api/Layers/EpilogueNameRules.h"
#include "DeepLearning/Api/Layers/FeatureTensorJson.h"
#include "DeepLearning/Api/Layers/StoredFileCheck.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnRmsNorm.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::Expression;

namespace {

// The comma expression registers the loader and then yields true, so registration happens as a
// side effect of initializing this constant. The key has to stay equal to the layer_type string
// that architectureJson writes and deserialize demands.
const bool rmsNormJsonRegistered = (TrainableLayer::register_layer("rms_norm", RMSNorm::deserialize), true);

constexpr const char *kName = "RMSNorm";

[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

const EpilogueNameRules &rmsNormEpilogueRules() { return epilogueNameRules(EpilogueOwner::RMS_NORM); }

}  // namespace

// Builds the definition on the first call and returns a reference to the cached copy afterwards.
// The epilogue and its auxiliary names must be settled before that first call, since nothing here
// rebuilds the cache when they change.
const VexaImplementation::ExpressionDefinition &RMSNorm::epilogueDefinition() const {
    VEXA_CHECK(epilogue.has_value());
    if (!cachedEpilogueDefinition.has_value())
        cachedEpilogueDefinition = rmsNormEpilogueRules().makeDefinition(*epilogue, epilogueAuxInputNames());
    return *cachedEpilogueDefinition;
}

nlohmann::json RMSNorm::architectureJson() const {
    nlohmann::json j = TrainableLayer::architectureJson();
    // The version depends on content: a ragged layer with at least one ragged epilogue binding is
    // stamped 1.1.0, and any other layer takes getLayerVersion(). The loader refuses ragged
    // bindings under a version other than 1.1.0, so both sides have to change together.
    j["version"] = isRagged() && !raggedEpilogueInputBindings.empty() ? "1.1.0" : getLayerVersion();
    j["layer_type"] = "rms_norm";
    j["normalized_shape"] = normalizedShape;
    j["epsilon"] = epsilon;
    j["parameter_data_type"] = dataTypeToJson(parameterDataType);
    writeRaggedMetadata(j);
    // A missing epilogue is written as an explicit null, which the loader treats the same as an
    // absent key.
    j["epilogue"] = epilogue.has_value() ? epilogueDefinition().architectureJson() : nlohmann::json(nullptr);
    addFeatureTensorArraysJson(j, featureInputs, featureOutputs);
    j["epilogue_inputs"] = epilogueInputsJson(epilogueInputs, raggedEpilogueInputBindings);
    j["parameters"] = getParametersArchitectureJson(false).at("parameters");
    return j;
}

// Fills a default-constructed layer step by step and adds it to the network as the last action, so
// a document that fails a check on the way leaves no layer added by this function.
void RMSNorm::deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    const std::string version = j.at("version").get<std::string>();
    if (version != "1.0.0" && version != "1.1.0")
        fail("Unsupported version in RMSNorm::deserialize: " + version);
    const std::string layerType = j.at("layer_type").get<std::string>();
    if (layerType != "rms_norm")
        fail("Layer type mismatch in RMSNorm::deserialize: " + layerType);

    RMSNorm layer;
    // An absent epilogue_inputs key reads as an empty list, so documents without auxiliary inputs
    // still load.
    for (const nlohmann::json &entry : j.value("epilogue_inputs", nlohmann::json::array())) {
        const std::string name = entry.at("name").get<std::string>();
        runAsStoredFileCheck([&] { validateEpilogueAuxInputName(name); });
        const uint64_t id =
            VexaImplementation::checkedJsonMember<uint64_t>(entry.at("tensor"), "id", "Saved RMSNorm layer document");
        // The stored id is the one the tensor had when saved; the network translates it to the
        // tensor now standing for it.
        const Tensor tensor = network->getApiTensorByOriginalId(id);
        layer.epilogueInputs.emplace_back(name, tensor);
        if (!entry.contains("ragged_tensor"))
            continue;
        const nlohmann::json &stored = entry.at("ragged_tensor");
        // A ragged entry names its values tensor twice, under "tensor" and under "ragged_tensor",
        // and both ids must agree. With id 7 in one and 9 in the other, the dense and ragged
        // bindings of one name would point at different data.
        if (VexaImplementation::checkedJsonMember<uint64_t>(stored.at("values"), "id",
                                                            "Saved RMSNorm layer document") != id)
            fail("RMSNorm serialized ragged epilogue input values metadata is inconsistent.");
        const RaggedTensor ragged = savedRaggedInput(stored, *network, "Saved RMSNorm layer document");
        // Compares the rebuilt tensor with the sizes saved beside it, so a document whose metadata
        // disagrees with its tensors stops here.
        if (ragged.getBatchSize() !=
                VexaImplementation::checkedJsonMember<uint64_t>(stored, "batch_size", "Saved RMSNorm layer document") ||
            ragged.getMaxTotalValues() != VexaImplementation::checkedJsonMember<uint64_t>(
                                              stored, "max_total_values", "Saved RMSNorm layer document"))
            fail("RMSNorm serialized ragged epilogue input metadata does not match reconstructed tensors.");
        layer.raggedEpilogueInputBindings.emplace_back(name, ragged);
    }
    // Collected after the loop because the epilogue expression is resolved against the complete
    // list of auxiliary names.
    const std::vector<std::string> names = layer.epilogueAuxInputNames();
    try {
        if (j.contains("epilogue") && !j.at("epilogue").is_null()) {
            layer.epilogue = rmsNormEpilogueRules().expressionFromDefinition(
                VexaImplementation::ExpressionDefinition::deserialize(j.at("epilogue")), names);
        } else if (!names.empty()) {
            fail("RMSNorm serialized epilogue_inputs require a non-null epilogue expression.");
        } else if (j.contains("fused_activation") &&
                   VexaImplementation::cudnnRmsNormFusedActivationFromString(j.at("fused_activation").get<std::string>()) ==
                       VexaImplementation::CudnnRmsNormFusedActivation::swish) {
            // Without a stored epilogue, a fused_activation of swish becomes the equivalent
            // expression on the primary input. Other values that parse leave the epilogue empty.
            layer.epilogue = Expression::input(rmsNormEpilogueRules().primaryInputName).swish();
        }
    } catch (const std::invalid_argument &violation) {
        // Turns invalid_argument into the runtime_error used for bad documents. The fail calls
        // inside the try block already throw runtime_error, which this handler does not catch.
        fail(violation.what());
    }
    if (!layer.raggedEpilogueInputBindings.empty() && version != "1.1.0")
        fail("RMSNorm serialized ragged epilogue inputs require archive version 1.1.0.");
    layer.normalizedShape =
        VexaImplementation::checkedJsonIntegerList<uint64_t>(j, "normalized_shape", "Saved RMSNorm layer document");
    layer.epsilon = VexaImplementation::checkedJsonMember<double>(j, "epsilon", "Saved RMSNorm layer document");
    layer.parameterDataType = dataTypeFromJson(j.at("parameter_data_type"));
    layer.readInputsAndOutputs(j, network, kName);
    layer.readRaggedMetadata(j, network, kName);
    if (layer.isRagged()) {
        // An entry adds at most one ragged binding, so equal counts mean that no auxiliary input
        // lacks ragged metadata. Three inputs with two bindings are refused.
        if (layer.raggedEpilogueInputBindings.size() != layer.epilogueInputs.size())
            fail("RMSNorm serialized ragged epilogue auxiliary inputs must carry ragged metadata.");
        if (!layer.raggedEpilogueInputBindings.empty()) {
            if (layer.raggedFeatureInputs.size() != 1)
                fail("RMSNorm serialized ragged epilogue inputs require exactly one feature input.");
            // Auxiliary values are combined with the feature values position by position, so their
            // rows must be split in the same places; equal total sizes would not be enough.
            for (const RaggedEpilogueBinding &binding : layer.raggedEpilogueInputBindings)
                if (!samePartition(binding.second, layer.raggedFeatureInputs.front()))
                    fail("RMSNorm serialized ragged epilogue input '" + binding.first +
                         "' does not preserve the feature row partition.");
        }
    } else if (!layer.raggedEpilogueInputBindings.empty()) {
        fail("RMSNorm dense serialized epilogue inputs cannot contain ragged metadata.");
    }
    if (!layer.epilogueInputs.empty()) {
        // The checks and the mapping below use featureOutputs[0], which is unambiguous only when
        // there is a single output.
        if (layer.featureOutputs.size() != 1)
            fail("RMSNorm serialized epilogue_inputs require exactly one primary feature output.");
        for (const EpilogueBinding &binding : layer.epilogueInputs) {
            if (binding.second.getDataType() != layer.featureOutputs[0].getDataType())
                fail("RMSNorm serialized epilogue input dtype does not match the feature output dtype.");
            // Shapes must be equal, with no broadcasting: for an output of [256, 64], an auxiliary
            // input of [64] is refused.
            if (binding.second.getDimensions() != layer.featureOutputs[0].getDimensions())
                fail("RMSNorm serialized epilogue input shape does not match the feature output shape.");
            layer.outputTensorFromInputTensor[binding.second] = layer.featureOutputs[0];
        }
    }

    // A loaded document passes the rules a built layer did.
    Builder configuration;
    // This builder exists only to run verifyConfig and is never built. A new setting that
    // verifyConfig reads must be copied here as well, or the check would see the builder's default
    // instead of the loaded value.
    configuration._network = network;
    configuration._featureInputs = layer.featureInputs;
    configuration._raggedFeatureInputs = layer.raggedFeatureInputs;
    configuration._normalizedShape = layer.normalizedShape;
    configuration._epsilon = layer.epsilon;
    configuration._parameterDataType = layer.parameterDataType;
    configuration._epilogue = layer.epilogue;
    configuration._epilogueInputs = layer.epilogueInputs;
    configuration._raggedEpilogueInputs = layer.raggedEpilogueInputBindings;
    runAsStoredFileCheck([&] { configuration.verifyConfig(); });

    layer.readParameters(j, archiveReader, kName, {"weights"});
    // The layer is marked initialized and added only once its weights are known to be present.
    if (!layer.hasParameter("weights"))
        fail("RMSNorm deserialize did not find required weights parameter.");
    layer.initialized = true;
    layer.addToNetwork(network);
}

}  // namespace Vexa
