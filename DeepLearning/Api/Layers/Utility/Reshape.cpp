// See Reshape.h.
#include "DeepLearning/Api/Layers/Utility/Reshape.h"

#include "DeepLearning/Api/Layers/Utility/TensorOperationLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/MetadataOnlyReshape.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace Vexa {

namespace {

// Builds the reshape layer along two paths, the Builder for new networks and deserialize for saved
// ones, and both refuse a shape that changes the element count. Each path then stores
// newDimensions, connects the tensors and adds the layer to the network, in that order. A dense
// reshape compares whole per-example shapes and stores the new one behind a leading 0; a ragged
// one compares the shape of a single packed value and stores the output dimensions with the
// capacity first. makeImplementationLayer later passes the stored vector on unchanged. The
// constant below registers the loader under "reshape" during static initialization.
const bool reshapeRegistered = (Layer::register_layer("reshape", Reshape::deserialize), true);

/// The element count of `dimensions`, refusing a zero entry or a count that does not fit.
uint64_t reshapeElementCount(const std::vector<uint64_t> &dimensions, const std::string &what) {
    const std::string refusal = "Reshape " + what + " must contain positive dimensions with a representable element count.";
    for (uint64_t dimension : dimensions)
        if (dimension == 0)
            throw std::invalid_argument(refusal);
    // The overflow is rethrown as std::invalid_argument because deserialize catches only that type
    // around its count comparisons. Dimensions {4294967296, 4294967296} multiply to 2^64, one more
    // than uint64_t can hold.
    try {
        return checkedElementCount(dimensions, what);
    } catch (const std::overflow_error &) {
        throw std::invalid_argument(refusal);
    }
}

// {3, 4} becomes {0, 3, 4}. The 0 stands in the batch position, so it may be added only after the
// element counts are compared; reshapeElementCount refuses a zero entry.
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
    const SavedTensors saved = readSavedTensors(j, network, "Reshape");
    Reshape reshape;
    if (saved.raggedInput.has_value()) {
        // The builder copies the output type from the input, but a saved output carries its own,
        // so the two have to be compared here.
        bool consistent = saved.output.getDataType() == saved.input.getDataType();
        try {
            // Trailing shapes {2, 6} and {3, 4} both count 12 and pass. When the data types
            // already differ, the counts are not computed at all.
            consistent = consistent &&
                         reshapeElementCount(saved.raggedInput->getTrailingDimensions(), "serialized ragged input trailing shape") ==
                             reshapeElementCount(trailingDimensionsOf(saved.output), "serialized ragged output trailing shape");
        } catch (const std::invalid_argument &) {
            // A zero or overflowing saved shape ends in the same std::runtime_error as a plain
            // mismatch, so a bad document does not surface as an argument error.
            consistent = false;
        }
        if (!consistent)
            throw std::runtime_error("Ragged Reshape serialized output must preserve elements per packed value.");
        // The saved output dimensions of a ragged reshape already begin with the packed capacity,
        // so no batch 0 goes in front.
        reshape.newDimensions = saved.output.getDimensions();
        reshape.connect(saved.input, saved.output, saved.raggedInput);
        reshape.addToNetwork(network);
        return;
    }
    // Counts are compared only once each is known to fit: two products that wrap must not pass as
    // equal.
    bool consistent = saved.output.getDataType() == saved.input.getDataType();
    try {
        consistent = consistent && reshapeElementCount(saved.input.getDimensions(), "serialized input shape") ==
                                       reshapeElementCount(saved.output.getDimensions(), "serialized output shape");
    } catch (const std::invalid_argument &) {
        consistent = false;
    }
    if (!consistent)
        throw std::runtime_error("In Reshape::deserialize, input and output element counts must match.");
    reshape.newDimensions = withBatchFirst(saved.output.getDimensions());
    reshape.connect(saved.input, saved.output);
    reshape.addToNetwork(network);
}

Reshape Reshape::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_featureInput.has_value());
    VEXA_CHECK(_newDimensions.has_value());
    Reshape reshape;
    if (_raggedFeatureInput.has_value()) {
        if (reshapeElementCount(_raggedFeatureInput->getTrailingDimensions(), "ragged input trailing shape") !=
            reshapeElementCount(*_newDimensions, "ragged output trailing shape"))
            throw std::invalid_argument("Ragged Reshape must preserve the number of elements in each packed value.");
        // A capacity of 100 and new dimensions {3, 4} give {100, 3, 4}. The same vector describes
        // the output values tensor and the implementation's shape, so the two cannot drift apart.
        std::vector<uint64_t> dimensions{_raggedFeatureInput->getMaxTotalValues()};
        dimensions.insert(dimensions.end(), _newDimensions->begin(), _newDimensions->end());
        reshape.newDimensions = dimensions;
        reshape.connect(*_featureInput, Tensor(_featureInput->getDataType(), dimensions), _raggedFeatureInput);
        reshape.addToNetwork(*_network);
        return reshape;
    }
    if (reshapeElementCount(_featureInput->getDimensions(), "input shape") !=
        reshapeElementCount(*_newDimensions, "output shape"))
        throw std::invalid_argument("Reshape input and output must contain the same number of elements.");
    reshape.newDimensions = withBatchFirst(*_newDimensions);
    reshape.connect(*_featureInput, Tensor(_featureInput->getDataType(), *_newDimensions));
    reshape.addToNetwork(*_network);
    return reshape;
}

// Only the address is kept, so the network must still exist when build runs.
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

Reshape::Builder &Reshape::Builder::featureInput(RaggedTensor featureInput) {
    VEXA_CHECK(!this->_featureInput.has_value());
    VEXA_CHECK(featureInput.isInitialized());
    // Filling _featureInput as well makes the set-once check cover both overloads, while
    // _raggedFeatureInput is what sends build down the ragged branch. The values must be taken
    // before the move on the next line empties the argument's role as a source.
    _featureInput = featureInput.getValues();
    _raggedFeatureInput = std::move(featureInput);
    return *this;
}

// The parameter hides the member of the same name, hence the explicit this->. Zero entries stop
// here; an overflowing product is found only in build.
Reshape::Builder &Reshape::Builder::newDimensions(std::vector<uint64_t> _newDimensions) {
    VEXA_CHECK(!this->_newDimensions.has_value());
    VEXA_CHECK(_newDimensions.size() > 0);
    for (uint64_t dim : _newDimensions)
        VEXA_CHECK(dim > 0);
    this->_newDimensions = std::move(_newDimensions);
    return *this;
}

}  // namespace Vexa
