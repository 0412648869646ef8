// See LossExampleWeights.h.
#include "DeepLearning/Api/Layers/Loss/LossExampleWeights.h"

#include "DeepLearning/Api/Layers/Utility/SegmentedBroadcast.h"
#include "DeepLearning/Api/Layers/Utility/TypeConverter.h"
#include "DeepLearning/Api/Network/Network.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::Expression;

// Puts example weights into a shape that broadcasts against a loss's values. For dense tensors,
// denseWeightTrailingAxes works out from the interface dimensions how many axes are lacking, and
// exampleWeightsExpression inserts that many. For ragged tensors, perValueExampleWeights first
// repeats each row's weight for its packed values, and the expression then reshapes them by the
// values' dimensions, so [64, 8] gives [64, 1].
std::vector<uint64_t> raggedPackedScalarWeightBroadcastDimensions(const std::vector<uint64_t> &valuesDimensions,
                                                                  const std::string &emptyMessage) {
    if (valuesDimensions.empty())
        throw std::invalid_argument(emptyMessage);
    std::vector<uint64_t> dimensions(valuesDimensions.size(), 1);
    dimensions[0] = valuesDimensions.front();
    return dimensions;
}

// Note [Per-example weights over several dimensions]
// Weights [1] per example arrive as [B, 1]; over predictions [B, d1, d2] they must be widened to
// [B, 1, 1] to broadcast: broadcasting aligns the last axes, which would pair the batch with d1.
Expression exampleWeightsExpression(const std::optional<std::vector<uint64_t>> &valuesDimensions,
                                    uint32_t denseWeightTrailingAxes, const std::string &emptyValuesMessage) {
    const Expression weights = Expression::input("example_weights", DataType::FP32, DataType::FP32);
    // Ragged dimensions take precedence: when they are given, denseWeightTrailingAxes is ignored.
    if (valuesDimensions.has_value())
        return weights.reshape(raggedPackedScalarWeightBroadcastDimensions(valuesDimensions.value(), emptyValuesMessage));
    if (denseWeightTrailingAxes == 0)
        return weights;
    std::vector<uint64_t> axes;
    // New axes go after the batch and the weight's own axis: a count of 2 gives axes {2, 3},
    // turning [B, 1] into [B, 1, 1, 1].
    for (uint32_t axis = 0; axis < denseWeightTrailingAxes; ++axis)
        axes.push_back(2 + axis);
    return weights.unsqueeze(axes);
}

uint32_t denseWeightTrailingAxes(const std::vector<uint64_t> &weightDimensions, const std::vector<uint64_t> &predictionDimensions) {
    // Interface dimensions leave out the batch, so [1] over [d1] is [B, 1] over [B, d1] and
    // broadcasts as it is.
    if (weightDimensions != std::vector<uint64_t>{1} || predictionDimensions.size() < 2)
        return 0;
    return static_cast<uint32_t>(predictionDimensions.size() - 1);
}

RaggedTensor perValueExampleWeights(Network &network, const Tensor &weights, const RaggedTensor &partition) {
    // Converted first because exampleWeightsExpression declares its input as FP32.
    const Tensor converted =
        TypeConverter::Builder().network(network).featureInput(weights).newDataType(DataType::FP32).build().getFeatureOutput().value();
    return SegmentedBroadcast::Builder().network(network).featureInput(converted).partitionInput(partition).build().getRaggedFeatureOutput();
}

}  // namespace Vexa
