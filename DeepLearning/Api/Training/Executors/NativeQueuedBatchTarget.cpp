// The placed network as the queued scheduler's batch target and as a step compilation target.
#include "DeepLearning/Api/Training/Executors/NativeQueuedBatchTarget.h"

#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace Vexa {

// Adapts a placed network to two views: the batch target the queued scheduler drives, and the
// target that step compilation queries. Most calls are passed on to the placed network or to one
// of its stamps. Batch submission takes a longer path: the stamp's GPU is looked up first, and the
// submission then runs through the coordinator held for that GPU. The compilation target only
// borrows its network by reference, while the batch target shares ownership.
PlacedNetworkBatchTarget::PlacedNetworkBatchTarget(std::shared_ptr<PlacedNetwork> placedNetworkIn)
    : placedNetwork(std::move(placedNetworkIn)) {
    // Tests the member, because the parameter has already been moved from and is null here.
    VEXA_CHECK(placedNetwork != nullptr);
}

uint32_t PlacedNetworkBatchTarget::getNumStamps() const { return placedNetwork->getNumStamps(); }

int32_t PlacedNetworkBatchTarget::getStampGpuNum(uint32_t stampIndex) const {
    // The GPU is read from the stream of the stamp's first input, so a stamp without inputs fails
    // the check below. Every batch sent passes through here.
    VexaImplementation::StampedNetwork &stamp = placedNetwork->getStampedNetwork(stampIndex);
    VEXA_CHECK(!stamp.inputs.empty());
    VEXA_CHECK(stamp.inputs.front() != nullptr);
    return stamp.inputs.front()->getStream().getGpuNum();
}

std::vector<std::string> PlacedNetworkBatchTarget::getOutputNames(uint32_t stampIndex) const {
    std::vector<std::string> names;
    for (VexaImplementation::NetworkOutput *output : placedNetwork->getStampedNetwork(stampIndex).outputs) {
        VEXA_CHECK(output != nullptr);
        names.push_back(output->getName());
    }
    return names;
}

void PlacedNetworkBatchTarget::sendBatch(uint32_t stampIndex, const Batch &batch,
                                         const std::vector<Tensor> &trainingLossRoots, TensorMap &outputs,
                                         EventMap &outputReadyEvents, bool inferenceOnly,
                                         VexaImplementation::Event &batchDoneEvent, uint32_t slot) {
    // Capturing by reference is sound only because the coordinators' submit blocks until this task
    // has run, even when it runs on another thread. Making that call return early would leave the
    // references dangling.
    auto submit = [&]() -> VexaImplementation::Event {
        // This overload takes no loss roots, so trainingLossRoots is ignored for an inference
        // batch.
        if (inferenceOnly)
            return placedNetwork->submitBatch(stampIndex, batch, outputs, outputReadyEvents, true, &batchDoneEvent, false,
                                              nullptr, slot);
        return placedNetwork->submitBatch(stampIndex, batch, outputs, outputReadyEvents, false, trainingLossRoots,
                                          &batchDoneEvent, false, nullptr, slot);
    };
    // The returned Event is dropped, since the caller follows completion through batchDoneEvent.
    // An exception thrown by submitBatch is rethrown here, on the calling thread.
    coordinators.submit(getStampGpuNum(stampIndex), submit);
}

std::pair<uint64_t, uint64_t> PlacedNetworkBatchTarget::getLogicalWork(uint32_t stampIndex, uint64_t validExamples,
                                                                      bool training) const {
    return placedNetwork->getStampedNetwork(stampIndex).getLogicalWorkCurrentBatch(validExamples, true, training);
}

std::map<std::string, VexaImplementation::MetricBatchStatisticTensors>
PlacedNetworkBatchTarget::getMetricStatisticTensorsForSlot(uint32_t stampIndex, uint32_t slot) const {
    return placedNetwork->getMetricBatchStatisticTensorsForSlot(stampIndex, slot);
}

void PlacedNetworkBatchTarget::extendWritableEvents(uint32_t stampIndex, VexaImplementation::Event event, uint32_t slot) {
    // Outputs and metric statistics are held back by separate calls. Both are needed: with only
    // one of them, a later batch could overwrite the other's tensors while a reader behind the
    // event still uses them.
    placedNetwork->extendOutputWritableEvents(stampIndex, event, slot);
    placedNetwork->extendMetricStatisticWritableEvents(stampIndex, event, slot);
}

void PlacedNetworkBatchTarget::updateHyperParameters(uint64_t epoch, uint64_t epochBatchNum, uint64_t batchesPerEpoch) {
    Optimizer::updateHyperParameters(placedNetwork.get(), epoch, epochBatchNum, batchesPerEpoch);
}

void PlacedNetworkBatchTarget::synchronize() { placedNetwork->synchronize(); }

const Network &PlacedNetworkCompilationTarget::getNetwork() const { return placedNetwork.getNetwork(); }

bool PlacedNetworkCompilationTarget::hasNetworkInput(const std::string &name) const {
    // One stamp having the input is enough, so a name accepted here may still be missing from the
    // name list of another stamp.
    for (uint32_t stamp = 0; stamp < placedNetwork.getNumStamps(); ++stamp)
        if (placedNetwork.getStampedNetwork(stamp).inputNamed.count(name) != 0)
            return true;
    return false;
}

std::vector<std::string> PlacedNetworkCompilationTarget::getNetworkInputNames(uint32_t stampIndex) const {
    // Checked before the stamp is fetched; with two stamps, indices 0 and 1 pass and 2 throws.
    if (stampIndex >= placedNetwork.getNumStamps())
        throw std::runtime_error("PlacedNetwork stamp index out of range while listing network inputs.");
    std::vector<std::string> names;
    for (const auto &[name, input] : placedNetwork.getStampedNetwork(stampIndex).inputNamed)
        names.push_back(name);
    return names;
}

}  // namespace Vexa
