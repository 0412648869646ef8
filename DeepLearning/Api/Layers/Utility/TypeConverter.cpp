// See TypeConverter.h.
#include "DeepLearning/Api/Layers/Utility/TypeConverter.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::Expression;

namespace {
const bool registered = (Layer::register_layer("type_converter", TypeConverter::deserialize), true);
}  // namespace

void TypeConverter::checkOperands(const Tensor &input, DataType newDataType) {
    VEXA_CHECK(input.isInitialized());
    VEXA_CHECK(Tensor::dataTypeValid(input.getDataType()));
    VEXA_CHECK(Tensor::dataTypeValid(newDataType));
}

uint64_t TypeConverter::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                              VexaImplementation::TensorPlacement) const {
    VEXA_CHECK(!featureInputs.empty());
    VEXA_CHECK(!featureOutputs.empty());
    const std::string what = "TypeConverter memory requirement";
    uint64_t bytes = getOutputTensorBytes(1);
    for (const Tensor &tensor : featureInputs)
        bytes = checkedSum(bytes, checkedTensorBytes(tensor, what), what);
    return checkedProduct(bytes, batchSize, what);
}

bool TypeConverter::outputTensorDimensionsIncludeBatch(const Tensor &tensor) const {
    const bool isFirstFeatureOutput = !featureOutputs.empty() && featureOutputs.front() == tensor;
    VEXA_CHECK(isFirstFeatureOutput);
    return inputDimensionsIncludeBatch.value_or(false);
}

nlohmann::json TypeConverter::architectureJson() const {
    VEXA_CHECK(!featureInputs.empty());
    nlohmann::json j = operationJsonHeader();
    j["feature_input"] = featureInputs.front().architectureJson();
    return j;
}

std::shared_ptr<VexaImplementation::Layer> TypeConverter::stamp(VexaImplementation::TensorPlacement placement,
                                                               std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                               std::shared_ptr<Layer> drivingApiLayer,
                                                               Tensor connectingApiTensor, bool inferenceOnly) const {
    requireBuilt();
    VEXA_CHECK(!featureInputs.empty());
    const bool knownInput = connectingApiTensor == featureInputs.front();
    VEXA_CHECK(knownInput);
    const bool includesBatch =
        drivingApiLayer != nullptr && drivingApiLayer->outputTensorDimensionsIncludeBatch(connectingApiTensor);
    if (inputDimensionsIncludeBatch.has_value() && *inputDimensionsIncludeBatch != includesBatch)
        throw std::runtime_error("TypeConverter input batch-dimension contract changed across stamps.");
    inputDimensionsIncludeBatch = includesBatch;
    const DataType target = featureOutputs.front().getDataType();
    return stampExpressionLayer(
        placement, std::move(drivingLayer), std::move(drivingApiLayer), connectingApiTensor, inferenceOnly,
        [target](const std::vector<Expression> &inputs) { return inputs.front().cast(target); }, {includesBatch});
}

void TypeConverter::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkOperationJsonHeader(j, "TypeConverter");
    if (j.value("use_ragged", false))
        throw std::runtime_error("TypeConverter::deserialize: ragged type converters are not part of this build.");
    TypeConverter converter;
    const Tensor input = network->getApiTensorByOriginalId(j.at("feature_input").at("id").get<uint64_t>());
    const Tensor output = Tensor::deserialize(j.at("feature_output"));
    // A saved converter is held to the same rules as a built one.
    checkOperands(input, output.getDataType());
    if (output.getDimensions() != input.getDimensions())
        throw std::runtime_error("TypeConverter serialized feature_output dimensions do not match its feature_input.");
    converter.connectSingleOutput({input}, output);
    converter.addToNetwork(network);
}

TypeConverter::Builder &TypeConverter::Builder::network(Network &network) {
    VEXA_CHECK(!this->_network.has_value());
    _network = &network;
    return *this;
}

TypeConverter::Builder &TypeConverter::Builder::featureInput(Tensor featureInput) {
    VEXA_CHECK(!this->_featureInput.has_value());
    _featureInput = std::move(featureInput);
    return *this;
}

TypeConverter::Builder &TypeConverter::Builder::newDataType(DataType newDataType) {
    VEXA_CHECK(!this->_newDataType.has_value());
    _newDataType = newDataType;
    VEXA_CHECK(Tensor::dataTypeValid(_newDataType.value()));
    return *this;
}

TypeConverter TypeConverter::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_featureInput.has_value());
    VEXA_CHECK(_newDataType.has_value());
    checkOperands(*_featureInput, *_newDataType);
    TypeConverter converter;
    converter.connectSingleOutput({*_featureInput}, Tensor(*_newDataType, _featureInput->getDimensions()));
    converter.addToNetwork(*_network);
    return converter;
}

}  // namespace Vexa
