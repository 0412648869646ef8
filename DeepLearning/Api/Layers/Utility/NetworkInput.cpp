// See NetworkInput.h.
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"
#include "Utilities/Common/CheckedJsonInteger.h"

namespace Vexa {

using VexaImplementation::DataType;

namespace {
// Builds, saves, loads and stamps the layer through which data enters a network. It has two forms:
// an ordinary input owns new input and output tensors, while a pass-through input uses one tensor
// already in the network as both and takes its dimensions and type from it. The builder and the
// loader set up either form and then add the layer to the network. Only the ordinary form can be
// stamped, through the overload that takes a batch size.
const bool networkInputRegistered = (Layer::register_layer("network_input", NetworkInput::deserialize), true);
}  // namespace

// The argument is ignored because the single output does not depend on which tensor is asked
// about.
std::vector<Tensor> NetworkInput::getOutputsFromInput(Tensor) {
    VEXA_CHECK(featureOutput.has_value());
    return {featureOutput.value()};
}

// A foreign tensor gives nullopt here, whereas outputTensorDimensionsIncludeBatch treats one as an
// error.
std::optional<std::string> NetworkInput::getOutputPortName(const Tensor &tensor) const {
    if (featureOutput.has_value() && featureOutput.value() == tensor)
        return "output";
    return std::nullopt;
}

bool NetworkInput::outputTensorDimensionsIncludeBatch(const Tensor &outputTensor) const {
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(outputTensor == featureOutput.value());
    return dimensionsIncludeBatch;
}

std::shared_ptr<VexaImplementation::Layer> NetworkInput::stamp(VexaImplementation::TensorPlacement,
                                                               std::shared_ptr<VexaImplementation::Layer>,
                                                               std::shared_ptr<Layer>, Tensor, bool) const {
    // This overload expects a driving layer, which an input does not have; it exists to satisfy
    // the interface, and callers must use the one below.
    VEXA_UNREACHABLE();
}

std::shared_ptr<VexaImplementation::Layer> NetworkInput::stamp(VexaImplementation::TensorPlacement placement,
                                                               uint32_t batchSize) const {
    VEXA_CHECK(initialized);
    // A pass-through input's output is the source tensor itself, so there is nothing new to create
    // and callers must not stamp it.
    VEXA_CHECK(!passThroughSource_.has_value());
    std::vector<uint64_t> physicalDimensions;
    // Dimensions of [3, 224] with a batch size of 8 become [8, 3, 224]. If they already include
    // the batch, they are used as they are and batchSize has no effect.
    if (!dimensionsIncludeBatch)
        physicalDimensions.push_back(batchSize);
    physicalDimensions.insert(physicalDimensions.end(), dimensions.begin(), dimensions.end());
    auto input = std::make_shared<VexaImplementation::NetworkInput>(placement, dataType, physicalDimensions);
    input->setName(name);
    return input;
}

nlohmann::json NetworkInput::architectureJson() const {
    nlohmann::json j{{"factory", Layer::Factory::Layer.value()},
                     {"version", getLayerVersion()},
                     {"layer_type", "network_input"},
                     {"name", name},
                     {"dimensions", dimensions},
                     {"dimensions_include_batch", dimensionsIncludeBatch},
                     {"external", external},
                     {"data_type", dataTypeToJson(dataType)},
                     {"feature_input", featureInput.value().architectureJson()},
                     {"feature_output", featureOutput.value().architectureJson()}};
    // The presence of this key tells the loader which form to rebuild. When it is there, the
    // loader ignores the "feature_input" and "feature_output" written above.
    if (passThroughSource_.has_value())
        j["pass_through_source"] = passThroughSource_->architectureJson();
    return j;
}

void NetworkInput::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    NetworkInput input;
    input.name = j.at("name").get<std::string>();
    input.dimensions =
        VexaImplementation::checkedJsonIntegerList<uint64_t>(j, "dimensions", "Saved NetworkInput layer document");
    input.dataType = dataTypeFromJson(j.at("data_type"));
    // A document without these two keys loads as an external input whose dimensions leave out the
    // batch.
    input.dimensionsIncludeBatch = j.value("dimensions_include_batch", false);
    input.external = j.value("external", true);
    if (j.contains("pass_through_source")) {
        // Looks the source up in the network by its saved id, so the layer that provides it has to
        // be loaded before this one.
        const Tensor sourceTensor =
            network->resolveApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
                j.at("pass_through_source"), "id", "Saved NetworkInput layer document"));
        // The document stores dimensions and type a second time for this form; they must agree
        // with the source found.
        VEXA_CHECK(sourceTensor.getDimensions() == input.dimensions);
        VEXA_CHECK(sourceTensor.getDataType() == input.dataType);
        // Overrides whatever "external" said in the document, as the data comes from inside the
        // network.
        input.external = false;
        input.passThroughSource_ = sourceTensor;
        input.featureInput = sourceTensor;
        input.featureOutput = sourceTensor;
    } else {
        input.featureInput = Tensor::deserialize(j.at("feature_input"));
        input.featureOutput = Tensor::deserialize(j.at("feature_output"));
    }
    input.initialized = true;
    input.addToNetwork(network);
}

NetworkInput::Builder &NetworkInput::Builder::network(Network &network) {
    VEXA_CHECK(!this->_network.has_value());
    this->_network = &network;
    return *this;
}

NetworkInput::Builder &NetworkInput::Builder::name(const std::string &_name) {
    VEXA_CHECK(!_name.empty());
    VEXA_CHECK(!this->_name.has_value());
    this->_name = _name;
    return *this;
}

// A second call replaces the first, unlike network() and name(), which may be called once. An
// empty list is refused, so a scalar input has to be given as [1].
NetworkInput::Builder &NetworkInput::Builder::dimensions(const std::vector<uint64_t> &_dimensions) {
    VEXA_CHECK(!_dimensions.empty());
    this->_dimensions = _dimensions;
    return *this;
}

NetworkInput::Builder &NetworkInput::Builder::dataType(const DataType &_dataType) {
    VEXA_CHECK(Tensor::dataTypeValid(_dataType));
    this->_dataType = _dataType;
    return *this;
}

NetworkInput::Builder &NetworkInput::Builder::dimensionsIncludeBatch(bool _dimensionsIncludeBatch) {
    this->_dimensionsIncludeBatch = _dimensionsIncludeBatch;
    return *this;
}

NetworkInput::Builder &NetworkInput::Builder::external(bool _external) {
    this->_external = _external;
    return *this;
}

NetworkInput::Builder &NetworkInput::Builder::passThroughSource(const Tensor &sourceTensor) {
    VEXA_CHECK(sourceTensor.isInitialized());
    _passThroughSource = sourceTensor;
    return *this;
}

NetworkInput NetworkInput::Builder::build() {
    VEXA_CHECK(_network.has_value());
    // A source supplies both the dimensions and the type, so they are required only without one.
    VEXA_CHECK(_dimensions.has_value() || _passThroughSource.has_value());
    VEXA_CHECK(_dataType.has_value() || _passThroughSource.has_value());
    NetworkInput input;
    // The layer's id keeps default names apart: an unnamed input with id 7 is called
    // "NetworkInput7".
    input.name = _name.has_value() ? *_name : "NetworkInput" + std::to_string(input.getId());
    if (_passThroughSource.has_value()) {
        // The network's own copy of the source: it is the one the graph connects.
        const Tensor sourceTensor = _network.value()->resolveApiTensorByOriginalId(_passThroughSource->getOriginalId());
        // Dimensions or a type given along with a source do not override it. They act as
        // assertions: [3, 4] against a source of [4, 3] stops the build.
        if (_dimensions.has_value())
            VEXA_CHECK(_dimensions.value() == sourceTensor.getDimensions());
        if (_dataType.has_value())
            VEXA_CHECK(_dataType.value() == sourceTensor.getDataType());
        input.dimensions = sourceTensor.getDimensions();
        input.dataType = sourceTensor.getDataType();
        // The builder's external() setting has no effect on this form.
        input.external = false;
        input.passThroughSource_ = sourceTensor;
        input.featureInput = sourceTensor;
        input.featureOutput = sourceTensor;
    } else {
        input.dimensions = *_dimensions;
        input.dataType = *_dataType;
        input.external = _external;
        // Input and output are two separate tensors here, alike in type and dimensions, whereas
        // the pass-through form uses one tensor for both.
        input.featureInput = Tensor(input.dataType, input.dimensions);
        input.featureOutput = Tensor(input.dataType, input.dimensions);
    }
    // Taken from the builder for both forms: a source tensor's dimensions do not say whether they
    // include the batch, so the caller has to.
    input.dimensionsIncludeBatch = _dimensionsIncludeBatch;
    input.initialized = true;
    input.addToNetwork(_network.value());
    return input;
}

}  // namespace Vexa
