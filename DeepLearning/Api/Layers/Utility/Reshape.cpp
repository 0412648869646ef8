// See Reshape.h.
#include "DeepLearning/Api/Layers/Utility/Reshape.h"

#include "DeepLearning/Api/Layers/Utility/TensorOperationLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/MetadataOnlyReshape.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace Vexa {

namespace {

const bool registered = (Layer::register_layer("reshape", Reshape::deserialize), true);

/// The element count of `dimensions`, refusing a zero entry or a count that does not fit.
uint64_t reshapeElementCount(const std::vector<uint64_t> &dimensions, const std::string &what) {
    const std::string refusal = "Reshape " + what + " must contain positive dimensions with a representable element count.";
    for (uint64_t dimension : dimensions)
        if (dimension == 0)
            throw std::invalid_argument(refusal);
    try {
        return checkedElementCount(dimensions, what);
    } catch (const std::overflow_error &) {
        throw std::invalid_argument(refusal);
    }
}

std::vector<uint64_t> withBatchFirst(const std::vector<uint64_t> &dimensions) {
    std::vector<uint64_t> batched{0};
    batched.insert(batched.end(), dimensions.begin(), dimensions.end());
    return batched;
}

}  // namespace

std::shared_ptr<VexaImplementation::Layer> Reshape::makeImplementationLayer() const {
    return std::make_shared<VexaImplementation::Reshape>(newDimensions);
}

void Reshape::deserialize(const nlohmann::json &j, Network *network) {
    const auto [input, output] = readDenseTensors(j, network, "Reshape");
    // Counts are compared only once each is known to fit: two products that wrap must not pass as
    // equal.
    bool consistent = output.getDataType() == input.getDataType();
    try {
        consistent = consistent && reshapeElementCount(input.getDimensions(), "serialized input shape") ==
                                       reshapeElementCount(output.getDimensions(), "serialized output shape");
    } catch (const std::invalid_argument &) {
        consistent = false;
    }
    if (!consistent)
        throw std::runtime_error("In Reshape::deserialize, input and output element counts must match.");
    Reshape reshape;
    reshape.newDimensions = withBatchFirst(output.getDimensions());
    reshape.connect(input, output);
    reshape.addToNetwork(network);
}

Reshape Reshape::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_featureInput.has_value());
    VEXA_CHECK(_newDimensions.has_value());
    if (reshapeElementCount(_featureInput->getDimensions(), "input shape") !=
        reshapeElementCount(*_newDimensions, "output shape"))
        throw std::invalid_argument("Reshape input and output must contain the same number of elements.");
    Reshape reshape;
    reshape.newDimensions = withBatchFirst(*_newDimensions);
    reshape.connect(*_featureInput, Tensor(_featureInput->getDataType(), *_newDimensions));
    reshape.addToNetwork(*_network);
    return reshape;
}

Reshape::Builder &Reshape::Builder::network(Network &network) {
    VEXA_CHECK(!this->_network.has_value());
    _network = &network;
    return *this;
}

Reshape::Builder &Reshape::Builder::featureInput(Tensor featureInput) {
    VEXA_CHECK(!this->_featureInput.has_value());
    VEXA_CHECK(featureInput.isInitialized());
    _featureInput = std::move(featureInput);
    return *this;
}

Reshape::Builder &Reshape::Builder::newDimensions(std::vector<uint64_t> _newDimensions) {
    VEXA_CHECK(!this->_newDimensions.has_value());
    VEXA_CHECK(_newDimensions.size() > 0);
    for (uint64_t dim : _newDimensions)
        VEXA_CHECK(dim > 0);
    this->_newDimensions = std::move(_newDimensions);
    return *this;
}

}  // namespace Vexa
