// What the training-runs tests build runs from: small graph networks, trainers over a dataset that
// reads nothing, and an executor whose runs are scripted per run name.
#pragma once

#include "DeepLearning/Api/ExampleNetworks/FullyConnectedExampleNetwork.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Training/TrainingRuns.h"
#include "Training/Programs/ProgramTestNetworks.h"
#include "Training/Trainer/TrainerTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TrainingRunsTest {

using namespace Vexa;

/// Runs the body scripted for the request's run (by the order of calls per trainer) and fills the
/// output slots as a completed run would. The start-up hook is taken before the body runs.
class FunctionExecutor : public TrainingExecutor {
   public:
    using Body = std::function<void(const TrainingRunRequest &, TrainingObserver &)>;
    explicit FunctionExecutor(Body body = {}, Body beforeStartup = {})
        : body(std::move(body)), beforeStartup(std::move(beforeStartup)) {}

    void fit(const TrainingRunRequest &request, TrainingObserver &observer) override {
        if (beforeStartup)
            beforeStartup(request, observer);
        if (request.initialDeviceStartupSequencer)
            request.initialDeviceStartupSequencer([this] {
                if (startupAction)
                    startupAction();
            });
        if (body)
            body(request, observer);
        if (request.placedNetworkOut != nullptr)
            *request.placedNetworkOut = std::make_shared<PlacedNetwork>();
        if (request.selectedEpochOut != nullptr)
            *request.selectedEpochOut = request.initialCompletedEpochs + request.epochs;
    }

    Body body;
    Body beforeStartup;
    /// Runs inside the run's start-up turn.
    std::function<void()> startupAction;
};

/// {width} FP32 "examples" -> fully connected to {classes} -> categorical cross entropy against
/// {classes} UINT8 "labels"; outputs "predictions", "loss" and, when asked, "accuracy".
inline std::shared_ptr<Network> tinyNetwork(uint64_t width = 4, uint64_t classes = 3, bool withAccuracy = false,
                                            const std::string &name = "tiny") {
    FullyConnectedExampleNetwork description;
    description.name = name;
    description.examplesDimensions = {width};
    description.layers = {{static_cast<uint32_t>(classes), 0, FullyConnectedExampleLayer::Activation::NONE}};
    description.numClasses = classes;
    description.withAccuracy = withAccuracy;
    return std::make_shared<Network>(buildFullyConnectedExampleNetwork(description));
}

/// `rows` examples of dense fields "examples" (FP32 {width}) and "labels" (UINT8 {classes}) whose
/// sessions read nothing.
class TinyFieldDataset : public NamedDataset {
   public:
    TinyFieldDataset(uint64_t rows, uint64_t width, uint64_t classes)
        : rows(rows),
          schema({{0, "examples", VexaImplementation::DataType::FP32, {width}, DatasetFieldKind::DENSE},
                  {1, "labels", VexaImplementation::DataType::UINT8, {classes}, DatasetFieldKind::DENSE}}) {}
    const DatasetId &getId() const override { return TrainerTest::ID; }
    uint64_t getNumExamples() const override { return rows; }
    const DatasetSchema &getSchema() const override { return schema; }
    const DatasetField &getField(std::string_view name) const override { return schema.getField(name); }
    std::shared_ptr<BatchSession> openBatchSession(const DatasetSplitManifest &splits, const BatchPolicy &policy,
                                                   const DatasetAccessPolicy &, uint64_t depth,
                                                   const TrainingData::Requirements &) const override {
        return std::make_shared<TrainerTest::IdleSession>(policy.getBatchSize(), splits, depth);
    }

   private:
    uint64_t rows;
    DatasetSchema schema;
};

/// Ten examples: six train, the default validation population "v" (rows 8-9).
inline std::shared_ptr<const TrainingData> tinyData(uint64_t width = 4, uint64_t classes = 3) {
    return std::make_shared<TrainingData>(
        std::make_shared<TinyFieldDataset>(10, width, classes),
        DatasetSplitManifest(TrainerTest::ID, 10, ExampleIndexSet::contiguous(0, 6),
                             {{"v", ExampleIndexSet::contiguous(8, 2)}}, "v", std::nullopt),
        BatchPolicy(4, false, std::nullopt), DatasetAccessPolicy{}, "data");
}

/// A trainer of `network` with its own executor.
inline std::shared_ptr<Trainer> trainer(const std::shared_ptr<Network> &network,
                                        std::shared_ptr<TrainingExecutor> executor = std::make_shared<FunctionExecutor>(),
                                        std::optional<std::string> saveModelDir = std::nullopt) {
    Trainer::Builder builder;
    const TrainingRunInputSignature *examples = nullptr, *labels = nullptr;
    const std::vector<TrainingRunInputSignature> inputs = collectNetworkInputSignature(network);
    examples = findInputSignatureItem(inputs, "examples");
    labels = findInputSignatureItem(inputs, "labels");
    builder.network(network).executor(std::move(executor));
    if (examples != nullptr && labels != nullptr)
        builder.trainingData(tinyData(examples->dimensions.at(0), labels->dimensions.at(0)));
    else
        builder.trainingData(TrainerTest::trainingData());
    builder.observer(std::make_shared<TrainerTest::CountingObserver>());
    if (saveModelDir.has_value())
        builder.saveModelDir(*saveModelDir).saveModelOverwrite(true);
    return std::make_shared<Trainer>(builder.build());
}

inline TrainingRunsSpec spec(std::string name, std::shared_ptr<Trainer> trainer,
                             std::optional<std::string> group = std::nullopt, double weight = 1.0) {
    return {std::move(name), std::move(trainer), std::move(group), weight};
}

inline TrainerFitOptions epochs(uint32_t count) {
    TrainerFitOptions options;
    options.epochs = count;
    return options;
}

/// Keeps the test output quiet and readable: the progress lines go to standard error.
struct QuietStderr {
    QuietStderr() { testing::internal::CaptureStderr(); }
    ~QuietStderr() {
        if (!taken)
            testing::internal::GetCapturedStderr();
    }
    std::string take() {
        taken = true;
        return testing::internal::GetCapturedStderr();
    }
    bool taken = false;
};

}  // namespace TrainingRunsTest
