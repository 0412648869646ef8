// The demo's main job: train the example network on the digits, evaluate it, save and reload it.
#include "demo/DigitsTraining.h"

#include "DeepLearning/Api/Data/BatchPolicy.h"
#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Api/ExampleNetworks/SingleLayerFullyConnected.h"
#include "DeepLearning/Api/Initializers/UniformRandom.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Adam.h"
#include "DeepLearning/Api/Training/FinalEpochStatsAccumulator.h"
#include "DeepLearning/Api/Training/ForwardingTrainingObserver.h"
#include "DeepLearning/Api/Training/LineStatsReporter.h"
#include "DeepLearning/Api/Training/Trainer.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "demo/DigitsDataset.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

namespace VexaDemo {

namespace {

constexpr uint64_t DIGITS_TRAINING_BATCH_SIZE = 32;
constexpr uint64_t SHUFFLE_SEED = 7;
constexpr float LEARNING_RATE = 0.001f;

using VexaImplementation::Tensor;

/// The run a fit ended with, refused unless it completed with a training loss.
const Vexa::TrainingRunResult &completed(const Vexa::TrainingRunResult &result) {
    if (result.status != Vexa::TrainingRunStatus::COMPLETED)
        throw std::runtime_error("Training the digits network failed: " + result.errorMessage);
    if (!result.training.has_value() || !result.training->loss.has_value())
        throw std::runtime_error("Training the digits network reported no training loss.");
    return result;
}

/// A metric of a phase's figures: the trainer reports metrics by name among the scalars.
std::optional<double> metricOf(const std::optional<Vexa::TrainingStatsSnapshot> &phase, const char *name) {
    if (!phase.has_value())
        return std::nullopt;
    const auto found = phase->scalars.find(name);
    return found == phase->scalars.end() ? std::nullopt : std::optional(found->second);
}

/// A host copy of a network output.
Tensor onHost(const Tensor &tensor) {
    if (tensor.getPlacement().getMemDevice() == VexaImplementation::TensorPlacement::MemDevices::CPU)
        return tensor;
    Tensor host(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                tensor.getDescriptor());
    VexaImplementation::Stream stream(tensor.getPlacement().getDeviceNum());
    host.copyFromAsync(tensor, stream);
    stream.synchronize();
    return host;
}

/// The line reporter, followed after each phase by that phase's own figures: the reporter's last
/// line of a phase is the statistics of its last batch (7 examples for the digits' validation), so
/// the phase's loss and accuracy over all its examples are printed beside it.
class PhaseFiguresReporter : public Vexa::ForwardingTrainingObserver {
   public:
    explicit PhaseFiguresReporter(const Vexa::TrainingRuntimeConfig &runtime)
        : ForwardingTrainingObserver(std::make_shared<Vexa::LineStatsReporter>(
              runtime.statsIntervalSeconds, true, runtime.colorMode, runtime.outputMode)) {}

    void onTrainingEvent(const Vexa::TrainingEvent &event) override {
        const Vexa::TrainingEventPhase phase = event.stats.phase;
        if (event.kind == Vexa::TrainingEventKind::BATCH_COMPLETED)
            figures[phase] = accumulators[phase].update(event.stats);
        ForwardingTrainingObserver::onTrainingEvent(event);
        if (event.kind != Vexa::TrainingEventKind::PHASE_COMPLETED)
            return;
        const auto phaseFigures = figures.find(phase);
        if (phaseFigures == figures.end() || phaseFigures->second.epoch != event.stats.epoch)
            return;
        // The reporter writes through its own printer: its lines go out first.
        ForwardingTrainingObserver::flush();
        const Vexa::TrainingStatsSnapshot &stats = phaseFigures->second;
        const std::optional<double> accuracy = metricOf(stats, "accuracy");
        std::printf("  %-8s epoch %llu over its %llu examples: loss %.6f, accuracy %.4f\n",
                    Vexa::trainingPhaseName(phase), static_cast<unsigned long long>(stats.epoch),
                    static_cast<unsigned long long>(stats.epochExamplesThroughBatch), stats.loss.value_or(NAN),
                    accuracy.value_or(NAN));
    }

   private:
    std::map<Vexa::TrainingEventPhase, Vexa::FinalEpochStatsAccumulator> accumulators;
    std::map<Vexa::TrainingEventPhase, Vexa::TrainingStatsSnapshot> figures;
};

/// Every validation image's predictions, batch by batch, in the split's order.
struct ValidationPredictions {
    std::vector<float> predictions;
    uint64_t correct = 0;
    uint64_t count = 0;
};

ValidationPredictions predictValidation(Vexa::PlacedNetwork &placed, const Vexa::FileDataset &dataset,
                                        const Vexa::DatasetSplitManifest &splits) {
    const std::shared_ptr<Vexa::BatchSession> session = dataset.openBatchSession(
        splits, Vexa::BatchPolicy(DIGITS_TRAINING_BATCH_SIZE, false, std::nullopt), Vexa::DatasetAccessPolicy{}, 2,
        VexaImplementation::allFieldRequirementsOrThrow(dataset.getSchema()));
    ValidationPredictions result;
    const uint64_t numBatches = session->getNumBatchesPerEpoch(ExampleType::VALIDATE);
    for (uint64_t b = 0; b < numBatches; ++b) {
        uint64_t batchNum = 0;
        Vexa::BatchLease lease = session->leaseBatch(ExampleType::VALIDATE, batchNum);
        const Batch &batch = lease.get();
        const uint64_t valid = batch.getValidExampleCount().value_or(DIGITS_TRAINING_BATCH_SIZE);
        const Tensor predictions = onHost(placed.infer(batch).at("predictions"));
        const float *scores = predictions.getMemPtr<float>();
        const uint8_t *labels = batch.getTensor("labels").getMemPtr<uint8_t>();
        for (uint64_t e = 0; e < valid; ++e) {
            uint64_t best = 0;
            for (uint64_t c = 1; c < DIGITS_NUM_CLASSES; ++c)
                if (scores[e * DIGITS_NUM_CLASSES + c] > scores[e * DIGITS_NUM_CLASSES + best])
                    best = c;
            result.correct += labels[e * DIGITS_NUM_CLASSES + best] == 1 ? 1 : 0;
            result.predictions.insert(result.predictions.end(), scores + e * DIGITS_NUM_CLASSES,
                                      scores + (e + 1) * DIGITS_NUM_CLASSES);
        }
        result.count += valid;
    }
    session->cancel();
    return result;
}

}  // namespace

DigitsTrainingOutcome trainDigits(const std::shared_ptr<Vexa::FileDataset> &dataset,
                                  const Vexa::DatasetSplitManifest &splits, uint32_t epochs,
                                  const std::filesystem::path &saveDirectory) {
    if (epochs < 2)
        throw std::invalid_argument("The digits training needs at least two epochs to show the loss falling.");
    // Zero biases: the example's default Glorot initializer draws each bias from +-1.73 (its fan-in
    // and fan-out are 1), which starts the loss above ln 10 and leaves runs far apart.
    auto network = std::make_shared<Vexa::Network>(Vexa::buildSingleLayerFullyConnected(
        {.biases = Vexa::UniformRandom::Builder().minValue(0.0f).maxValue(0.0f).build()}));
    Vexa::Adam::Builder().network(*network).alpha(LEARNING_RATE).build();
    auto data = std::make_shared<const Vexa::TrainingData>(
        dataset, splits, Vexa::BatchPolicy(DIGITS_TRAINING_BATCH_SIZE, true, SHUFFLE_SEED), Vexa::DatasetAccessPolicy{},
        "digits");
    // The statistics lines show the accuracy beside the loss.
    Vexa::TrainingRuntimeConfig runtime;
    runtime.requestedStatNames = {"loss", "accuracy"};
    const auto reporter = std::make_shared<PhaseFiguresReporter>(runtime);
    Vexa::Trainer trainer =
        Vexa::Trainer::Builder().network(network).trainingData(data).runtimeConfig(runtime).observer(reporter).build();

    // The first epoch alone, then the rest: the second fit continues the epoch count.
    DigitsTrainingOutcome outcome;
    outcome.firstEpochLoss = *completed(trainer.fit(1)).training->loss;
    const Vexa::TrainingRunResult last = completed(trainer.fit(epochs - 1));
    outcome.lastEpochLoss = *last.training->loss;
    outcome.reportedTrainingAccuracy = metricOf(last.training, "accuracy");
    if (last.validation.has_value())
        outcome.reportedValidationLoss = last.validation->loss;
    outcome.reportedValidationAccuracy = metricOf(last.validation, "accuracy");

    const std::shared_ptr<Vexa::PlacedNetwork> &placed = trainer.getPlacedNetwork();
    if (placed == nullptr)
        throw std::runtime_error("The trainer kept no placed network after the fit.");
    const ValidationPredictions trained = predictValidation(*placed, *dataset, splits);
    outcome.validationAccuracy = trained.count == 0 ? 0.0 : double(trained.correct) / double(trained.count);
    outcome.validationExamples = trained.count;

    // Saved with its trained weights, loaded into a fresh network and placed for inference, it must
    // predict exactly what the trained network does.
    trainer.saveModel(saveDirectory.string(), true, false);
    Vexa::Network loaded(network->getNetworkName());
    loaded.load(saveDirectory.string());
    std::vector<VexaImplementation::Event> initialized;
    const std::shared_ptr<Vexa::PlacedNetwork> reloaded = loaded.place(DIGITS_TRAINING_BATCH_SIZE, initialized, true);
    for (VexaImplementation::Event &event : initialized)
        event.synchronize();
    const ValidationPredictions again = predictValidation(*reloaded, *dataset, splits);
    outcome.reloadedPredictionsEqual =
        again.predictions.size() == trained.predictions.size() &&
        std::memcmp(again.predictions.data(), trained.predictions.data(), trained.predictions.size() * sizeof(float)) == 0;
    return outcome;
}

}  // namespace VexaDemo
