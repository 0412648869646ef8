// Where a Trainer::fit epoch spends its time beside the training steps: for the
// demo network at batch 256 and 4096 and the regression MLP at batch 32 (Adam,
// written dataset, one validation pass), timed in turns so that a load change
// hits every figure alike:
// - the epoch through the trainer at the default 32 batches in flight, and at 4
//   (how much the batch sessions' read-ahead costs: each of a session's
//   assemblers keeps that many batches loaded or loading, the test split's too);
// - a plain loop of the same placed network's steps over the same batches, and
//   one of its inference passes over the epoch's validation batches (the
//   network's own work in the epoch, the fit's ratio against both together is
//   what the trainer adds);
// - a fit of one training batch (what a fit costs besides its batches);
// - opening the fit's batch session, taking one epoch of its training batches
//   with no network at all, and closing it;
// - starting and joining as many empty threads as a session of three splits
//   starts (every thread of the process zeroes the library's static thread-local
//   storage when it starts, the emulated device's static shared memory included).
// Run it under a sampling profiler for the functions behind each figure.
#include "DeepLearning/Api/ExampleNetworks/SingleLayerFullyConnected.h"
#include "DeepLearning/Api/Optimizers/Adam.h"

#include "Training/GoalNetworks.h"
#include "Training/TrainingEpochPeers.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace Vexa;

namespace {

constexpr uint64_t kDefaultInFlight = 32, kShallowInFlight = 4;
/// The threads of a batch session over three splits: per split's assembler four load workers and its
/// assembler thread (on this machine's 15 processors), and the session's recycler.
constexpr int kSessionThreads = 3 * (4 + 1) + 1;

void startAndJoinSessionThreads() {
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessionThreads; ++i)
        threads.emplace_back([] {});
    for (std::thread &thread : threads)
        thread.join();
}

/// A silent trainer whose batch sessions keep `inFlight` batches each.
Trainer trainerWithInFlight(const std::shared_ptr<Network> &network, const std::shared_ptr<TrainingData> &data,
                            uint64_t inFlight) {
    TrainingRuntimeConfig config;
    config.maxInFlightBatches = inFlight;
    return VexaBench::silentTrainer(network, data, config);
}

void profile(benchmark::State &state, const std::function<std::shared_ptr<Network>()> &build,
             const VexaBench::EpochData &data, uint64_t train, uint64_t validate, uint64_t batch) {
    const VexaBench::BenchDirectory directory("vexa-bench-fit-overhead");
    const std::shared_ptr<TrainingData> trainingData =
        VexaBench::splitData(VexaBench::writeDataset(directory.path, data), train, validate, batch);
    const auto adam = [&] {
        std::shared_ptr<Network> network = build();
        Adam::Builder().network(*network).alpha(0.001f).build();
        return network;
    };
    Trainer deep = trainerWithInFlight(adam(), trainingData, kDefaultInFlight);
    Trainer shallow = trainerWithInFlight(adam(), trainingData, kShallowInFlight);
    const std::vector<PlacedNetwork::TensorMap> batches = VexaBench::hostBatches(data, train, batch);
    const std::vector<VexaBench::HostValidationBatch> validation =
        VexaBench::hostValidationBatches(data, train, validate, batch);
    TrainerFitOptions oneBatch;
    oneBatch.epochs = 1;
    oneBatch.maxTrainingBatchesPerEpoch = 1;
    deep.fit(oneBatch);  // places the networks and compiles their kernels
    shallow.fit(oneBatch);
    const std::vector<std::function<void()>> paths{
        [&] { deep.fit(1); },
        [&] { shallow.fit(1); },
        [&] { VexaBench::runPlacedSteps(*deep.getPlacedNetwork(), batches); },
        [&] { VexaBench::runPlacedValidation(*deep.getPlacedNetwork(), validation); },
        [&] { deep.fit(oneBatch); },
        startAndJoinSessionThreads,
    };
    for (auto _ : state) {
        const std::vector<double> best = VexaBench::bestSecondsInTurns(paths);
        state.counters["fit_epoch_ms"] = best[0] * 1e3;
        state.counters["fit_epoch_4_in_flight_ms"] = best[1] * 1e3;
        VexaBench::reportAgainstStepLoop(state, best[0], best[2], best[3]);
        state.counters["fit_4_in_flight_over_steps_and_validation"] = best[1] / (best[2] + best[3]);
        state.counters["fit_of_one_batch_ms"] = best[4] * 1e3;
        state.counters["session_threads_start_join_ms"] = best[5] * 1e3;
        double open = 1e30, epoch = 1e30, close = 1e30;
        for (int round = 0; round < VexaBench::kPeerRepetitions; ++round) {
            std::shared_ptr<BatchSession> session;
            open = std::min(open, VexaBench::secondsOf([&] { session = trainingData->openSession(kDefaultInFlight); }));
            epoch = std::min(epoch, VexaBench::secondsOf([&] {
                                 for (uint64_t b = 0; b < session->getNumBatchesPerEpoch(ExampleType::TRAIN); ++b) {
                                     uint64_t batchNum = 0;
                                     session->leaseBatch(ExampleType::TRAIN, batchNum).reset();
                                 }
                             }));
            // A released lease drops its reference to the session on the release reaper's thread;
            // until it has, resetting ours would not close the session.
            while (session.use_count() > 1)
                std::this_thread::yield();
            close = std::min(close, VexaBench::secondsOf([&] { session.reset(); }));
        }
        state.counters["session_open_ms"] = open * 1e3;
        state.counters["session_train_epoch_ms"] = epoch * 1e3;
        state.counters["session_close_ms"] = close * 1e3;
    }
}

void BM_DemoNetworkFitOverheads(benchmark::State &state) {
    const uint64_t batch = uint64_t(state.range(0));
    profile(
        state, [] { return std::make_shared<Network>(buildSingleLayerFullyConnected()); },
        VexaBench::randomImages((1u << 14) + 512, {784}, 10, 5), 1u << 14, 512, batch);
}
BENCHMARK(BM_DemoNetworkFitOverheads)->Arg(256)->Arg(4096)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RegressionMlpFitOverheads(benchmark::State &state) {
    profile(state, VexaBench::regressionMlp, VexaBench::sinePoints(4096 + 512), 4096, 512, 32);
}
BENCHMARK(BM_RegressionMlpFitOverheads)->Iterations(1)->Unit(benchmark::kSecond);

/// Fits back to back, of one training batch (what a fit costs besides its batches) and of a whole
/// epoch, for a sampling profiler to split (the first fit places the network and is not timed).
void BM_RegressionMlpFitsBackToBack(benchmark::State &state) {
    const VexaBench::BenchDirectory directory("vexa-bench-fits-back-to-back");
    const VexaBench::EpochData data = VexaBench::sinePoints(4096 + 512);
    std::shared_ptr<Network> network = VexaBench::regressionMlp();
    Adam::Builder().network(*network).alpha(0.001f).build();
    Trainer trainer = VexaBench::silentTrainer(
        network, VexaBench::splitData(VexaBench::writeDataset(directory.path, data), 4096, 512, 32));
    TrainerFitOptions options;
    options.epochs = 1;
    if (state.range(0) != 0)
        options.maxTrainingBatchesPerEpoch = uint64_t(state.range(0));
    trainer.fit(options);
    for (auto _ : state)
        trainer.fit(options);
}
BENCHMARK(BM_RegressionMlpFitsBackToBack)->ArgName("training_batches")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
