// The demo's data step: the handwritten digits written as a dataset and read back in batches.
#include "demo/DigitsDemo.h"

#include "DeepLearning/Api/Data/BatchPolicy.h"
#include "DeepLearning/Api/Data/BatchSession.h"
#include "demo/DigitsDataset.h"
#include "demo/DigitsTraining.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace VexaDemo {

namespace {

constexpr uint64_t SPLIT_SEED = 20270101;
constexpr uint64_t BATCH_SIZE = 32;
constexpr uint32_t TRAINING_EPOCHS = 10;
// What ten epochs must reach on the validation split. Over 150 runs (each from its own clock-seeded
// weights, zero biases) the accuracy came out between 95.0% and 97.8% and the loss between 0.086
// and 0.121. The accuracy swings by a few images from one epoch to the next, so its line lies seven
// images below the lowest seen; the loss swings little, and its line is still far from any run.
// Neither trips on a changed shuffle or an unlucky start, while a training that goes wrong fails
// both.
constexpr double MINIMUM_VALIDATION_ACCURACY = 0.93;
constexpr double MAXIMUM_VALIDATION_LOSS = 0.2;

/// A fresh folder under the system's temporary directory, removed with everything in it.
class TemporaryDirectory {
   public:
    TemporaryDirectory() {
        path = std::filesystem::temp_directory_path() / ("vexa-demo-" + std::to_string(::getpid()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;
    std::filesystem::path path;
};

}  // namespace

void digitsDemo() {
    const DigitsExamples digits = loadDigits(DIGITS_CSV_PATH);
    TemporaryDirectory folder;
    const std::shared_ptr<Vexa::FileDataset> dataset = writeDigitsDataset(digits, folder.path / "digits");
    const Vexa::DatasetSplitManifest splits = splitDigits(*dataset, SPLIT_SEED, 0.8);
    std::printf("Digits: %llu images scaled to %llux%llu, written as a dataset; split %llu train / %llu validate\n",
                static_cast<unsigned long long>(digits.count), static_cast<unsigned long long>(DIGITS_IMAGE_SIDE),
                static_cast<unsigned long long>(DIGITS_IMAGE_SIDE),
                static_cast<unsigned long long>(splits.getTrain().size()),
                static_cast<unsigned long long>(splits.getValidation("validate").size()));

    const std::shared_ptr<Vexa::BatchSession> session = dataset->openBatchSession(
        splits, Vexa::BatchPolicy(BATCH_SIZE, true, SPLIT_SEED), Vexa::DatasetAccessPolicy{}, 2,
        VexaImplementation::allFieldRequirementsOrThrow(dataset->getSchema()));
    // Every image of the epoch comes back once, with a one-hot label that matches its class.
    const uint64_t numBatches = session->getNumBatchesPerEpoch(ExampleType::TRAIN);
    uint64_t examplesSeen = 0;
    double pixelSum = 0.0;
    for (uint64_t b = 0; b < numBatches; ++b) {
        uint64_t batchNum = 0;
        Vexa::BatchLease lease = session->leaseBatch(ExampleType::TRAIN, batchNum);
        const Batch &batch = lease.get();
        const uint64_t valid = batch.getValidExampleCount().value_or(BATCH_SIZE);
        const float *examples = batch.getTensor("examples").getMemPtr<float>();
        const uint8_t *labels = batch.getTensor("labels").getMemPtr<uint8_t>();
        for (uint64_t e = 0; e < valid; ++e) {
            uint64_t hot = 0;
            for (uint64_t c = 0; c < DIGITS_NUM_CLASSES; ++c) hot += labels[e * DIGITS_NUM_CLASSES + c];
            if (hot != 1) throw std::runtime_error("A digits batch came back with a label that is not one-hot.");
            for (uint64_t p = 0; p < DIGITS_NUM_PIXELS; ++p) pixelSum += examples[e * DIGITS_NUM_PIXELS + p];
        }
        examplesSeen += valid;
    }
    session->cancel();
    if (examplesSeen != splits.getTrain().size())
        throw std::runtime_error("One training epoch of the digits did not return every training image once.");
    std::printf("Digits: one shuffled training epoch read back in %llu batches of %llu, mean grey level %.4f\n",
                static_cast<unsigned long long>(numBatches), static_cast<unsigned long long>(BATCH_SIZE),
                pixelSum / double(examplesSeen * DIGITS_NUM_PIXELS));

    std::printf("Training the single-layer fully connected network (784 -> 128 Relu -> 10) with Adam for %u epochs:\n",
                TRAINING_EPOCHS);
    const auto start = std::chrono::steady_clock::now();
    const DigitsTrainingOutcome outcome = trainDigits(dataset, splits, TRAINING_EPOCHS, folder.path / "saved");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("Digits: training loss %.4f in the first epoch, %.4f in the last; validation loss %.4f, accuracy %.2f%% "
                "(trained, evaluated, saved and reloaded in %.1f s)\n",
                outcome.firstEpochLoss, outcome.lastEpochLoss, outcome.reportedValidationLoss.value_or(NAN),
                100.0 * outcome.validationAccuracy, seconds);
    if (!(outcome.lastEpochLoss < 0.5 * outcome.firstEpochLoss))
        throw std::runtime_error("The training loss did not fall to half its first epoch's.");
    if (outcome.validationAccuracy < MINIMUM_VALIDATION_ACCURACY)
        throw std::runtime_error("The validation accuracy stayed below 93%.");
    if (!(outcome.reportedValidationLoss.value_or(NAN) <= MAXIMUM_VALIDATION_LOSS))
        throw std::runtime_error("The validation loss stayed above 0.2.");
    // The trainer's own validation pass of the last epoch ran on the same weights: its accuracy over
    // the split is the one counted here (one example apart at most, for a tie between two classes).
    if (!outcome.reportedValidationAccuracy.has_value() ||
        !(std::fabs(*outcome.reportedValidationAccuracy - outcome.validationAccuracy) * double(outcome.validationExamples) <= 1.0))
        throw std::runtime_error("The trainer's validation accuracy differs from the one counted from the predictions.");
    if (!outcome.reloadedPredictionsEqual)
        throw std::runtime_error("The saved and reloaded network predicted differently from the trained one.");
    std::printf("Digits: saved as an archive, reloaded and placed again: validation predictions equal bit for bit\n");
}

}  // namespace VexaDemo
