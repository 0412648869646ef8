// Placement of Network: checking the placement options, freezing, and stamping one instance on
// GPU 0 inside a memory-diagnostics session.
#include "DeepLearning/Api/Network/Network.h"

#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "Utilities/Common/GpuMemoryDiagnostics.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Vexa {

// Entries without an input tensor are skipped, as they have nothing to optimize against. place
// calls this after the graph is frozen and before the first stamp.
void Network::preOptimize(uint32_t gpuNum, uint32_t batchSize) {
    for (const auto &[inputTensor, layer] : orderedNetwork)
        if (inputTensor.has_value())
            layer->preOptimize(*inputTensor, batchSize, VexaImplementation::Stream::getNextUploadStream(gpuNum));
}

// Note [Placement clears the optimizer marks]
// A training placement whose optimizers must start afresh marks them before stamping, so the
// stamped optimizers initialize new state; the marks are cleared however placement ends, so a
// later placement does not inherit them.
std::shared_ptr<PlacedNetwork> Network::place(uint32_t batchSize, std::vector<VexaImplementation::Event> &initDoneEvents,
                                              bool inferenceOnly, std::vector<int> forcedDevices,
                                              uint32_t forcedNumStampsPerGpu, bool networkOutputsOnGpu) {
    if (batchSize == 0)
        throw std::invalid_argument("Network::place of network '" + networkName +
                                    "' needs a batch size of at least 1; got 0. Pass the number of examples of a "
                                    "full batch.");
    // none_of is also true for an empty list, so both cases land here and the message tells them
    // apart: "no layers", or for example "3 layers but no NetworkInput".
    if (std::none_of(allLayers.begin(), allLayers.end(), [](const std::shared_ptr<Layer> &layer) {
            return dynamic_cast<const NetworkInput *>(layer.get()) != nullptr;
        }))
        throw std::invalid_argument("Network::place of network '" + networkName + "' found " +
                                    (allLayers.empty() ? std::string("no layers")
                                                       : std::to_string(allLayers.size()) + " layers but no NetworkInput") +
                                    "; build at least one NetworkInput and the layers it feeds before placing it.");
    if (networkOutputsOnGpu && !inferenceOnly)
        throw std::invalid_argument("networkOutputsOnGpu is only supported for inference-only placement.");
    if (!inferenceOnly)
        enforceCudaKernelSaveKeyCaptureForTraining();
    // Note [Which rebuild prunes a loaded network]: only here, and not for an evaluation.
    const bool previouslyPruning = std::exchange(pruningLoadedTrainingArtifacts, inferenceOnly && !placingForEvaluation);
    // The pruning flag exchanged above applies only while the graph is connected; both ways out of
    // this block put the old value back.
    try {
        // Note [Freezing per mode]: an inference freeze skipped the training checks.
        const bool frozenForThisMode = frozen && !(frozenForInference && !inferenceOnly) &&
                                       frozenWithoutTrainingArtifacts == prunesLoadedTrainingArtifacts(inferenceOnly);
        // A training placement after an inference freeze connects again, as does a change in
        // whether loaded training artifacts are pruned. A second placement in the same mode reuses
        // the graph, unless a load cleared frozen in between.
        if (!frozenForThisMode) {
            const StatusCode status = connect(inferenceOnly);
            if (status != StatusCode::SUCCESS)
                throw std::logic_error("Network graph is invalid:\n" + graphValidationFailureMessage(status));
            VEXA_CHECK(frozen);
        }
    } catch (...) {
        pruningLoadedTrainingArtifacts = previouslyPruning;
        throw;
    }
    pruningLoadedTrainingArtifacts = previouslyPruning;
    // Decided once, so that marking and both clearing paths agree. An inference placement never
    // resets optimizers.
    const bool initializeOptimizersAsNew = !inferenceOnly && (optimizerResetPending || !optimizerResetLayerIds.empty());

    // Placement is limited to one stamp on GPU 0: zero stamps or an empty device list means no
    // preference, and the only other values accepted are 1 and {0}.
    VEXA_CHECK(forcedNumStampsPerGpu == 0 || forcedNumStampsPerGpu == 1);
    const std::vector<int> gpu0 = {0};
    VEXA_CHECK(forcedDevices == gpu0 || forcedDevices.empty());
    const std::vector<int> devices = gpu0;
    const std::vector<uint32_t> stampsPerDevice(devices.size(), 1);

    // A local object whose session lasts until place returns or throws. Being declared before the
    // pools and stamps, it is destroyed after them.
    VexaImplementation::GpuMemoryDiagnosticsPlacementSession diagnostics(
        "network=" + networkName + " batch_size=" + std::to_string(batchSize) +
            " mode=" + (inferenceOnly ? "inference" : "training"),
        devices);
    std::vector<std::shared_ptr<VexaImplementation::GradientUpdateStreamPool>> pools;
    for (int device : devices) {
        VEXA_CHECK(device >= 0);
        // One pool for each device, passed to every stamp made there.
        pools.push_back(std::make_shared<VexaImplementation::GradientUpdateStreamPool>(static_cast<uint32_t>(device)));
    }

    // Must precede stamping, because the stamped optimizers take the mark into account when they
    // are created.
    if (initializeOptimizersAsNew)
        markOptimizersToInitializeAsNew();
    // Declared outside the try block so that the handler can still reach the stamps already made.
    std::vector<VexaImplementation::StampedNetwork> stampedNetworks;
    try {
        for (int device : devices)
            preOptimize(static_cast<uint32_t>(device), batchSize);
        for (size_t d = 0; d < devices.size(); ++d)
            for (uint32_t stamp = 0; stamp < stampsPerDevice[d]; ++stamp) {
                const StatusCode status = stampNetwork(static_cast<uint32_t>(devices[d]), initDoneEvents, batchSize,
                                                       stampedNetworks, pools[d], inferenceOnly, networkOutputsOnGpu);
                if (status != StatusCode::SUCCESS)
                    throw std::logic_error("Error when stamping network, error: " + statusCodeToString(status));
            }
        // The stamps move into the placed network, which holds them from here on.
        auto placed = std::make_shared<PlacedNetwork>(networkName, *this, std::move(stampedNetworks));
        // Set only once placement has succeeded; from then on load refuses this network.
        placedOnce = true;
        if (initializeOptimizersAsNew)
            clearOptimizersInitializeAsNew();
        return placed;
    } catch (...) {
        // Stamps made so far hold device memory that only cleaning frees.
        for (VexaImplementation::StampedNetwork &stamp : stampedNetworks)
            stamp.clearNoThrow();
        if (initializeOptimizersAsNew)
            clearOptimizersInitializeAsNew();
        throw;
    }
}

// An inference placement that keeps loaded training artifacts: placingForEvaluation makes place
// leave its pruning flag off, so evaluating does not strip what a later training placement needs.
std::shared_ptr<PlacedNetwork> Network::placeForEvaluation(uint32_t batchSize,
                                                           std::vector<VexaImplementation::Event> &initDoneEvents) {
    // The previous value is restored on success and on failure, instead of plain false, so a call
    // made while the flag is already set leaves it set.
    const bool previous = std::exchange(placingForEvaluation, true);
    try {
        std::shared_ptr<PlacedNetwork> placed = place(batchSize, initDoneEvents, true, {}, 0, false);
        placingForEvaluation = previous;
        return placed;
    } catch (...) {
        placingForEvaluation = previous;
        throw;
    }
}

}  // namespace Vexa
