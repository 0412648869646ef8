// The trainer over the local executor: the restart watch ends a queued run from inside its event
// stream, and the next attempt starts afresh.
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Api/Training/Trainer.h"
#include "DeepLearning/Api/Training/TrainerControlExceptions.h"
#include "Support/ThrownText.h"
#include "Training/Trainer/TrainerTestSupport.h"
#include "TrainingExecutor/ExecutorTestSupport.h"

#include <gtest/gtest.h>


using namespace Vexa;
using VexaTest::thrownText;

namespace {

/// Fields "x" and "labels" whose sessions are in-memory sessions over the manifest's split sizes:
/// every training batch has loss 1 and every validation batch loss 2.
class MemoryDataset : public TrainerTest::FieldDataset {
   public:
    // The 10 examples must agree with the manifest in memoryData(), whose validation rows 8 and 9
    // are the last of them.
    MemoryDataset() : FieldDataset(10) {}
    std::shared_ptr<BatchSession> openBatchSession(const DatasetSplitManifest &splits, const BatchPolicy &policy,
                                                   const DatasetAccessPolicy &, uint64_t,
                                                   const TrainingData::Requirements &) const override {
        // Only the batch size and the split sizes reach the session, here 4 training and 2
        // validation examples, so which rows a split holds makes no difference. Each call returns
        // a new session object.
        return std::make_shared<ExecutorTest::MemorySession>(
            policy.getBatchSize(), splits.getTrain().size(), splits.getValidation(splits.getDefaultValidationName()).size());
    }
};

std::shared_ptr<const TrainingData> memoryData() {
    // With a batch size of 1, the four training examples make four steps an epoch.
    return std::make_shared<TrainingData>(
        std::make_shared<MemoryDataset>(),
        DatasetSplitManifest(TrainerTest::ID, 10, ExampleIndexSet::contiguous(0, 4), {{"v", ExampleIndexSet::contiguous(8, 2)}},
                             "v", std::nullopt),
        BatchPolicy(1, false, std::nullopt), DatasetAccessPolicy{}, "memory");
}

/// x -> fully connected (4) -> categorical cross entropy against "labels".
std::shared_ptr<Network> classifier() {
    auto network = std::make_shared<Network>("classifier");
    const auto input = [&](const char *name) {
        return NetworkInput::Builder().network(*network).name(name).dimensions({4}).dataType(VexaImplementation::DataType::FP32).build()
            .getFeatureOutput()
            .value();
    };
    const Tensor x = input("x"), labels = input("labels");
    // The four output features must match the width of the "labels" input, since the loss compares
    // the two.
    const Tensor logits =
        FullyConnected::Builder().network(*network).featureInput(x).numOutputFeatures(4).noActivation().build().getFeatureOutput().value();
    const CategoricalCrossEntropy loss =
        CategoricalCrossEntropy::Builder().network(*network).predictions(logits).labels(labels).build();
    NetworkOutput::Builder().network(*network).name("loss").inputTensor(loss.getLoss()).build();
    return network;
}

// No executor is set, unlike in the scripted tests, so the trainer runs on its default one.
Trainer::Builder classifierTrainer(std::shared_ptr<TrainingObserver> observer) {
    return Trainer::Builder()
        .network(classifier())
        .trainingData(memoryData())
        .optimizer(Sgd::Builder().initialLearningRate(0.01f).build())
        .observer(std::move(observer));
}

}  // namespace

TEST(TrainerLocalExecutor, AFlatLossRestartsUntilTheConditionRunsOutOfRestarts) {
    Trainer trainer = classifierTrainer(std::make_shared<TrainerTest::CountingObserver>()).build();
    // A cross entropy against positive labels never reaches 0: no attempt can pass.
    TrainingRestartPolicy condition;
    // The training loss stays at 1, an improvement of 0% where 100% is demanded. The check after
    // epoch 1 therefore fails, the one allowed restart is used, the second attempt fails in the
    // same way, and 1 + 1 = 2 attempts are reported.
    condition.progress_check_epochs = 1;
    condition.progress_improvement_min_percentage = 100.0;
    condition.max_restarts = 1;
    TrainerFitOptions options;
    // The run is longer than the check at epoch 1, so the watch has to stop it midway and cannot
    // just judge a finished run.
    options.epochs = 2;
    options.restartConditions = {condition};
    // Running out of restarts leaves fit as an exception, not as a FAILED result.
    const std::string message = thrownText([&] { trainer.fit(options); });
    // rfind with position 0 can match only at the start, so this is a prefix test. It stops before
    // the first loss value, which keeps the number's formatting out of the check.
    EXPECT_EQ(message.rfind("run 'trainer' failed restart_condition (progress_check_epochs=1 "
                            "progress_improvement_min_percentage=100 max_restarts=1): training loss did not improve by "
                            "at least 100% by epoch 1 across 2 attempts (max_restarts=1). Progress by failed attempt: "
                            "attempt 1: first_step_loss=",
                            0),
              0u)
        << message;
    // The earlier attempt must stay in the report next to the last one.
    EXPECT_NE(message.find("; attempt 2: first_step_loss="), std::string::npos) << message;
    // Both attempts trained for an epoch, yet neither completed, so the trainer holds no network.
    EXPECT_EQ(trainer.getPlacedNetwork(), nullptr);
}
