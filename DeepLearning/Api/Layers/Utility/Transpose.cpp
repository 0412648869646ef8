// See Transpose.h.
#include "DeepLearning/Api/Layers/Utility/Transpose.h"

#include "DeepLearning/Api/Layers/LayerEpilogue.h"
#include "DeepLearning/Api/Layers/Utility/TensorOperationLayer.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/Serialization/DataTypeJson.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::Expression;

namespace {

const bool registered = (Layer::register_layer("transpose", Transpose::deserialize), true);

std::vector<uint64_t> swappedLastTwo(std::vector<uint64_t> dimensions) {
    std::swap(dimensions[dimensions.size() - 2], dimensions[dimensions.size() - 1]);
    return dimensions;
}

VexaImplementation::ExpressionDefinition epilogueDefinition(const Expression &epilogue) {
    return LayerEpilogue::makeDefinition(epilogue, Transpose::kEpilogueInput, {}, Transpose::kEpilogueOutput, "Transpose");
}

}  // namespace

void Transpose::validateEpilogueExpression(const Expression &epilogue) { epilogueDefinition(epilogue); }

int Transpose::getConnectionType(Tensor connectingTensor) const {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    if (connectingTensor.getId() == featureInput->getId() || connectingTensor.getId() == featureOutput->getId())
        return 0;
    throw std::runtime_error("Tensor is not connected to this Transpose layer.");
}

std::vector<Tensor> Transpose::getOutputsFromInput(Tensor inputTensor) {
    VEXA_CHECK(featureOutput.has_value());
    getConnectionType(inputTensor);
    return {*featureOutput};
}

bool Transpose::outputTensorDimensionsIncludeBatch(const Tensor &tensor) const {
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(tensor == featureOutput.value());
    return false;
}

uint64_t Transpose::getFirstInstanceMemRequirementInBytes(uint32_t batchSize, VexaImplementation::TensorPlacement) const {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    const std::string what = "Transpose memory requirement";
    return checkedProduct(checkedSum(checkedTensorBytes(*featureInput, what), checkedTensorBytes(*featureOutput, what), what),
                          batchSize, what);
}

nlohmann::json Transpose::architectureJson() const {
    VEXA_CHECK(isInitialized());
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    nlohmann::json j = operationJsonHeader(*this, *featureOutput);
    j["output_data_type"] = VexaImplementation::dataTypeJsonName(outputDataType);
    j["epilogue"] = epilogue.has_value() ? epilogueDefinition(*epilogue).architectureJson() : nlohmann::json(nullptr);
    j["feature_input"] = featureInput->architectureJson();
    j["use_ragged"] = false;
    return j;
}

std::shared_ptr<VexaImplementation::Layer> Transpose::stamp(VexaImplementation::TensorPlacement placement,
                                                           std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                           std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                           bool inferenceOnly) const {
    VEXA_CHECK(isInitialized());
    getConnectionType(connectingApiTensor);
    VEXA_CHECK(connectingApiTensor == featureInput.value());
    Expression result = Expression::input("feature_input").transpose().withOutputDType(outputDataType);
    if (epilogue.has_value())
        result = epilogue->substituteInput(kEpilogueInput, result).withOutputDType(outputDataType);
    VexaImplementation::DynamicExpression expression(
        {"feature_input"}, {"feature_output"},
        [result](const std::unordered_map<std::string, VexaImplementation::Tensor> &inputs,
                 const std::unordered_map<std::string, VexaImplementation::Tensor> &outputs, VexaImplementation::Stream &stream) {
            return VexaImplementation::DynamicExpressionBuild::compiled(
                Expression::outputs({{"feature_output", result}}).physicalOutputs(), inputs, outputs, stream);
        });
    auto physical = std::make_shared<VexaImplementation::CustomLayer>(
        std::move(expression), placement, std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>>{}, inferenceOnly,
        static_cast<int64_t>(getId()));
    physical->setName("Transpose");
    Layer::connectTwoLayers(drivingLayer, physical, drivingApiLayer, nullptr, connectingApiTensor);
    return physical;
}

void Transpose::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkOperationJsonHeader(j, "Transpose");
    std::optional<Expression> epilogue;
    if (j.contains("epilogue") && !j.at("epilogue").is_null())
        epilogue = LayerEpilogue::expressionFromDefinition(VexaImplementation::ExpressionDefinition::deserialize(j.at("epilogue")),
                                                           kEpilogueInput, {}, kEpilogueOutput, "Transpose");
    if (j.value("use_ragged", false))
        throw std::runtime_error("Transpose::deserialize: ragged Transpose layers are not part of this build.");
    Transpose transpose(epilogue);
    const Tensor output = Tensor::deserialize(j.at("feature_output"));
    if (j.contains("output_data_type") && dataTypeFromJson(j.at("output_data_type")) != output.getDataType())
        throw std::runtime_error("Transpose::deserialize feature_output dtype must match output_data_type.");
    transpose.outputDataType = output.getDataType();
    const Tensor input = network->getApiTensorByOriginalId(j.at("feature_input").at("id").get<uint64_t>());
    if (input.getDimensions().size() < 2)
        throw std::runtime_error("Transpose::deserialize requires feature input rank >= 2.");
    if (output.getDimensions() != swappedLastTwo(input.getDimensions()))
        throw std::runtime_error(
            "Transpose::deserialize feature_output dimensions do not match feature_input trailing-dimension transpose.");
    transpose.featureInput = input;
    transpose.featureOutput = output;
    transpose.initialized = true;
    transpose.addToNetwork(network);
}

Transpose::Builder &Transpose::Builder::network(Network &network) {
    VEXA_CHECK(!this->_network.has_value());
    _network = &network;
    return *this;
}

Transpose::Builder &Transpose::Builder::featureInput(Tensor _featureInput) {
    VEXA_CHECK(!this->_featureInput.has_value());
    VEXA_CHECK(_featureInput.isInitialized());
    this->_featureInput = std::move(_featureInput);
    return *this;
}

Transpose::Builder &Transpose::Builder::outputDataType(DataType outputDataType) {
    VEXA_CHECK(!this->_outputDataType.has_value());
    const int32_t code = static_cast<int32_t>(outputDataType);
    if (code < static_cast<int32_t>(DataType::FP16) || code > static_cast<int32_t>(DataType::BF16))
        throw std::invalid_argument("Transpose outputDataType is invalid.");
    _outputDataType = outputDataType;
    return *this;
}

Transpose::Builder &Transpose::Builder::epilogue(const Expression &epilogue) {
    VEXA_CHECK(!this->_epilogue.has_value());
    validateEpilogueExpression(epilogue);
    _epilogue = epilogue;
    return *this;
}

Transpose Transpose::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_featureInput.has_value());
    if (_epilogue.has_value())
        validateEpilogueExpression(*_epilogue);
    Transpose transpose(_epilogue);
    transpose.outputDataType = _outputDataType.value_or(_featureInput->getDataType());
    const std::vector<uint64_t> dimensions = _featureInput->getDimensions();
    if (dimensions.size() < 2)
        throw std::invalid_argument("Transpose requires feature input rank >= 2.");
    transpose.featureInput = *_featureInput;
    transpose.featureOutput = Tensor(transpose.outputDataType, swappedLastTwo(dimensions));
    transpose.initialized = true;
    transpose.addToNetwork(*_network);
    return transpose;
}

}  // namespace Vexa
