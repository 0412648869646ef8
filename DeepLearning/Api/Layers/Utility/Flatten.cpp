// See Flatten.h.
#include "DeepLearning/Api/Layers/Utility/Flatten.h"

#include "DeepLearning/Api/Layers/Utility/TensorOperationLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/MetadataOnlyReshape.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace Vexa {

namespace {
// Computes the folded shape of a dense or ragged input and connects the layer between the two
// tensors. flattenedDimensions serves both ways in: build() uses it to derive the output, while
// deserialize recomputes the shape to verify the saved output. For a ragged input only the
// trailing dimensions of a value are folded, and the leading capacity is carried over. In either
// path the layer is connected first and added to the network last.
const bool flattenRegistered = (Layer::register_layer("flatten", Flatten::deserialize), true);
}  // namespace

std::vector<uint64_t> flattenedDimensions(const std::vector<uint64_t> &dimensions, uint64_t numOutputDimensions,
                                          const std::string &what) {
    // The upper bound is strict, so at least two dimensions are always folded and an input of rank
    // 1 is refused.
    if (numOutputDimensions == 0 || dimensions.empty() || numOutputDimensions >= dimensions.size())
        throw std::invalid_argument("Flatten " + what + " requires 0 < numOutputDimensions < input rank.");
    // For {2, 3, 4} and two output dimensions this keeps {2} and folds {3, 4}, giving {2, 12};
    // with one output dimension nothing is kept and the result is {24}.
    std::vector<uint64_t> flattened(dimensions.begin(), dimensions.begin() + (numOutputDimensions - 1));
    const std::vector<uint64_t> folded(dimensions.begin() + (numOutputDimensions - 1), dimensions.end());
    const std::string overflow = "Flatten " + what + " element count overflows uint64_t.";
    // Zero factors are turned away before the product is taken, under the same message as an
    // overflow.
    for (uint64_t dimension : folded)
        if (dimension == 0)
            throw std::invalid_argument(overflow);
    try {
        flattened.push_back(checkedElementCount(folded, what));
    } catch (const std::overflow_error &) {
        // Rethrown as invalid_argument so that callers have one exception type to handle;
        // deserialize catches no other around this function.
        throw std::invalid_argument(overflow);
    }
    return flattened;
}

std::shared_ptr<VexaImplementation::Layer> Flatten::makeImplementationLayer() const {
    const size_t rank = featureOutput->getDimensions().size();
    // A dense output of {2, 12} gives 3, while a ragged output of {100, 12} gives 2.
    return std::make_shared<VexaImplementation::Flatten>(static_cast<uint32_t>(isRagged() ? rank : rank + 1));
}

void Flatten::deserialize(const nlohmann::json &j, Network *network) {
    const SavedTensors saved = readSavedTensors(j, network, "Flatten");
    Flatten flatten;
    if (saved.raggedInput.has_value()) {
        const std::vector<uint64_t> inputTrailing = saved.raggedInput->getTrailingDimensions();
        const std::vector<uint64_t> outputTrailing = trailingDimensionsOf(saved.output);
        if (outputTrailing.empty() || outputTrailing.size() >= inputTrailing.size())
            throw std::runtime_error("Ragged Flatten serialized output must reduce the trailing value rank.");
        bool consistent = false;
        // A shape that cannot be flattened leaves the flag false, so it ends in the same
        // runtime_error as a shape that merely differs.
        try {
            consistent = flattenedDimensions(inputTrailing, outputTrailing.size(), "serialized ragged input") == outputTrailing;
        } catch (const std::invalid_argument &) {
        }
        if (!consistent || saved.output.getDataType() != saved.input.getDataType())
            throw std::runtime_error("Ragged Flatten serialized output dimensions are inconsistent with its input.");
        // The saved output tensor is connected as it was read, not replaced by a newly derived
        // one.
        flatten.connect(saved.input, saved.output, saved.raggedInput);
        flatten.addToNetwork(network);
        return;
    }
    const std::vector<uint64_t> &outputDimensions = saved.output.getDimensions();
    bool consistent = false;
    // The saved output's rank serves as the requested number of dimensions. A saved {6, 4} for an
    // input of {2, 3, 4} is recomputed as {2, 12} and so rejected.
    try {
        consistent = flattenedDimensions(saved.input.getDimensions(), outputDimensions.size(), "serialized dense input") ==
                     outputDimensions;
    } catch (const std::invalid_argument &) {
    }
    if (!consistent || saved.output.getDataType() != saved.input.getDataType())
        throw std::runtime_error("Flatten serialized output dimensions are inconsistent with its input.");
    flatten.connect(saved.input, saved.output);
    flatten.addToNetwork(network);
}

Flatten Flatten::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_featureInput.has_value());
    VEXA_CHECK(_numOutputDimensions.has_value());
    Flatten flatten;
    if (_raggedFeatureInput.has_value()) {
        // The requested number counts only the trailing dimensions, so the output has one more.
        // Capacity 100 with values of {3, 4} and a request of 1 becomes {100, 12}.
        std::vector<uint64_t> dimensions{_raggedFeatureInput->getMaxTotalValues()};
        const std::vector<uint64_t> flattened =
            flattenedDimensions(_raggedFeatureInput->getTrailingDimensions(), *_numOutputDimensions, "ragged input");
        dimensions.insert(dimensions.end(), flattened.begin(), flattened.end());
        flatten.connect(*_featureInput, Tensor(_featureInput->getDataType(), dimensions), _raggedFeatureInput);
    } else {
        flatten.connect(*_featureInput, Tensor(_featureInput->getDataType(),
                                               flattenedDimensions(_featureInput->getDimensions(), *_numOutputDimensions,
                                                                   "dense input")));
    }
    flatten.addToNetwork(*_network);
    return flatten;
}

Flatten::Builder &Flatten::Builder::network(Network &network) {
    VEXA_CHECK(!this->_network.has_value());
    _network = &network;
    return *this;
}

Flatten::Builder &Flatten::Builder::featureInput(Tensor featureInput) {
    VEXA_CHECK(!this->_featureInput.has_value());
    VEXA_CHECK(featureInput.isInitialized());
    _featureInput = std::move(featureInput);
    return *this;
}

Flatten::Builder &Flatten::Builder::featureInput(RaggedTensor featureInput) {
    // Checking the dense member is enough, since both overloads set it. The values are then copied
    // out before the ragged tensor is moved from.
    VEXA_CHECK(!this->_featureInput.has_value());
    VEXA_CHECK(featureInput.isInitialized());
    _featureInput = featureInput.getValues();
    _raggedFeatureInput = std::move(featureInput);
    return *this;
}

Flatten::Builder &Flatten::Builder::numOutputDimensions(uint32_t _numOutputDimensions) {
    VEXA_CHECK(!this->_numOutputDimensions.has_value());
    // Zero can be refused at once, but the upper bound depends on the input's rank and waits for
    // build(), so the setters may be called in any order.
    VEXA_CHECK(_numOutputDimensions > 0);
    this->_numOutputDimensions = _numOutputDimensions;
    return *this;
}

}  // namespace Vexa
