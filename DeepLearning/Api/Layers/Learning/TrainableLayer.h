// The interface base of every layer that owns parameters: a multi-connection layer whose parameter
// set is referenced by its layer id.
#pragma once

#include "DeepLearning/Api/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Parameter/Parameterizable.h"

#include <functional>
#include <optional>
#include <vector>

namespace VexaImplementation {
class TrainableLayer;
}  // namespace VexaImplementation

namespace Vexa {

/// The parameterizable id is the layer id, so a parameter is referenced as (layer id, name). Copies
/// share the parameter definitions.
class TrainableLayer : public MultiConnectionLayer, public Parameterizable {
   public:
    using Deserializer = void(std::shared_ptr<vexa_file::TarReader> &, const nlohmann::json &, Network *);

    explicit TrainableLayer(std::vector<std::shared_ptr<ParameterSpecification>> parameters = {});
    TrainableLayer(const TrainableLayer &) = default;

    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    /// Without the parameter bytes, which only the first instance holds.
    uint64_t getNonFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                      VexaImplementation::TensorPlacement placement) const override;
    /// A trainable layer is saved with its parameters (the four-argument form).
    nlohmann::json serialize(vexa_file::TarWriter &archiveWriter, VexaImplementation::Stream stream) const override;
    /// The architecture JSON with each parameter's saved form read from `stampedNetwork`.
    nlohmann::json serialize(vexa_file::TarWriter &archiveWriter, VexaImplementation::Stream stream,
                             bool saveOptimizerState, VexaImplementation::StampedNetwork &stampedNetwork) const override;
    /// The common keys: "factory", "version", "layer_type", "layer_name" and, with parameters,
    /// "parameters". Derived layers add their own.
    nlohmann::json architectureJson() const override = 0;
    void compile(std::shared_ptr<VexaImplementation::Layer> layer) override;

    /// Sum over the parameters of element count times element size.
    virtual uint64_t getParameterBytes() const;
    /// Reads and checks the state the saved entry `savedLayer` holds beside the parameters (such as a
    /// count of observed batches) when a training state is loaded, and returns the action that hands it
    /// to the stamped layer; none by default. A fault of the entry throws here, before the load changes
    /// anything (Note [Artifact loads check before they read]).
    virtual std::function<void(VexaImplementation::TrainableLayer &physical)> checkedRunningState(
        const nlohmann::json &savedLayer) const {
        (void)savedLayer;
        return {};
    }
    virtual bool inferenceBatchPaddingSupported() const { return true; }
    /// Refuses a saved layer entry that holds trained state (a parameter's storage or an optimizer's
    /// state tensors) but lacks some parameter's storage (Note [Trained layers keep every parameter]).
    static void checkSavedParameterStorage(const nlohmann::json &savedLayer);

    /// Initializes the stamped layer, runs every parameter initializer on an upload stream of its GPU
    /// and initializes the parameters' optimizers; returns the events of that work, in order.
    std::vector<VexaImplementation::Event> initialize(std::shared_ptr<VexaImplementation::TrainableLayer> layer,
                                                      bool isFirstStamp,
                                                      std::shared_ptr<VexaImplementation::TrainableLayer> sisterLayer,
                                                      std::optional<VexaImplementation::Event> sisterLayerLoadedEvent);
    using Layer::initialize;

    void freezeTraining() { Parameterizable::freezeTraining(); }
    void unfreezeTraining() { Parameterizable::unfreezeTraining(); }
    bool isTrainingFrozen() const { return Parameterizable::isTrainingFrozen(); }
    /// False when some trainable parameter with training enabled holds no optimizer.
    bool hasOptimizer() const;
    /// Gives a clone of `optimizer` to every trainable, enabled parameter that holds none.
    void attachDefaultOptimizer(std::shared_ptr<Optimizer> optimizer);

    /// Adds each "parameters" entry (an object walked in key order, or an array) of `j`.
    void deserializeParameterArchitectureJson(const nlohmann::json &j,
                                              std::shared_ptr<vexa_file::TarReader> &archiveReader);
    void deserializeParameters(const nlohmann::json &j, std::shared_ptr<vexa_file::TarReader> &archiveReader) {
        deserializeParameterArchitectureJson(j, archiveReader);
    }

    static void deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                            Network *network);
    static TypeRegistry<Deserializer> &get_registry();
    static void register_layer(std::string name, std::function<Deserializer> deserializer);
};

}  // namespace Vexa
