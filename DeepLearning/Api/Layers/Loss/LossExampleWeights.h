// The example-weight input of an expression-defined loss: one weight per example or per element on
// dense tensors, one per packed value on ragged ones.
#pragma once

#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "Utilities/Expression/Expression.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

class Network;

/// [capacity, 1, ..., 1] for ragged values of dimensions [capacity, ...]; an empty list throws
/// std::invalid_argument `emptyMessage`.
std::vector<uint64_t> raggedPackedScalarWeightBroadcastDimensions(const std::vector<uint64_t> &valuesDimensions,
                                                                  const std::string &emptyMessage);

/// The input "example_weights" (fp32). With `valuesDimensions` (ragged values) it is reshaped to one
/// weight per packed value; otherwise dense per-example weights [B, 1] over predictions of
/// `denseWeightTrailingAxes` + 1 dimensions are widened to [B, 1, ..., 1] (Note [Per-example weights
/// over several dimensions]).
VexaImplementation::Expression exampleWeightsExpression(const std::optional<std::vector<uint64_t>> &valuesDimensions,
                                                        uint32_t denseWeightTrailingAxes,
                                                        const std::string &emptyValuesMessage);

/// How many axes dense weights `weightDimensions` must be widened over to broadcast against
/// predictions `predictionDimensions`: none unless they are [1] per example over two or more
/// dimensions.
uint32_t denseWeightTrailingAxes(const std::vector<uint64_t> &weightDimensions, const std::vector<uint64_t> &predictionDimensions);

/// One weight per row ([1] per example) converted to fp32 and repeated for every packed value of its
/// row of `partition`: adds a TypeConverter and a SegmentedBroadcast to `network`.
RaggedTensor perValueExampleWeights(Network &network, const Tensor &weights, const RaggedTensor &partition);

}  // namespace Vexa
