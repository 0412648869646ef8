// Stamping of Network: one physical instance of the frozen graph on one GPU, built from its inputs,
// layers and outputs in stamping order, then compiled and initialized.
#include "DeepLearning/Api/Network/Network.h"

#include "DeepLearning/Api/Layers/Learning/TrainableLayer.h"
#include "DeepLearning/Api/Layers/Metrics/Metric.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedSequenceConcatenate.h"
#include "DeepLearning/Api/Layers/Utility/RaggedSequenceSlice.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Activation/Softmax.h"
#include "DeepLearning/Implementation/Layers/Metric.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Implementation/Layers/Utility/TensorFanout.h"
#include "Utilities/Common/GpuMemoryDiagnostics.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"
#include "Utilities/TarFile/TarReader.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::StampedNetwork;
using VexaImplementation::TensorPlacement;

namespace {

/// Stamping refuses a GPU with no more free memory than this: device start-up itself needs it.
constexpr uint64_t kStartupReserveBytes = 2147483648ull;

// The layer API takes a signed device index, so the unsigned GPU number is cast here, in one
// place, for every GPU placement this code builds.
TensorPlacement gpuPlacement(uint32_t gpuNum) {
    return TensorPlacement(TensorPlacement::MemDevices::GPU, static_cast<int32_t>(gpuNum));
}

// Both lists receive the same layer in the same call and so stay index-aligned. The shared list
// keeps the layer alive, while the raw pointer is only a view of it and is valid only as long as
// some owner remains.
void addOtherLayerNetworkStamping(StampedNetwork &stampedNetwork,
                                  const std::shared_ptr<VexaImplementation::Layer> &layer) {
    stampedNetwork.otherLayersShared.push_back(layer);
    stampedNetwork.otherLayers.push_back(layer.get());
}

// Assignment through operator[] replaces an existing entry, and physicalDriverForConsumer relies
// on that: when it puts a fan-out behind a tensor, it calls this again, and later lookups of the
// tensor then find the fan-out instead of the layer that computes it.
void setPhysicalDriver(StampedNetwork &stampedNetwork, const Tensor &tensor,
                       const std::shared_ptr<VexaImplementation::Layer> &driver) {
    stampedNetwork.apiTensorToPhysicalDrivingLayerShared[tensor] = driver;
    stampedNetwork.apiTensorToPhysicalDrivingLayer[tensor] = driver.get();
}

// Records the pairing in both directions, by shared and by raw pointer. An entry here has
// consequences later: stampLayer takes it as proof that the layer is already stamped, and
// stampNetwork compiles and initializes such a layer through its API layer instead of directly.
// All four maps must therefore change together.
void mapApiLayer(StampedNetwork &stampedNetwork, uint64_t apiLayerId,
                 const std::shared_ptr<VexaImplementation::Layer> &physical) {
    stampedNetwork.apiLayerToPhysicalLayerShared[apiLayerId] = physical;
    stampedNetwork.apiLayerToPhysicalLayer[apiLayerId] = physical.get();
    stampedNetwork.physicalLayerToApiLayerShared[physical] = apiLayerId;
    stampedNetwork.physicalLayerToApiLayer[physical.get()] = apiLayerId;
}

void setApiDriver(StampedNetwork &stampedNetwork, const Tensor &tensor, const std::shared_ptr<Layer> &apiDriver) {
    // A tensor without an API driver gets no entry at all, so a lookup misses instead of finding a
    // null pointer.
    if (apiDriver == nullptr)
        return;
    stampedNetwork.apiTensorToApiDrivingLayerShared[tensor] = apiDriver;
    stampedNetwork.apiTensorToApiDrivingLayer[tensor] = apiDriver.get();
}

// Note [Error paths are final before compiling]
// A softmax whose backward the following loss computes hands the loss's gradient tensor to its
// previous layer as that layer's error input. Layers compile in the order they were added, so a
// producer added before the softmax would bind the softmax's own error tensor (which nothing writes)
// into its backward plan if the reroute waited for the softmax's compile. Stamping therefore reroutes
// every such softmax before anything compiles, last stamped first so that chained reroutes settle.
void routeErrorPathsAroundExternalBackwards(const StampedNetwork &stampedNetwork) {
    // The pointers are gathered into a separate vector because the sort below must not disturb the
    // order of the stamped network's own lists, which later steps walk. Trainable and other layers
    // are disjoint, since stampLayer puts each layer in exactly one of the two lists, so no layer
    // is visited twice.
    std::vector<VexaImplementation::Layer *> layers;
    for (VexaImplementation::TrainableLayer *layer : stampedNetwork.trainableLayers)
        layers.push_back(layer);
    for (VexaImplementation::Layer *layer : stampedNetwork.otherLayers)
        layers.push_back(layer);
    // Descending ids give the last-stamped-first order the note asks for: layers with ids 3, 7 and
    // 5 are visited as 7, 5, 3.
    std::sort(layers.begin(), layers.end(), [](VexaImplementation::Layer *a, VexaImplementation::Layer *b) {
        return a->getId() > b->getId();
    });
    // This loop finishes for all softmaxes before the fan-outs are examined below, so a fan-out is
    // asked about its gradients only once the reroutes have settled.
    for (VexaImplementation::Layer *layer : layers)
        if (auto *softmax = dynamic_cast<VexaImplementation::Softmax *>(layer))
            softmax->routeErrorPathAroundExternalBackward();
    // A custom layer compiles before the fan-out behind it, and a loss gradient it was to compute can
    // no longer be withdrawn once it has compiled.
    for (VexaImplementation::Layer *layer : layers)
        if (auto *fanout = dynamic_cast<VexaImplementation::TensorFanout *>(layer))
            fanout->withdrawImpossibleFusedGradient();
}

// The operation counts are read after the compile call and added to the stamp's running totals, so
// calling this twice for one layer would count it twice. It serves managed partition inputs and
// layers without an API counterpart; stampNetwork does the same sums itself for the layers it
// compiles through their API layer.
void compileAndCount(StampedNetwork &stampedNetwork, VexaImplementation::Layer &layer) {
    layer.compile();
    stampedNetwork.floatingPointOperationsPerExampleForward += layer.floatingPointOperationsPerExampleForward();
    stampedNetwork.floatingPointOperationsPerExampleBackward += layer.floatingPointOperationsPerExampleBackward();
}

}  // namespace

// Puts the batch size in front of the per-example shape: dimensions {3, 4} with batch size 32 give
// {32, 3, 4}. The shape is taken by value, so a caller may pass the same vector as input and
// output without the clear wiping the data first. An empty shape is rejected.
void Network::createBatchDimensions(std::vector<uint64_t> &batchDimensions, std::vector<uint64_t> tensorDimensions,
                                    uint32_t batchSize) {
    VEXA_CHECK(!tensorDimensions.empty());
    batchDimensions.clear();
    batchDimensions.push_back(batchSize);
    batchDimensions.insert(batchDimensions.end(), tensorDimensions.begin(), tensorDimensions.end());
}

// orderedNetwork has one entry per pair of input tensor and layer, so a layer with two inputs
// appears twice. The set of seen pointers makes it count once: a layer that needs 100 bytes adds
// 100, not 200. Entries without a layer are skipped.
uint64_t Network::computeFirstInstanceMemRequirements(uint32_t batchSize, TensorPlacement placement) const {
    uint64_t bytes = 0;
    std::set<const Layer *> counted;
    for (const auto &[inputTensor, layer] : orderedNetwork)
        if (layer != nullptr && counted.insert(layer.get()).second)
            bytes += layer->getFirstInstanceMemRequirementInBytes(batchSize, placement);
    return bytes;
}

// Walks the graph with the same once-per-layer rule as the first-instance sum, but asks each layer
// for what a further instance costs. stampNetwork stores and prints this figure and does not use
// it to accept or refuse a GPU.
uint64_t Network::computeNonFirstInstanceMemRequirements(uint32_t batchSize, TensorPlacement placement) const {
    uint64_t bytes = 0;
    std::set<const Layer *> counted;
    for (const auto &[inputTensor, layer] : orderedNetwork)
        if (layer != nullptr && counted.insert(layer.get()).second)
            bytes += layer->getNonFirstInstanceMemRequirementInBytes(batchSize, placement);
    return bytes;
}

// Duplicates are recognized by pointer identity, so adding the same reader again does nothing,
// while two separate readers are both kept. Holding a shared pointer keeps the reader alive until
// stampNetwork runs its read requests.
void Network::addArchiveReader(std::shared_ptr<vexa_file::TarReader> archiveReader) {
    VEXA_CHECK(archiveReader != nullptr);
    for (const auto &held : archiveReaders)
        if (held == archiveReader)
            return;
    archiveReaders.push_back(std::move(archiveReader));
}

// An input has no driving layer, so nothing is connected here. The physical input goes into the
// input lists and not into otherLayers; its entry in the layer maps is what lets the compile and
// initialize loops of stampNetwork reach it.
void Network::stampNetworkInput(const std::shared_ptr<NetworkInput> &apiInput, uint32_t gpuNum, uint32_t batchSize,
                                StampedNetwork &stampedNetwork) {
    // value() throws if the input has no feature output, which ends the stamping attempt through
    // the catch-all handler.
    const Tensor featureOutput = apiInput->getFeatureOutput().value();
    auto physical = std::dynamic_pointer_cast<VexaImplementation::NetworkInput>(apiInput->stamp(gpuPlacement(gpuNum), batchSize));
    VEXA_CHECK(physical != nullptr);
    stampedNetwork.inputsShared.push_back(physical);
    stampedNetwork.inputs.push_back(physical.get());
    stampedNetwork.inputNamedShared[physical->getName()] = physical;
    stampedNetwork.inputNamed[physical->getName()] = physical.get();
    mapApiLayer(stampedNetwork, apiInput->getId(), physical);
    // Consumers stamped later look up this tensor to find their driver, so the registration has to
    // happen before any of them is reached.
    setPhysicalDriver(stampedNetwork, featureOutput, physical);
    setApiDriver(stampedNetwork, featureOutput, apiInput);
}

// Steps shared by layer and output stamping: the physical layer that drives `tensor`, behind a
// fan-out when the tensor has several consumers. Every later consumer connects to the same fan-out.
std::shared_ptr<VexaImplementation::Layer> Network::physicalDriverForConsumer(const Tensor &tensor, const Layer &consumer,
                                                                              StampedNetwork &stampedNetwork,
                                                                              bool inferenceOnly) {
    // The tensor may be an ordinary value or a token that stands for a row partition. A token
    // belongs to an external or an internal partition, not both; the check keeps the choice of id
    // below unambiguous.
    const auto externalPartitionIt = stampedNetwork.externalRowPartitionByLogicalPartitionToken.find(tensor);
    const auto internalPartitionIt = stampedNetwork.internalRowPartitionByLogicalPartitionToken.find(tensor);
    VEXA_CHECK(externalPartitionIt == stampedNetwork.externalRowPartitionByLogicalPartitionToken.end() ||
               internalPartitionIt == stampedNetwork.internalRowPartitionByLogicalPartitionToken.end());
    const std::shared_ptr<Layer> drivingApiLayer = driverOf(tensor);

    std::shared_ptr<VexaImplementation::Layer> driving;
    if (externalPartitionIt != stampedNetwork.externalRowPartitionByLogicalPartitionToken.end() ||
        internalPartitionIt != stampedNetwork.internalRowPartitionByLogicalPartitionToken.end()) {
        const uint64_t rowPartitionId =
            externalPartitionIt != stampedNetwork.externalRowPartitionByLogicalPartitionToken.end() ? externalPartitionIt->second
                                                                                                     : internalPartitionIt->second;
        // One partition can be served by different physical layers, so the choice depends on what
        // this particular consumer needs from this tensor, and not on the tensor alone.
        uint8_t requirement = static_cast<uint8_t>(consumer.getRaggedPartitionRequirementForPlacement(tensor, inferenceOnly));
        // A network output fed by a partition token hands out the offsets themselves.
        if (requirement == VexaImplementation::RaggedPartitionRequirement::NONE &&
            dynamic_cast<const NetworkOutput *>(&consumer) != nullptr)
            requirement = VexaImplementation::RaggedPartitionRequirement::DEVICE_OFFSETS;
        driving = stampedNetwork.selectRowPartitionDrivingLayer(rowPartitionId, requirement);
    } else {
        const auto drivingIt = stampedNetwork.apiTensorToPhysicalDrivingLayerShared.find(tensor);
        // An ordinary tensor must already have a physical driver. That holds only if its producer
        // was stamped earlier, so the walk over the graph has to visit producers before consumers.
        VEXA_CHECK(drivingIt != stampedNetwork.apiTensorToPhysicalDrivingLayerShared.end());
        driving = drivingIt->second;
    }

    // With one consumer the driver is used directly. With three consumers of an ordinary tensor,
    // the first call builds a fan-out and registers it as the tensor's driver; the second and
    // third calls find that fan-out, the cast succeeds, and they reuse it.
    const size_t numLoadingLayers = consumersOf(tensor).size();
    if (numLoadingLayers != 1 && std::dynamic_pointer_cast<VexaImplementation::TensorFanout>(driving) == nullptr) {
        // Zero also differs from one and would otherwise get a fan-out. It would mean that the
        // graph does not list the consumer now being stamped, so it is rejected.
        VEXA_CHECK(numLoadingLayers > 0);
        auto fanout = std::make_shared<VexaImplementation::TensorFanout>();
        fanout->setConstructForInferenceOnly(inferenceOnly);
        // The fan-out has no API layer, hence the null argument. For the same reason it gets no
        // entry in the layer maps, and stampNetwork compiles and initializes it directly from
        // otherLayers.
        Layer::connectTwoLayers(driving, fanout, drivingApiLayer, nullptr, tensor);
        addOtherLayerNetworkStamping(stampedNetwork, fanout);
        setPhysicalDriver(stampedNetwork, tensor, fanout);
        driving = fanout;
    }
    return driving;
}

// Runs once for each input tensor of a layer. The first run creates the physical layer and
// registers its outputs; later runs only connect a further input. The driver is resolved first in
// both cases, since either path needs it and resolving it may insert a fan-out.
void Network::stampLayer(Tensor tensor, const std::shared_ptr<Layer> &apiLayer, uint32_t gpuNum, uint32_t,
                         StampedNetwork &stampedNetwork, bool inferenceOnly) {
    const std::shared_ptr<VexaImplementation::Layer> driving =
        physicalDriverForConsumer(tensor, *apiLayer, stampedNetwork, inferenceOnly);
    const std::shared_ptr<Layer> drivingApiLayer = driverOf(tensor);

    // For a layer with inputs a and b, the entry for a stamps it and the entry for b ends here
    // with just a connection. Without this test the second entry would create another physical
    // layer and overwrite the first in the maps.
    if (const auto stamped = stampedNetwork.apiLayerToPhysicalLayerShared.find(apiLayer->getId());
        stamped != stampedNetwork.apiLayerToPhysicalLayerShared.end()) {
        Layer::connectTwoLayers(driving, stamped->second, drivingApiLayer, apiLayer, tensor);
        return;
    }

    const std::shared_ptr<VexaImplementation::Layer> physical =
        apiLayer->stamp(gpuPlacement(gpuNum), driving, drivingApiLayer, tensor, inferenceOnly);
    VEXA_CHECK(physical != nullptr);

    // Slices and concatenations produce a new row partition besides their values. Other layers
    // leave this empty and skip both partition steps below.
    std::optional<RaggedTensor> producedPartition;
    bool producesSlice = false;
    if (auto slice = std::dynamic_pointer_cast<RaggedSequenceSlice>(apiLayer)) {
        producedPartition = slice->getRaggedFeatureOutput();
        producesSlice = true;
    } else if (auto concatenate = std::dynamic_pointer_cast<RaggedSequenceConcatenate>(apiLayer)) {
        producedPartition = concatenate->getRaggedFeatureOutput();
    }
    if (producedPartition.has_value()) {
        // stampNetwork runs physicalizeRowPartitions before it stamps any layer, so the record for
        // this partition must exist by now. Here it only learns which physical layer produces the
        // partition.
        const auto physicalizationIt = stampedNetwork.internalRowPartitions.find(producedPartition->getRowPartitionId());
        VEXA_CHECK(physicalizationIt != stampedNetwork.internalRowPartitions.end());
        StampedNetwork::InternalRowPartitionPhysicalization &physicalization = physicalizationIt->second;
        physicalization.producerPhysicalLayer = physical;
        // Only the slice reads its output offsets (its port 2); a concatenation plans its copy on the
        // host and has no port for them, so its offsets carrier serves the partition's consumers alone.
        if (producesSlice &&
            (physicalization.requirements & VexaImplementation::RaggedPartitionRequirement::DEVICE_OFFSETS) != 0) {
            VEXA_CHECK(physicalization.offsetsDrivingLayer != nullptr);
            physicalization.offsetsDrivingLayer->connectToNextLayer(physical.get(), 0, 2);
        }
    }

    // The stream pool is set before the stream is attached, so that the layer already knows its
    // pool when it attaches. All trainable layers of this stamp share that one pool.
    if (auto trainable = std::dynamic_pointer_cast<VexaImplementation::TrainableLayer>(physical)) {
        trainable->setGradientUpdateStreamPool(stampedNetwork.gradientUpdateStreamPool);
        trainable->attachGradientUpdateStream();
        stampedNetwork.trainableLayersShared.push_back(trainable);
        stampedNetwork.trainableLayers.push_back(trainable.get());
    } else {
        addOtherLayerNetworkStamping(stampedNetwork, physical);
    }
    mapApiLayer(stampedNetwork, apiLayer->getId(), physical);
    // A layer may have several outputs; registering each of them lets a consumer of any one find
    // this physical layer.
    for (const Tensor &output : apiLayer->getAllOutputTensors()) {
        setPhysicalDriver(stampedNetwork, output, physical);
        setApiDriver(stampedNetwork, output, apiLayer);
    }
    // A produced partition whose host extent a consumer needs is carried by the producer's values,
    // where each batch publishes the derived offsets.
    if (producedPartition.has_value()) {
        // The record is looked up again because the earlier reference has gone out of scope. The
        // requirements are a bit mask, so a partition may need both device offsets and a host
        // extent, and each is tested separately.
        StampedNetwork::InternalRowPartitionPhysicalization &physicalization =
            stampedNetwork.internalRowPartitions.at(producedPartition->getRowPartitionId());
        if ((physicalization.requirements & VexaImplementation::RaggedPartitionRequirement::HOST_EXTENT) != 0)
            attachHostCarrier(physicalization.rowPartitionId, physicalization.logicalValuesTensor, apiLayer, stampedNetwork,
                              inferenceOnly);
    }
}

// The output is entered in the layer maps as well, so that compiling and initializing the layers
// that have an interface counterpart reaches it: it is held by outputsShared, not by otherLayers.
void Network::stampNetworkOutput(Tensor tensor, const std::shared_ptr<NetworkOutput> &apiOutput, uint32_t gpuNum,
                                 uint32_t, StampedNetwork &stampedNetwork, bool inferenceOnly, bool outputOnGpu) {
    const std::shared_ptr<VexaImplementation::Layer> driving =
        physicalDriverForConsumer(tensor, *apiOutput, stampedNetwork, inferenceOnly);
    const std::shared_ptr<Layer> drivingApiLayer = driverOf(tensor);

    // An output fed by a metric also publishes the metric's physical layer under the output's
    // name. The metric is found through its API layer and not through `driving`, because `driving`
    // is a fan-out when the metric's tensor has several consumers, and the cast to a metric would
    // then fail.
    if (std::dynamic_pointer_cast<Metric>(drivingApiLayer) != nullptr) {
        const auto physicalMetricIt = stampedNetwork.apiLayerToPhysicalLayerShared.find(drivingApiLayer->getId());
        VEXA_CHECK(physicalMetricIt != stampedNetwork.apiLayerToPhysicalLayerShared.end());
        auto physicalMetric = std::dynamic_pointer_cast<VexaImplementation::Metric>(physicalMetricIt->second);
        VEXA_CHECK(physicalMetric != nullptr);
        stampedNetwork.metricNamedShared[apiOutput->getName()] = physicalMetric;
    }

    // The placement decides only where the output layer lives; the layer that drives it was
    // stamped on the GPU either way.
    const TensorPlacement outputPlacement =
        outputOnGpu ? gpuPlacement(gpuNum) : TensorPlacement(TensorPlacement::MemDevices::CPU);
    auto implementationNetworkOutput = std::dynamic_pointer_cast<VexaImplementation::NetworkOutput>(
        apiOutput->stamp(outputPlacement, driving, drivingApiLayer, tensor, inferenceOnly));
    VEXA_CHECK(implementationNetworkOutput != nullptr);
    stampedNetwork.outputsShared.push_back(implementationNetworkOutput);
    stampedNetwork.outputs.push_back(implementationNetworkOutput.get());
    stampedNetwork.outputNamedShared[implementationNetworkOutput->getName()] = implementationNetworkOutput;
    stampedNetwork.outputNamed[implementationNetworkOutput->getName()] = implementationNetworkOutput.get();
    mapApiLayer(stampedNetwork, apiOutput->getId(), implementationNetworkOutput);
    Layer::connectTwoLayers(driving, implementationNetworkOutput, drivingApiLayer, apiOutput, tensor);
}

// Note [Stamping publishes a finished copy]
// The instance is built locally and only a copy reaches the caller, so a failed or refused attempt
// leaves the caller's list unchanged. The archive reads that fill loaded parameters run before the
// copy is published: a failed read must not leave a half-loaded stamp behind.
Network::StatusCode Network::stampNetwork(uint32_t gpuNum, std::vector<VexaImplementation::Event> &initDoneEvents,
                                          uint32_t batchSize, std::vector<StampedNetwork> &stampedNetworks,
                                          const std::shared_ptr<VexaImplementation::GradientUpdateStreamPool> &gradientUpdateStreamPool,
                                          bool inferenceOnly, bool networkOutputsOnGpu) {
    StampedNetwork stampedNetwork;
    const TensorPlacement placement = gpuPlacement(gpuNum);

    // These members describe the latest stamping attempt, since each call overwrites them. They
    // are estimates and do not refuse a GPU: a real shortage shows up later as
    // GpuOutOfMemoryError.
    firstInstanceMemRequirementBytes = computeFirstInstanceMemRequirements(batchSize, placement);
    nonFirstInstanceMemRequirementBytes = computeNonFirstInstanceMemRequirements(batchSize, placement);
    const uint64_t freeBytes = VexaImplementation::MachineEvaluator::instance().getFreeMemBytes(static_cast<int>(gpuNum));
    if (VexaImplementation::gpuMemoryDiagnosticsEnabled()) {
        // The comparison guards an unsigned subtraction: with 1 GiB free and a 2 GiB reserve the
        // difference would wrap to a huge number, so it becomes 0. With 3 GiB free and an estimate
        // of 4 GiB, usable is 1 GiB and the line prints "yes", yet stamping still goes on.
        const uint64_t usable = freeBytes > kStartupReserveBytes ? freeBytes - kStartupReserveBytes : 0;
        std::printf(
            "INFO Vexa API memory estimate: gpu=%u batch_size=%u first_instance=%s non_first_instance=%s free=%s "
            "startup_reserve=%s legacy_estimate_gate_would_reject=%s\n",
            gpuNum, batchSize, VexaImplementation::formatGpuMemoryBytes(firstInstanceMemRequirementBytes).c_str(),
            VexaImplementation::formatGpuMemoryBytes(nonFirstInstanceMemRequirementBytes).c_str(),
            VexaImplementation::formatGpuMemoryBytes(freeBytes).c_str(),
            VexaImplementation::formatGpuMemoryBytes(kStartupReserveBytes).c_str(),
            usable < firstInstanceMemRequirementBytes ? "yes" : "no");
        std::fflush(stdout);
    }
    // Exactly 2147483648 free bytes is still refused. Nothing has been built at this point, so no
    // cleanup is needed before returning.
    if (freeBytes <= kStartupReserveBytes)
        return StatusCode::GPU_OUT_OF_MEMORY;

    try {
        stampedNetwork.clearImpl(true);
        VEXA_CHECK(gradientUpdateStreamPool != nullptr);
        // Gradient updates must run on the GPU that holds the parameters, so a pool made for
        // another device is rejected before any layer is stamped.
        VEXA_CHECK(gradientUpdateStreamPool->getDeviceNum() == gpuNum);
        stampedNetwork.gradientUpdateStreamPool = gradientUpdateStreamPool;
        stampedNetwork.gpuNum = gpuNum;
        stampedNetwork.batchSize = batchSize;
        stampedNetwork.physicalBatchCapacity = batchSize;
        stampedNetwork.stampedForInference = inferenceOnly;
        stampedNetwork.leftOutInputNames = getInputNamesLeftOutOfGraph();
        stampedNetwork.firstInstanceMemRequirementBytes = firstInstanceMemRequirementBytes;
        // The API layers are shared by all stamps of this network, so traversal state left by an
        // earlier stamp has to be cleared before this one walks the graph.
        for (const std::shared_ptr<Layer> &layer : graphLayers)
            layer->resetGraphTraversalState();

        // Returns the names of the inputs that partition handling already covers. The walk below
        // skips them, since stamping them there as well would create a second physical input for
        // the same name.
        const std::set<std::string> carrierInputNames =
            physicalizeRowPartitions(gpuNum, batchSize, stampedNetwork, inferenceOnly);

        for (const auto &[inputTensor, layer] : orderedNetwork) {
            if (auto apiInput = std::dynamic_pointer_cast<NetworkInput>(layer)) {
                if (carrierInputNames.count(apiInput->getName()) != 0)
                    continue;
                stampNetworkInput(apiInput, gpuNum, batchSize, stampedNetwork);
                hookRaggedValuesInput(apiInput, stampedNetwork, inferenceOnly);
                continue;
            }
            // Only input layers may come without an input tensor. They were handled above, so an
            // entry that reaches this line needs one to find its driver.
            VEXA_CHECK(inputTensor.has_value());
            if (auto apiOutput = std::dynamic_pointer_cast<NetworkOutput>(layer))
                stampNetworkOutput(*inputTensor, apiOutput, gpuNum, batchSize, stampedNetwork, inferenceOnly,
                                   networkOutputsOnGpu);
            else
                stampLayer(*inputTensor, layer, gpuNum, batchSize, stampedNetwork, inferenceOnly);
        }
        // The audit has to wait for the end of the walk, because stampLayer fills in the producers
        // of internal partitions as it goes.
        stampedNetwork.auditRowPartitionPhysicalizations();
        bindRaggedBoundary(batchSize, stampedNetwork);

        // This must come after the last layer and fan-out is stamped, so that none is missed, and
        // before the first compile, which binds the error tensors.
        routeErrorPathsAroundExternalBackwards(stampedNetwork);

        // otherLayers holds layers with and without an API counterpart. This set tells them apart,
        // so that each is compiled and initialized by one loop only: directly if it has none,
        // through its API layer if it has one.
        std::set<VexaImplementation::Layer *> withApiLayer;
        for (const auto &[apiLayerId, physical] : stampedNetwork.apiLayerToPhysicalLayerShared)
            withApiLayer.insert(physical.get());
        for (const auto &managedInput : stampedNetwork.managedPartitionInputsShared) {
            VEXA_CHECK(managedInput != nullptr);
            compileAndCount(stampedNetwork, *managedInput);
        }
        for (const auto &layer : stampedNetwork.otherLayersShared)
            if (withApiLayer.count(layer.get()) == 0)
                compileAndCount(stampedNetwork, *layer);
        if (!stampedNetwork.apiLayerToPhysicalLayerShared.empty()) {
            // Walking allLayers instead of the map compiles in the network's own layer order. A
            // layer that was not stamped has no map entry and is skipped.
            for (const std::shared_ptr<Layer> &apiLayer : allLayers) {
                const auto physical = stampedNetwork.apiLayerToPhysicalLayerShared.find(apiLayer->getId());
                if (physical == stampedNetwork.apiLayerToPhysicalLayerShared.end())
                    continue;
                // The call goes through the API layer, which receives its physical layer, so
                // compileAndCount does not fit and the counts are added by hand.
                apiLayer->compile(physical->second);
                stampedNetwork.floatingPointOperationsPerExampleForward +=
                    physical->second->floatingPointOperationsPerExampleForward();
                stampedNetwork.floatingPointOperationsPerExampleBackward +=
                    physical->second->floatingPointOperationsPerExampleBackward();
            }
        }

        // Each event is kept twice: in the stamp itself and in the caller's list, which is
        // appended to, so events from earlier stamps stay in it.
        auto keepEvents = [&](const std::vector<VexaImplementation::Event> &events) {
            stampedNetwork.initializationEvents.insert(stampedNetwork.initializationEvents.end(), events.begin(), events.end());
            initDoneEvents.insert(initDoneEvents.end(), events.begin(), events.end());
        };
        for (const std::shared_ptr<Layer> &apiLayer : allLayers) {
            const auto physical = stampedNetwork.apiLayerToPhysicalLayerShared.find(apiLayer->getId());
            if (physical == stampedNetwork.apiLayerToPhysicalLayerShared.end())
                continue;
            // Trainable layers are initialized through an overload that takes the concrete
            // physical type, so the cast must succeed; other layers take the plain call.
            if (auto apiTrainable = std::dynamic_pointer_cast<TrainableLayer>(apiLayer)) {
                auto implementationTrainableLayer =
                    std::dynamic_pointer_cast<VexaImplementation::TrainableLayer>(physical->second);
                VEXA_CHECK(implementationTrainableLayer != nullptr);
                keepEvents(apiTrainable->initialize(implementationTrainableLayer, true, nullptr, std::nullopt));
            } else {
                keepEvents(apiLayer->initialize(physical->second));
            }
        }
        for (const auto &managedInput : stampedNetwork.managedPartitionInputsShared) {
            VEXA_CHECK(managedInput != nullptr);
            managedInput->initialize();
        }
        for (const auto &layer : stampedNetwork.otherLayersShared)
            if (withApiLayer.count(layer.get()) == 0)
                layer->initialize();
        // These two calls act on the stamp as a whole and follow the initialization of its
        // individual layers.
        stampedNetwork.initializeProcessingDataStreamJoin();
        stampedNetwork.initialize();

        // A reader may serve many layers, but its queued requests run once per stamping attempt;
        // the set guarantees that even if the list held it twice.
        std::set<vexa_file::TarReader *> executed;
        for (const auto &reader : archiveReaders)
            if (executed.insert(reader.get()).second)
                reader->executeReadRequests();

        // push_back may reallocate the vector, so a caller must not keep pointers or references to
        // earlier stamps across this call.
        stampedNetworks.push_back(stampedNetwork);
    } catch (const GpuOutOfMemoryError &) {
        // A shortage in the middle of stamping gives the caller the same status as the early
        // refusal above. The cleanup must not throw, or its exception would replace this result.
        stampedNetwork.clearNoThrow();
        return StatusCode::GPU_OUT_OF_MEMORY;
    } catch (...) {
        stampedNetwork.clearNoThrow();
        // A bare throw passes on the original exception with its type intact, after the partial
        // stamp has been cleared.
        throw;
    }
    return StatusCode::SUCCESS;
}

}  // namespace Vexa
