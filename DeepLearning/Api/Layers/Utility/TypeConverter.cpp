// See TypeConverter.h.
#include "DeepLearning/Api/Layers/Utility/TypeConverter.h"

#include "DeepLearning/Api/Layers/FeatureTensorJson.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <algorithm>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::Expression;

namespace {
// Registration happens as a side effect of initializing this constant, which makes
// "type_converter" known before a network is loaded.
const bool typeConverterRegistered = (Layer::register_layer("type_converter", TypeConverter::deserialize), true);
}  // namespace

// The initialized check comes first because the next line already asks the tensor for its type.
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
    // Starts from the single output and adds each input, which for a ragged converter includes the
    // row-partition token. Converting a dense fp32 {256} to fp16 gives 512 + 1024 = 1536 bytes,
    // and a batch of 32 makes 49152.
    uint64_t bytes = checkedTensorBytes(featureOutputs.front(), what);
    for (const Tensor &tensor : featureInputs)
        bytes = checkedSum(bytes, checkedTensorBytes(tensor, what), what);
    return isRagged() ? bytes : checkedProduct(bytes, batchSize, what);
}

int TypeConverter::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    // isRagged() is tested first because raggedFeatureInput is empty for a dense converter and
    // must not be dereferenced.
    if (isRagged() && tensor == raggedFeatureInput->getRowPartitionToken())
        return VexaImplementation::RaggedPartitionRequirement::DEVICE_ACTIVE_COUNT;
    return VexaImplementation::RaggedPartitionRequirement::NONE;
}

bool TypeConverter::outputTensorDimensionsIncludeBatch(const Tensor &tensor) const {
    const bool isFirstFeatureOutput = !featureOutputs.empty() && featureOutputs.front() == tensor;
    // The question makes sense for this layer's output alone; asking about another tensor, even an
    // input, fails the check.
    VEXA_CHECK(isFirstFeatureOutput);
    if (isRagged())
        return true;
    return inputDimensionsIncludeBatch.value_or(false);
}

nlohmann::json TypeConverter::architectureJson() const {
    VEXA_CHECK(!featureInputs.empty());
    nlohmann::json j = operationJsonHeader();
    j["feature_input"] = featureInputs.front().architectureJson();
    // The key is written for ragged converters only, and deserialize takes its absence to mean
    // dense.
    if (isRagged())
        j["use_ragged"] = true;
    addRaggedFeatureJson(j, raggedFeatureInput, raggedFeatureOutput);
    return j;
}

std::shared_ptr<VexaImplementation::Layer> TypeConverter::stamp(VexaImplementation::TensorPlacement placement,
                                                               std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                               std::shared_ptr<Layer> drivingApiLayer,
                                                               Tensor connectingApiTensor, bool inferenceOnly) const {
    requireBuilt();
    VEXA_CHECK(!featureInputs.empty());
    // A ragged converter has two inputs, values and token, and stamping may arrive through either,
    // so the tensor is searched for rather than compared with the first input.
    const bool knownInput = std::find(featureInputs.begin(), featureInputs.end(), connectingApiTensor) != featureInputs.end();
    VEXA_CHECK(knownInput);
    const DataType targetType = featureOutputs.front().getDataType();
    if (isRagged()) {
        VEXA_CHECK(raggedFeatureOutput.has_value());
        // This returns before the batch contract is recorded, so inputDimensionsIncludeBatch stays
        // unset for ragged converters; outputTensorDimensionsIncludeBatch answers true for them
        // without it.
        return stampRaggedExpressionLayer(
            placement, std::move(drivingLayer), std::move(drivingApiLayer), connectingApiTensor, inferenceOnly,
            *raggedFeatureInput, *raggedFeatureOutput,
            [targetType](const VexaImplementation::RaggedExpression &input) { return input.cast(targetType); },
            "Ragged TypeConverter expression output descriptor does not match its API output.");
    }
    // With no driving API layer the dimensions count as per example. This must be worked out
    // before drivingApiLayer is moved into the stamping call below.
    const bool includesBatch =
        drivingApiLayer != nullptr && drivingApiLayer->outputTensorDimensionsIncludeBatch(connectingApiTensor);
    // The recorded value also answers outputTensorDimensionsIncludeBatch for the layers
    // downstream. If the first stamp recorded false and a later one found true, their view of the
    // shape would no longer hold, so the stamp is refused.
    if (inputDimensionsIncludeBatch.has_value() && *inputDimensionsIncludeBatch != includesBatch)
        throw std::runtime_error("TypeConverter input batch-dimension contract changed across stamps.");
    inputDimensionsIncludeBatch = includesBatch;
    const DataType target = featureOutputs.front().getDataType();
    // The braces hold one flag for the one dense input.
    return stampExpressionLayer(
        placement, std::move(drivingLayer), std::move(drivingApiLayer), connectingApiTensor, inferenceOnly,
        [target](const std::vector<Expression> &inputs) { return inputs.front().cast(target); }, {includesBatch});
}

// Checks the saved tensors against each other before connecting anything, so a document that
// contradicts itself throws without adding a layer to the network.
void TypeConverter::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkOperationJsonHeader(j, "TypeConverter");
    TypeConverter converter;
    if (j.value("use_ragged", false)) {
        const nlohmann::json &savedInput = j.at("ragged_feature_input");
        const nlohmann::json &savedOutput = j.at("ragged_feature_output");
        const RaggedTensor ragged = SegmentedPrimitiveDetail::reconstructRaggedTensor(
            savedInput, network, "TypeConverter serialized ragged input metadata does not match reconstructed tensors.");
        const Tensor values = ragged.getValues();
        const Tensor output = Tensor::deserialize(j.at("feature_output"));
        checkOperands(values, output.getDataType());
        // A cast changes the element type and nothing else, so both shapes must be identical.
        if (output.getDimensions() != values.getDimensions())
            throw std::runtime_error("TypeConverter serialized feature_output dimensions do not match its feature_input.");
        if (savedOutput.at("values").at("id") != j.at("feature_output").at("id"))
            throw std::runtime_error("TypeConverter serialized ragged output values must match feature_output.");
        // The converted values sit on the input's rows, so input and output must name the same
        // offsets tensor.
        if (savedOutput.at("offsets").at("id") != savedInput.at("offsets").at("id"))
            throw std::runtime_error("TypeConverter serialized ragged output must preserve the input row partition.");
        if (savedOutput.at("batch_size") != savedInput.at("batch_size") ||
            savedOutput.at("max_total_values") != savedInput.at("max_total_values"))
            throw std::runtime_error("TypeConverter serialized ragged output metadata does not match reconstructed tensors.");
        converter.raggedFeatureInput = ragged;
        converter.raggedFeatureOutput = ragged.withValues(output);
        // Values go first and the token second. architectureJson takes the front input as the
        // feature input, so swapping them would save the wrong tensor.
        converter.connectSingleOutput({values, ragged.getRowPartitionToken()}, output);
        converter.addToNetwork(network);
        return;
    }
    // The input must already exist in the network, so its producer has to be loaded earlier.
    const Tensor input = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
        j.at("feature_input"), "id", "Saved TypeConverter layer document"));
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
    // Both featureInput overloads test this field, so a builder accepts one dense or one ragged
    // input, not both.
    VEXA_CHECK(!this->_featureInput.has_value());
    _featureInput = std::move(featureInput);
    return *this;
}

TypeConverter::Builder &TypeConverter::Builder::featureInput(RaggedTensor featureInput) {
    VEXA_CHECK(!this->_featureInput.has_value());
    VEXA_CHECK(featureInput.isInitialized());
    // The values are read out before the move on the next line empties the parameter.
    _featureInput = featureInput.getValues();
    _raggedFeatureInput = std::move(featureInput);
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
    // The new tensor copies the input's dimensions, so {32, 10} in fp32 becomes {32, 10} in the
    // new type.
    const Tensor output(*_newDataType, _featureInput->getDimensions());
    if (_raggedFeatureInput.has_value()) {
        converter.raggedFeatureInput = _raggedFeatureInput;
        // withValues pairs the converted tensor with the input's row partition, so no new
        // partition is made.
        converter.raggedFeatureOutput = _raggedFeatureInput->withValues(output);
        converter.connectSingleOutput({*_featureInput, _raggedFeatureInput->getRowPartitionToken()}, output);
    } else {
        converter.connectSingleOutput({*_featureInput}, output);
    }
    // Registration comes last because the network keeps a clone of the converter as it stands at
    // this point.
    converter.addToNetwork(*_network);
    return converter;
}

}  // namespace Vexa
