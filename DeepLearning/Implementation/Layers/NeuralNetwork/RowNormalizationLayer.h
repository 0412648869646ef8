// The normalisation layers that normalize each row of trailing `normalizedShape` values (layer norm
// and RMS norm): the leading dimensions are flattened into rows.
#pragma once

#include "DeepLearning/Implementation/Layers/NeuralNetwork/CudnnNormalizationLayer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VexaImplementation {

template <typename Kind>
class RowNormalizationLayer : public CudnnNormalizationLayer<Kind> {
   public:
    /// The product of the normalized dimensions; std::runtime_error for an empty shape, a zero
    /// dimension or a product beyond 64 bits, each naming `layerName`.
    static uint64_t checkedNormalizedFeatureCount(const std::string &layerName, const std::vector<uint64_t> &shape);

    /// At least one leading sample dimension, fp16, bf16 or fp32, trailing dimensions equal to
    /// `normalizedShape`.
    void validateConfiguredInput(const Tensor &input) const override;
    /// The number of rows of a validated input (std::runtime_error for none).
    uint64_t computeOuterSize(const Tensor &input) const;

    const std::vector<uint64_t> &getNormalizedShape() const { return normalizedShape; }
    uint64_t getNormalizedFeatureCount() const { return normalizedFeatureCount; }
    uint64_t getOuterSize() const { return outerSize; }

   protected:
    RowNormalizationLayer(const TensorPlacement &placement, bool inferenceOnly, int64_t id, std::string layerName,
                          std::string workspaceCategory, std::string descriptorName, std::vector<uint64_t> normalizedShape,
                          uint64_t forwardFlopFactor, uint64_t backwardFlopFactor);

    void configureFromFirstInput(const Tensor &firstInput) override { outerSize = computeOuterSize(firstInput); }
    void validateFurtherInput(const Tensor &input) const override;
    std::vector<uint64_t> statisticsDimensions() const override { return {outerSize}; }
    typename Kind::Descriptor forwardDescriptor(const Tensor &input, const Tensor &output) const override;

    std::vector<uint64_t> normalizedShape;
    uint64_t normalizedFeatureCount;
    uint64_t outerSize = 0;
    std::string descriptorName;
};

extern template class RowNormalizationLayer<LayerNormPrimitive>;
extern template class RowNormalizationLayer<RmsNormPrimitive>;

}  // namespace VexaImplementation
