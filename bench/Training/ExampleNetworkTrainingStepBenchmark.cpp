// Training steps of the demo's example network (784 -> 128 Relu -> 10, categorical cross entropy,
// Adam) through Trainer::fit with the local executor, data read from a written dataset, beside
// PyTorch's eager loop over the same shapes prebuilt in memory, at batch 32 (the demo's) and 256.
#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Api/ExampleNetworks/SingleLayerFullyConnected.h"
#include "DeepLearning/Api/Optimizers/Adam.h"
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

constexpr uint64_t kFeatures = 784, kClasses = 10, kExamples = 1u << 14;
/// A small validation population: the trainer's epoch holds a validation pass.
constexpr uint64_t kValidationExamples = 512, kRows = kExamples + kValidationExamples;

class SilentObserver : public TrainingObserver {
   public:
    void onTrainingEvent(const TrainingEvent &) override {}
    void flush() override {}
    void close() override {}
};

std::shared_ptr<FileDataset> writeImages(const std::filesystem::path &directory) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> grey(0.0f, 1.0f);
    std::vector<float> examples(kRows * kFeatures);
    std::vector<uint8_t> labels(kRows * kClasses, 0);
    for (float &value : examples)
        value = grey(random);
    for (uint64_t e = 0; e < kRows; ++e)
        labels[e * kClasses + random() % kClasses] = 1;
    std::filesystem::remove_all(directory);
    const DatasetLayout layout = DatasetLayout::fromTensorShapes(
        {{"examples", {kFeatures}, DataType::FP32}, {"labels", {kClasses}, DataType::UINT8}});
    DatasetWriter writer(directory, layout, 65536, kRows, false);
    writer.writeIndexedExamples(
        {{"examples", {DataType::FP32, {kRows, kFeatures}, examples.data(), examples.size() * sizeof(float)}},
         {"labels", {DataType::UINT8, {kRows, kClasses}, labels.data(), labels.size()}}});
    writer.close();
    return FileDataset::open(directory);
}

/// Seconds of one training epoch and its small validation pass.
double epochSeconds(const std::shared_ptr<FileDataset> &dataset, uint64_t batchSize) {
    auto data = std::make_shared<TrainingData>(
        dataset, DatasetSplitManifest(*dataset, ExampleIndexSet::contiguous(0, kExamples),
                                      ExampleIndexSet::contiguous(kExamples, kValidationExamples), std::nullopt),
        BatchPolicy(batchSize, false, std::nullopt), DatasetAccessPolicy{}, "images");
    auto network = std::make_shared<Network>(buildSingleLayerFullyConnected());
    Adam::Builder().network(*network).alpha(0.001f).build();
    Trainer trainer = Trainer::Builder()
                          .network(network)
                          .trainingData(data)
                          .observer(std::make_shared<SilentObserver>())
                          .executor(std::make_shared<LocalTrainingExecutor>())
                          .build();
    // A short fit first keeps kernel compilation and first-use allocations out of the time.
    TrainerFitOptions warmUp;
    warmUp.epochs = 1;
    warmUp.maxTrainingBatchesPerEpoch = 16;
    trainer.fit(warmUp);
    return VexaBench::secondsOf([&] { trainer.fit(1); });
}

/// PyTorch's seconds for the same epoch, batches prebuilt in memory; -1 without torch.
double torchEpochSeconds(uint64_t batchSize) {
    const std::string n = std::to_string(kExamples / batchSize), b = std::to_string(batchSize);
    const std::string script =
        "import sys,time,os\n"
        "try:\n import torch\nexcept ImportError:\n print(-1); sys.exit(0)\n"
        "torch.manual_seed(0)\n"
        // One thread: its fastest setting for products this small, and no spinning pool on a busy machine.
        "torch.set_num_threads(1)\n"
        "xs=torch.rand(" + n + "," + b + ",784)\n"
        "ys=torch.randint(0,10,(" + n + "," + b + "))\n"
        "m=torch.nn.Sequential(torch.nn.Linear(784,128),torch.nn.ReLU(),torch.nn.Linear(128,10))\n"
        "f=torch.nn.CrossEntropyLoss()\n"
        "o=torch.optim.Adam(m.parameters(),lr=0.001)\n"
        "def epoch():\n"
        " for i in range(" + n + "):\n"
        "  o.zero_grad(); l=f(m(xs[i]),ys[i]); l.backward(); o.step()\n"
        "epoch()\n"
        "t=time.perf_counter(); epoch(); print(time.perf_counter()-t)\n";
    FILE *pipe = popen(("/usr/bin/python3 -c '" + script + "' 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    double seconds = -1;
    if (std::fscanf(pipe, "%lf", &seconds) != 1)
        seconds = -1;
    pclose(pipe);
    return seconds;
}

void BM_ExampleNetworkTrainingEpoch(benchmark::State &state) {
    const uint64_t batchSize = static_cast<uint64_t>(state.range(0));
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("vexa-bench-steps-" + std::to_string(::getpid()));
    const std::shared_ptr<FileDataset> dataset = writeImages(directory);
    double vexa = 0, torch = -1;
    for (auto _ : state) {
        vexa = epochSeconds(dataset, batchSize);
        torch = torchEpochSeconds(batchSize);
    }
    state.counters["vexa_examples_per_s"] = kExamples / vexa;
    if (torch > 0) {
        state.counters["torch_examples_per_s"] = kExamples / torch;
        state.counters["torch_over_vexa"] = torch / vexa;
    }
    std::filesystem::remove_all(directory);
}

}  // namespace

BENCHMARK(BM_ExampleNetworkTrainingEpoch)->Arg(32)->Arg(256)->Iterations(1)->Unit(benchmark::kSecond);
