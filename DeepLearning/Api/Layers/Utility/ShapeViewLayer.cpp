// See ShapeViewLayer.h.
#include "DeepLearning/Api/Layers/Utility/ShapeViewLayer.h"

#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Layers/Utility/TensorOperationLayer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

// Gives reshaping layers their shared answer on whether the output dimensions count the batch, and
// their shared reader for saved documents. A dense document needs only its header checked, its
// output read and its input looked up in the network. A ragged one has its input rebuilt first,
// and the saved output is then compared with it for capacity, values, row partition and per-row
// bound. The reader only returns tensors; building a layer from them is left to the caller.
bool ShapeViewLayer::outputTensorDimensionsIncludeBatch(const Tensor &tensor) const {
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(featureOutput.value() == tensor);
    return isRagged();
}

// Drops the leading dimension, so [100, 4, 8] gives [4, 8]. Empty dimensions give an empty result;
// stepping past the beginning would be invalid there.
std::vector<uint64_t> trailingDimensionsOf(const Tensor &values) {
    const std::vector<uint64_t> dimensions = values.getDimensions();
    return std::vector<uint64_t>(dimensions.begin() + (dimensions.empty() ? 0 : 1), dimensions.end());
}

ShapeViewLayer::SavedTensors ShapeViewLayer::readSavedTensors(const nlohmann::json &j, Network *network,
                                                              const std::string &layerType) {
    VEXA_CHECK(network != nullptr);
    checkOperationJsonHeader(j, layerType);
    // The output is read before the branch because dense and ragged documents both store it under
    // feature_output.
    SavedTensors saved{Tensor(), Tensor::deserialize(j.at("feature_output")), std::nullopt};
    if (!j.value("use_ragged", false)) {
        saved.input = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
            j.at("feature_input"), "id", "Saved shape view layer document"));
        return saved;
    }
    const nlohmann::json &savedInput = j.at("ragged_feature_input");
    const RaggedTensor ragged = SegmentedPrimitiveDetail::reconstructRaggedTensor(
        savedInput, network, layerType + " serialized ragged input metadata does not match reconstructed tensors.");
    const Tensor values = ragged.getValues();
    const std::vector<uint64_t> outputDimensions = saved.output.getDimensions();
    // With a packed capacity of 100, [100, 32] passes, while [50, 64] throws although it holds as
    // many elements. [100] throws too, as at least one dimension must follow the capacity.
    if (outputDimensions.size() <= 1 || outputDimensions[0] != ragged.getMaxTotalValues())
        throw std::runtime_error("Ragged " + layerType + " serialized output must preserve the packed capacity dimension.");
    const nlohmann::json &savedOutput = j.at("ragged_feature_output");
    if (savedOutput.at("values").at("id") != j.at("feature_output").at("id"))
        throw std::runtime_error(layerType + " serialized ragged output values must match feature_output.");
    if (savedOutput.at("offsets").at("id") != savedInput.at("offsets").at("id"))
        throw std::runtime_error(layerType + " serialized ragged output must preserve the input row partition.");
    if (savedOutput.at("batch_size") != savedInput.at("batch_size") ||
        savedOutput.at("max_total_values") != savedInput.at("max_total_values"))
        throw std::runtime_error(layerType + " serialized ragged output capacity metadata does not match the input partition.");
    // The bound must be present on both sides or on neither. The order of the tests matters: the
    // two bounds are read and compared only once both are known to exist.
    const bool bounded = savedOutput.contains("max_values_per_row");
    if (bounded != ragged.hasMaxValuesPerRow() ||
        (bounded &&
         VexaImplementation::checkedJsonMember<uint64_t>(
             savedOutput, "max_values_per_row", "Saved shape view layer document") != ragged.getMaxValuesPerRow()))
        throw std::runtime_error("Serialized ragged output must preserve max_values_per_row metadata.");
    saved.input = values;
    saved.raggedInput = ragged;
    return saved;
}

}  // namespace Vexa
