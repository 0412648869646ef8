// What one training step costs the emulated platform: for the demo network
// (batch 32, 256 and 4096), the regression MLP and the small CNN (batch 32), Adam, the emulated
// entry points a step calls (kernel launches by kind, library calls, events,
// stream waits, host functions, allocations, copies) and how the streams' work
// moved between threads (handed to a runner, inherited by the thread that
// released it, parked), counted per batch of a
// Trainer::fit epoch and per step of a plain loop of placed-network steps, with
// the time of each, and the heap allocations of every thread. The counts print to stderr, one line per entry point. Then
// the steps' operation timeline splits a step's wall time (StepTimeline.h), and
// the step's products, run back to back through OpenBLAS on one thread, with the
// timeline's kernels and other library calls, give the step's pure compute.
#include "DeepLearning/Api/ExampleNetworks/SingleLayerFullyConnected.h"
#include "DeepLearning/Api/Optimizers/Adam.h"

#include "Training/GoalNetworks.h"
#include "Training/TrainingEpochPeers.h"

#include "HeapAllocationCount.h"
#include "StepTimeline.h"

#include <VexaEmulation/TestHooks.h>

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <cstdio>
#include <map>

using namespace Vexa;
using VexaImplementation::DataType;

namespace {

/// One product of a step: C[m x n] = A[m x k] B[k x n], in the layout the step runs it.
struct ProductShape {
    int m, n, k;
    bool transposeA, transposeB;
};

/// The best time of `shapes` run back to back through OpenBLAS on one thread.
double productsOnOneThreadSeconds(const std::vector<ProductShape> &shapes) {
    const int previous = openblas_get_num_threads();
    openblas_set_num_threads(1);
    std::vector<std::vector<float>> a, b, c;
    for (const ProductShape &shape : shapes) {
        a.emplace_back(size_t(shape.m) * shape.k, 0.5f);
        b.emplace_back(size_t(shape.k) * shape.n, 0.25f);
        c.emplace_back(size_t(shape.m) * shape.n, 0.0f);
    }
    auto run = [&] {
        for (size_t i = 0; i < shapes.size(); ++i) {
            const ProductShape &s = shapes[i];
            cblas_sgemm(CblasRowMajor, s.transposeA ? CblasTrans : CblasNoTrans, s.transposeB ? CblasTrans : CblasNoTrans,
                        s.m, s.n, s.k, 1.0f, a[i].data(), s.transposeA ? s.m : s.k, b[i].data(),
                        s.transposeB ? s.k : s.n, 0.0f, c[i].data(), s.n);
        }
    };
    run();
    double best = 1e30;
    for (int round = 0; round < 200; ++round)
        best = std::min(best, VexaBench::secondsOf(run));
    openblas_set_num_threads(previous);
    return best;
}

/// The products of a training step of fully connected layers `widths` (input first) at `batch`:
/// each layer's forward product, its weight gradient, and the gradient of its input but the first's.
std::vector<ProductShape> denseStepProducts(const std::vector<int> &widths, int batch) {
    std::vector<ProductShape> shapes;
    for (size_t layer = 0; layer + 1 < widths.size(); ++layer) {
        const int in = widths[layer], out = widths[layer + 1];
        shapes.push_back({batch, out, in, false, false});
        shapes.push_back({in, out, batch, true, false});
        if (layer != 0)
            shapes.push_back({batch, in, out, false, true});
    }
    return shapes;
}

/// The entry points called by `work`, each count divided by `per`, printed
/// under `title`.
void printCallsPer(const char *title, double per, const std::function<void()> &work) {
    VexaEmulation::resetCallCounts();
    VexaEmulation::resetKernelPathCounts();
    VexaEmulation::resetStreamRunCounts();
    const uint64_t allocationsBefore = VexaBench::heapAllocations();
    const double seconds = VexaBench::secondsOf(work);
    const uint64_t allocations = VexaBench::heapAllocations() - allocationsBefore;
    const std::vector<std::pair<std::string, uint64_t>> counts = VexaEmulation::callCounts();
    const VexaEmulation::KernelPathCounts paths = VexaEmulation::kernelPathCounts();
    const VexaEmulation::StreamRunCounts runs = VexaEmulation::streamRunCounts();
    std::fprintf(stderr, "%s: %.1f us each\n", title, seconds / per * 1e6);
    for (const auto &[name, calls] : counts)
        std::fprintf(stderr, "  %-36s %8.2f\n", name.c_str(), double(calls) / per);
    std::fprintf(stderr, "  %-36s %8.2f / %.2f / %.2f\n", "kernels: thread loop / block loop / fibers",
                 double(paths.threadLoop) / per, double(paths.blockLoop) / per, double(paths.fibers) / per);
    std::fprintf(stderr, "  %-36s %8.2f / %.2f / %.2f (%llu runner threads)\n",
                 "streams: to a runner / inherited / parked", double(runs.dispatched) / per, double(runs.inherited) / per,
                 double(runs.parked) / per, static_cast<unsigned long long>(runs.runners));
    std::fprintf(stderr, "  %-36s %8.2f\n", "operations run by their submitter", double(runs.ranBySubmitter) / per);
    std::fprintf(stderr, "  %-36s %8.2f\n", "heap allocations (operator new)", double(allocations) / per);
}

/// How many streams `work` records events on or makes wait, and how many of its waits cross from one
/// stream to another (each such wait hands the work from one stream's worker to another's).
void printStreamHandOffs(const char *title, const std::function<void()> &work) {
    std::map<CUevent_st *, CUstream_st *> recordedOn;
    VexaEmulation::startEventTrace();
    work();
    VexaEmulation::stopEventTrace();
    std::map<CUstream_st *, int> streams;
    int crossing = 0, records = 0, waits = 0;
    for (const VexaEmulation::EventTraceEntry &entry : VexaEmulation::eventTrace()) {
        if (entry.kind == VexaEmulation::EventTraceEntry::Kind::Record) {
            recordedOn[entry.event] = entry.stream;
            ++streams[entry.stream], ++records;
        } else if (entry.kind == VexaEmulation::EventTraceEntry::Kind::Wait) {
            ++streams[entry.stream], ++waits;
            const auto found = recordedOn.find(entry.event);
            crossing += found != recordedOn.end() && found->second != entry.stream ? 1 : 0;
        }
    }
    std::fprintf(stderr, "%s: %zu streams, %d event records, %d waits, %d of them on another stream's event\n", title,
                 streams.size(), records, waits, crossing);
}

/// How many streams one training step records events on or makes wait, and how many of its waits
/// cross from one stream to another (each such wait hands the work from one stream's worker to
/// another's).
void printStreamHandOffs(const char *title, PlacedNetwork &placed, const PlacedNetwork::TensorMap &batch) {
    printStreamHandOffs(title, [&] { VexaBench::runPlacedSteps(placed, {batch}); });
}

void profile(benchmark::State &state, const std::string &name, const std::shared_ptr<Network> &network,
             const VexaBench::EpochData &data, uint64_t train, uint64_t validate, uint64_t batch,
             const std::vector<ProductShape> &products) {
    Adam::Builder().network(*network).alpha(0.001f).build();
    const VexaBench::BenchDirectory directory("vexa-bench-profile");
    Trainer trainer = VexaBench::silentTrainer(
        network, VexaBench::splitData(VexaBench::writeDataset(directory.path, data), train, validate, batch));
    const std::vector<PlacedNetwork::TensorMap> batches = VexaBench::hostBatches(data, train, batch);
    for (auto _ : state) {
        VexaBench::fitEpochSeconds(trainer);
        const uint64_t trainBatches = train / batch, validationBatches = (validate + batch - 1) / batch;
        printCallsPer((name + ": Trainer::fit, per batch (training and validation)").c_str(),
                      double(trainBatches + validationBatches), [&] { trainer.fit(1); });
        PlacedNetwork &placed = *trainer.getPlacedNetwork();
        VexaBench::runPlacedSteps(placed, batches);
        printStreamHandOffs((name + ": one training step").c_str(), placed, batches.front());
        printCallsPer((name + ": plain loop, per training step").c_str(), double(batches.size()),
                      [&] { VexaBench::runPlacedSteps(placed, batches); });
        size_t next = 0;
        const VexaBench::StepBreakdown breakdown =
            VexaBench::printStepTimeline(name + ": plain loop", int(std::min<size_t>(batches.size(), 100)), [&] {
                auto outputs = std::make_shared<PlacedNetwork::TensorMap>();
                PlacedNetwork::EventMap ready;
                VexaImplementation::Event done =
                    placed.submitBatch(0, batches[next++ % batches.size()], *outputs, ready, false);
                return std::function<void()>([done, outputs]() mutable { done.synchronize(); });
            });
        // Pure compute: the products on one thread, plus every other operation's own run time.
        double otherRun = 0;
        for (const auto &[type, countAndRun] : breakdown.countAndRun)
            if (type != "product")
                otherRun += double(countAndRun.second) / double(breakdown.steps) / 1e3;
        const double productsUs = productsOnOneThreadSeconds(products) * 1e6;
        const auto timelineProducts = breakdown.countAndRun.find("product");
        std::fprintf(stderr,
                     "%s: pure compute %.1f us per step: %zu products back to back through OpenBLAS on one thread "
                     "%.1f us (%.1f us as the step runs them), other operations' run time %.1f us\n",
                     name.c_str(), productsUs + otherRun, products.size(), productsUs,
                     timelineProducts == breakdown.countAndRun.end()
                         ? 0.0
                         : double(timelineProducts->second.second) / double(breakdown.steps) / 1e3,
                     otherRun);
        state.counters["pure_compute_us"] = productsUs + otherRun;
        state.counters["fit_batch_us"] =
            VexaBench::fitEpochSeconds(trainer) / double(trainBatches + validationBatches) * 1e6;
        state.counters["step_us"] =
            VexaBench::placedStepLoopSeconds(*trainer.getPlacedNetwork(), batches) / double(batches.size()) * 1e6;
        // What a fit costs besides its batches: a fit of one training batch, and a placement alone.
        Vexa::TrainerFitOptions oneBatch;
        oneBatch.epochs = 1;
        oneBatch.maxTrainingBatchesPerEpoch = 1;
        state.counters["fit_of_one_batch_ms"] = VexaBench::secondsOf([&] { trainer.fit(oneBatch); }) * 1e3;
        state.counters["place_ms"] = VexaBench::secondsOf([&] {
                                         std::vector<VexaImplementation::Event> events;
                                         const std::shared_ptr<PlacedNetwork> again =
                                             network->place(uint32_t(batch), events, false, {}, 0, false);
                                         for (VexaImplementation::Event &event : events)
                                             event.synchronize();
                                     }) *
                                     1e3;
    }
}

void BM_DemoNetworkStep(benchmark::State &state) {
    const uint64_t batch = uint64_t(state.range(0));
    profile(state, "demo network at batch " + std::to_string(batch),
            std::make_shared<Network>(buildSingleLayerFullyConnected()),
            VexaBench::randomImages(8192 + 512, {784}, 10, 5), 8192, 512, batch,
            denseStepProducts({784, 128, 10}, int(batch)));
}
BENCHMARK(BM_DemoNetworkStep)->Arg(32)->Arg(256)->Arg(4096)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RegressionMlpStep(benchmark::State &state) {
    profile(state, "regression MLP at batch 32", VexaBench::regressionMlp(), VexaBench::sinePoints(4096 + 512), 4096,
            512, 32, denseStepProducts({1, 64, 64, 1}, 32));
}
BENCHMARK(BM_RegressionMlpStep)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SmallCnnStep(benchmark::State &state) {
    profile(state, "small CNN at batch 32", VexaBench::smallCnn(),
            VexaBench::randomImages(1536 + 256, {1, 8, 8}, 10, 9), 1536, 256, 32,
            // The fully connected head's products, its input's gradient too (the convolution's runs as kernels).
            {{32, 10, 256, false, false}, {256, 10, 32, true, false}, {32, 256, 10, false, true}});
}
BENCHMARK(BM_SmallCnnStep)->Iterations(1)->Unit(benchmark::kSecond);

/// The host cost of one placed inference batch: a batch of 1 through a 16 -> 16 fully connected layer,
/// where the arithmetic is nothing and every microsecond is the library's and the platform's own work.
void BM_SixteenToSixteenInference(benchmark::State &state) {
    const std::shared_ptr<Network> network = VexaBench::sixteenToSixteen();
    std::vector<VexaImplementation::Event> events;
    const std::shared_ptr<PlacedNetwork> placed = network->place(1, events, true);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    VexaImplementation::Tensor input(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                     VexaImplementation::TensorDescriptor(DataType::FP32, {1, 16}));
    for (uint64_t i = 0; i < 16; ++i)
        input.getMemPtr<float>()[i] = 0.1f * float(i);
    const uint64_t calls = uint64_t(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i)
            placed->infer({{"x", input}});
        printStreamHandOffs("16 -> 16 batch of 1: one inference", [&] { placed->infer({{"x", input}}); });
        printCallsPer("16 -> 16 batch of 1: per inference", double(calls), [&] {
            for (uint64_t i = 0; i < calls; ++i)
                placed->infer({{"x", input}});
        });
        state.counters["infer_us"] = VexaBench::secondsOf([&] {
                                         for (uint64_t i = 0; i < calls; ++i)
                                             placed->infer({{"x", input}});
                                     }) /
                                     double(calls) * 1e6;
        // On a busy machine the mean above follows the load; the best of many short rounds shows
        // what a call costs when the processors are there.
        double best = 1e30;
        for (uint64_t round = 0; round < calls / 100; ++round)
            best = std::min(best, VexaBench::secondsOf([&] {
                                for (int i = 0; i < 100; ++i)
                                    placed->infer({{"x", input}});
                            }) / 100.0);
        state.counters["infer_best_round_us"] = best * 1e6;
        // The caller's own share: the submission alone, then the wait for the batch to finish.
        double submitSeconds = 0.0, waitSeconds = 0.0;
        for (uint64_t i = 0; i < calls; ++i) {
            PlacedNetwork::TensorMap outputs;
            PlacedNetwork::EventMap ready;
            VexaImplementation::Event done;
            submitSeconds += VexaBench::secondsOf(
                [&] { done = placed->submitBatch(0, {{"x", input}}, outputs, ready, true, nullptr, true); });
            waitSeconds += VexaBench::secondsOf([&] { done.synchronize(); });
        }
        state.counters["submit_us"] = submitSeconds / double(calls) * 1e6;
        state.counters["wait_us"] = waitSeconds / double(calls) * 1e6;
    }
}
BENCHMARK(BM_SixteenToSixteenInference)->Arg(5000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
