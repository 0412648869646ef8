// Layer normalisation: each row of the trailing `normalizedShape` values to zero mean and unit
// variance, then a learned per-feature scale ("weights") and shift ("biases").
#pragma once

#include "DeepLearning/Implementation/Layers/NeuralNetwork/RowNormalizationLayer.h"

namespace VexaImplementation {

class LayerNorm : public RowNormalizationLayer<LayerNormPrimitive> {
   public:
    /// Epsilon defaults to 1e-5 and must be > 0; the parameters must be fp32. Without given
    /// parameters "weights" (ones) and "biases" (zeros) of [normalizedFeatureCount] are created;
    /// given ones must include both names.
    LayerNorm(const TensorPlacement &placement, bool inferenceOnly, std::vector<uint64_t> normalizedShape,
              std::optional<double> epsilon, std::optional<DataType> parameterDataType,
              const std::vector<std::shared_ptr<PhysicalParameter>> &parameters, int64_t id);
};

}  // namespace VexaImplementation
