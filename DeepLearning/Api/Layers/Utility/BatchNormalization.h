// The interface batch normalisation layer: every channel of one or more [C], [C, H, W] or
// [C, D, H, W] inputs normalised over the batch (and the spatial positions), scaled and shifted, with
// running statistics for inference; its builder, stamp and architecture JSON.
#pragma once

#include "DeepLearning/Api/Layers/Utility/NormalizationLayer.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Vexa {

/// The inputs share the four fp32 [C] parameters "weights", "biases", "running_mean" and
/// "running_variance" (only the first two train). See Note [Running statistics survive a reload].
///
/// Defaults that differ from PyTorch's BatchNorm (eps 1e-5, momentum 0.1): epsilon is 1e-4, and
/// the n-th training batch the layer sees (counted over all fits and saves) moves the running
/// statistics by max(exponentialRunningAverageFactor, 1/n), the factor 0.05 by default. The first
/// 1/factor batches (20 by default) therefore give the cumulative average of their statistics,
/// later ones an exponential average. To match a PyTorch model set epsilon(1e-5) and
/// exponentialRunningAverageFactor(0.1); the running statistics still differ over the first ten
/// batches, where PyTorch averages exponentially from a mean of 0 and a variance of 1.
class BatchNormalization : public NormalizationLayer {
   public:
    class Builder;

    BatchNormalization() = default;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<BatchNormalization>(*this); }
    std::string getLayerType() const override { return "BatchNormalization"; }
    double getExponentialRunningAverageFactor() const { return exponentialRunningAverageFactor; }
    double getEpsilon() const { return epsilon; }
    /// The training batches the running statistics have seen, as loaded (0 for a new layer).
    uint64_t getNumItemsObserved() const { return numItemsObserved; }

    nlohmann::json architectureJson() const override;
    /// The saved "num_items_observed", so the stamped layer's next training batch moves the loaded
    /// running statistics by the factor their history gives.
    std::function<void(VexaImplementation::TrainableLayer &physical)> checkedRunningState(
        const nlohmann::json &savedLayer) const override;
    /// The architecture JSON with the stamped layer's count of observed batches and the parameters.
    nlohmann::json serialize(vexa_file::TarWriter &archiveWriter, VexaImplementation::Stream stream,
                             bool saveOptimizerState, VexaImplementation::StampedNetwork &stampedNetwork) const override;
    using TrainableLayer::serialize;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    /// Repeats the builder's checks on the loaded settings (std::runtime_error) and requires exactly
    /// the four parameters, each [C] of fp32.
    static void deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                            Network *network);

   private:
    double exponentialRunningAverageFactor = 0.05;
    double epsilon = 0.0001;
    uint64_t numItemsObserved = 0;
};

/// Every setter may be called once (a second call is a failed check).
class BatchNormalization::Builder {
   public:
    virtual ~Builder() = default;
    /// Fills the defaults (factor 0.05, epsilon 0.0001), adds the four parameters and one output per
    /// input, and adds the layer to the network.
    virtual BatchNormalization build();
    virtual Builder &network(Network &network);
    /// Later inputs have the first one's type and dimensions.
    virtual Builder &featureInput(Tensor featureInput);
    /// In (0, 1]: how far a training batch moves the running statistics once the cumulative average
    /// of the first 1/factor batches is past (default 0.05; PyTorch's momentum).
    virtual Builder &exponentialRunningAverageFactor(double factor);
    /// Above 0; added to the variance before its square root (default 1e-4).
    virtual Builder &epsilon(double epsilon);
    /// For the trainable parameters ("weights", "biases").
    virtual Builder &optimizer(std::shared_ptr<Optimizer> optimizer);

   private:
    std::optional<Network *> _network;
    std::vector<Tensor> _featureInputs;
    std::optional<double> _exponentialRunningAverageFactor;
    std::optional<double> _epsilon;
    std::shared_ptr<Optimizer> _layerOptimizer;
};

}  // namespace Vexa
