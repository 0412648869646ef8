// Training of the demo's example network (784 -> 128 Relu -> 10, categorical
// cross entropy, Adam): one epoch through Trainer::fit with the local executor,
// data read from a written dataset and one validation pass, beside PyTorch's
// eager epoch over the same shapes prebuilt in memory, at batch 32 (the
// demo's), 256 and 4096; the same epoch's training steps as a plain loop of
// placed-network steps over the same batches (what the trainer, the data path,
// the statistics and the reporter add); and the time from place to the end of
// the first training step, compile cache warm.
#include "DeepLearning/Api/ExampleNetworks/SingleLayerFullyConnected.h"
#include "DeepLearning/Api/Optimizers/Adam.h"

#include "Training/TrainingEpochPeers.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace Vexa;

namespace {

constexpr uint64_t kFeatures = 784, kClasses = 10, kExamples = 1u << 14;
/// A small validation population: the trainer's epoch holds a validation pass.
constexpr uint64_t kValidationExamples = 512, kRows = kExamples + kValidationExamples;

const VexaBench::EpochData &images() {
    static const VexaBench::EpochData data = VexaBench::randomImages(kRows, {kFeatures}, kClasses, 5);
    return data;
}

std::shared_ptr<Network> adamNetwork() {
    auto network = std::make_shared<Network>(buildSingleLayerFullyConnected());
    Adam::Builder().network(*network).alpha(0.001f).build();
    return network;
}

VexaBench::PeerBest torchEpochSeconds(uint64_t batchSize) {
    const std::string b = std::to_string(batchSize), n = std::to_string(kExamples / batchSize);
    const std::string vb = std::to_string(std::min(batchSize, kValidationExamples));
    const std::string vn = std::to_string(std::max<uint64_t>(1, kValidationExamples / batchSize));
    return VexaBench::torchEpoch("the demo network's epoch at batch " + b,
                                 "torch.nn.Sequential(torch.nn.Linear(784,128),torch.nn.ReLU(),torch.nn."
                                 "Linear(128,10))",
                                 "torch.nn.CrossEntropyLoss()",
                                 "xs=torch.rand(" + n + "," + b + ",784)\nys=torch.randint(0,10,(" + n + "," + b +
                                     "))\n"
                                     "vx=torch.rand(" +
                                     vn + "," + vb + ",784)\nvy=torch.randint(0,10,(" + vn + "," + vb + "))");
}

void BM_ExampleNetworkTrainingEpoch(benchmark::State &state) {
    const uint64_t batchSize = static_cast<uint64_t>(state.range(0));
    const VexaBench::BenchDirectory directory("vexa-bench-steps");
    const std::shared_ptr<FileDataset> dataset = VexaBench::writeDataset(directory.path, images());
    const std::vector<PlacedNetwork::TensorMap> trainBatches = VexaBench::hostBatches(images(), kExamples, batchSize);
    const std::vector<VexaBench::HostValidationBatch> validationBatches =
        VexaBench::hostValidationBatches(images(), kExamples, kValidationExamples, batchSize);
    std::vector<double> best;
    VexaBench::PeerBest torch;
    for (auto _ : state) {
        Trainer trainer = VexaBench::silentTrainer(
            adamNetwork(), VexaBench::splitData(dataset, kExamples, kValidationExamples, batchSize));
        TrainerFitOptions warmUp;
        warmUp.epochs = 1;
        warmUp.maxTrainingBatchesPerEpoch = 16;
        trainer.fit(warmUp);  // places the network and compiles its kernels
        // The trainer's own placed network, stepped by hand over the epoch's training batches, and
        // the same validation pass as the epoch's.
        best = VexaBench::bestSecondsInTurns({
            [&] { trainer.fit(1); },
            [&] { VexaBench::runPlacedSteps(*trainer.getPlacedNetwork(), trainBatches); },
            [&] { VexaBench::runPlacedValidation(*trainer.getPlacedNetwork(), validationBatches); },
        });
        torch = torchEpochSeconds(batchSize);
    }
    VexaBench::reportAgainstTorch(state, best[0], torch);
    state.counters["vexa_examples_per_s"] = kExamples / best[0];
    VexaBench::reportAgainstStepLoop(state, best[0], best[1], best[2]);
}

/// From place to the end of the first training step of a fresh network, the
/// compile cache warm (a network of the same shapes was placed and stepped
/// first), beside PyTorch's time from building the model to the end of its
/// first step.
void BM_ExampleNetworkPlaceToFirstStep(benchmark::State &state) {
    const std::vector<PlacedNetwork::TensorMap> batches = VexaBench::hostBatches(images(), 32, 32);
    const auto placeAndStep = [&] {
        std::shared_ptr<Network> network = adamNetwork();
        std::vector<VexaImplementation::Event> events;
        const std::shared_ptr<PlacedNetwork> placed = network->place(32, events, false);
        for (VexaImplementation::Event &event : events)
            event.synchronize();
        PlacedNetwork::TensorMap outputs;
        PlacedNetwork::EventMap ready;
        placed->submitBatch(0, batches[0], outputs, ready, false).synchronize();
    };
    double vexa = 1e30;
    VexaBench::PeerBest torch;
    for (auto _ : state) {
        placeAndStep();
        for (int round = 0; round < 3; ++round)
            vexa = std::min(vexa, VexaBench::secondsOf(placeAndStep));
        torch = VexaBench::bestTorchRun("the demo network's build and first step",
                                        "x=torch.rand(32,784);y=torch.randint(0,10,(32,))\n"
                                        "def first():\n"
                                        " m=torch.nn.Sequential(torch.nn.Linear(784,128),torch.nn.ReLU(),torch."
                                        "nn.Linear(128,10))\n"
                                        " f=torch.nn.CrossEntropyLoss();o=torch.optim.Adam(m.parameters(),lr=0."
                                        "001)\n"
                                        " o.zero_grad(); l=f(m(x),y); l.backward(); o.step(); l.item()\n"
                                        "first()\nbest=1e30\n"
                                        "for _ in range(3):\n t=time.perf_counter(); first(); "
                                        "best=min(best,time.perf_counter()-t)\n"
                                        "print(best)\n");
    }
    VexaBench::reportAgainstTorch(state, vexa, torch);
}

}  // namespace

BENCHMARK(BM_ExampleNetworkTrainingEpoch)->Arg(32)->Arg(256)->Arg(4096)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ExampleNetworkPlaceToFirstStep)->Iterations(1)->Unit(benchmark::kSecond);
