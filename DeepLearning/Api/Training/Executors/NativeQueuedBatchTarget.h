// What the queued scheduler needs of the network it submits batches to, and the adapter that answers
// it for a placed network.
#pragma once

#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Api/Training/Executors/GpuSubmitCoordinator.h"
#include "DeepLearning/Api/Training/Programs/StepCompilationTarget.h"
#include "DeepLearning/Implementation/Layers/MetricBatchStatisticTensors.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Event.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class Batch;

namespace Vexa {

class PlacedNetwork;

// Note [Queued batch target]
// The segment scheduler drives the stamps of a placed network through this narrow view: submit a
// bound batch to a stamp, ask for its logical work and its metric statistic tensors, and hold later
// writes of a slot back behind an event. The run uses the placed-network adapter below; tests put a
// scripted network here (one whose batches finish after a delay on an emulated stream), so the
// in-flight ring, the completion path and the windows are exercised without compiling kernels.
class NativeQueuedBatchTarget {
   public:
    using TensorMap = std::map<std::string, VexaImplementation::Tensor>;
    using EventMap = std::map<std::string, VexaImplementation::Event>;

    virtual ~NativeQueuedBatchTarget() = default;

    virtual uint32_t getNumStamps() const = 0;
    /// The GPU the stamp's work runs on.
    virtual int32_t getStampGpuNum(uint32_t stampIndex) const = 0;
    /// The stamp's network output names (one ready event each).
    virtual std::vector<std::string> getOutputNames(uint32_t stampIndex) const = 0;
    /// Sends one bound batch through the stamp (training work unless `inferenceOnly`, back-propagating
    /// from `trainingLossRoots`); fills `outputs` and `outputReadyEvents` and records into
    /// `batchDoneEvent` an event that completes when the batch's work on the stamp is done.
    /// Asynchronous; the bound batch's buffers may be read until that event completes.
    virtual void sendBatch(uint32_t stampIndex, const Batch &batch, const std::vector<Tensor> &trainingLossRoots,
                           TensorMap &outputs, EventMap &outputReadyEvents, bool inferenceOnly,
                           VexaImplementation::Event &batchDoneEvent, uint32_t slot) = 0;
    /// (floating-point operations, logical bytes) of one batch; throws when not known.
    virtual std::pair<uint64_t, uint64_t> getLogicalWork(uint32_t stampIndex, uint64_t validExamples,
                                                         bool training) const = 0;
    virtual std::map<std::string, VexaImplementation::MetricBatchStatisticTensors> getMetricStatisticTensorsForSlot(
        uint32_t stampIndex, uint32_t slot) const = 0;
    /// Later writes of the stamp's outputs and of the slot's metric statistics wait for `event`.
    virtual void extendWritableEvents(uint32_t stampIndex, VexaImplementation::Event event, uint32_t slot) = 0;
    /// Advances the optimizers' schedules before a training batch (once per GPU).
    virtual void updateHyperParameters(uint64_t epoch, uint64_t epochBatchNum, uint64_t batchesPerEpoch) = 0;
    /// Waits until every batch sent so far has finished (blocking).
    virtual void synchronize() = 0;
};

/// The run's target: the stamps of a placed network. Submissions go through the GPU submit
/// coordinator of the stamp's GPU unless coordinators are switched off.
class PlacedNetworkBatchTarget : public NativeQueuedBatchTarget {
   public:
    /// `placedNetwork` must not be null (failed check).
    explicit PlacedNetworkBatchTarget(std::shared_ptr<PlacedNetwork> placedNetwork);

    uint32_t getNumStamps() const override;
    int32_t getStampGpuNum(uint32_t stampIndex) const override;
    std::vector<std::string> getOutputNames(uint32_t stampIndex) const override;
    void sendBatch(uint32_t stampIndex, const Batch &batch, const std::vector<Tensor> &trainingLossRoots,
                   TensorMap &outputs, EventMap &outputReadyEvents, bool inferenceOnly,
                   VexaImplementation::Event &batchDoneEvent, uint32_t slot) override;
    std::pair<uint64_t, uint64_t> getLogicalWork(uint32_t stampIndex, uint64_t validExamples, bool training) const override;
    std::map<std::string, VexaImplementation::MetricBatchStatisticTensors> getMetricStatisticTensorsForSlot(
        uint32_t stampIndex, uint32_t slot) const override;
    void extendWritableEvents(uint32_t stampIndex, VexaImplementation::Event event, uint32_t slot) override;
    void updateHyperParameters(uint64_t epoch, uint64_t epochBatchNum, uint64_t batchesPerEpoch) override;
    void synchronize() override;

   private:
    std::shared_ptr<PlacedNetwork> placedNetwork;
    RunGpuSubmitCoordinators coordinators;
};

/// Step compilation against a placed network: interface tensors are the placed network's own (the
/// stamps know them by their original ids), and the network inputs are those of its stamps.
class PlacedNetworkCompilationTarget : public StepCompilationTarget {
   public:
    explicit PlacedNetworkCompilationTarget(PlacedNetwork &placedNetwork) : placedNetwork(placedNetwork) {}

    PlacedNetwork &getPlacedNetwork() override { return placedNetwork; }
    const Network &getNetwork() const override;
    std::vector<Tensor> resolveApiTensors(const std::vector<Tensor> &tensors) const override { return tensors; }
    bool hasNetworkInput(const std::string &name) const override;
    /// A stamp index out of range is a std::runtime_error.
    std::vector<std::string> getNetworkInputNames(uint32_t stampIndex) const override;

   private:
    PlacedNetwork &placedNetwork;
};

}  // namespace Vexa
