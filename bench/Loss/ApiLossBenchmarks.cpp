// Interface losses placed in a network on the emulated GPU beside PyTorch on the CPU, in one run:
// one training batch (loss, gradient and the batch reduction) of (1) MSE over [65536, 256] fp32,
// (2) categorical cross entropy over [8192, 1000] fp32 logits with one-hot labels (softmax, loss,
// gradient, batch value), (3) HuberLoss over [65536, 256] fp32. PyTorch does the same eagerly:
// mse_loss, cross_entropy with probability targets and huber_loss, reduction "sum", then backward.
// Then (4) the Gaussian NLL with per-example weights over [8192, 1024] fp32 (mean, variance and their
// gradients), (5) binary cross entropy on logits over [8192, 1024] fp32 and (6) the categorical focal
// loss over [8192, 1000] fp32 logits, each also beside PyTorch (gaussian_nll_loss times the weights,
// binary_cross_entropy_with_logits, the focal loss from log_softmax) and the two element-wise ones
// beside a one-pass OpenMP loop writing the loss sum and every gradient.
// Each ratio is a peer's time over the library's: above 1 the library is faster. The library's time
// includes copying the batch's host inputs to the device.
#include "DeepLearning/Api/Layers/Loss/BinaryCrossEntropy.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalFocalLoss.h"
#include "DeepLearning/Api/Layers/Loss/GaussianNLLLoss.h"
#include "DeepLearning/Api/Layers/Loss/HuberLoss.h"
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Vexa::Network;
using Vexa::Tensor;
using VexaImplementation::DataType;

// Measures one training batch of a loss layer against its peers. Network inputs feed a loss,
// outputLoss exposes it as a network output and returns the raw loss, and TrainingBatch stamps the
// network and becomes the callable that is timed. The order matters: inputs, loss and output must
// be in the network before TrainingBatch connects it, and the names of the host tensors must match
// those of the network inputs. run does all this for losses that take just predictions and labels
// and have PyTorch as their one peer; the Gaussian and binary cross entropy benchmarks do it
// themselves because they add an OpenMP loop over the same values.
Tensor networkInput(Network &network, const std::string &name, uint64_t width) {
    return Vexa::NetworkInput::Builder().network(network).name(name).dimensions({width}).dataType(DataType::FP32).build().getFeatureOutput().value();
}

/// Makes `loss` the network's fp32 output "loss" and gives back the raw loss its batch trains.
template <typename Loss>
Tensor outputLoss(Network &network, const Loss &loss) {
    // Two different tensors are used: getLoss feeds the output that is read, while getRawLoss is
    // returned for setActiveTrainingLossRoots.
    Vexa::NetworkOutput::Builder().network(network).name("loss").inputTensor(loss.getLoss()).dataType(DataType::FP32).build();
    return loss.getRawLoss();
}

// Fills the tensor row by row through one flat index, so value(i) stands for row i / width and
// column i % width. With a width of 1000, index 1013 is row 1, column 13.
VexaImplementation::Tensor hostValues(uint64_t rows, uint64_t width, const std::function<float(uint64_t)> &value) {
    VexaImplementation::Tensor tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(DataType::FP32, {rows, width}));
    float *values = tensor.getMemPtr<float>();
    for (uint64_t i = 0; i < rows * width; ++i)
        values[i] = value(i);
    return tensor;
}

/// One stamp of a network whose loss trains; each call sends the same batch and waits for it.
struct TrainingBatch {
    std::vector<VexaImplementation::StampedNetwork> stamps;
    // inputs keeps the host tensors for the life of the batch, so each call sends the same data;
    // outputs is handed to sendBatch again on each call.
    std::map<std::string, VexaImplementation::Tensor> inputs, outputs;

    TrainingBatch(Network &network, uint32_t batchSize, const Tensor &rawLoss,
                  std::map<std::string, VexaImplementation::Tensor> batchInputs)
        : inputs(std::move(batchInputs)) {
        // Connecting comes before stamping. The false flags here, in stampNetwork and in sendBatch
        // are true in InterfaceLayersBenchmark.cpp, whose networks have no loss to train.
        network.connect(false);
        std::vector<VexaImplementation::Event> events;
        auto pool = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(0);
        network.stampNetwork(0, events, batchSize, stamps, pool, false, false);
        // Waits for the stamping work, so that none of it runs into the first timed batch.
        for (auto &event : events)
            event.synchronize();
        // One slot each is enough because a call waits for its batch before the next one can
        // start.
        stamps.at(0).preallocateInputSlots(1);
        stamps.at(0).preallocateOutputSlots(1);
        // Names the raw loss as the root that training starts from; this must be set before the
        // first sendBatch.
        stamps.at(0).setActiveTrainingLossRoots({rawLoss});
    }
    // Callers declare the Network before the TrainingBatch, so the stamp is cleared while its
    // network still exists.
    ~TrainingBatch() { stamps.at(0).clear(); }
    void operator()() {
        std::map<std::string, VexaImplementation::Event> ready;
        // Waits for the event of the batch and then for the stamp's own events, all inside the
        // timed call, so leftover work is neither missed nor charged to the next call.
        stamps.at(0).sendBatch(inputs, outputs, ready, false, nullptr, true).synchronize();
        for (auto &event : stamps.at(0).getSynchronizeEvents())
            event.synchronize();
    }
};

// A torch time of zero or less gives the ratio -1, while torch_ms still shows the scaled value,
// -1000 for -1.
void report(benchmark::State &state, double vexa, double torch, const char *label) {
    state.counters["vexa_ms"] = vexa * 1e3;
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["torch_over_vexa"] = torch > 0 ? torch / vexa : -1;
    state.SetLabel(label);
}

// makeLoss must add the loss and its output to the network and return the raw loss, as outputLoss
// does. label gives the label for a flat index, and rows serves both as the host tensors' first
// dimension and as the stamped batch size.
template <typename MakeLoss>
void run(benchmark::State &state, uint64_t rows, uint64_t width, MakeLoss makeLoss,
         const std::function<float(uint64_t)> &label, const std::string &torchSetup, const std::string &torchStep,
         const char *text) {
    Network network("bench");
    const Tensor p = networkInput(network, "predictions", width);
    const Tensor y = networkInput(network, "labels", width);
    const Tensor rawLoss = makeLoss(network, p, y);
    // The predictions follow a fixed pattern between 0 and 10.006, the same in every run: index 1
    // gives 7.919, and index 2 gives 15838 % 10007 = 5831, so 5.831.
    TrainingBatch batch(network, static_cast<uint32_t>(rows), rawLoss,
                        {{"predictions", hostValues(rows, width, [](uint64_t i) { return static_cast<float>((i * 7919) % 10007) * 1e-3f; })},
                         {"labels", hostValues(rows, width, label)}});
    double best = 0;
    for (auto _ : state) {
        // std::ref passes the batch itself. A stored copy would be destroyed later, and the
        // destructor clears the stamp.
        best = VexaBench::bestSecondsInTurns({std::ref(batch)})[0];
        state.SetIterationTime(best);
    }
    // PyTorch is timed after the loop has ended, so its run does not alternate with the library's.
    report(state, best, VexaBench::torchSeconds(torchSetup, torchStep), text);
}

// Labels use other multipliers than the predictions, so the differences are not all zero: at index
// 1 the label is 104729 % 10009 = 4639, so 4.639, against a prediction of 7.919.
void mseVersusTorch(benchmark::State &state) {
    run(
        state, 65536, 256,
        [](Network &network, Tensor p, Tensor y) {
            return outputLoss(network, Vexa::MSE::Builder().network(network).predictions(p).labels(y).build());
        },
        [](uint64_t i) { return static_cast<float>((i * 104729) % 10009) * 1e-3f; },
        "p=torch.rand(65536,256,requires_grad=True)\ny=torch.rand(65536,256)",
        "p.grad=None;torch.nn.functional.mse_loss(p,y,reduction=\"sum\").backward()",
        "MSE with the batch shaper, fp32 [65536, 256], forward and backward; peer: PyTorch CPU");
}

// The label lambda sets exactly one 1 per row, at column row * 13 % 1000. Row 1 has it at column
// 13, which is index 1013, and row 77 at 1001 % 1000 = 1, which is index 77001. This is the one
// loss here built with reportsBatchLoss.
void crossEntropyVersusTorch(benchmark::State &state) {
    run(
        state, 8192, 1000,
        [](Network &network, Tensor p, Tensor y) {
            return outputLoss(
                network,
                Vexa::CategoricalCrossEntropy::Builder().network(network).predictions(p).labels(y).reportsBatchLoss().build());
        },
        [](uint64_t i) { return (i / 1000) * 13 % 1000 == i % 1000 ? 1.0f : 0.0f; },
        "p=torch.rand(8192,1000,requires_grad=True)\ny=torch.nn.functional.one_hot(torch.randint(0,1000,(8192,)),1000).float()",
        "p.grad=None;torch.nn.functional.cross_entropy(p,y,reduction=\"sum\").backward()",
        "categorical cross entropy over logits, one-hot labels, batch loss, fp32 [8192, 1000], forward and backward; "
        "peer: PyTorch CPU");
}

// Predictions and labels both run from 0 to about 10, so the differences include small and large
// ones: 0 at index 0 and 3.28 at index 1.
void huberVersusTorch(benchmark::State &state) {
    run(
        state, 65536, 256,
        [](Network &network, Tensor p, Tensor y) {
            return outputLoss(network, Vexa::HuberLoss::Builder().network(network).predictions(p).labels(y).build());
        },
        [](uint64_t i) { return static_cast<float>((i * 104729) % 10009) * 1e-3f; },
        "p=torch.rand(65536,256,requires_grad=True)\ny=torch.rand(65536,256)",
        "p.grad=None;torch.nn.functional.huber_loss(p,y,reduction=\"sum\").backward()",
        "HuberLoss with the batch shaper, fp32 [65536, 256], forward and backward; peer: PyTorch CPU");
}

// Gives repeatable values from 0 to 1.0006 that start over every 10007 indices; patterned(1) is
// 0.7919. Callers shift or scale the index to get inputs that differ from one another.
float patterned(uint64_t i) { return static_cast<float>((i * 7919) % 10007) * 1e-4f; }

/// The counters of a loss timed beside PyTorch and an OpenMP loop (negative when a peer is absent).
void reportWithLoop(benchmark::State &state, double vexa, double torch, double openMp, const char *label) {
    report(state, vexa, torch, label);
    state.counters["openmp_ms"] = openMp * 1e3;
    state.counters["openmp_over_vexa"] = openMp > 0 ? openMp / vexa : -1;
}

void weightedGaussianVersusPeers(benchmark::State &state) {
    constexpr uint64_t rows = 8192, width = 1024;
    Network network("bench");
    // The weights input has width 1, one value per example, while the other three have 1024 values
    // per example.
    const Tensor mean = networkInput(network, "mean", width), target = networkInput(network, "target", width);
    const Tensor variance = networkInput(network, "variance", width), weights = networkInput(network, "weights", 1);
    const Vexa::GaussianNLLLoss loss =
        Vexa::GaussianNLLLoss::Builder().network(network).mean(mean).target(target).variance(variance).exampleWeights(weights).build();
    // outputLoss is evaluated as an argument, before the constructor body runs, so the network
    // output already exists when the constructor calls connect.
    TrainingBatch batch(network, rows, outputLoss(network, loss),
                        {{"mean", hostValues(rows, width, patterned)},
                         {"target", hostValues(rows, width, [](uint64_t i) { return patterned(i * 31 + 7); })},
                         {"variance", hostValues(rows, width, [](uint64_t i) { return 0.5f + patterned(i * 17 + 3); })},
                         {"weights", hostValues(rows, 1, [](uint64_t i) { return 0.5f + patterned(i); })}});
    const uint64_t n = rows * width;
    std::vector<float> m(n), y(n), v(n), w(rows), gm(n), gv(n);
    // Repeats the formulas used for the host tensors above, so the loop and the library work on
    // equal values; a change to one must be made to the other.
    for (uint64_t i = 0; i < n; ++i)
        m[i] = patterned(i), y[i] = patterned(i * 31 + 7), v[i] = 0.5f + patterned(i * 17 + 3);
    for (uint64_t r = 0; r < rows; ++r)
        w[r] = 0.5f + patterned(r);
    double total = 0;
    auto loop = [&] {
        double sum = 0;
#pragma omp parallel for reduction(+ : sum) schedule(static)
        // Each thread adds to its own sum, which the reduction joins at the end. The gradients
        // need no locking because every index is written by one thread.
        for (uint64_t i = 0; i < n; ++i) {
            // i / width picks the weight of the row, so indices 1024 to 2047 use w[1]. The floor
            // of 1e-6 keeps the logarithm and the division finite for a zero variance; the values
            // here start at 0.5, so it does not change them.
            const float weight = w[i / width], d = m[i] - y[i], clamped = std::max(v[i], 1e-6f), inverse = 1.0f / clamped;
            sum += weight * 0.5f * (std::log(clamped) + d * d * inverse);
            // The derivatives of the weighted loss by mean and by variance. At index 0 the weight
            // is 0.5, d is -0.5398 and the variance 0.8743, so inverse is about 1.1438, gm about
            // -0.309 and gv about 0.191.
            gm[i] = weight * d * inverse;
            gv[i] = weight * 0.5f * (inverse - d * d * inverse * inverse);
        }
        // Stored outside the lambda and passed to DoNotOptimize after the timing, so the compiler
        // cannot drop the sum as unused.
        total = sum;
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({std::ref(batch), VexaBench::OpenMpPeer{"the API loss's OpenMP loop", loop}});
        state.SetIterationTime(best[0]);
    }
    benchmark::DoNotOptimize(total);
    // The PyTorch step clears both gradients first, since backward would otherwise add to the
    // previous ones, and w of shape [8192, 1] is broadcast over the 1024 columns.
    reportWithLoop(state, best[0],
                   VexaBench::torchSeconds("m=torch.rand(8192,1024,requires_grad=True)\ny=torch.rand(8192,1024)\n"
                                           "v=(torch.rand(8192,1024)+0.5).requires_grad_()\nw=torch.rand(8192,1)+0.5",
                                           "m.grad=None;v.grad=None;(torch.nn.functional.gaussian_nll_loss(m,y,v,reduction=\"none\")*w)"
                                           ".sum().backward()"),
                   best[1], "weighted Gaussian NLL, batch loss, fp32 [8192, 1024], forward and backward; peers: PyTorch CPU, OpenMP loop");
}

void binaryCrossEntropyVersusPeers(benchmark::State &state) {
    constexpr uint64_t rows = 8192, width = 1024;
    Network network("bench");
    const Tensor x = networkInput(network, "predictions", width), labels = networkInput(network, "labels", width);
    const Vexa::BinaryCrossEntropy loss = Vexa::BinaryCrossEntropy::Builder().network(network).predictions(x).labels(labels).build();
    // Spreads the logits from -4 to about 4, so both signs occur and both branches of the loop's
    // gradient are used.
    auto logit = [](uint64_t i) { return patterned(i) * 8.0f - 4.0f; };
    // 104729 leaves remainder 2 when divided by 3, so the label is 1 exactly when i is a multiple
    // of 3: one third of the labels, close to the 0.33 in the PyTorch setup.
    auto label = [](uint64_t i) { return (i * 104729) % 3 == 0 ? 1.0f : 0.0f; };
    TrainingBatch batch(network, rows, outputLoss(network, loss),
                        {{"predictions", hostValues(rows, width, logit)}, {"labels", hostValues(rows, width, label)}});
    const uint64_t n = rows * width;
    std::vector<float> p(n), y(n), g(n);
    for (uint64_t i = 0; i < n; ++i)
        p[i] = logit(i), y[i] = label(i);
    double total = 0;
    auto loop = [&] {
        double sum = 0;
#pragma omp parallel for reduction(+ : sum) schedule(static)
        for (uint64_t i = 0; i < n; ++i) {
            // Taking the exponential of -|z| keeps e between 0 and 1, so a large logit of either
            // sign cannot overflow it.
            const float z = p[i], e = std::exp(-std::fabs(z));
            // Equals the cross entropy of sigmoid(z) without taking the logarithm of a rounded
            // probability. At index 1, z is 2.3352 and y is 0, so e is about 0.0968 and the term
            // is 2.3352 + 0.0924 = 2.4276.
            sum += std::max(z, 0.0f) - z * y[i] + std::log1p(e);
            // Sigmoid minus label, with the sigmoid written for each sign in terms of e. At index
            // 0, z is -4 and y is 1, which gives 0.018 - 1 = -0.982.
            g[i] = (z >= 0 ? 1.0f / (1.0f + e) : e / (1.0f + e)) - y[i];
        }
        total = sum;
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({std::ref(batch), VexaBench::OpenMpPeer{"the API loss's OpenMP loop", loop}});
        state.SetIterationTime(best[0]);
    }
    benchmark::DoNotOptimize(total);
    reportWithLoop(state, best[0],
                   VexaBench::torchSeconds("p=(torch.rand(8192,1024)*8-4).requires_grad_()\ny=(torch.rand(8192,1024)<0.33).float()",
                                           "p.grad=None;torch.nn.functional.binary_cross_entropy_with_logits(p,y,reduction=\"sum\")"
                                           ".backward()"),
                   best[1], "binary cross entropy on logits, batch loss, fp32 [8192, 1024], forward and backward; peers: PyTorch CPU, OpenMP loop");
}

// Uses the same one-hot pattern as the cross entropy benchmark. In the PyTorch step, multiplying
// by y leaves one term per row, -(1 - p)^2 * log(p) for the labelled class.
void categoricalFocalVersusTorch(benchmark::State &state) {
    run(
        state, 8192, 1000,
        [](Network &network, Tensor p, Tensor y) {
            return outputLoss(network, Vexa::CategoricalFocalLoss::Builder().network(network).predictions(p).labels(y).build());
        },
        [](uint64_t i) { return (i / 1000) * 13 % 1000 == i % 1000 ? 1.0f : 0.0f; },
        "p=torch.rand(8192,1000,requires_grad=True)\ny=torch.nn.functional.one_hot(torch.randint(0,1000,(8192,)),1000).float()",
        "p.grad=None;lp=torch.log_softmax(p,1);(-(1-lp.exp())**2*lp*y).sum().backward()",
        "categorical focal loss over logits (gamma 2), one-hot labels, batch loss, fp32 [8192, 1000], forward and backward; "
        "peer: PyTorch CPU");
}

}  // namespace

// The reported time is the library's best, set through SetIterationTime; the peers' times appear
// only as counters.
BENCHMARK(weightedGaussianVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(binaryCrossEntropyVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(categoricalFocalVersusTorch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(mseVersusTorch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(crossEntropyVersusTorch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(huberVersusTorch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
