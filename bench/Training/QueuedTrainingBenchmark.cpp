// One epoch of 2^14 batches of 32 examples through a one-layer fully connected regression (16 -> 1,
// mean squared error, SGD) with Trainer::fit, the data read from a written dataset on the host:
// the local (queued) executor, the debug-synchronous executor and PyTorch's eager loop over the
// same batches prebuilt in memory, in one run. The work per batch is tiny, so this measures the
// per-batch cost of each framework.
#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Api/Initializers/UniformRandom.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Api/Training/LocalTrainingExecutor.h"
#include "DeepLearning/Api/Training/Trainer.h"
#include "DeepLearning/Api/Training/TrainingObserver.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

using namespace Vexa;
using VexaImplementation::DataType;

namespace {

// 2^14 = 16,384 batches of 32 give 524,288 training examples. The example count is derived, so
// changing the batch size or the batch count keeps the epoch a whole number of batches.
constexpr uint64_t kQueuedTrainingBenchmarkFeatures = 16, kBatch = 32, kBatches = 1u << 14,
                   kQueuedTrainingBenchmarkExamples = kBatch * kBatches;
/// A small validation population, so that the epoch also holds a validation pass.
constexpr uint64_t kQueuedTrainingBenchmarkValidationExamples = 1024;

// Drops every event, so that printing or storing progress adds nothing to the measured per-batch
// cost.
class SilentObserver : public TrainingObserver {
   public:
    void onTrainingEvent(const TrainingEvent &) override {}
    void flush() override {}
    void close() override {}
};

// Writes the training rows followed by the validation rows, 525,312 in all, and opens the result
// for reading. The seed is fixed, so repeated runs on one platform see the same data. Everything
// is held in memory first: the features alone take about 34 MB.
std::shared_ptr<FileDataset> writeRegressionDataset(const std::filesystem::path &directory) {
    std::mt19937 random(3);
    std::normal_distribution<float> normal;
    constexpr uint64_t rows = kQueuedTrainingBenchmarkExamples + kQueuedTrainingBenchmarkValidationExamples;
    std::vector<float> x(rows * kQueuedTrainingBenchmarkFeatures), y(rows, 0.0f);
    // The inner assignment stores the drawn feature and yields it for the sum, so y must start at
    // zero. The label is an exact linear function of the features with weight f/16 - 0.5: -0.5 for
    // feature 0, 0 for feature 8, 0.4375 for feature 15. One linear layer can therefore fit it.
    for (uint64_t e = 0; e < rows; ++e)
        for (uint64_t f = 0; f < kQueuedTrainingBenchmarkFeatures; ++f)
            y[e] += (x[e * kQueuedTrainingBenchmarkFeatures + f] = normal(random)) *
                    (static_cast<float>(f) / kQueuedTrainingBenchmarkFeatures - 0.5f);
    // A folder left by an earlier process with the same id would otherwise mix with the new files.
    std::filesystem::remove_all(directory);
    // The layout gives shapes per example, while the arrays written below carry the row count as
    // their leading dimension.
    const DatasetLayout layout = DatasetLayout::fromTensorShapes(
        {{"x", {kQueuedTrainingBenchmarkFeatures}, DataType::FP32}, {"y", {1}, DataType::FP32}});
    DatasetWriter writer(directory, layout, 65536, rows, false);
    writer.writeIndexedExamples(
        {{"x", {DataType::FP32, {rows, kQueuedTrainingBenchmarkFeatures}, x.data(), x.size() * sizeof(float)}},
         {"y", {DataType::FP32, {rows, 1}, y.data(), y.size() * sizeof(float)}}});
    // The writer is closed before the dataset is opened, so the reader finds finished files.
    writer.close();
    return FileDataset::open(directory);
}

// One linear layer of 16 weights and a bias with its loss and optimizer, ready to train. The input
// names "x" and "y" must equal the field names in writeRegressionDataset.
std::shared_ptr<Network> regression() {
    auto network = std::make_shared<Network>("regression");
    const Tensor x = NetworkInput::Builder()
                         .network(*network)
                         .name("x")
                         .dimensions({kQueuedTrainingBenchmarkFeatures})
                         .dataType(DataType::FP32)
                         .build()
                         .getFeatureOutput()
                         .value();
    const Tensor y =
        NetworkInput::Builder().network(*network).name("y").dimensions({1}).dataType(DataType::FP32).build().getFeatureOutput().value();
    // Weights start uniformly between -0.1 and 0.1. The bias range is 0 to 0, so the bias starts
    // at exactly zero.
    const Tensor prediction = FullyConnected::Builder()
                                  .network(*network)
                                  .featureInput(x)
                                  .numOutputFeatures(1)
                                  .hasBias(true)
                                  .noActivation()
                                  .weightsInitializer(std::make_shared<UniformRandom>(-0.1f, 0.1f))
                                  .biasInitializer(std::make_shared<UniformRandom>(0.0f, 0.0f))
                                  .build()
                                  .getFeatureOutput()
                                  .value();
    const MSE loss = MSE::Builder().network(*network).predictions(prediction).labels(y).reportsBatchLoss().build();
    NetworkOutput::Builder().network(*network).name("loss").inputTensor(loss.getLoss()).dataType(DataType::FP32).build();
    // The learning rate equals the one in the PyTorch script, so both sides run the same plain SGD
    // update.
    Sgd::Builder().network(*network).initialLearningRate(0.01f).build();
    return network;
}

// Builds a new network and trainer on each call, so no executor continues from weights another one
// trained. Only the dataset is shared between calls.
double fitSeconds(const std::shared_ptr<TrainingData> &data, std::shared_ptr<TrainingExecutor> executor) {
    Trainer trainer = Trainer::Builder()
                          .network(regression())
                          .trainingData(data)
                          .observer(std::make_shared<SilentObserver>())
                          .executor(std::move(executor))
                          .build();
    // A short fit first, so that kernel compilation and first-use allocations stay out of the time.
    TrainerFitOptions warmUp;
    warmUp.epochs = 1;
    // 64 batches are 2,048 examples, a small fraction of the 16,384 batches timed afterwards. The
    // warm-up does update the weights, which leaves the amount of work per batch unchanged.
    warmUp.maxTrainingBatchesPerEpoch = 64;
    trainer.fit(warmUp);
    // Only this call is timed: 16,384 training batches and the validation pass over 1,024
    // examples, which is 32 batches.
    return VexaBench::secondsOf([&] { trainer.fit(1); });
}

/// PyTorch's best time for the same epoch (Linear(16, 1), MSELoss, SGD) over the swept thread
/// counts, batches prebuilt in memory; its seconds are -1 when torch cannot be imported.
VexaBench::PeerBest torchEpochSeconds() {
    // The sizes are spliced in from the constants above, giving xs the shape 16384x32x16, so both
    // sides keep the same batch shapes. The script uses torch and time without importing them and
    // relies on bestTorchRun for that. One epoch runs untimed, then the second is timed and its
    // seconds are printed. This epoch holds training steps only, with no validation pass.
    return VexaBench::bestTorchRun("the tiny regression epoch",
                                   "torch.manual_seed(0)\n"
                                   "n=" +
                                       std::to_string(kBatches) +
                                       "\n"
                                       "xs=torch.randn(n," +
                                       std::to_string(kBatch) + "," + std::to_string(kQueuedTrainingBenchmarkFeatures) +
                                       ")\n"
                                       "ys=torch.randn(n," +
                                       std::to_string(kBatch) +
                                       ",1)\n"
                                       "m=torch.nn.Linear(" +
                                       std::to_string(kQueuedTrainingBenchmarkFeatures) +
                                       ",1)\n"
                                       "f=torch.nn.MSELoss()\n"
                                       "o=torch.optim.SGD(m.parameters(),lr=0.01)\n"
                                       "def epoch():\n"
                                       " for i in range(n):\n"
                                       "  o.zero_grad(); l=f(m(xs[i]),ys[i]); l.backward(); o.step()\n"
                                       "epoch()\n"
                                       "t=time.perf_counter(); epoch(); print(time.perf_counter()-t)\n");
}

// The dataset is written once, before the loop, and both fits read it. The results are kept in
// variables and reported as counters, because one pass of the loop holds three separate
// measurements.
void BM_OneEpochOfTinyBatches(benchmark::State &state) {
    // The process id keeps two benchmark runs on the same machine from deleting each other's
    // files.
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("vexa-bench-queued-" + std::to_string(::getpid()));
    std::shared_ptr<FileDataset> dataset = writeRegressionDataset(directory);
    // Rows 0 to 524,287 train and rows 524,288 to 525,311 validate, so the two sets do not
    // overlap. The second argument of contiguous is a count, not an end. Both counts are multiples
    // of 32, so no batch is short.
    auto data = std::make_shared<TrainingData>(
        dataset,
        DatasetSplitManifest(
            *dataset, ExampleIndexSet::contiguous(0, kQueuedTrainingBenchmarkExamples),
            ExampleIndexSet::contiguous(kQueuedTrainingBenchmarkExamples, kQueuedTrainingBenchmarkValidationExamples),
            std::nullopt),
        BatchPolicy(kBatch, false, std::nullopt), DatasetAccessPolicy{}, "regression");
    double queued = 0, synchronous = 0;
    VexaBench::PeerBest torch;
    // Each pass overwrites the three results, so with more than one iteration the counters would
    // show the last pass only.
    for (auto _ : state) {
        queued = fitSeconds(data, std::make_shared<LocalTrainingExecutor>());
        synchronous = fitSeconds(data, std::make_shared<DebugSynchronousTrainingExecutor>());
        torch = torchEpochSeconds();
    }
    // Training examples per second of the whole fit (its validation pass included).
    state.counters["queued_examples_per_s"] = kQueuedTrainingBenchmarkExamples / queued;
    state.counters["synchronous_examples_per_s"] = kQueuedTrainingBenchmarkExamples / synchronous;
    // Above 1 the queued executor is faster: 3 s synchronous against 2 s queued gives 1.5.
    state.counters["synchronous_over_queued"] = synchronous / queued;
    // Without torch the seconds are -1, which would turn into negative rates, so the counters are
    // left out instead.
    if (torch.found()) {
        state.counters["torch_examples_per_s"] = kQueuedTrainingBenchmarkExamples / torch.first();
        state.counters["torch_threads"] = torch.threads;
        // Seconds over seconds, so a value above 1 means the queued fit finished sooner than
        // PyTorch.
        state.counters["torch_over_queued"] = torch.first() / queued;
    }
    // The folder is removed only after the loop, since both fits read their batches from it.
    std::filesystem::remove_all(directory);
}

}  // namespace

// The count is fixed at one because a single pass already holds two full fits and the PyTorch
// thread sweep. The time the library prints covers all of that, warm-ups included, so the counters
// are the figures to compare.
BENCHMARK(BM_OneEpochOfTinyBatches)->Iterations(1)->Unit(benchmark::kSecond);
