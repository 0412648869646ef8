// The frame shared by the normalisation layers that run prepared cuDNN plans: parameters, output
// tensors, one forward and one fused backward plan with their workspaces per connection, the
// gradient hand-over to the optimizers, work counts and clean-up.
#pragma once

#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Common/Event.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnInstanceNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnLayerNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnRmsNorm.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

// What differs between the primitives the frame drives. hasBias: a "biases" parameter and a bias
// gradient; hasMean: a saved mean per row besides the inverse deviation.
struct LayerNormPrimitive {
    using Primitive = CudnnLayerNorm;
    using Descriptor = CudnnLayerNormDescriptor;
    using Plan = CudnnLayerNormExecutablePlan;
    using ForwardArgs = CudnnLayerNormForwardArgs;
    using BackwardArgs = CudnnLayerNormBackwardArgs;
    static constexpr bool hasBias = true;
    static constexpr bool hasMean = true;
};

struct RmsNormPrimitive {
    using Primitive = CudnnRmsNorm;
    using Descriptor = CudnnRmsNormDescriptor;
    using Plan = CudnnRmsNormExecutablePlan;
    using ForwardArgs = CudnnRmsNormForwardArgs;
    using BackwardArgs = CudnnRmsNormBackwardArgs;
    static constexpr bool hasBias = false;
    static constexpr bool hasMean = false;
};

struct InstanceNormPrimitive {
    using Primitive = CudnnInstanceNorm;
    using Descriptor = CudnnInstanceNormDescriptor;
    using Plan = CudnnInstanceNormExecutablePlan;
    using ForwardArgs = CudnnInstanceNormForwardArgs;
    using BackwardArgs = CudnnInstanceNormBackwardArgs;
    static constexpr bool hasBias = true;
    static constexpr bool hasMean = true;
};

/// A multi-connection trainable layer whose connections share one scale (and bias) and each run a
/// prepared forward plan and, in training, a fused backward plan that writes the data gradient and
/// the parameter gradients in one call.
///
/// Note [Gradient hand-over]: the first contribution of a batch writes the parameter gradients
/// straight into the optimizers' gradient tensors; later contributions go into per-connection scratch
/// tensors and one addition each. Whenever a parameter trains, every backward runs on the
/// gradient-update stream, so all writes and additions of one gradient are ordered on one stream.
template <typename Kind>
class CudnnNormalizationLayer : public TrainableLayer {
   public:
    using Descriptor = typename Kind::Descriptor;
    using Plan = typename Kind::Plan;

    ~CudnnNormalizationLayer() override;

    /// Replaces epsilon (> 0, else std::runtime_error); prepared plans keep the old value until the
    /// next compile.
    void setEpsilon(double epsilon);
    double getEpsilon() const { return epsilon; }
    DataType getParameterDataType() const { return parameterDataType; }

    /// The input rules of the layer (rank, element type, configured dimensions).
    virtual void validateConfiguredInput(const Tensor &input) const = 0;

    void cleanup() override;
    /// A clone of the first present feature input (failed check without one).
    std::optional<Tensor> createFeatureOutputTensor() override;
    /// A clone of feature input `connectionNumber`; nothing when no gradient goes back or inference-only.
    std::optional<Tensor> createErrorOutputTensor(bool backPropagateError, uint32_t connectionNumber) override;
    using MultiConnectionLayer::createErrorOutputTensor;
    bool usesFusedBackwardImplementation() const override { return true; }
    std::string getLayerType() override { return layerName; }
    uint64_t flopCountForward() override;
    uint64_t flopCountBackward() override;
    uint64_t logicalByteCountForward() override;
    uint64_t logicalByteCountBackward() override;
    using TrainableLayer::logicalByteCountBackward;
    using TrainableLayer::logicalByteCountForward;

   protected:
    /// The shape and epsilon rules of the subclass run first; then `initializeFrame` applies the
    /// epsilon and parameter-type rules and sets up the parameters.
    CudnnNormalizationLayer(const TensorPlacement &placement, bool inferenceOnly, int64_t id, std::string layerName,
                            std::string workspaceCategory, uint64_t forwardFlopFactor, uint64_t backwardFlopFactor);
    void initializeFrame(std::optional<double> epsilon, std::optional<DataType> parameterDataType,
                         uint64_t parameterElementCount, const std::vector<std::shared_ptr<PhysicalParameter>> &parameters);

    // The layer's own rules and records.
    /// The parameter-type rule (std::runtime_error naming the layer).
    virtual void validateParameterDataType(DataType type) const;
    /// Fixes the layer's sizes from the first present feature input, after it was validated.
    virtual void configureFromFirstInput(const Tensor &firstInput) = 0;
    /// A further feature input must fit the sizes of the first (std::runtime_error otherwise).
    virtual void validateFurtherInput(const Tensor &input) const = 0;
    /// The dimensions of one connection's fp32 statistics tensors.
    virtual std::vector<uint64_t> statisticsDimensions() const = 0;
    virtual Descriptor forwardDescriptor(const Tensor &input, const Tensor &output) const = 0;
    /// The forward descriptor turned into the backward one for an error input of `errorType`.
    virtual Descriptor backwardDescriptor(Descriptor descriptor, DataType errorType) const;

    void compileImpl() override;
    void computeFeatureOut(uint32_t connectionNumber) override;
    void accumulateWeightsGradient(uint32_t, bool) override {}
    std::optional<ProducerCompletion> computeErrorOutAccumulateWeightsGradienFused(uint32_t connectionNumber,
                                                                                  bool clearGradientFirst) override;

    std::string layerName;
    std::string workspaceCategory;
    uint64_t forwardFlopFactor;
    uint64_t backwardFlopFactor;
    uint64_t parameterElementCount = 0;
    double epsilon = 1e-5;
    DataType parameterDataType = DataType::FP32;
    Tensor weights;
    Tensor biases;

    std::vector<Tensor> savedMeans;
    std::vector<Tensor> savedInvVariances;
    std::vector<Tensor> scratchDScale;
    std::vector<Tensor> scratchDBias;
    std::optional<Tensor> scratchErrorOutput;
    std::vector<Event> backwardCompletionEvents;
    std::vector<std::optional<Plan>> forwardPlans;
    std::vector<std::optional<Plan>> backwardPlans;
    std::vector<std::optional<Tensor>> forwardWorkspaces;
    std::vector<std::optional<Tensor>> backwardWorkspaces;

   private:
    void requirePositiveEpsilon(double value) const;
    std::optional<Tensor> allocateWorkspace(uint64_t bytes) const;
    void clearConnectionState();
};

extern template class CudnnNormalizationLayer<LayerNormPrimitive>;
extern template class CudnnNormalizationLayer<RmsNormPrimitive>;
extern template class CudnnNormalizationLayer<InstanceNormPrimitive>;

}  // namespace VexaImplementation
