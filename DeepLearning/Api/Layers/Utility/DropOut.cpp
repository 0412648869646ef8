// See DropOut.h.
#include "DeepLearning/Api/Layers/Utility/DropOut.h"

#include "DeepLearning/Api/Layers/FeatureTensorJson.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"

#include "DeepLearning/Implementation/Layers/NeuralNetwork/DropOut.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Vexa {

namespace {

// Passes a tensor through a dropout layer whose output has the type and dimensions of its input,
// for dense or ragged use. The builder and the JSON loader fill the same fields, connect the input
// and add the layer to the network last. A ragged input is connected as its values tensor followed
// by its row-partition token, and the output keeps that partition. Stamping hands the proportion,
// the training switches and, for ragged use, the capacity figures to the physical layer.
const bool dropOutRegistered = (Layer::register_layer("drop_out", DropOut::deserialize), true);

// Both ends are allowed. A NaN also fails, because every ordered comparison with it is false.
void checkProportion(float _dropProportion) {
    VEXA_CHECK(_dropProportion >= 0.0f);
    VEXA_CHECK(_dropProportion <= 1.0f);
}

}  // namespace

int DropOut::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    // isRagged() comes first so that the optional ragged input is dereferenced only when it is
    // set.
    if (isRagged() && tensor == raggedFeatureInput->getRowPartitionToken())
        return VexaImplementation::RaggedPartitionRequirement::HOST_EXTENT;
    return VexaImplementation::RaggedPartitionRequirement::NONE;
}

// Reports no reserved state for any batch size. The work here is checking that an input is
// connected and that the native kernel supports its data type; the empty test keeps front() off an
// empty vector.
uint64_t DropOut::getReservedStateSizeInBytes(uint32_t) const {
    const std::optional<Tensor> featureInput = featureInputs.empty() ? std::nullopt : std::optional<Tensor>(featureInputs.front());
    VEXA_CHECK(featureInput.has_value());
    const VexaImplementation::DataType dataType = featureInput->getDataType();
    VEXA_CHECK(VexaImplementation::DropOut::nativeKernelSupportsDataType(dataType));
    return 0;
}

nlohmann::json DropOut::architectureJson() const {
    nlohmann::json j = operationJsonHeader();
    j["feature_input"] = featureInputs.at(0).architectureJson();
    j["use_ragged"] = isRagged();
    addRaggedFeatureJson(j, raggedFeatureInput, raggedFeatureOutput);
    j["drop_proportion"] = dropProportion;
    return j;
}

std::shared_ptr<VexaImplementation::Layer> DropOut::stamp(VexaImplementation::TensorPlacement,
                                                         std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                         std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                         bool inferenceOnly) const {
    requireBuilt();
    getConnectionType(connectingApiTensor);
    std::optional<VexaImplementation::DropOut::RaggedConfiguration> ragged;
    if (isRagged()) {
        // The number of elements in one packed value: trailing dimensions [4, 8] give 32, and a
        // value without trailing dimensions counts as 1.
        uint64_t elementsPerValue = 1;
        for (const uint64_t dim : raggedFeatureInput->getTrailingDimensions()) {
            VEXA_CHECK(dim > 0);
            // Dividing the maximum tests for overflow before the multiplication could wrap. The
            // check above keeps dim from being 0, which would make this a division by zero.
            if (elementsPerValue > std::numeric_limits<uint64_t>::max() / dim)
                throw std::logic_error("Ragged DropOut elements-per-value overflow.");
            elementsPerValue *= dim;
        }
        ragged = VexaImplementation::DropOut::RaggedConfiguration{raggedFeatureInput->getMaxTotalValues(), elementsPerValue};
    }
    // The training flag is the reverse of inferenceOnly, and isTrainingDropoutEnabled() is read at
    // this moment. For dense use the ragged configuration is passed empty.
    auto physical =
        std::make_shared<VexaImplementation::DropOut>(dropProportion, !inferenceOnly, isTrainingDropoutEnabled(), ragged);
    physical->setConstructForInferenceOnly(inferenceOnly);
    // The values connect on port 0, the token on port 1; the network connects the later one.
    connectStampedLayer(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

void DropOut::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkOperationJsonHeader(j, "DropOut");
    const Tensor input = network->getApiTensorByOriginalId(
        VexaImplementation::checkedJsonMember<uint64_t>(j.at("feature_input"), "id", "Saved DropOut layer document"));
    const Tensor output = Tensor::deserialize(j.at("feature_output"));
    // Dropout keeps shape and type, so a saved output that differs from the input is refused.
    if (output.getDimensions() != input.getDimensions() || output.getDataType() != input.getDataType())
        throw std::runtime_error("DropOut serialized feature_output does not match its feature_input.");
    DropOut dropOut;
    const nlohmann::json &proportion = j.at("drop_proportion");
    // The range is tested on the double, before the conversion to float. A saved 1.00000001 is
    // therefore refused, although it would round to 1.0f.
    if (!proportion.is_number() || !(proportion.get<double>() >= 0.0 && proportion.get<double>() <= 1.0))
        throw std::runtime_error(
            "Saved DropOut layer document field 'drop_proportion' must be a number in [0, 1], got " +
            proportion.dump() + ".");
    dropOut.dropProportion = proportion.get<float>();
    if (j.value("use_ragged", false)) {
        const RaggedTensor ragged =
            SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_feature_input"), network, "DropOut");
        // The document names the values twice, as the plain feature input and inside the ragged
        // one. Both must lead to the same tensor, since the first is connected and the second
        // supplies the partition.
        if (!(ragged.getValues() == input))
            throw std::runtime_error("DropOut serialized ragged feature_input must reference the ragged values tensor.");
        SegmentedPrimitiveDetail::validateSerializedPreservedPartition(j.at("ragged_feature_output"),
                                                                       j.at("ragged_feature_input"), ragged, "DropOut");
        dropOut.raggedFeatureInput = ragged;
        dropOut.raggedFeatureOutput = ragged.withValues(output);
        // Same order as in build(): the values, then the token.
        dropOut.connectSingleOutput({input, ragged.getRowPartitionToken()}, output);
    } else {
        dropOut.connectSingleOutput({input}, output);
    }
    dropOut.addToNetwork(network);
}

DropOut::Builder &DropOut::Builder::network(Network &network) {
    VEXA_CHECK(!this->_network.has_value());
    _network = &network;
    return *this;
}

DropOut::Builder &DropOut::Builder::featureInput(Tensor _featureInput) {
    VEXA_CHECK(!this->_featureInput.has_value());
    VEXA_CHECK(!this->_raggedFeatureInput.has_value());
    VEXA_CHECK(_featureInput.isInitialized());
    this->_featureInput = std::move(_featureInput);
    return *this;
}

DropOut::Builder &DropOut::Builder::featureInput(RaggedTensor _featureInput) {
    VEXA_CHECK(!this->_raggedFeatureInput.has_value());
    VEXA_CHECK(!this->_featureInput.has_value());
    VEXA_CHECK(_featureInput.isInitialized());
    // The values are also stored as the plain input, so build() derives the output the same way
    // for both kinds, and one check of _featureInput covers them. They are read before the move
    // below empties the parameter.
    this->_featureInput = _featureInput.getValues();
    this->_raggedFeatureInput = std::move(_featureInput);
    return *this;
}

DropOut::Builder &DropOut::Builder::dropProportion(float _dropProportion) {
    VEXA_CHECK(!this->_dropProportion.has_value());
    // Fails at the setter, before the value is stored, so build() only has to check that a
    // proportion was given.
    checkProportion(_dropProportion);
    this->_dropProportion = _dropProportion;
    return *this;
}

DropOut DropOut::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_featureInput.has_value());
    VEXA_CHECK(_dropProportion.has_value());
    DropOut dropOut;
    dropOut.dropProportion = *_dropProportion;
    // A new tensor of the input's type and dimensions. For ragged use these are the dimensions of
    // the packed values, and withValues() below joins them to the input's partition.
    const Tensor output(_featureInput->getDataType(), _featureInput->getDimensions());
    if (_raggedFeatureInput.has_value()) {
        dropOut.raggedFeatureInput = _raggedFeatureInput;
        dropOut.raggedFeatureOutput = _raggedFeatureInput->withValues(output);
        dropOut.connectSingleOutput({*_featureInput, _raggedFeatureInput->getRowPartitionToken()}, output);
    } else {
        dropOut.connectSingleOutput({*_featureInput}, output);
    }
    // Comes last, when the proportion, the ragged fields and the connections are all set.
    dropOut.addToNetwork(*_network);
    return dropOut;
}

}  // namespace Vexa
