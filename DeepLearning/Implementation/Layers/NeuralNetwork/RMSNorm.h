// RMS normalisation: each row of the trailing `normalizedShape` values scaled by its inverse root
// mean square and a learned per-feature scale ("weights"), optionally followed in inference by a
// fused swish.
#pragma once

#include "DeepLearning/Implementation/Layers/NeuralNetwork/RowNormalizationLayer.h"
#include "Utilities/Expression/Core/RmsNormFusedActivation.h"

namespace VexaImplementation {

class RMSNorm : public RowNormalizationLayer<RmsNormPrimitive> {
   public:
    /// The scale must be fp32, or bf16 with the fused swish. The fused swish is checked again at
    /// compile: inference only, over bf16 inputs.
    RMSNorm(const TensorPlacement &placement, bool inferenceOnly, std::vector<uint64_t> normalizedShape,
            std::optional<double> epsilon, std::optional<DataType> parameterDataType,
            CudnnRmsNormFusedActivation fusedActivation, const std::vector<std::shared_ptr<PhysicalParameter>> &parameters,
            int64_t id);

    CudnnRmsNormFusedActivation getFusedActivation() const { return fusedActivation; }

   protected:
    void validateParameterDataType(DataType type) const override;
    void configureFromFirstInput(const Tensor &firstInput) override;
    CudnnRmsNormDescriptor forwardDescriptor(const Tensor &input, const Tensor &output) const override;
    CudnnRmsNormDescriptor backwardDescriptor(CudnnRmsNormDescriptor descriptor, DataType errorType) const override;

   private:
    CudnnRmsNormFusedActivation fusedActivation;
};

}  // namespace VexaImplementation
