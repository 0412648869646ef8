// See Slice.h.
#include "DeepLearning/Api/Layers/Utility/Slice.h"

#include "DeepLearning/Api/Layers/FeatureTensorJson.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Layers/Utility/TensorOperationLayer.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <limits>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::Expression;

namespace {

// Takes a contiguous run of entries from one axis of a dense tensor, or from one trailing axis of
// a ragged tensor's values. Builder::build and deserialize check the axis, length and range in the
// same way, fill the same fields and then add the layer to the network. stamp makes a dense slice
// as a strided view of the input and passes a ragged one to the shared ragged stamping helper. The
// start is stored as given, possibly negative, and normalizeStart resolves it against an axis size
// wherever it is used. The initializer here registers deserialize during static initialization.
const bool sliceRegistered = (Layer::register_layer("slice", Slice::deserialize), true);

// Fills an empty slot and throws on a filled one, so a repeated setter call cannot silently
// replace an earlier value.
template <typename T>
void setOnce(std::optional<T> &slot, T value, const std::string &what) {
    if (slot.has_value())
        throw std::runtime_error("Slice " + what + " may only be set once.");
    slot = std::move(value);
}

/// Whether [normalizeStart(start), + length) fits in an axis of `size` entries.
bool rangeFits(int64_t start, uint64_t length, uint64_t size) { return size - Slice::normalizeStart(start, size) >= length; }

// Works on its own copy, so the caller's dimensions stay as they were. The axis indexes without a
// check, so callers compare it with the rank first.
std::vector<uint64_t> slicedDimensions(std::vector<uint64_t> dimensions, uint64_t axis, uint64_t length) {
    dimensions[axis] = length;
    return dimensions;
}

}  // namespace

// Counts a negative start from the end of the axis: with size 10, -3 becomes 7 and -10 becomes 0,
// while -11 and 11 throw. A start equal to the size is accepted, which leaves room for zero
// entries, so the range check then refuses a positive length.
uint64_t Slice::normalizeStart(int64_t start, uint64_t size) {
    int64_t normalized = start;
    if (start < 0) {
        // The size is cast to int64_t for the addition below, so it must fit in that type. A start
        // that is not negative skips this limit.
        if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw std::runtime_error("Slice cannot normalize a negative start for an axis larger than INT64_MAX.");
        normalized = start + static_cast<int64_t>(size);
    }
    // The sign is tested first; otherwise a negative value would turn into a huge unsigned one in
    // the second comparison.
    if (normalized < 0 || static_cast<uint64_t>(normalized) > size)
        throw std::invalid_argument("Slice start is outside the selected logical axis.");
    return static_cast<uint64_t>(normalized);
}

uint64_t Slice::getOutputTensorBytes(uint32_t batchSize) const {
    VEXA_CHECK(featureOutput.has_value());
    // A ragged output's leading dimension is already the packed capacity, so its size does not
    // depend on batchSize.
    if (isRagged())
        return checkedTensorBytes(*featureOutput, "Slice output size");
    // Returns before any size is computed, so an empty batch cannot raise an overflow error here.
    if (batchSize == 0)
        return 0;
    return checkedProduct(checkedTensorBytes(*featureOutput, "Slice output size"), batchSize, "Slice output size");
}

// Adds input and output bytes, then scales a dense layer by the batch. With 400 input bytes, 100
// output bytes and a batch of 8 the result is 4000. The overflow errors of the helpers are
// rethrown with a message that names the step that failed.
uint64_t Slice::getFirstInstanceMemRequirementInBytes(uint32_t batchSize, VexaImplementation::TensorPlacement) const {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    uint64_t perItem = 0;
    try {
        perItem = checkedSum(checkedTensorBytes(*featureInput, "Slice input"), checkedTensorBytes(*featureOutput, "Slice output"),
                             "Slice");
    } catch (const std::overflow_error &) {
        throw std::overflow_error("Slice per-batch memory requirement overflow.");
    }
    if (isRagged()) {
        try {
            // The row offsets are added once, and batchSize plays no part, because the ragged
            // tensors are sized by their capacity.
            return checkedSum(perItem, checkedTensorBytes(raggedFeatureInput->getRowPartitionToken(), "Slice token"), "Slice");
        } catch (const std::overflow_error &) {
            throw std::overflow_error("Ragged Slice memory requirement overflow.");
        }
    }
    try {
        // A batch of 0 counts as 1 here, so the requirement still covers one example, unlike
        // getOutputTensorBytes, which returns 0.
        return checkedProduct(perItem, std::max<uint64_t>(batchSize, 1), "Slice");
    } catch (const std::overflow_error &) {
        throw std::overflow_error("Slice memory requirement overflow.");
    }
}

nlohmann::json Slice::architectureJson() const {
    VEXA_CHECK(isInitialized());
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    nlohmann::json j = operationJsonHeader(*this, *featureOutput);
    j["axis"] = axis;
    // Written as the caller gave it, so a negative start stays negative in the document and is
    // resolved again on loading.
    j["start"] = start;
    j["length"] = length;
    j["feature_input"] = featureInput->architectureJson();
    // The key is left out for a dense layer; deserialize takes its absence as false.
    if (isRagged())
        j["use_ragged"] = true;
    addRaggedFeatureJson(j, raggedFeatureInput, raggedFeatureOutput);
    return j;
}

std::shared_ptr<VexaImplementation::Layer> Slice::stamp(VexaImplementation::TensorPlacement placement,
                                                       std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                       std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                       bool inferenceOnly) const {
    VEXA_CHECK(isInitialized());
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    if (isRagged()) {
        const bool knownInput = isStampingInput(connectingApiTensor);
        VEXA_CHECK(knownInput);
        VEXA_CHECK(raggedFeatureOutput.has_value());
        const std::vector<uint64_t> trailing = raggedFeatureInput->getTrailingDimensions();
        VEXA_CHECK(axis < trailing.size());
        // The trailing sizes are part of the ragged descriptor, so the start can be resolved now.
        // The dense path waits for the runtime tensor's dimensions.
        const uint64_t s = normalizeStart(start, trailing[axis]);
        const uint64_t sliceAxis = axis, sliceLength = length;
        return stampRaggedValuesExpressionLayer(
            *this, placement, drivingLayer, drivingApiLayer, connectingApiTensor, getConnectionType(connectingApiTensor),
            inferenceOnly, *raggedFeatureInput, *raggedFeatureOutput,
            [sliceAxis, s, sliceLength](const VexaImplementation::RaggedExpression &input) {
                return input.sliceTrailingDimension(sliceAxis, s, sliceLength);
            },
            "Ragged Slice expression output descriptor does not match its API output.");
    }
    VEXA_CHECK(connectingApiTensor == featureInput.value());
    // Copied to locals so that the lambda captures plain values and not this; the expression can
    // then outlive the API layer object.
    const uint64_t sliceAxis = axis;
    const int64_t sliceStart = start;
    const uint64_t sliceLength = length;
    VexaImplementation::DynamicExpression expression(
        {"feature_input"}, {"feature_output"},
        [sliceAxis, sliceStart, sliceLength](const std::unordered_map<std::string, VexaImplementation::Tensor> &inputs,
                                             const std::unordered_map<std::string, VexaImplementation::Tensor> &outputs,
                                             VexaImplementation::Stream &stream) {
            const auto input = inputs.find("feature_input");
            if (input == inputs.end())
                throw std::runtime_error("Slice runtime expression is missing feature_input.");
            std::vector<uint64_t> dims = input->second.getDimensions();
            // The runtime tensor has the batch as its leading dimension, which the logical axis
            // leaves out, so logical axis 0 is runtime dimension 1.
            const uint64_t index = sliceAxis + 1;
            if (dims.empty() || index >= dims.size())
                throw std::runtime_error("Slice runtime input rank does not match its logical axis.");
            const uint64_t s = normalizeStart(sliceStart, dims[index]);
            // normalizeStart has ensured that s is at most the axis size, so the subtraction
            // cannot wrap. Testing start + length instead could overflow.
            if (dims[index] - s < sliceLength)
                throw std::runtime_error("Slice runtime start + length exceeds the selected axis.");
            const std::vector<uint64_t> strides = input->second.getStridesElements();
            if (strides.size() != dims.size())
                throw std::runtime_error("Slice runtime input has invalid stride metadata.");
            // The offset is counted in elements. For dimensions [8, 10, 4] with strides [40, 4,
            // 1], axis 0 and start 2, it is 2 * 4 = 8.
            uint64_t offset = 0;
            try {
                offset = checkedProduct(s, strides[index], "Slice runtime storage offset");
            } catch (const std::overflow_error &) {
                throw std::overflow_error("Slice runtime storage offset overflow.");
            }
            // Only the sliced extent changes. Keeping the input's strides makes the view step over
            // the entries left out, so the example above with length 3 reads [8, 3, 4] with
            // strides [40, 4, 1] from element 8.
            dims[index] = sliceLength;
            const Expression view = Expression::input("feature_input").stridedView(dims, strides, offset);
            return VexaImplementation::DynamicExpressionBuild::compiled(
                Expression::outputs({{"feature_output", view}}).physicalOutputs(), inputs, outputs, stream);
        });
    // Declares the API output's type and dimensions to the physical layer; for a dense slice these
    // dimensions leave out the batch.
    VexaImplementation::CustomLayer::DeclaredOutputDescriptor declared;
    declared.dataType = featureOutput->getDataType();
    declared.dimensions = featureOutput->getDimensions();
    auto physical = std::make_shared<VexaImplementation::CustomLayer>(
        std::move(expression), std::vector<std::string>{"feature_input"}, std::vector<std::string>{"feature_output"},
        placement, std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>>{}, inferenceOnly,
        static_cast<int64_t>(getId()), std::vector<VexaImplementation::CustomLayer::DeclaredOutputDescriptor>{declared}, false,
        false, std::vector<bool>{}, std::nullopt);
    physical->setName("Slice");
    Layer::connectTwoLayers(drivingLayer, physical, drivingApiLayer, nullptr, connectingApiTensor);
    return physical;
}

// Reads the three slice parameters, then takes the ragged or the dense branch. Both check the
// parameters against the input before they accept the saved output, and add the layer to the
// network last, so a document that fails a check adds no layer.
void Slice::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkOperationJsonHeader(j, "Slice");
    Slice slice;
    slice.axis = VexaImplementation::checkedJsonMember<uint64_t>(j, "axis", "Saved Slice layer document");
    slice.start = VexaImplementation::checkedJsonMember<int64_t>(j, "start", "Saved Slice layer document");
    slice.length = VexaImplementation::checkedJsonMember<uint64_t>(j, "length", "Saved Slice layer document");
    if (j.value("use_ragged", false)) {
        const nlohmann::json &savedInput = j.at("ragged_feature_input");
        const nlohmann::json &savedOutput = j.at("ragged_feature_output");
        const RaggedTensor ragged = SegmentedPrimitiveDetail::reconstructRaggedTensor(
            savedInput, network, "Slice serialized ragged input metadata does not match reconstructed tensors.");
        const Tensor values = ragged.getValues();
        const std::vector<uint64_t> trailing = ragged.getTrailingDimensions();
        // The axis must be checked before it indexes the trailing dimensions below. A zero length
        // is refused just as build refuses it.
        if (slice.axis >= trailing.size() || slice.length == 0)
            throw std::runtime_error("Slice serialized trailing axis/length is invalid for the ragged feature input.");
        // A range that is too long gives this error, but a start outside the axis throws
        // std::invalid_argument from normalizeStart first.
        if (!rangeFits(slice.start, slice.length, trailing[slice.axis]))
            throw std::runtime_error("Slice serialized start + length exceeds the selected ragged trailing axis.");
        const Tensor output = Tensor::deserialize(j.at("feature_output"));
        const RaggedTensor raggedOutput = ragged.withValues(output);
        // Recomputes the expected shape: trailing [4, 8] with axis 1 and length 3 must have been
        // saved as [4, 3], with the input's data type.
        if (raggedOutput.getTrailingDimensions() != slicedDimensions(trailing, slice.axis, slice.length) ||
            output.getDataType() != values.getDataType())
            throw std::runtime_error("Slice serialized ragged output descriptor does not match axis/start/length.");
        // Compares the saved entries with each other: the ragged output must name the same values
        // tensor as feature_output, and the same offsets, batch size and capacity as the ragged
        // input.
        if (savedOutput.at("values").at("id") != j.at("feature_output").at("id") ||
            savedOutput.at("offsets").at("id") != savedInput.at("offsets").at("id") ||
            savedOutput.at("batch_size") != savedInput.at("batch_size") ||
            savedOutput.at("max_total_values") != savedInput.at("max_total_values"))
            throw std::runtime_error(
                "Slice serialized ragged output must reference feature_output values and preserve the input partition.");
        slice.featureInput = values;
        slice.featureOutput = output;
        slice.raggedFeatureInput = ragged;
        slice.raggedFeatureOutput = raggedOutput;
        slice.initialized = true;
        slice.addToNetwork(network);
        return;
    }
    // The dense input is looked up by the id it was saved under, so it has to be known to the
    // network before this layer is loaded.
    const Tensor input = network->getApiTensorByOriginalId(
        VexaImplementation::checkedJsonMember<uint64_t>(j.at("feature_input"), "id", "Saved Slice layer document"));
    const Tensor output = Tensor::deserialize(j.at("feature_output"));
    const std::vector<uint64_t> dims = input.getDimensions();
    if (slice.axis >= dims.size() || slice.length == 0)
        throw std::runtime_error("Slice serialized axis/length is invalid for the feature input.");
    if (!rangeFits(slice.start, slice.length, dims[slice.axis]))
        throw std::runtime_error("Slice serialized start + length exceeds the selected logical axis.");
    // Input dimensions [10, 4] with axis 0 and length 3 require a saved output of [3, 4] and an
    // unchanged data type.
    if (output.getDimensions() != slicedDimensions(dims, slice.axis, slice.length) ||
        output.getDataType() != input.getDataType())
        throw std::runtime_error("Slice serialized output descriptor does not match axis/start/length.");
    slice.featureInput = input;
    slice.featureOutput = output;
    slice.initialized = true;
    slice.addToNetwork(network);
}

Slice::Builder &Slice::Builder::network(Network &network) {
    setOnce(_network, &network, "network");
    return *this;
}

// Leaves the ragged slot empty, which is how build recognizes a dense slice.
Slice::Builder &Slice::Builder::featureInput(Tensor featureInput) {
    setOnce(_featureInput, std::move(featureInput), "feature input");
    return *this;
}

Slice::Builder &Slice::Builder::featureInput(RaggedTensor featureInput) {
    // Both overloads fill _featureInput, so this test also refuses a ragged input after a dense
    // one, and the reverse.
    if (_featureInput.has_value())
        throw std::runtime_error("Slice feature input may only be set once.");
    if (!featureInput.isInitialized())
        throw std::invalid_argument("Slice ragged feature input must be initialized.");
    // The packed values go into the common slot, so build needs only one test for a missing input.
    // They are taken before featureInput is moved from on the next line.
    _featureInput = featureInput.getValues();
    _raggedFeatureInput = std::move(featureInput);
    return *this;
}

Slice::Builder &Slice::Builder::axis(uint64_t axis) {
    setOnce(_axis, axis, "axis");
    return *this;
}

Slice::Builder &Slice::Builder::start(int64_t start) {
    setOnce(_start, start, "start");
    return *this;
}

Slice::Builder &Slice::Builder::length(uint64_t length) {
    setOnce(_length, length, "length");
    return *this;
}

// Checks everything before it creates the layer, so a failed check leaves the network without a
// new layer. The builder's slots are copied rather than cleared.
Slice Slice::Builder::build() {
    if (!_network || !_featureInput || !_axis || !_start || !_length)
        throw std::runtime_error("Slice requires network, featureInput, axis, start, and length.");
    if (*_length == 0)
        throw std::invalid_argument("Slice length must be greater than zero.");
    VEXA_CHECK(_featureInput->isInitialized());
    // For a ragged input the axis counts within the shape of one value, so axis 0 is the first
    // trailing dimension and the packed capacity cannot be sliced.
    const std::vector<uint64_t> dims =
        _raggedFeatureInput.has_value() ? _raggedFeatureInput->getTrailingDimensions() : _featureInput->getDimensions();
    if (*_axis >= dims.size())
        throw std::invalid_argument(_raggedFeatureInput.has_value()
                                        ? "Slice trailing axis is out of range for the RaggedTensor value shape."
                                        : "Slice logical axis is out of range. Batch is excluded from Slice axes.");
    // With size 10, start -3 and length 3 fit exactly, while length 4 throws.
    if (!rangeFits(*_start, *_length, dims[*_axis]))
        throw std::invalid_argument("Slice start + length exceeds the selected logical axis.");
    Slice slice;
    slice.axis = *_axis;
    slice.start = *_start;
    slice.length = *_length;
    slice.featureInput = *_featureInput;
    if (_raggedFeatureInput.has_value()) {
        // The capacity goes in front of the sliced value shape: capacity 100, trailing [4, 8],
        // axis 1 and length 3 give [100, 4, 3].
        std::vector<uint64_t> outputDimensions{_raggedFeatureInput->getMaxTotalValues()};
        const std::vector<uint64_t> sliced = slicedDimensions(dims, *_axis, *_length);
        outputDimensions.insert(outputDimensions.end(), sliced.begin(), sliced.end());
        slice.featureOutput = Tensor(_featureInput->getDataType(), outputDimensions);
        slice.raggedFeatureInput = _raggedFeatureInput;
        // Slicing changes each value but not how many values a row has, so the output keeps the
        // input's row partition.
        slice.raggedFeatureOutput = _raggedFeatureInput->withValues(*slice.featureOutput);
    } else {
        slice.featureOutput = Tensor(_featureInput->getDataType(), slicedDimensions(dims, *_axis, *_length));
    }
    // Set before addToNetwork so that the layer is already marked complete when the network
    // receives it.
    slice.initialized = true;
    slice.addToNetwork(*_network);
    return slice;
}

}  // namespace Vexa
