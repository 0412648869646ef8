// The interface network being defined: the layers a host program adds (as the network's own
// clones), the indexes of their tensors, graph validation with its messages, the stamping order and
// freeze, and the queries training and inference ask of the graph.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Layers/Learning/TrainableLayer.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Network/ApiSubgraphClone.h"
#include "DeepLearning/Api/Network/NetworkReports.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Parameter/BoundParameter.h"
#include "DeepLearning/Api/Parameter/ParameterReference.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Api/Tensor/Tensor.h"
#include "Utilities/Common/Event.h"
#include "Utilities/Common/GradientUpdateStreamPool.h"
#include "Utilities/Expression/CustomKernel/CudaKernelSourceInspection.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace VexaImplementation {
class StampedNetwork;
}  // namespace VexaImplementation

namespace vexa_file {
class TarReader;
class TarWriter;
}  // namespace vexa_file

namespace Vexa {

struct ReportQueries;
class NetworkOutput;
class PlacedNetwork;

/// A logical ragged input as the boundary queries present it: its name, the physical input that
/// carries its values, the ragged input whose row partition it shares (if any), and its tensor.
struct RaggedNetworkInputReference {
    std::string name;
    std::string valuesInputName;
    std::optional<std::string> partitionInputName;
    RaggedTensor raggedTensor;
};

/// A logical ragged output: its name, the physical output that carries its values, and its tensor.
struct RaggedNetworkOutputReference {
    std::string name;
    std::string valuesOutputName;
    RaggedTensor raggedTensor;
};

/// Orders layers by their id.
struct LayerComparator {
    bool operator()(const std::shared_ptr<Layer> &a, const std::shared_ptr<Layer> &b) const {
        return a->getId() < b->getId();
    }
};

class Network {
   public:
    enum class StatusCode : uint32_t {
        SUCCESS = 0,
        FLOATING_INPUT = 1,
        DANGLING_OUTPUT = 2,
        GPU_OUT_OF_MEMORY = 3,
        DUPLICATE_NAMED_NETWORK_INPUT = 4,
        DUPLICATE_NAMED_NETWORK_OUTPUT = 5,
        DEADLOCK_CYCLE = 6,
    };

    struct RaggedNetworkInputRecord {
        std::string name;
        std::string valuesInputName;
        std::string partitionTokenInputName;
        std::optional<std::string> partitionInputName;
        RaggedTensor raggedTensor;
    };

    struct RaggedNetworkOutputRecord {
        std::string name;
        std::string valuesOutputName;
        std::optional<std::string> legacyOffsetsOutputName;
        RaggedTensor raggedTensor;
    };

    /// Per-tensor answers of the report-discovery walks, valid while the graph is unchanged: a
    /// caller that runs several discoveries over one graph passes one cache and drops it after.
    struct ReportDiscoveryTraversalCache {
        std::map<Tensor, bool> parameterDependenceByTensor;
        std::map<Tensor, std::optional<std::string>> sourceInputNameByTensor;
        std::map<Tensor, std::vector<std::string>> predictionOutputNamesByTensor;
        std::map<Tensor, std::set<std::string>> requiredInputNamesByTensor;
    };

    /// Stamping ran out of GPU memory: stampNetwork answers GPU_OUT_OF_MEMORY instead of throwing.
    class GpuOutOfMemoryError : public std::runtime_error {
       public:
        using std::runtime_error::runtime_error;
    };

    explicit Network(std::string networkName = "network");
    virtual ~Network() = default;
    /// A copy shares the layers (their shared pointers) and copies every index: a placed network
    /// keeps one as the network was when it was placed.
    Network(const Network &) = default;
    Network &operator=(const Network &) = delete;

    virtual std::string statusCodeToString(StatusCode status) const;
    virtual std::string getNetworkName() const { return networkName; }

    // ---- Registration and indexes (NetworkRegistration.cpp) ----
    /// Unfreezes the network, then stores a clone of `layer` unless one with its id is held already.
    void addToNetwork(Layer *layer);
    /// Stores a clone of `layer` and indexes its tensors by original id; a layer whose tensors cannot
    /// be indexed is not stored.
    void addLayerToNetwork(const Layer *layer);
    /// Rebuilds the tensor-to-layer and layer-to-tensor indexes over the active graph.
    virtual void rebuildApiGraphIndexes(bool inferenceOnly);
    /// Replaces the active graph of a loaded network by one without its training-only layers: the
    /// inputs and layers whose every output is read only for training, and whatever reads what
    /// they drive (the losses and metrics on those labels, their outputs). Over current indexes;
    /// the rebuild that calls it indexes the pruned graph.
    virtual void pruneLoadedTrainingArtifactsForInference();

    bool hasApiTensorByOriginalId(uint64_t originalId) const;
    /// The indexed tensor; an unknown id throws std::runtime_error.
    Tensor resolveApiTensorByOriginalId(uint64_t originalId) const;
    /// Like resolveApiTensorByOriginalId, but searches the layers for an id not yet indexed; the
    /// failure lists every indexed original id.
    Tensor getApiTensorByOriginalId(uint64_t originalId);
    std::optional<std::string> getCloneSourceKeyForLayerId(uint64_t layerId) const;

    // ---- Validation (NetworkValidation.cpp) ----
    /// The full text of the last recorded validation failure; "" when none is recorded.
    std::string getLastGraphValidationError() const;
    /// getLastGraphValidationError() when the recorded failure has `status`, else the status's name.
    std::string graphValidationFailureMessage(StatusCode status) const;
    virtual StatusCode checkForDuplicateInOutPortNames();
    virtual StatusCode checkForFloatingInputs();
    virtual StatusCode checkForDanglingOutputs();
    virtual StatusCode checkForDeadlockCycles();

    // ---- Order and freeze (NetworkFreeze.cpp) ----
    /// Training: attaches the default optimizer and refuses a trainable parameter without one
    /// (std::runtime_error); then createDagAndFreeze.
    virtual StatusCode connect(bool inferenceOnly);
    /// Validates and sorts the graph and freezes the network; a network frozen in the same mode is
    /// not validated again.
    virtual StatusCode createDagAndFreeze(bool inferenceOnly);
    /// Rebuilds the indexes and runs the four checks, stopping at the first failure.
    virtual StatusCode evaluateGraph(bool inferenceOnly);
    /// Writes orderedNetwork: the external inputs, then one entry per input connection, breadth first.
    virtual void topologicalSort();
    bool isFrozen() const { return frozen; }
    const std::vector<std::pair<std::optional<Tensor>, std::shared_ptr<Layer>>> &getOrderedNetwork() const {
        return orderedNetwork;
    }

    // ---- Boundary (NetworkBoundary.cpp) ----
    std::vector<std::shared_ptr<NetworkInput>> getExternalNetworkInputs() const;
    std::vector<std::string> getExternalNetworkInputNames() const;
    /// Evaluates the inference graph; the inputs that drive a consumed tensor, by logical name. For a
    /// loaded network that is the graph its inference placement runs, without the training-only
    /// layers and inputs (its labels); a network built in memory lists every input it reads.
    std::vector<std::string> getInferenceNetworkInputNames();
    /// The names of the external NetworkOutputs, in the order added.
    std::vector<std::string> getExternalNetworkOutputNames() const;
    /// Evaluates the graph in the given mode; the logical inputs the named outputs need, in the
    /// order the inputs were added. An empty list needs nothing and evaluates nothing.
    std::vector<std::string> getRequiredNetworkInputNamesForOutputs(const std::vector<std::string> &outputNames,
                                                                    bool inferenceOnly);
    /// The same over the current indexes, memoised in `cache` (may be null).
    std::vector<std::string> collectRequiredNetworkInputNamesForOutputsFromCurrentGraph(
        const std::vector<std::string> &outputNames, ReportDiscoveryTraversalCache *cache);
    /// The inputs read only by losses' labels and weights and metrics' labels, sorted.
    std::vector<std::string> getTrainingOnlyNetworkInputNames();
    /// The names (physical and logical) of the network inputs the active graph leaves out: the
    /// training-only inputs an inference placement of a loaded network does without.
    std::set<std::string> getInputNamesLeftOutOfGraph() const;

    // ---- Ragged boundary (NetworkRaggedBoundary.cpp) ----
    void registerRaggedNetworkInput(const std::string &name, const RaggedTensor &raggedTensor,
                                    const std::string &valuesInputName,
                                    const std::optional<std::string> &partitionInputName = std::nullopt);
    std::vector<RaggedNetworkInputReference> getExternalRaggedNetworkInputs() const;
    void registerRaggedNetworkOutput(const std::string &name, const RaggedTensor &raggedTensor,
                                     const std::string &valuesOutputName);
    std::vector<RaggedNetworkOutputReference> getExternalRaggedNetworkOutputs() const;
    bool hasRaggedNetworkInput(const std::string &name) const { return raggedNetworkInputs.count(name) != 0; }
    bool hasRaggedNetworkOutput(const std::string &name) const { return raggedNetworkOutputs.count(name) != 0; }
    bool isRaggedPartitionTokenInputName(const std::string &name) const;
    /// The ragged input a physical values or token input belongs to; otherwise `name` itself.
    std::string logicalExternalInputName(const std::string &name) const;

    // ---- Reportable losses and metrics (NetworkReportDiscovery.cpp) ----
    /// One reference per pair of a loss and an external output downstream of it, sorted. Needs
    /// current graph indexes; `cache` may be null.
    std::vector<NetworkLossReference> collectReportableLossesFromCurrentGraph(ReportDiscoveryTraversalCache *cache);
    /// Evaluates the training graph, then discovers.
    std::vector<NetworkLossReference> getReportableLosses();
    std::vector<NetworkMetricReference> collectReportableMetricsFromCurrentGraph(ReportDiscoveryTraversalCache *cache);
    std::vector<NetworkMetricReference> getReportableMetrics();
    /// One evaluation of the training graph and both discoveries over one cache, each step timed
    /// on standard error.
    TrainingGraphReports validateTrainingGraphAndCollectReports();
    /// The raw loss of every loss layer, in the order added.
    std::vector<Tensor> getLossRootTensors() const;
    /// For each root, the raw losses of the loss layers it is computed from (through loss shapers and
    /// sums), without repeats, in root order. A root reaching no loss throws std::runtime_error.
    std::vector<Tensor> getRawLossTensorsForTrainingRoots(const std::vector<Tensor> &roots) const;
    // ---- Placement (NetworkPlacement.cpp) ----
    /// Freezes the network if needed and stamps it on GPU 0 (the only device and stamp count this
    /// build places on); `initDoneEvents` receives the initialization events, which the caller
    /// synchronizes before the first batch.
    virtual std::shared_ptr<PlacedNetwork> place(uint32_t batchSize, std::vector<VexaImplementation::Event> &initDoneEvents,
                                                 bool inferenceOnly, std::vector<int> forcedDevices = {},
                                                 uint32_t forcedNumStampsPerGpu = 0, bool networkOutputsOnGpu = false);
    /// An inference placement (no backward pass, no optimizer needed) that keeps the losses, metrics
    /// and label inputs which an inference placement of a loaded network leaves out.
    std::shared_ptr<PlacedNetwork> placeForEvaluation(uint32_t batchSize,
                                                      std::vector<VexaImplementation::Event> &initDoneEvents);
    /// Lets every layer prepare for `batchSize` on `gpuNum`, in stamping order.
    virtual void preOptimize(uint32_t gpuNum, uint32_t batchSize);

    // ---- Stamping (NetworkStamping.cpp) ----
    /// Builds one stamped instance of the frozen network on `gpuNum` and appends a copy to
    /// `stampedNetworks`; a failed or refused attempt leaves that list unchanged. GPU_OUT_OF_MEMORY
    /// when the GPU has at most 2 GiB free or stamping ran out of memory; other failures throw.
    virtual StatusCode stampNetwork(uint32_t gpuNum, std::vector<VexaImplementation::Event> &initDoneEvents,
                                    uint32_t batchSize, std::vector<VexaImplementation::StampedNetwork> &stampedNetworks,
                                    const std::shared_ptr<VexaImplementation::GradientUpdateStreamPool> &gradientUpdateStreamPool,
                                    bool inferenceOnly, bool networkOutputsOnGpu);
    /// Stamps one network input and registers it as the driver of its feature output.
    virtual void stampNetworkInput(const std::shared_ptr<NetworkInput> &apiInput, uint32_t gpuNum, uint32_t batchSize,
                                   VexaImplementation::StampedNetwork &stampedNetwork);
    /// Stamps one network output (host memory unless `outputOnGpu`) behind the driver of `tensor`.
    virtual void stampNetworkOutput(Tensor tensor, const std::shared_ptr<NetworkOutput> &apiOutput, uint32_t gpuNum,
                                    uint32_t batchSize, VexaImplementation::StampedNetwork &stampedNetwork,
                                    bool inferenceOnly, bool outputOnGpu);
    /// Stamps `apiLayer` reached through its input `tensor` (or only connects that input when the
    /// layer is stamped already), inserting a fan-out when the tensor has several consumers.
    virtual void stampLayer(Tensor tensor, const std::shared_ptr<Layer> &apiLayer, uint32_t gpuNum, uint32_t batchSize,
                            VexaImplementation::StampedNetwork &stampedNetwork, bool inferenceOnly);
    // ---- Row partitions of ragged data (NetworkRowPartitionStamping.cpp) ----
    /// The row-partition records of the ragged slices and concatenations, then of the ragged inputs
    /// that own their partition, with the carriers their consumers need. Returns the names of the
    /// token inputs the carriers replace (those are not stamped).
    std::set<std::string> physicalizeRowPartitions(uint32_t gpuNum, uint32_t batchSize,
                                                   VexaImplementation::StampedNetwork &stampedNetwork,
                                                   bool inferenceOnly);
    /// After a ragged values input is stamped: its record learns the physical input and, when a
    /// consumer needs the host extent, gets a fan-out behind it as host carrier.
    void hookRaggedValuesInput(const std::shared_ptr<NetworkInput> &apiInput,
                               VexaImplementation::StampedNetwork &stampedNetwork, bool inferenceOnly);
    /// Makes `values` (driven by `valuesApiDriver`) the host carrier of partition `rowPartitionId`:
    /// its driver, behind a fan-out unless it is one already.
    void attachHostCarrier(uint64_t rowPartitionId, const Tensor &values, const std::shared_ptr<Layer> &valuesApiDriver,
                           VexaImplementation::StampedNetwork &stampedNetwork, bool inferenceOnly);
    /// The ragged input and output bindings through which batches find the row-partition carriers.
    void bindRaggedBoundary(uint32_t batchSize, VexaImplementation::StampedNetwork &stampedNetwork) const;
    /// The representations of the partition of `token` that its loading layers ask for.
    uint8_t raggedPartitionRequirementOf(const Tensor &token, bool inferenceOnly) const;
    /// Device bytes of the first stamp on a GPU (each layer counted once).
    uint64_t computeFirstInstanceMemRequirements(uint32_t batchSize, VexaImplementation::TensorPlacement placement) const;
    /// Device bytes of every further stamp on the same GPU.
    uint64_t computeNonFirstInstanceMemRequirements(uint32_t batchSize, VexaImplementation::TensorPlacement placement) const;
    uint64_t getFirstInstanceMemRequirementBytes() const { return firstInstanceMemRequirementBytes; }
    uint64_t getNonFirstInstanceMemRequirementBytes() const { return nonFirstInstanceMemRequirementBytes; }
    /// {batchSize, tensorDimensions...}.
    static void createBatchDimensions(std::vector<uint64_t> &batchDimensions, std::vector<uint64_t> tensorDimensions,
                                      uint32_t batchSize);
    /// A reader whose queued parameter reads stamping runs before it publishes a stamp.
    void addArchiveReader(std::shared_ptr<vexa_file::TarReader> archiveReader);

    // ---- Optimizers and parameters (NetworkOptimizers.cpp) ----
    /// Stores a clone as the default optimizer; a second one throws std::runtime_error.
    void addToNetwork(Optimizer *optimizer);
    void setDefaultOptimizer(const std::shared_ptr<Optimizer> &optimizer);
    std::shared_ptr<Optimizer> getDefaultOptimizer() const { return defaultOptimizer; }
    /// Lends the default optimizer to the trainable layers (all, or only those with an enabled
    /// trainable parameter lacking one).
    void attachOptimizerToLayers(bool all);
    bool allTrainingEnabledParametersHaveOptimizers() const;
    void freezeTraining();
    void unfreezeTraining();
    void resetOptimizers() { optimizerResetPending = true; }
    void consumeOptimizerReset() { optimizerResetPending = false; }
    bool isOptimizerResetPending() const { return optimizerResetPending; }
    const std::set<uint64_t> &getOptimizerResetLayerIds() const { return optimizerResetLayerIds; }
    /// Marks each distinct optimizer to start afresh once: the default one and every trainable
    /// layer's when a reset is pending, else only those of the layers in optimizerResetLayerIds.
    void markOptimizersToInitializeAsNew();
    void clearOptimizersInitializeAsNew();
    /// (layer id, name) of every trainable parameter, in layer and parameter order.
    std::vector<ParameterReference> getTrainableParameterReferences(bool trainingEnabledOnly) const;
    /// (layer id, name) of every parameter of those layers that is not trained but is state all the
    /// same (running statistics, frozen weights), in layer and parameter order.
    std::vector<ParameterReference> getUntrainedParameterReferences() const;
    BoundParameter resolveParameterReference(PlacedNetwork *placedNetwork, const ParameterReference &reference) const;
    std::vector<BoundParameter> resolveParameterReferences(PlacedNetwork *placedNetwork,
                                                           const std::vector<ParameterReference> &references) const;
    const std::vector<std::shared_ptr<TrainableLayer>> &getTrainableLayers() const { return trainableLayers; }
    /// Switches training dropout of every layer that allows it.
    void setTrainingDropoutEnabled(bool enabled);
    /// True when every such layer has it on (also when there is none).
    bool isTrainingDropoutEnabled() const;
    uint32_t getNumTrainingDropoutControllableLayers() const;

    // ---- Architecture JSON (NetworkArchitectureJson.cpp) ----
    /// {"layers": [...]} plus the ragged boundary, "clone_source_keys" and "default_optimizer" when
    /// the network has them.
    virtual nlohmann::json architectureJson() const;
    /// The architecture JSON with its custom-kernel manifests signed, as text (indent 4).
    std::string architectureJsonString() const;
    /// Adds "ragged_network_inputs" and "ragged_network_outputs" (each only when non-empty).
    void appendRaggedNetworkBoundaryJson(nlohmann::json &root) const;

    // ---- Saving (NetworkSave.cpp) ----
    /// Writes the definition alone as the archive `networkName` in `directory`.
    void save(const std::string &directory, bool overwriteIfExists);
    /// Writes the definition with every layer's parameters (and optimizer state when asked) read
    /// from the stamps, round-robin: layer i from stamp i mod stamps.
    void save(std::vector<VexaImplementation::StampedNetwork> &stampedNetworks, const std::string &directory,
              bool overwriteIfExists, bool saveOptimizerState) const;

    // ---- Loading (NetworkLoad.cpp) ----
    /// Rebuilds the archive `networkName` in `directory` into this network, after the layers it has.
    /// The flag and key texts are kept for the custom CUDA kernels of the loaded layers.
    virtual void load(const std::string &directory, bool allowLoadedCudaKernelCompilation,
                      const std::string &signingPublicKey, const std::string &sourceDecryptionKey);
    void load(const std::string &directory) { load(directory, false, "", ""); }
    void load(const std::string &directory, bool allowLoadedCudaKernelCompilation) {
        load(directory, allowLoadedCudaKernelCompilation, "", "");
    }
    void load(const std::string &directory, bool allowLoadedCudaKernelCompilation, const std::string &signingPublicKey) {
        load(directory, allowLoadedCudaKernelCompilation, signingPublicKey, "");
    }
    /// Rebuilds a network from its architecture JSON (what load reads from the archive); parameter
    /// files are read through `archiveReader` (may be null for a definition without them).
    void loadArchitectureJson(const nlohmann::json &root, std::shared_ptr<vexa_file::TarReader> archiveReader);
    bool allowsLoadedCudaKernelCompilation() const { return loadedCudaKernelCompilationAllowed; }
    const std::string &getLoadedCudaKernelSigningPublicKey() const { return loadedCudaKernelSigningPublicKey; }
    const std::string &getLoadedCudaKernelSourceDecryptionKey() const { return loadedCudaKernelSourceDecryptionKey; }

    // ---- Subgraph cloning (NetworkSubgraphClone.cpp) ----
    /// Clones into this network the layers of `source` that produce the NetworkOutputs named
    /// `outputNames` (the outputs themselves are not cloned), reading remapped tensors where
    /// `remap` says. Cloned layers get fresh ids and tensors, names with the prefix and a
    /// clone-source key (prefix + the source layer's key, or its position in `source`).
    ApiSubgraphCloneResult cloneSubgraphInto(Network &source, const std::vector<std::string> &outputNames,
                                             const ApiTensorRemap &remap, const ApiSubgraphCloneOptions &options);
    /// A clone of a parameter loaded from an archive reads the same archive file.
    void adoptLoadedParameterStorage(const Layer &sourceLayer, Layer &cloneLayer);

    // ---- Out-of-band custom-kernel keys (NetworkCudaKernelKeys.cpp) ----
    /// Stores the absolute form of `path` and writes the pending key file there at once.
    void captureCudaKernelSaveKeysToFile(const std::string &path, bool overwrite);
    void clearCudaKernelSaveKeyCapture() { cudaKernelSaveKeyCapturePath.reset(); }
    std::optional<std::string> getCudaKernelSaveKeyCapturePath() const { return cudaKernelSaveKeyCapturePath; }
    /// Refuses a training placement of a network with custom CUDA kernel source and no capture file.
    void enforceCudaKernelSaveKeyCaptureForTraining() const;
    /// With keys and no capture file, refuses the save (nothing is written).
    void requireCudaKernelSaveKeyCaptureForKeys(const std::vector<VexaImplementation::CudaKernelOutOfBandKeys> &keys) const;
    /// With keys, writes them to the capture file with `status` ("pending" or "complete").
    void writeCudaKernelSaveKeysToCaptureFile(const std::vector<VexaImplementation::CudaKernelOutOfBandKeys> &keys,
                                              const std::string &status = "complete") const;
    bool hasCudaKernelExpressions() const;
    std::vector<VexaImplementation::CudaKernelSourceInspection> cudaKernelSourceInfo() const;
    /// The source text of every custom kernel (empty for a protected one), in inspection order.
    std::vector<std::string> cudaKernelSources() const;
    std::string cudaKernelSourceInfoJsonString() const;
    /// Signs a copy of the architecture JSON and returns the keys it is protected under.
    std::vector<VexaImplementation::CudaKernelOutOfBandKeys> cudaKernelOutOfBandKeys() const;
    std::vector<std::string> cudaKernelSigningPublicKeys() const;

    /// Every layer clone, in the order added.
    const std::vector<std::shared_ptr<Layer>> &getLayers() const { return allLayers; }
    const std::vector<std::shared_ptr<Layer>> &getGraphLayers() const { return graphLayers; }

   protected:
    friend struct ReportQueries;

    struct GraphValidationIssue {
        StatusCode statusCode;
        std::string summary;
        std::string details;
    };

    /// The physical layer that `consumer` connects to for `tensor`: the partition carrier of a row
    /// partition token, else the tensor's driver, behind a new fan-out when the tensor has several
    /// consumers and its driver is not one already.
    std::shared_ptr<VexaImplementation::Layer> physicalDriverForConsumer(const Tensor &tensor, const Layer &consumer,
                                                                         VexaImplementation::StampedNetwork &stampedNetwork,
                                                                         bool inferenceOnly);

    /// The ragged boundary, "clone_source_keys" (by position in allLayers) and "default_optimizer".
    void appendNetworkLevelJson(nlohmann::json &root) const;
    /// Signs the document's kernels, checks and records their keys, and writes the document and the
    /// planned files as the archive (the common end of both save forms).
    void writeArchive(vexa_file::TarWriter &writer, nlohmann::json root, const std::string &directory,
                      bool overwriteIfExists) const;

    void setGraphValidationIssue(StatusCode status, std::string summary, std::string details);

    // Describers of the validation messages.
    std::string describeGraphLayer(const std::shared_ptr<Layer> &layer) const;
    std::string describeGraphInputPort(const std::shared_ptr<Layer> &layer, const Tensor &tensor) const;
    std::string describeGraphOutputPort(const std::shared_ptr<Layer> &layer, const Tensor &tensor) const;
    static std::string describeGraphTensor(const Tensor &tensor);

    /// Whether a rebuild in this mode leaves a loaded network's training-only layers out.
    bool prunesLoadedTrainingArtifacts(bool inferenceOnly) const {
        return inferenceOnly && hasLoadedTrainingArtifacts && pruningLoadedTrainingArtifacts;
    }
    /// The training-only rule over the current indexes, memoised for the life of the returned test:
    /// a tensor whose every consumer reads it only for training (a loss's labels or weights, a
    /// metric's labels, or a layer whose every output is training-only).
    std::function<bool(const Tensor &)> trainingOnlyTensorTest() const;

    /// Index lookups; an absent entry reads as empty (or null).
    const std::vector<std::shared_ptr<Layer>> &consumersOf(const Tensor &tensor) const;
    std::shared_ptr<Layer> driverOf(const Tensor &tensor) const;
    const std::vector<Tensor> &inputsOf(const std::shared_ptr<Layer> &layer) const;
    const std::vector<Tensor> &outputsOf(const std::shared_ptr<Layer> &layer) const;

    std::set<std::shared_ptr<Layer>, LayerComparator> layersById;
    std::vector<std::shared_ptr<Layer>> allLayers;
    std::vector<std::shared_ptr<TrainableLayer>> trainableLayers;
    std::vector<std::shared_ptr<Layer>> graphLayers;
    std::vector<std::pair<std::optional<Tensor>, std::shared_ptr<Layer>>> orderedNetwork;
    std::set<Tensor> allApiTensors;
    std::map<uint64_t, Tensor> apiTensorByOriginalId;
    std::map<Tensor, std::vector<std::shared_ptr<Layer>>> apiTensorToApiLoadingLayers;
    std::map<Tensor, std::shared_ptr<Layer>> apiTensorToApiDrivingLayer;
    std::map<uint64_t, std::string> cloneSourceKeyByLayerId;
    std::map<std::shared_ptr<Layer>, std::vector<Tensor>, LayerComparator> apiLayerToApiOutputTensors;
    std::map<std::shared_ptr<Layer>, std::vector<Tensor>, LayerComparator> apiLayerToApiInputTensors;
    std::map<std::string, RaggedNetworkInputRecord> raggedNetworkInputs;
    std::map<std::string, RaggedNetworkOutputRecord> raggedNetworkOutputs;
    std::shared_ptr<Optimizer> defaultOptimizer;
    bool optimizerResetPending = false;
    std::set<uint64_t> optimizerResetLayerIds;
    /// The memory estimates of the last stamping attempt.
    uint64_t firstInstanceMemRequirementBytes = 0;
    uint64_t nonFirstInstanceMemRequirementBytes = 0;
    /// The readers of the archive the network was loaded from and of the parameter files it uses.
    std::vector<std::shared_ptr<vexa_file::TarReader>> archiveReaders;
    std::string networkName;
    bool frozen = false;
    /// Set by the first successful place: loading an archive into the graph after that is refused.
    bool placedOnce = false;
    /// The mode of the evaluation that froze the network; another mode validates again.
    bool frozenForInference = false;
    bool hasLoadedTrainingArtifacts = false;
    /// Set by an inference placement (not an evaluation) while it validates the graph: only then does
    /// an inference rebuild of a loaded network prune its training-only layers.
    bool pruningLoadedTrainingArtifacts = false;
    /// Set by placeForEvaluation for its placement.
    bool placingForEvaluation = false;
    /// Whether the frozen graph left the training-only layers out; a placement wanting the other
    /// graph validates again.
    bool frozenWithoutTrainingArtifacts = false;
    bool lastGraphModeInference = false;
    std::optional<GraphValidationIssue> lastGraphValidationIssue;
    bool loadedCudaKernelCompilationAllowed = false;
    std::string loadedCudaKernelSigningPublicKey;
    std::string loadedCudaKernelSourceDecryptionKey;
    std::optional<std::string> cudaKernelSaveKeyCapturePath;
};

}  // namespace Vexa
