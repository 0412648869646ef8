// See FiniteCheck.h.
#include "DeepLearning/Api/Layers/Utility/FiniteCheck.h"

#include "DeepLearning/Api/Layers/FeatureTensorJson.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Implementation/Layers/Utility/FiniteCheck.h"
#include "DeepLearning/Implementation/Tensor/FloatingPointStorage.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <iostream>
#include <mutex>
#include <stdexcept>

namespace Vexa {

using nlohmann::json;
using VexaImplementation::DataType;
using VexaImplementation::isFloatingPointStorage;

namespace {

// Builds, saves, restores and stamps a layer whose output repeats its input's data type and
// dimensions; the scan itself belongs to the implementation layer that stamp creates. A layer is
// filled in either by the Builder or by deserialize, and both require at least one checked
// direction, cap the reported indices and mark the layer initialized before adding it to the
// network. stamp and architectureJson insist on that mark. For a ragged input the values tensor
// doubles as the dense feature input, and the row partition travels beside it. The constant here
// exists to run the registration during static initialization, which ties the "finite_check" tag
// to deserialize.
const bool finiteCheckRegistered = (Layer::register_layer("finite_check", FiniteCheck::deserialize), true);

/// The result record the scan kernels write on the device.
constexpr uint64_t kDeviceResultRecordBytes = 424;

// Note [One warning per finite-check layer]
// An enabled check synchronizes its stream at every pass, so stamping one says so on standard error,
// once per layer for the life of the process however often the network is placed.
void warnOnceThatCheckIsEnabled(uint64_t layerId, const std::string &label) {
    // Both statics are shared by every call in the process, and the mutex guards the set and keeps
    // two warnings from mixing on the stream. Ids are never removed, so the set grows by one entry
    // for each enabled layer that is stamped.
    static std::mutex mutex;
    static std::set<uint64_t> warned;
    std::lock_guard<std::mutex> lock(mutex);
    // insert reports false when the id is already there, so looking up and recording are one step
    // and a repeat stamp returns silently.
    if (!warned.insert(layerId).second)
        return;
    std::cerr << "Vexa warning: FiniteCheck layer is enabled label=\"" << (label.empty() ? "<unnamed>" : label)
              << "\" api_layer_id=" << layerId
              << ". FiniteCheck is intended for diagnostic runs and will hurt performance because it synchronizes "
                 "execution. Disable it for performance runs."
              << std::endl;
}

// Multiplies the trailing dimensions to get the elements in one packed value: {4, 3} gives 12, and
// no trailing dimensions leave 1, a single element per value.
VexaImplementation::FiniteCheck::RaggedConfiguration raggedConfiguration(const RaggedTensor &input) {
    uint64_t elements = 1;
    for (const uint64_t dimension : input.getTrailingDimensions()) {
        // The zero test must come first because the next test divides by the dimension. Dividing
        // the limit detects overflow before it happens: with elements at 2^40 and a dimension of
        // 2^30, the quotient is 2^34 - 1, which is below 2^40, so this throws. A zero dimension is
        // refused with the same message.
        if (dimension == 0 || elements > UINT64_MAX / dimension)
            throw std::overflow_error("Ragged FiniteCheck elements-per-value overflow.");
        elements *= dimension;
    }
    VexaImplementation::FiniteCheck::RaggedConfiguration configuration;
    configuration.batchSize = input.getBatchSize();
    configuration.maxTotalValues = input.getMaxTotalValues();
    configuration.elementsPerValue = elements;
    configuration.offsetsDataType = input.getOffsetsDataType();
    return configuration;
}

}  // namespace

FiniteCheck::Builder &FiniteCheck::Builder::network(Network &network) {
    VEXA_CHECK(!_network.has_value());
    // Only the address is kept, so the network has to stay alive until build() has used it.
    _network = &network;
    return *this;
}

FiniteCheck::Builder &FiniteCheck::Builder::featureInput(Tensor featureInput) {
    VEXA_CHECK(!_featureInput.has_value());
    VEXA_CHECK(!_raggedFeatureInput.has_value());
    VEXA_CHECK(featureInput.isInitialized());
    _featureInput = std::move(featureInput);
    return *this;
}

FiniteCheck::Builder &FiniteCheck::Builder::featureInput(RaggedTensor featureInput) {
    VEXA_CHECK(!_featureInput.has_value());
    VEXA_CHECK(!_raggedFeatureInput.has_value());
    VEXA_CHECK(featureInput.isInitialized());
    // The values are read out before the ragged tensor is moved from. Filling both members also
    // makes a later call to either featureInput overload fail its check.
    _featureInput = featureInput.getValues();
    _raggedFeatureInput = std::move(featureInput);
    return *this;
}

FiniteCheck FiniteCheck::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_featureInput.has_value());
    // The setters store what they are given, so the limits are tested here, whatever order they
    // were called in. Both throws happen before the layer is connected, which leaves the network
    // untouched. Turning off both directions is refused even for a disabled layer.
    if (!_checkForward && !_checkBackward)
        throw std::invalid_argument("FiniteCheck must check forward, backward, or both.");
    if (_maxReportedIndices > kMaxReportedIndices)
        throw std::invalid_argument("FiniteCheck maxReportedIndices exceeds the supported maximum of " +
                                    std::to_string(kMaxReportedIndices) + ".");
    FiniteCheck layer;
    // The output is a new tensor with the input's type and dimensions, not the input tensor
    // itself. The ragged argument is empty for a dense input.
    layer.connectOperand(*_featureInput, Tensor(_featureInput->getDataType(), _featureInput->getDimensions()),
                         _raggedFeatureInput);
    layer.tensorLabel = _tensorLabel;
    layer.enabled = _enabled;
    layer.checkForward = _checkForward;
    layer.checkBackward = _checkBackward;
    layer.failOnNonFinite = _failOnNonFinite;
    layer.maxReportedIndices = _maxReportedIndices;
    layer.initialized = true;
    // Every setting is in place before the layer is handed over, so a copy taken through clone()
    // from here on carries them all.
    layer.addToNetwork(*_network);
    return layer;
}

uint64_t FiniteCheck::getFirstInstanceMemRequirementInBytes(uint32_t, VexaImplementation::TensorPlacement placement) const {
    const bool onGpu = placement.getMemDevice() == VexaImplementation::TensorPlacement::MemDevices::GPU;
    // The record is needed only when an enabled check scans floating-point values on the GPU; any
    // other case costs nothing. The batch size plays no part because the record has a fixed size.
    if (!enabled || !onGpu || !featureInput.has_value() || !isFloatingPointStorage(featureInput->getDataType()))
        return 0;
    return kDeviceResultRecordBytes;
}

std::shared_ptr<VexaImplementation::Layer> FiniteCheck::stamp(VexaImplementation::TensorPlacement,
                                                             std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                             std::shared_ptr<Layer> drivingApiLayer,
                                                             Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(featureInput.has_value());
    // A connecting tensor that is not one of this layer's stamping inputs is refused before the
    // warning is printed or an implementation layer is made.
    const bool knownInput = isStampingInput(connectingApiTensor);
    VEXA_CHECK(knownInput);
    if (enabled)
        warnOnceThatCheckIsEnabled(getId(), tensorLabel);
    // Stays empty for a dense input, which is how the implementation layer is told that there is
    // no row partition. Filling it can throw if the elements per value overflow.
    std::optional<VexaImplementation::FiniteCheck::RaggedConfiguration> ragged;
    if (isRagged())
        ragged = raggedConfiguration(*raggedFeatureInput);
    // A disabled check is still created and connected, with the flag passed along, so switching it
    // off does not change the shape of the stamped network. The original id is also the one
    // deserialize uses to find the input again.
    auto physical = std::make_shared<VexaImplementation::FiniteCheck>(
        tensorLabel, featureInput->getId(), featureInput->getOriginalId(), checkForward, checkBackward, failOnNonFinite,
        maxReportedIndices, enabled, ragged);
    // Set before connecting, so the layer already carries its inference mode when it joins its
    // driving layer.
    physical->setConstructForInferenceOnly(inferenceOnly);
    connectStampedLayer(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

json FiniteCheck::architectureJson() const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    // deserialize looks these members up by name, so a renamed key must change in both places.
    // use_ragged decides whether the ragged descriptors are read back at all; for a ragged layer
    // feature_input describes the packed values tensor.
    json j{{"factory", Layer::Factory::Layer.value()},
           {"version", getLayerVersion()},
           {"layer_type", "finite_check"},
           {"feature_input", featureInput->architectureJson()},
           {"feature_output", featureOutput->architectureJson()},
           {"use_ragged", isRagged()},
           {"tensor_label", tensorLabel},
           {"enabled", enabled},
           {"check_forward", checkForward},
           {"check_backward", checkBackward},
           {"fail_on_non_finite", failOnNonFinite},
           {"max_reported_indices", maxReportedIndices}};
    addRaggedFeatureJson(j, raggedFeatureInput, raggedFeatureOutput);
    return j;
}

namespace {

/// The saved ragged input over the network's tensors, checked against what was saved.
RaggedTensor loadRaggedInput(const json &saved, const Tensor &values, Network *network) {
    // values was found through the document's feature_input, so this demands that both entries
    // name one tensor. Otherwise the row partition could be paired with values other than those
    // the layer checks.
    if (VexaImplementation::checkedJsonMember<uint64_t>(saved.at("values"), "id", "Saved FiniteCheck layer document") !=
        values.getOriginalId())
        throw std::runtime_error("FiniteCheck serialized ragged feature_input must reference the ragged values tensor.");
    return SegmentedPrimitiveDetail::reconstructRaggedTensor(
        saved, network, "FiniteCheck serialized ragged input metadata does not match reconstructed tensors.");
}

/// The saved ragged output must be the input's partition over values of the input's descriptor.
void checkRaggedOutput(const json &saved, const RaggedTensor &input, const Tensor &output) {
    // Ids are compared with original ids because those are what the document holds. Evaluation
    // stops at the first difference, so the later members are read only while the earlier ones
    // match.
    const bool preserved =
        output.getDataType() == input.getValuesDataType() && output.getDimensions() == input.getValuesDimensions() &&
        VexaImplementation::checkedJsonMember<uint64_t>(saved.at("offsets"), "id",
                                                        "Saved FiniteCheck layer document") ==
            input.getRowPartitionToken().getOriginalId() &&
        VexaImplementation::checkedJsonMember<uint64_t>(saved, "batch_size", "Saved FiniteCheck layer document") ==
            input.getBatchSize() &&
        VexaImplementation::checkedJsonMember<uint64_t>(
            saved, "max_total_values", "Saved FiniteCheck layer document") == input.getMaxTotalValues();
    if (!preserved)
        throw std::runtime_error(
            "FiniteCheck serialized ragged output must preserve the input values descriptor and row partition.");
    // The row bound is optional, so its presence is compared before its value. getMaxValuesPerRow
    // is therefore reached only when the input has a bound.
    const bool bounded = saved.contains("max_values_per_row");
    if (bounded != input.hasMaxValuesPerRow() ||
        (bounded && VexaImplementation::checkedJsonMember<uint64_t>(
                        saved, "max_values_per_row", "Saved FiniteCheck layer document") != input.getMaxValuesPerRow()))
        throw std::runtime_error("FiniteCheck serialized ragged output max_values_per_row does not match its input.");
}

}  // namespace

void FiniteCheck::deserialize(const json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    const std::string version = j.at("version").get<std::string>();
    if (version != "1.0.0" && version != "1.1.0")
        throw std::runtime_error("Unsupported version in FiniteCheck::deserialize: " + version);
    const std::string layerType = j.at("layer_type").get<std::string>();
    if (layerType != "finite_check")
        throw std::runtime_error("Layer type mismatch in FiniteCheck::deserialize: " + layerType);
    // A 1.0.0 document is loaded as dense even if it happens to contain use_ragged.
    const bool ragged = version == "1.1.0" && j.value("use_ragged", false);

    FiniteCheck layer;
    // The input is looked up among the network's tensors, not rebuilt, so it has to be known there
    // before this layer loads. The output below is instead created from its own saved description.
    layer.featureInput = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
        j.at("feature_input"), "id", "Saved FiniteCheck layer document"));
    const Tensor output = Tensor::deserialize(j.at("feature_output"));
    if (ragged) {
        // The order matters: the restored input is what the saved output is checked against, and
        // withValues then reuses its row partition for the output.
        layer.raggedFeatureInput = loadRaggedInput(j.at("ragged_feature_input"), *layer.featureInput, network);
        checkRaggedOutput(j.at("ragged_feature_output"), *layer.raggedFeatureInput, output);
        layer.raggedFeatureOutput = layer.raggedFeatureInput->withValues(output);
    } else if (output.getDataType() != layer.featureInput->getDataType() ||
               output.getDimensions() != layer.featureInput->getDimensions()) {
        throw std::runtime_error("FiniteCheck serialized feature_output does not match its feature_input.");
    }
    layer.featureOutput = output;
    // Members absent from the document take the same defaults as the Builder, for instance 8
    // reported indices and both directions checked.
    layer.tensorLabel = j.value("tensor_label", std::string());
    layer.enabled = j.value("enabled", true);
    layer.checkForward = j.value("check_forward", true);
    layer.checkBackward = j.value("check_backward", true);
    layer.failOnNonFinite = j.value("fail_on_non_finite", true);
    layer.maxReportedIndices = VexaImplementation::checkedJsonMemberOr<uint32_t>(j, "max_reported_indices", 8u,
                                                                                 "Saved FiniteCheck layer document");
    // The Builder's limits are repeated because a document bypasses build(). They throw
    // runtime_error here, and a saved index count of 32 passes while 33 does not.
    if (!layer.checkForward && !layer.checkBackward)
        throw std::runtime_error("Deserialized FiniteCheck must check forward, backward, or both.");
    if (layer.maxReportedIndices > kMaxReportedIndices)
        throw std::runtime_error("Deserialized FiniteCheck max_reported_indices exceeds the supported maximum.");
    layer.initialized = true;
    layer.addToNetwork(network);
}

}  // namespace Vexa
