// What the executor tests run on: an in-memory batch session whose batches carry their own number,
// a scripted batch target (its batches finish after a delay on an emulated stream), a compiled
// plan over a test network, and a placeable network whose raw loss copies the labels, so every
// batch's loss is the label value the session chose.
#pragma once

#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedBatchTarget.h"
#include "DeepLearning/Api/Training/Programs/ExecutableTrainingPlan.h"
#include "DeepLearning/Api/Training/Programs/TrainingPhase.h"
#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"
#include "DeepLearning/Api/Training/TrainingObserver.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/HostFunction.h"
#include "Utilities/Common/Stream.h"

#include "Placement/PlacementTestLayers.h"
#include "Training/Programs/ProgramTestNetworks.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ExecutorTest {

using namespace Vexa;
using VexaImplementation::TensorPlacement;

inline VexaImplementation::Tensor hostTensor(std::vector<uint64_t> dims, float value) {
    VexaImplementation::Tensor tensor(TensorPlacement(TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(VexaImplementation::DataType::FP32, dims));
    for (uint64_t i = 0; i < tensor.getTotalNumElements(); ++i)
        tensor.getMemPtr<float>()[i] = value;
    return tensor;
}

/// Examples per split; batches of fields "x" (the batch's running number within its split) and
/// "labels" (`label` of split, epoch-relative batch and pass), both [batch, 4], backed by one source
/// resource. Records the threads that acquire and take back batches.
class MemorySession : public BatchSession {
   public:
    MemorySession(uint64_t batchSize, uint64_t trainExamples, uint64_t validateExamples, uint64_t testExamples = 0)
        : BatchSession(batchSize),
          examples{{ExampleType::TRAIN, trainExamples}, {ExampleType::VALIDATE, validateExamples},
                   {ExampleType::TEST, testExamples}} {
        setDatasetName("memory");
    }

    uint64_t getNumBatchesPerEpoch(ExampleType type) override {
        return (examples.at(type) + getBatchSize() - 1) / getBatchSize();
    }
    uint64_t getNumExamples(ExampleType type) override { return examples.at(type); }
    uint64_t getNextBatchNum(ExampleType type) override {
        std::lock_guard<std::mutex> lock(mutex);
        return next[type];
    }
    void cancel() override { cancelled = true; }
    Batch acquireBatch(ExampleType type, uint64_t &batchNum) override {
        if (cancelled)
            throw std::runtime_error("memory session cancelled");
        if (acquireFailure)
            acquireFailure(type);
        uint64_t number, pass, running;
        {
            std::lock_guard<std::mutex> lock(mutex);
            number = next[type];
            pass = passes[type];
            running = acquired[type]++;
            acquireThreads.insert(std::this_thread::get_id());
            next[type] = number + 1 == getNumBatchesPerEpoch(type) ? 0 : number + 1;
            if (next[type] == 0)
                ++passes[type];
        }
        batchNum = number;
        const uint64_t rows = getBatchSize();
        Batch batch;
        batch.insert("x", hostTensor({rows, 4}, static_cast<float>(running)));
        batch.insert("labels", hostTensor({rows, 4}, label(type, number, pass)));
        if (deviceStatistic) {
            // A GPU-resident statistic field; its value is the batch's running number too.
            VexaImplementation::Tensor device(TensorPlacement(TensorPlacement::MemDevices::GPU, 0),
                                              VexaImplementation::TensorDescriptor(VexaImplementation::DataType::FP32, {1}));
            VexaImplementation::Stream stream(0);
            device.copyFromAsync(hostTensor({1}, static_cast<float>(running)), stream);
            stream.synchronize();
            batch.insert("device_stat", device);
        }
        const uint64_t remaining = examples.at(type) - number * rows;
        if (remaining < rows)
            batch.setValidExampleCount(static_cast<uint32_t>(remaining));
        if (withSourceResources) {
            std::set<std::string> fields{"x", "labels"};
            if (deviceStatistic)
                fields.insert("device_stat");
            addBatchSourceResource(batch, fields, BatchSourceOwner([](std::vector<Event>) {}));
        }
        return batch;
    }
    /// Wrapped epochs of this session are the exact ones (its splits are whole batches in the tests).
    void setBatchTailModeForRuntimeImpl(VexaImplementation::BatchTailMode) override {}
    void recycleBatch(ExampleType, Batch &&batch) override {
        batch.strip();
        std::lock_guard<std::mutex> lock(mutex);
        ++recycled;
        recycleThreads.insert(std::this_thread::get_id());
    }

    std::function<float(ExampleType, uint64_t, uint64_t)> label = [](ExampleType type, uint64_t, uint64_t) {
        return type == ExampleType::TRAIN ? 1.0f : 2.0f;
    };
    /// Adds the GPU field "device_stat".
    bool deviceStatistic = false;
    /// Without them the scheduler cannot tell when the GPU has read a batch, so the lease is kept.
    bool withSourceResources = true;
    /// Runs before every acquisition (may throw).
    std::function<void(ExampleType)> acquireFailure;
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::map<ExampleType, uint64_t> examples;
    std::map<ExampleType, uint64_t> next, passes, acquired;
    uint64_t recycled = 0;
    std::set<std::thread::id> recycleThreads;
    std::set<std::thread::id> acquireThreads;
};

/// One stamp on GPU 0 with one output "score": each batch's score is its "x" value, written by a host
/// function on the target's own stream after `delay`. A batch whose x is in `withoutScore` leaves
/// "score" out of its outputs.
class ScriptedTarget : public NativeQueuedBatchTarget {
   public:
    uint32_t getNumStamps() const override { return 1; }
    int32_t getStampGpuNum(uint32_t) const override { return 0; }
    std::vector<std::string> getOutputNames(uint32_t) const override { return {"score"}; }

    void sendBatch(uint32_t, const Batch &batch, const std::vector<Tensor> &, TensorMap &outputs, EventMap &ready,
                   bool inferenceOnly, VexaImplementation::Event &done, uint32_t slot) override {
        const float x = batch.getTensor("x").getMemPtr<float>()[0];
        sends.push_back({x, inferenceOnly});
        while (scores.size() <= slot)
            scores.push_back(hostTensor({1}, -1.0f));
        if (auto writable = writableEvents.find(slot); writable != writableEvents.end())
            stream.waitEvent(writable->second);
        const int outstanding = ++inFlight;
        maxInFlight = std::max(maxInFlight.load(), outstanding);
        auto work = std::make_unique<Work>();
        work->out = scores[slot];
        work->value = x;
        work->delay = delay;
        work->inFlight = &inFlight;
        stream.enqueueHostFunction(&Work::run, work);
        stream.putEvent(done, false, true);
        if (withoutScore.count(static_cast<uint64_t>(x)) != 0)
            outputs.erase("score");
        else
            outputs["score"] = scores[slot];
        ready["score"] = done;
    }
    std::pair<uint64_t, uint64_t> getLogicalWork(uint32_t, uint64_t examples, bool) const override {
        return {examples * 10, examples * 4};
    }
    std::map<std::string, VexaImplementation::MetricBatchStatisticTensors> getMetricStatisticTensorsForSlot(
        uint32_t, uint32_t) const override {
        return {};
    }
    void extendWritableEvents(uint32_t, VexaImplementation::Event event, uint32_t slot) override {
        writableEvents[slot] = event;
    }
    void updateHyperParameters(uint64_t, uint64_t, uint64_t) override { ++hyperParameterUpdates; }
    void synchronize() override { stream.synchronize(); }

    struct Sent {
        float x;
        bool inferenceOnly;
    };
    std::vector<Sent> sends;
    std::set<uint64_t> withoutScore;
    std::chrono::microseconds delay{0};
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    int hyperParameterUpdates = 0;

   private:
    struct Work : VexaImplementation::HostFunctionArgsBase {
        VexaImplementation::Tensor out;
        float value = 0.0f;
        std::chrono::microseconds delay{0};
        std::atomic<int> *inFlight = nullptr;
        static void run(void *data) {
            auto *work = static_cast<Work *>(data);
            if (work->delay.count() > 0)
                std::this_thread::sleep_for(work->delay);
            work->out.getMemPtr<float>()[0] = work->value;
            --*work->inFlight;
        }
    };
    VexaImplementation::Stream stream{0};
    std::vector<VexaImplementation::Tensor> scores;
    std::map<uint32_t, VexaImplementation::Event> writableEvents;
};

/// A plan of one step over the program tests' loss network (inputs "x" and "labels") repeated
/// `repeatCount` times, compiled without stamping.
inline std::shared_ptr<const ExecutableTrainingPlan> scriptedPlan(unsigned int repeatCount = 1) {
    static ProgramTest::PhaseNetwork network = ProgramTest::lossNetwork("x");
    ProgramTest::ScriptedPlacement placement(network.network);
    auto phase = std::make_shared<TrainingPhase>("p", network.network, true);
    TrainingStep step("s", {phase}, nullptr, {}, repeatCount, TrainingStep::GradientClearPolicy::CLEAR_BEFORE_STEP, {},
                      true);
    std::vector<StepExecutable> steps;
    steps.emplace_back(step, placement, true);
    return std::make_shared<ExecutableTrainingPlan>(std::move(steps));
}

/// Copies its input on; its stamp cannot run a batch shorter than the placed batch size.
class FullBatchRelay : public Vexa::Layer {
   public:
    FullBatchRelay(Tensor input, Tensor output) {
        featureInput = input;
        featureOutput = output;
        initialized = true;
    }
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<FullBatchRelay>(*this); }
    std::string getLayerType() const override { return "FullBatchRelay"; }
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement,
                                                     std::shared_ptr<VexaImplementation::Layer> driving,
                                                     std::shared_ptr<Vexa::Layer> drivingApiLayer, Tensor tensor,
                                                     bool inferenceOnly) const override {
        auto physical = std::make_shared<PlacementTest::CopyLayer>();
        physical->partialBatches = false;
        physical->setConstructForInferenceOnly(inferenceOnly);
        Vexa::Layer::connectTwoLayers(driving, physical, drivingApiLayer, nullptr, tensor);
        return physical;
    }
};

/// x -> weights -> "prediction"; the copy loss of (prediction, labels) exported as "loss".
struct CopyLossNetwork {
    std::shared_ptr<PlacementTest::Graph> graph = std::make_shared<PlacementTest::Graph>();
    std::shared_ptr<Network> network{graph, &graph->network};

    /// `fullBatchesOnly` puts a layer that needs full batches behind the weights.
    explicit CopyLossNetwork(bool fullBatchesOnly = false) {
        const Tensor x = graph->input("x");
        const Tensor labels = graph->input("labels");
        Tensor prediction = graph->weights(x);
        if (fullBatchesOnly) {
            const Tensor relayed = PlacementTest::tensor(prediction.getDimensions());
            FullBatchRelay(prediction, relayed).addToNetwork(&graph->network);
            prediction = relayed;
        }
        graph->output("prediction", prediction);
        graph->output("loss", graph->loss(prediction, labels));
    }

    /// The program a request runs over this network: the default single-network program.
    std::shared_ptr<TrainingProgram> program() const {
        auto phase = std::make_shared<TrainingPhase>("default_phase", network, true);
        auto step = std::make_shared<TrainingStep>("default", std::vector<std::shared_ptr<TrainingPhase>>{phase}, nullptr,
                                                   std::vector<ParameterReference>{}, 1,
                                                   TrainingStep::GradientClearPolicy::CLEAR_BEFORE_STEP,
                                                   std::vector<TrainingInputBinding>{}, true);
        return std::make_shared<TrainingProgram>(std::vector<std::shared_ptr<TrainingStep>>{step});
    }
};

/// Keeps every event; `onEvent` may act on one (set a token, raise SIGINT, throw).
class RecordingObserver : public TrainingObserver {
   public:
    void onTrainingEvent(const TrainingEvent &event) override {
        events.push_back(event);
        if (onEvent)
            onEvent(event);
    }
    void flush() override {}
    void close() override {}

    /// One letter per event: S run started, P phase started, B batch, C phase completed, E run ended.
    std::string kinds() const {
        std::string text;
        for (const TrainingEvent &event : events)
            text += "SPBCE"[static_cast<int>(event.kind)];
        return text;
    }

    std::vector<TrainingEvent> events;
    std::function<void(const TrainingEvent &)> onEvent;
};

}  // namespace ExecutorTest
