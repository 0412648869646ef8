// One epoch through Trainer::fit (data read from a written dataset, one
// validation pass) of two small networks, beside PyTorch's eager epoch over the
// same shapes prebuilt in memory: the regression MLP 1 -> 64 tanh -> 64 tanh ->
// 1 under the mean squared error, 4,096 points of a sine; and a small CNN on
// 8x8 images (convolution 16 3x3 same + ReLU, max pool 2, flatten, fully
// connected 10, categorical cross entropy). Adam, batch 32.
#include "DeepLearning/Api/Optimizers/Adam.h"

#include "Training/GoalNetworks.h"
#include "Training/TrainingEpochPeers.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

using namespace Vexa;
using VexaImplementation::DataType;

namespace {

constexpr uint64_t kSmallNetworkTrainingBenchmarkBatch = 32;
constexpr int kSmallNetworkTrainingBenchmarkRounds = 5;

double adamEpochSeconds(const std::shared_ptr<Network> &network, const VexaBench::EpochData &data, uint64_t train,
                        uint64_t validate) {
    Adam::Builder().network(*network).alpha(0.001f).build();
    const VexaBench::BenchDirectory directory("vexa-bench-small");
    Trainer trainer =
        VexaBench::silentTrainer(network, VexaBench::splitData(VexaBench::writeDataset(directory.path, data), train,
                                                               validate, kSmallNetworkTrainingBenchmarkBatch));
    return VexaBench::fitEpochSeconds(trainer, kSmallNetworkTrainingBenchmarkRounds);
}

/// One goal: the network `build` makes, trained on `data`'s first `train` rows and validated on the
/// `validate` after them, beside PyTorch's `model` under `loss` over the batches `makeData` defines.
void epochVersusTorch(benchmark::State &state, const std::function<std::shared_ptr<Network>()> &build,
                      const VexaBench::EpochData &data, uint64_t train, uint64_t validate, const std::string &what,
                      const std::string &model, const std::string &loss, const std::string &makeData) {
    double vexa = 0;
    VexaBench::PeerBest torch;
    for (auto _ : state) {
        vexa = adamEpochSeconds(build(), data, train, validate);
        torch = VexaBench::torchEpoch(what, model, loss, makeData, kSmallNetworkTrainingBenchmarkRounds);
    }
    VexaBench::reportAgainstTorch(state, vexa, torch);
}

constexpr uint64_t kPoints = 4096, kValidationPoints = 512;

void BM_RegressionMlpEpoch(benchmark::State &state) {
    epochVersusTorch(state, VexaBench::regressionMlp, VexaBench::sinePoints(kPoints + kValidationPoints), kPoints,
                     kValidationPoints, "the regression MLP's epoch",
                     "torch.nn.Sequential(torch.nn.Linear(1,64),torch.nn.Tanh(),torch.nn.Linear(64,64),torch.nn.Tanh(),"
                     "torch.nn.Linear(64,1))",
                     "torch.nn.MSELoss()",
                     "xs=torch.rand(128,32,1)*6-3;ys=torch.sin(xs)\nvx=torch.rand(16,32,1)*6-3;vy=torch.sin(vx)");
}
BENCHMARK(BM_RegressionMlpEpoch)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr uint64_t kImages = 1536, kValidationImages = 256;

void BM_SmallCnnEpoch(benchmark::State &state) {
    epochVersusTorch(state, VexaBench::smallCnn, VexaBench::randomImages(kImages + kValidationImages, {1, 8, 8}, 10, 9),
                     kImages, kValidationImages, "the small CNN's epoch",
                     "torch.nn.Sequential(torch.nn.Conv2d(1,16,3,padding=1),torch.nn.ReLU(),torch.nn.MaxPool2d(2),"
                     "torch.nn.Flatten(),torch.nn.Linear(256,10))",
                     "torch.nn.CrossEntropyLoss()",
                     "xs=torch.rand(48,32,1,8,8);ys=torch.randint(0,10,(48,32))\nvx=torch.rand(8,32,1,8,8);vy=torch."
                     "randint(0,10,(8,32))");
}
BENCHMARK(BM_SmallCnnEpoch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
