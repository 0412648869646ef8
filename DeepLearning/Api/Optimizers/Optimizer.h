// The interface base of optimizers: the settings of one update rule, stamped into the
// implementation optimizer of a trainable layer's parameter.
#pragma once

#include "DeepLearning/Api/Layers/TypeRegistry.h"
#include "Utilities/Common/Event.h"
#include "Utilities/Common/Stream.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {
class Optimizer;
class Tensor;
class TrainableLayer;
}  // namespace VexaImplementation

namespace vexa_file {
class TarReader;
class TarWriter;
}  // namespace vexa_file

namespace Vexa {

class Network;
class PlacedNetwork;

/// Parameter definitions and trainable layers store clones; each stamp makes a new
/// implementation optimizer.
class Optimizer {
   public:
    using Deserializer = std::shared_ptr<Optimizer>(std::shared_ptr<vexa_file::TarReader> &, const nlohmann::json &,
                                                    Network *);

    /// A fresh id (also the original id).
    Optimizer();
    /// The process id of the optimizer saved as `originalId`: every optimizer loaded with one saved
    /// id shares one process id, so the stamps of a loaded network agree on it.
    explicit Optimizer(uint64_t originalId);
    virtual ~Optimizer() = default;
    /// The implementation optimizer for a parameter of `layer` (null for a per-parameter override).
    virtual std::shared_ptr<VexaImplementation::Optimizer> stamp(std::shared_ptr<VexaImplementation::TrainableLayer> layer) = 0;
    /// Initializes the stamped optimizer's state (afresh, from an archive, or from the sister's state
    /// after its loaded event); returns the events of the work enqueued. Stateless: nothing.
    virtual std::vector<VexaImplementation::Event> initialize(std::shared_ptr<VexaImplementation::Optimizer> optimizer,
                                                              bool isFirstStamp,
                                                              std::shared_ptr<VexaImplementation::Optimizer> sisterOptimizer,
                                                              std::optional<VexaImplementation::Event> sisterOptimizerLoadedEvent);
    /// Compiles the stamped optimizer's standalone update for `weights` on `stream`.
    virtual void compile(std::shared_ptr<VexaImplementation::Optimizer> optimizer, VexaImplementation::Tensor weights,
                         VexaImplementation::Stream stream);
    /// Not supported: hyper-parameters live in each parameter's implementation optimizer.
    virtual std::unordered_map<std::string, float> getAllHyperParameters(PlacedNetwork *placedNetwork);
    /// The saved form for one stamped optimizer; the base writes no state.
    virtual nlohmann::json serialize(vexa_file::TarWriter &archiveWriter, VexaImplementation::Stream stream,
                                     std::shared_ptr<VexaImplementation::Optimizer> optimizer, std::string fileBase,
                                     bool saveOptimizerState) const;
    /// Holds "optimizer_type".
    virtual nlohmann::json architectureJson() const = 0;
    virtual std::string getVersion() const { return "1.0.0"; }
    virtual std::string getType() const = 0;
    virtual std::shared_ptr<Optimizer> clone() const = 0;
    /// Asks the next initialization of this optimizer's stamps to start their state afresh (a
    /// network whose optimizers were reset), until cleared.
    virtual void initializeStateAsNew() { stateInitializedAsNew = true; }
    virtual void clearInitializeStateAsNew() { stateInitializedAsNew = false; }
    bool isStateInitializedAsNew() const { return stateInitializedAsNew; }
    uint64_t getId() const { return id; }
    uint64_t getOriginalId() const { return originalId; }

    /// Stores a clone as `network`'s default optimizer (refused when it already has one).
    void addToNetwork(Network *network);
    /// Advances the schedule of every implementation optimizer of the placed network once.
    static void updateHyperParameters(PlacedNetwork *placedNetwork, uint64_t epoch, uint64_t batch,
                                      uint64_t batchesPerEpoch);

    /// The registry lookup by "optimizer_type"; parameter definitions pass no network.
    static std::shared_ptr<Optimizer> deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader,
                                                  const nlohmann::json &j, Network *network);
    static TypeRegistry<Deserializer> &getRegistry();
    static void registerLayer(std::string name, std::function<Deserializer> deserializer);

   private:
    uint64_t originalId;
    bool stateInitializedAsNew = false;
    uint64_t id;

    static std::atomic<uint64_t> nextId;
};

}  // namespace Vexa
