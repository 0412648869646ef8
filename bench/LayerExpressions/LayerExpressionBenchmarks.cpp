// The stamped fully connected expression (x W + b, ReLU, fp32) and the stamped convolution expression
// (conv2d + bias + ReLU, fp32) on the GPU (the emulated one here), each stamped once and run
// repeatedly, beside OpenBLAS's sgemm with a bias-and-ReLU loop, oneDNN's convolution with its bias
// and a ReLU post-op, and PyTorch's eager CPU forms. Prints each time and peer time / expression
// time (above 1: the expression is faster).
#include "Emulation/Matmul/ReluBiasGemmProblem.h"
#include "Support/OneDnnConvolution.h"
#include "Support/PeerTiming.h"

#include "DeepLearning/Api/Layers/Learning/ConvolutionExpressions.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnectedExpression.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace VexaImplementation;
using VexaBench::bestSecondsInTurns;

// Each benchmark builds an expression from concrete tensors, stamps it into an execution plan and
// runs that plan once before the timing starts, so the cost of a first run stays out of the
// figures. Every timed plan call ends with a stream synchronize, so the time covers the work
// queued on the stream and not just the queuing. Times travel in seconds and become milliseconds
// only when written to a counter. The peers run on their own host data, so only speed is compared
// and no results are checked against each other.
const TensorPlacement kGpu(TensorPlacement::MemDevices::GPU, 0);

// Takes both times in seconds. A peer time of zero or less means there is no measurement, and then
// neither counter is written. For example, a peer at 0.030 and an expression at 0.010 give 30 ms
// and a ratio of 3.
void recordPeer(benchmark::State &state, const char *name, double peer, double vexa) {
    if (peer <= 0)
        return;
    state.counters[std::string(name) + "_ms"] = peer * 1e3;
    state.counters[std::string(name) + "_over_vexa"] = peer / vexa;
}

// The benchmark arguments come in the order m, k, n, while the problem takes m, n, k. {256, 784,
// 128} therefore means 256 rows, 784 input features and 128 outputs.
void fullyConnectedVersusPeers(benchmark::State &state) {
    const int m = int(state.range(0)), k = int(state.range(1)), n = int(state.range(2));
    Stream stream(0);
    VexaBench::ReluBiasGemmProblem problem(m, n, k, stream);
    Vexa::FullyConnectedExpressionOptions options;
    options.hasBias = true;
    options.placement = kGpu;
    // The ReLU is added to the expression itself, so it is stamped with the product and bias and
    // needs no second plan.
    options.activation = [](const Expression &y) { return y.relu(); };
    // A dense layer always binds its batch-validity mask; every row is valid here.
    Tensor mask(kGpu, TensorDescriptor(DataType::FP32, {uint64_t(m), 1}));
    mask.fill(1.0, stream);
    const DynamicExpressionBuild build = Vexa::buildFullyConnectedExpression(options).build(
        {{"feature_input", problem.X}, {"__vexa_batch_validity_mask", mask}, {"weights", problem.W}, {"biases", problem.bias}},
        {{"feature_output", problem.Y}}, stream);
    // A full batch runs the form without the mask; a partly filled one the masked primary form.
    std::unordered_map<std::string, Tensor> fullBatchInputs = build.stampInputs;
    // The mask is erased from a copy because the masked plan stamped below still needs it among
    // the build's own inputs.
    fullBatchInputs.erase("__vexa_batch_validity_mask");
    const StampedExecutionPlan plan = build.executionVariants.at(Vexa::FC_FULL_BATCH_VARIANT)
                                          .equation->stamp(fullBatchInputs, stream, {}, build.preallocatedOutputs);
    const StampedExecutionPlan maskedPlan = build.stamp(stream);
    // Both plans need this untimed run, since a first run inside the timed calls would count
    // against whichever plan had skipped it.
    for (const StampedExecutionPlan *warm : {&plan, &maskedPlan})
        warm->runOn(stream);
    stream.synchronize();

    double vexa = 0, masked = 0, blas = 0;
    for (auto _ : state) {
        // Results come back in the order of the callables, so index 0 is the full-batch plan and
        // index 1 the masked one.
        const std::vector<double> best = bestSecondsInTurns({[&] {
                                                                 plan.runOn(stream);
                                                                 stream.synchronize();
                                                             },
                                                             [&] {
                                                                 maskedPlan.runOn(stream);
                                                                 stream.synchronize();
                                                             }});
        vexa = best[0];
        masked = best[1];
        blas = VexaBench::bestOverOpenBlasThreads("sgemm then bias and ReLU", [&] { problem.runOpenBlasThenLoop(); }).first;
    }
    state.counters["vexa_ms"] = vexa * 1e3;
    state.counters["vexa_masked_rows_ms"] = masked * 1e3;
    state.counters["vexa_gflops"] = problem.flop() / vexa / 1e9;
    // Ratios use the full-batch time; the masked time is reported on its own without a ratio.
    recordPeer(state, "openblas_loop", blas, vexa);
    recordPeer(state, "torch", problem.torchSeconds(), vexa);
}
// One iteration is enough because the timing helpers do the repeating inside the loop body. The
// time the framework prints spans that whole body, OpenBLAS runs included, so the counters are the
// figures to compare.
BENCHMARK(fullyConnectedVersusPeers)
    ->Args({256, 784, 128})
    ->Args({4096, 1024, 1024})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void convolutionVersusPeers(benchmark::State &state) {
    const int64_t n = 32, c = 64, h = 56, w = 56, k = 64;
    Stream stream(0);
    Tensor x(kGpu, TensorDescriptor(DataType::FP32, {uint64_t(n), uint64_t(c), uint64_t(h), uint64_t(w)}));
    // Output channels come first, then input channels and the 3x3 window, the same order as the
    // filter in the PyTorch script below.
    Tensor filter(kGpu, TensorDescriptor(DataType::FP32, {uint64_t(k), uint64_t(c), 3, 3}));
    Tensor bias(kGpu, TensorDescriptor(DataType::FP32, {uint64_t(k)}));
    x.fillRandom(-1.0, 1.0, stream);
    filter.fillRandom(-0.1, 0.1, stream);
    bias.fillRandom(-0.5, 0.5, stream);
    Vexa::ConvolutionExpressionOptions<ConvolutionSpatial2d> options;
    options.hasBias = true;
    // One pixel of padding on each side keeps the image size under a 3x3 window at stride 1: 56 +
    // 2 - 3 + 1 = 56. The operation count below relies on it by using h and w as the output size.
    options.spatial.pre_padding_h = options.spatial.post_padding_h = 1;
    options.spatial.pre_padding_w = options.spatial.post_padding_w = 1;
    options.placement = kGpu;
    options.activation = [](const Expression &y) { return y.relu(); };
    const DynamicExpressionBuild build = Vexa::buildConvolution2dExpression(options).build(
        {{"feature_input", x}, {"weights", filter}, {"biases", bias}}, {}, stream);
    const StampedExecutionPlan plan = build.stamp(stream);
    plan.runOn(stream);
    stream.synchronize();

    // Constructed ahead of the loop so that its setup is not timed.
    VexaBench::OneDnnConvolution3x3Relu onednnConvolution(n, c, h, w, k);

    double vexa = 0, onednn = 0;
    for (auto _ : state) {
        const std::vector<double> best = bestSecondsInTurns(
            {[&] {
                 plan.runOn(stream);
                 stream.synchronize();
             },
             [&] { onednnConvolution.run(); }});
        vexa = best[0];
        onednn = best[1];
    }
    // Counts a multiply and an add for each of the 9 window positions, leaving out bias and ReLU:
    // 2 * 32 * 64 * 56 * 56 * 64 * 9 is about 7.4e9, so 10 ms would give 740 gflops. The leading
    // 2.0 keeps the product in double.
    const double flop = 2.0 * n * k * h * w * c * 9;
    state.counters["vexa_ms"] = vexa * 1e3;
    state.counters["vexa_gflops"] = flop / vexa / 1e9;
    recordPeer(state, "onednn", onednn, vexa);
    // The shapes are spelled out again in the Python text, so a change to n, c, h, w or k must be
    // made here as well.
    recordPeer(state, "torch",
               VexaBench::torchSeconds("x=torch.rand(32,64,56,56);w=torch.rand(64,64,3,3);b=torch.rand(64)",
                                       "torch.relu(torch.nn.functional.conv2d(x,w,b,padding=1))"),
               vexa);
}
BENCHMARK(convolutionVersusPeers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
