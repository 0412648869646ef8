// The demo network (784 -> FC 128 Relu -> FC 10, categorical cross entropy) at batch 256 fp32:
// inference submits and SGD training steps through a placed network, beside PyTorch's eager CPU
// loop on the same shapes; and the latency of one batch of 1 through a 16 -> 16 layer beside
// PyTorch eager. Counters: torch_over_* above 1 means the project is faster.
#include "DeepLearning/Api/ExampleNetworks/SingleLayerFullyConnected.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"

#include "Support/PeerTiming.h"
#include "Training/GoalNetworks.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using VexaImplementation::DataType;

// Times placed networks by calling them repeatedly from the host, and times PyTorch on matching
// shapes for the ratios. Each benchmark fills host tensors, places a network through place(), and
// hands a single-batch call to secondsPerStep for a mean time. Inference and training use separate
// networks, since one is placed for inference only and the other gets an optimizer first. Input
// tensors are filled once and reused by every call, so filling them is not part of the measured
// time.
constexpr uint32_t kBatch = 256;
constexpr int kSteps = 20;

VexaImplementation::Tensor hostTensor(DataType type, std::vector<uint64_t> dimensions) {
    return VexaImplementation::Tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(type, dimensions));
}

// Network::place fills `events`, and waiting on each of them here keeps unfinished placement work
// out of the first timed steps.
std::shared_ptr<Vexa::PlacedNetwork> place(Vexa::Network &network, uint32_t batch, bool inferenceOnly) {
    std::vector<VexaImplementation::Event> events;
    std::shared_ptr<Vexa::PlacedNetwork> placed = network.place(batch, events, inferenceOnly);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    return placed;
}

/// Seconds per call of `step` over kSteps calls after two warm-up calls.
double secondsPerStep(const std::function<void()> &step, int steps = kSteps) {
    step();
    step();
    // The result is a mean, not a best time, so one slow step raises it: 20 steps in 0.1 s give 5
    // ms. `steps` must be above zero, as it is the divisor.
    return VexaBench::secondsOf([&] {
               for (int i = 0; i < steps; ++i)
                   step();
           }) /
           steps;
}

void BM_DemoNetworkInferenceAndSgdSteps(benchmark::State &state) {
    // The fixed seed gives the same examples and labels on every run.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> grey(0.0f, 1.0f);
    VexaImplementation::Tensor examples = hostTensor(DataType::FP32, {kBatch, 784});
    VexaImplementation::Tensor labels = hostTensor(DataType::UINT8, {kBatch, 10});
    for (uint64_t i = 0; i < kBatch * 784; ++i)
        examples.getMemPtr<float>()[i] = grey(random);
    for (uint64_t e = 0; e < kBatch; ++e)
        for (uint64_t c = 0; c < 10; ++c)
            labels.getMemPtr<uint8_t>()[e * 10 + c] = c == random() % 10 ? 1 : 0;

    Vexa::Network inferenceNetwork = Vexa::buildSingleLayerFullyConnected();
    const std::shared_ptr<Vexa::PlacedNetwork> inference = place(inferenceNetwork, kBatch, true);
    Vexa::Network trainingNetwork = Vexa::buildSingleLayerFullyConnected();
    // The optimizer is built onto the network before that network is placed for training; the
    // value build() returns is not kept.
    Vexa::Sgd::Builder().network(trainingNetwork).initialLearningRate(0.01f).build();
    const std::shared_ptr<Vexa::PlacedNetwork> training = place(trainingNetwork, kBatch, false);
    for (auto _ : state) {
        // Every output is produced by every batch, so the inference batch also carries the labels
        // the loss and accuracy outputs read.
        const double infer = secondsPerStep([&] { inference->infer({{"examples", examples}, {"labels", labels}}); });
        // Waiting on what submitBatch returns makes each step count to its end rather than to its
        // submission. The output maps are fresh for each step, so nothing carries over from the
        // one before.
        const double train = secondsPerStep([&] {
            Vexa::PlacedNetwork::TensorMap outputs;
            Vexa::PlacedNetwork::EventMap ready;
            training->submitBatch(0, {{"examples", examples}, {"labels", labels}}, outputs, ready, false).synchronize();
        });
        // Model, data and optimizer live in the setup text, and only infer() or step() is the
        // statement. CrossEntropyLoss takes raw logits and class indices, so step() feeds it m(x)
        // directly, while infer() has to add the softmax itself. no_grad stops inference from
        // recording a graph.
        const std::string setup =
            "torch.manual_seed(0)\n"
            "x=torch.rand(256,784)\ny=torch.randint(0,10,(256,))\n"
            "m=torch.nn.Sequential(torch.nn.Linear(784,128),torch.nn.ReLU(),torch.nn.Linear(128,10))\n"
            "f=torch.nn.CrossEntropyLoss()\no=torch.optim.SGD(m.parameters(),lr=0.01)\n"
            "def step():\n o.zero_grad(); l=f(m(x),y); l.backward(); o.step()\n"
            "def infer():\n with torch.no_grad(): return torch.softmax(m(x),1)\n";
        const double torchInfer = VexaBench::torchSeconds(setup, "infer()");
        const double torchTrain = VexaBench::torchSeconds(setup, "step()");
        state.counters["infer_ms"] = infer * 1e3;
        state.counters["train_step_ms"] = train * 1e3;
        state.counters["torch_infer_ms"] = torchInfer * 1e3;
        state.counters["torch_train_step_ms"] = torchTrain * 1e3;
        state.counters["torch_over_infer"] = torchInfer / infer;
        state.counters["torch_over_train_step"] = torchTrain / train;
    }
}
// The single iteration also contains the warm-up calls and the PyTorch runs, so the time printed
// for it describes none of the contenders; the counters carry the results.
BENCHMARK(BM_DemoNetworkInferenceAndSgdSteps)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SixteenToSixteenBatchOfOne(benchmark::State &state) {
    const std::shared_ptr<Vexa::Network> network = VexaBench::sixteenToSixteen();
    const std::shared_ptr<Vexa::PlacedNetwork> placed = place(*network, 1, true);
    VexaImplementation::Tensor input = hostTensor(DataType::FP32, {1, 16});
    for (uint64_t i = 0; i < 16; ++i)
        input.getMemPtr<float>()[i] = 0.1f * float(i);
    for (auto _ : state) {
        // Averages over 200 calls instead of kSteps, because a batch of one is short and a longer
        // run steadies the mean.
        const double latency = secondsPerStep([&] { placed->infer({{"x", input}}); }, 200);
        const double torch = VexaBench::torchSeconds(
            "m=torch.nn.Linear(16,16)\nx=torch.rand(1,16)\ndef infer():\n with torch.no_grad(): return m(x)\n",
            "infer()");
        state.counters["latency_us"] = latency * 1e6;
        state.counters["torch_latency_us"] = torch * 1e6;
        state.counters["torch_over_latency"] = torch / latency;
    }
}
BENCHMARK(BM_SixteenToSixteenBatchOfOne)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
