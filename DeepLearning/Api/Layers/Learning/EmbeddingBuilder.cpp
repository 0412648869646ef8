// The embedding layer's builder and its checks (see Embedding.h).
#include "DeepLearning/Api/Layers/Learning/Embedding.h"

#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Api/Tensor/DataTypeMismatch.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

// Collects an embedding's options, turns them into a layer in the network, and supplies the type
// and shape rules for index tensors. The setters reject a repeated or mismatched call through
// VEXA_CHECK, whereas verifyConfig throws std::invalid_argument and judges whatever the builder
// holds. build() fills in defaults, calls verifyConfig, creates the weights and outputs, and then
// adds the layer. The loader shares verifyConfig but assigns the inputs itself, so a rule that it
// must also enforce has to be there and not only in a setter.
bool Embedding::isSupportedIndexDataType(DataType dataType) {
    return dataType == DataType::UINT8 || dataType == DataType::UINT16 || dataType == DataType::UINT32 ||
           dataType == DataType::UINT64;
}

bool Embedding::isSupportedWeightsDataType(DataType dataType) {
    return dataType == DataType::FP16 || dataType == DataType::FP32 || dataType == DataType::BF16;
}

std::string Embedding::dataTypeName(DataType dataType) { return VexaImplementation::TensorDescriptor::getElementTypeName(dataType); }

// Initialization is tested first because the later tests read the tensor's dimensions and type.
void Embedding::validateIndexTensor(const Tensor &tensor, const std::string &what) {
    if (!tensor.isInitialized())
        throw std::invalid_argument("Embedding " + what + " tensor is not initialized.");
    if (tensor.getDimensions().empty())
        throw std::invalid_argument("Embedding " + what + " tensor must have at least one dimension.");
    if (!isSupportedIndexDataType(tensor.getDataType()))
        throw std::invalid_argument("Embedding " + what + " dtype must be uint8, uint16, uint32, or uint64. Got " +
                                    dataTypeName(tensor.getDataType()) + ".");
}

Embedding::Builder &Embedding::Builder::network(Network &network) {
    VEXA_CHECK(!this->_network.has_value());
    // Only the address is kept, so the network must still exist when build() uses it.
    _network = &network;
    return *this;
}

Embedding::Builder &Embedding::Builder::featureInput(Tensor featureInput) {
    VEXA_CHECK(featureInput.isInitialized());
    VEXA_CHECK(_raggedFeatureInputs.empty());
    validateIndexTensor(featureInput, "featureInput");
    _featureInputs.push_back(featureInput);
    // The comparison follows the append, so the first input is compared with itself and passes.
    // Equal types and dimensions are what let the outputs share one size.
    VEXA_CHECK(_featureInputs.back().getDataType() == _featureInputs.front().getDataType());
    VEXA_CHECK(_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions());
    return *this;
}

Embedding::Builder &Embedding::Builder::featureInput(RaggedTensor featureInput) {
    VEXA_CHECK(featureInput.isInitialized());
    // This overload also fills _featureInputs, so dense inputs are present when _featureInputs has
    // entries and _raggedFeatureInputs has none, which is the case refused here.
    VEXA_CHECK(_featureInputs.empty() || !_raggedFeatureInputs.empty());
    validateIndexTensor(featureInput.getValues(), "ragged featureInput values");
    _raggedFeatureInputs.push_back(featureInput);
    // The two vectors stay aligned by index, which build() relies on when it pairs ragged input i
    // with output i.
    _featureInputs.push_back(featureInput.getValues());
    const RaggedTensor &first = _raggedFeatureInputs.front();
    // stamp() takes the ragged configuration from the first input alone, so later ones must agree
    // with it. The row-partition tokens themselves are not compared and may differ.
    VEXA_CHECK(featureInput.getValuesDataType() == first.getValuesDataType());
    VEXA_CHECK(featureInput.getValuesDimensions() == first.getValuesDimensions());
    VEXA_CHECK(featureInput.getBatchSize() == first.getBatchSize());
    VEXA_CHECK(featureInput.getOffsetsDataType() == first.getOffsetsDataType());
    return *this;
}

Embedding::Builder &Embedding::Builder::vocabularySize(uint64_t value) {
    VEXA_CHECK(!this->_vocabularySize.has_value());
    _vocabularySize = value;
    return *this;
}

Embedding::Builder &Embedding::Builder::embeddingDim(uint64_t value) {
    VEXA_CHECK(!this->_embeddingDim.has_value());
    _embeddingDim = value;
    return *this;
}

Embedding::Builder &Embedding::Builder::weightsDataType(DataType value) {
    VEXA_CHECK(!this->_weightsDataType.has_value());
    _weightsDataType = value;
    return *this;
}

Embedding::Builder &Embedding::Builder::paddingIndex(uint64_t value) {
    VEXA_CHECK(!this->_paddingIndex.has_value());
    _paddingIndex = value;
    return *this;
}

Embedding::Builder &Embedding::Builder::sparseGradients(bool value) {
    VEXA_CHECK(!this->_sparseGradients.has_value());
    _sparseGradients = value;
    return *this;
}

Embedding::Builder &Embedding::Builder::weightsInitializer(std::shared_ptr<Initializer> initializer) {
    VEXA_CHECK(this->_weightsInitializer == nullptr);
    if (initializer != nullptr)
        _weightsInitializer = initializer->clone();
    return *this;
}

Embedding::Builder &Embedding::Builder::weightsOptimizer(std::shared_ptr<Optimizer> optimizer) {
    VEXA_CHECK(this->_weightsOptimizer == nullptr);
    // Unlike the initializer, the optimizer is not cloned here, so the builder shares the caller's
    // object. A null leaves the option unset, and a later call still passes the check.
    _weightsOptimizer = std::move(optimizer);
    return *this;
}

// Changes nothing in the builder and reads unset options through the same defaults as build(),
// true and FP32, so it also works on a configuration where they were never filled in.
void Embedding::Builder::verifyConfig() const {
    if (!_network.has_value())
        throw std::invalid_argument("Embedding::Builder requires network().");
    if (_featureInputs.empty())
        throw std::invalid_argument("Embedding::Builder requires at least one featureInput().");
    // An unset size and an explicit zero fail alike. Once this passes, _vocabularySize holds a
    // value, so the padding check below can call value().
    if (_vocabularySize.value_or(0) == 0)
        throw std::invalid_argument("Embedding vocabularySize must be non-zero.");
    if (_embeddingDim.value_or(0) == 0)
        throw std::invalid_argument("Embedding embeddingDim must be non-zero.");
    if (!_sparseGradients.value_or(true))
        throw std::invalid_argument("Embedding only supports sparseGradients(true); dense gradients are intentionally not implemented.");
    const DataType weights = _weightsDataType.value_or(DataType::FP32);
    if (!isSupportedWeightsDataType(weights))
        throw std::invalid_argument("Embedding weightsDataType must be fp16, bf16, or fp32. Got " + dataTypeName(weights) + ".");
    // Padding must name an existing row: with 1000 rows, 999 passes and 1000 is refused.
    if (_paddingIndex.has_value() && _paddingIndex.value() >= _vocabularySize.value())
        throw std::invalid_argument("Embedding paddingIndex must be less than vocabularySize.");
    // Repeats the rules of the setters because the loader assigns _featureInputs directly. The
    // messages name the failing input by its index.
    for (size_t j = 0; j < _featureInputs.size(); ++j) {
        validateIndexTensor(_featureInputs[j], "featureInput " + std::to_string(j));
        if (_featureInputs[j].getDataType() != _featureInputs.front().getDataType())
            throw std::invalid_argument("Embedding all feature inputs must have the same data type: " +
                                        dataTypeMismatchDetail("featureInput 0", _featureInputs.front().getDataType(),
                                                               "featureInput " + std::to_string(j),
                                                               _featureInputs[j].getDataType()) +
                                        ".");
        if (_featureInputs[j].getDimensions() != _featureInputs.front().getDimensions())
            throw std::invalid_argument("Embedding all feature inputs must have the same dimensions.");
    }
}

Embedding Embedding::Builder::build() {
    // Defaults are stored in the builder itself, so after build() the setters for these options
    // fail their repeat checks.
    _sparseGradients = _sparseGradients.value_or(true);
    _weightsDataType = _weightsDataType.value_or(DataType::FP32);
    if (_weightsInitializer == nullptr)
        _weightsInitializer = Glorot::Builder().build();
    verifyConfig();

    Embedding layer;
    layer.featureInputs = _featureInputs;
    layer.raggedFeatureInputs = _raggedFeatureInputs;
    layer.vocabularySize = _vocabularySize.value();
    layer.embeddingDim = _embeddingDim.value();
    layer.weightsDataType = _weightsDataType.value();
    layer.paddingIndex = _paddingIndex;
    layer.sparseGradients = _sparseGradients.value();
    ParameterSpecification::Builder weights;
    // The clone gives this parameter its own initializer, so a second build() does not share one
    // between layers.
    weights.name("weights").shape({layer.vocabularySize, layer.embeddingDim}).dtype(layer.weightsDataType)
        .initializer(_weightsInitializer->clone()).trainable(true);
    if (_weightsOptimizer != nullptr)
        weights.optimizer(std::shared_ptr<Optimizer>(_weightsOptimizer));
    layer.addParameter(std::make_shared<ParameterSpecification>(weights.build()));
    layer.initialized = true;
    // Indices of [16, 32] with embeddingDim 64 produce an output of [16, 32, 64] in the weights
    // type. A ragged output is made from that same tensor and its input's row partition, so the
    // two output lists stay aligned by index.
    for (size_t i = 0; i < layer.featureInputs.size(); ++i) {
        std::vector<uint64_t> dims = layer.featureInputs[i].getDimensions();
        dims.push_back(layer.embeddingDim);
        const Tensor output(layer.weightsDataType, dims);
        layer.featureOutputs.push_back(output);
        if (!layer.raggedFeatureInputs.empty())
            layer.raggedFeatureOutputs.push_back(layer.raggedFeatureInputs[i].withValues(output));
        layer.outputTensorFromInputTensor[layer.featureInputs[i]] = output;
        layer.inputTensorFromOutputTensor[output] = layer.featureInputs[i];
    }
    // Comes last, when the parameter, the outputs and both maps are complete.
    layer.addToNetwork(_network.value());
    return layer;
}

}  // namespace Vexa
