/*
 * Binds the shared row normalization base to layer norm, supplying its names and flop factors and
 * leaving all computation to that base.
 */
#include "DeepLearning/Implementation/Layers/NeuralNetwork/LayerNorm.h"

namespace VexaImplementation {

LayerNorm::LayerNorm(const TensorPlacement &placement, bool inferenceOnly, std::vector<uint64_t> normalizedShape,
                     std::optional<double> epsilon, std::optional<DataType> parameterDataType,
                     const std::vector<std::shared_ptr<PhysicalParameter>> &parameters, int64_t id)
    : RowNormalizationLayer(placement, inferenceOnly, id, "LayerNorm", "layernorm_physical", "vexa_layer_norm",
                            std::move(normalizedShape), 8, 16) {
    // Runs in the body because normalizedFeatureCount exists only once the base has been built
    // from the shape.
    initializeFrame(epsilon, parameterDataType, normalizedFeatureCount, parameters);
}

}  // namespace VexaImplementation
