// The interface layer normalisation: every example normalised over its trailing `normalizedShape`
// dimensions, then scaled ("weights") and shifted ("biases") per feature; dense or ragged inputs.
#pragma once

#include "DeepLearning/Api/Layers/Utility/NormalizationLayer.h"

#include <cstdint>
#include <vector>

namespace Vexa {

/// Dense inputs stamp the implementation LayerNorm; ragged ones (one trailing channel dimension,
/// normalised value by value) a ragged expression layer. Ports: Note [Normalisation ports].
class LayerNorm : public NormalizationLayer {
   public:
    class Builder;

    LayerNorm() = default;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<LayerNorm>(*this); }
    std::string getLayerType() const override { return "LayerNorm"; }
    const std::vector<uint64_t> &getNormalizedShape() const { return normalizedShape; }
    double getEpsilon() const { return epsilon; }
    VexaImplementation::DataType getParameterDataType() const { return parameterDataType; }

    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    /// Repeats the builder's checks on the loaded settings (std::runtime_error).
    static void deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                            Network *network);

   private:
    std::vector<uint64_t> normalizedShape;
    double epsilon = 1e-5;
    VexaImplementation::DataType parameterDataType = VexaImplementation::DataType::FP32;
};

/// The normalized shape defaults to the first input's last dimension; parameters default to fp32
/// weights of 1 and biases of 0, epsilon to 1e-5.
class LayerNorm::Builder : public NormalizationBuilderOptions<LayerNorm::Builder, true, true> {
   public:
    /// Checks the settings (std::invalid_argument) and adds the layer with "weights" and "biases"
    /// of [product of the normalized shape].
    virtual LayerNorm build();
    /// Once (std::invalid_argument), non-empty and non-zero.
    virtual Builder &normalizedShape(const std::vector<uint64_t> &shape);
    /// std::invalid_argument at the first broken rule, in a fixed order.
    void verifyConfig() const;

   private:
    friend class LayerNorm;
    std::vector<uint64_t> _normalizedShape;
};

}  // namespace Vexa
