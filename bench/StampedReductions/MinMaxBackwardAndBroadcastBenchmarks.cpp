// Two backward paths of reductions on the stream's GPU (the emulated one in emulated builds) beside
// their peers in one run: a plain C++ loop over the same fp32 values in host memory, and PyTorch on
// the CPU (Debian's python3-torch under /usr/bin/python3, its fastest thread count).
// - The gradient of a maximum over the rows of a [4096, 1024] matrix, as a stamped backward plan
//   (the arg reduction of x, the zero fill and the scatter of the upstream gradient to the winners).
// - The gradient of a segmented mean over 4096 rows of 16 packed values of 256 elements: the
//   segmented broadcast of each row's gradient divided by its length.
// Each ratio is the peer's time over the library's: above 1 the library is faster.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Autodiff/BackwardConstruction.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/SegmentedBroadcastKernel.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime_api.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;

void reportRatios(benchmark::State &state, const std::vector<double> &best, double torch) {
    state.counters["vexa_ms"] = best[0] * 1e3;
    state.counters["loop_ms"] = best[1] * 1e3;
    state.counters["vexa_vs_loop"] = best[1] / best[0];
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / best[0] : -1;
}

void rowMaximumBackwardVersusPeers(benchmark::State &state) {
    constexpr uint64_t rows = 4096, cols = 1024;
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    Stream stream(0);
    const Expression x = Expression::input("x");
    const PhysicalOutputs forward = Expression::outputs({{"y", x.reduce_max({1})}}).physicalOutputs();
    const PhysicalOutputs backward =
        buildBackwardOutputs(forward, {"x"}, std::string("dy"), InputDimsMap{{"x", {rows, cols}}}, false);
    const FusedEquation equation = FusedEquation::compile(backward, 0);
    Tensor xt(gpu, TensorDescriptor(DataType::FP32, {rows, cols}));
    Tensor dy(gpu, TensorDescriptor(DataType::FP32, {rows, 1}));
    xt.fillRandom(-1.0, 1.0, stream);
    dy.fillRandom(-1.0, 1.0, stream);
    StampedExecutionPlan plan = equation.stamp({{"x", xt}, {"dy", dy}}, stream);
    const auto vexa = [&] {
        plan.run();
        stream.synchronize();
    };

    std::vector<float> host(rows * cols), upstream(rows), gradient(rows * cols);
    for (size_t i = 0; i < host.size(); ++i)
        host[i] = static_cast<float>((i * 7919) % 10007) * 1e-4f;
    for (size_t r = 0; r < rows; ++r)
        upstream[r] = static_cast<float>(r % 13) - 6.0f;
    const auto loop = [&] {
        std::fill(gradient.begin(), gradient.end(), 0.0f);
        for (uint64_t r = 0; r < rows; ++r) {
            const float *row = host.data() + r * cols;
            uint64_t winner = 0;
            for (uint64_t c = 1; c < cols; ++c)
                if (row[c] > row[winner])
                    winner = c;
            gradient[r * cols + winner] = upstream[r];
        }
        benchmark::DoNotOptimize(gradient.data());
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({vexa, loop});
        state.SetIterationTime(best[0]);
    }
    reportRatios(state, best,
                 VexaBench::torchSeconds("x=torch.rand(4096,1024,requires_grad=True);g=torch.rand(4096)",
                                         "torch.autograd.grad(x.max(dim=1).values,x,g)"));
}

void segmentedMeanBackwardVersusPeers(benchmark::State &state) {
    constexpr uint64_t batch = 4096, length = 16, width = 256, rows = batch * length;
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    Stream stream(0);
    Tensor values(gpu, TensorDescriptor(DataType::FP32, {batch, width}));
    Tensor output(gpu, TensorDescriptor(DataType::FP32, {rows, width}));
    values.fillRandom(-1.0, 1.0, stream);
    std::vector<uint32_t> offsets(batch + 1);
    for (uint64_t b = 0; b <= batch; ++b)
        offsets[b] = static_cast<uint32_t>(b * length);
    Tensor offsetTensor(gpu, TensorDescriptor(DataType::UINT32, {batch + 1}));
    cudaMemcpy(offsetTensor.getMemPtr<void>(), offsets.data(), offsets.size() * sizeof(uint32_t), cudaMemcpyHostToDevice);
    const auto vexa = [&] {
        launchSegmentedBroadcast(values, offsetTensor, output, true, stream);
        stream.synchronize();
    };

    std::vector<float> host(batch * width), spread(rows * width);
    for (size_t i = 0; i < host.size(); ++i)
        host[i] = static_cast<float>(i % 1999) * 1e-3f;
    const auto loop = [&] {
        for (uint64_t b = 0; b < batch; ++b) {
            const float count = static_cast<float>(offsets[b + 1] - offsets[b]);
            for (uint64_t r = offsets[b]; r < offsets[b + 1]; ++r)
                for (uint64_t c = 0; c < width; ++c)
                    spread[r * width + c] = host[b * width + c] / count;
        }
        benchmark::DoNotOptimize(spread.data());
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({vexa, loop});
        state.SetIterationTime(best[0]);
    }
    reportRatios(state, best,
                 VexaBench::torchSeconds("v=torch.rand(4096,256);n=torch.full((4096,),16)",
                                         "torch.repeat_interleave(v/n[:,None],n,dim=0)"));
}

}  // namespace

BENCHMARK(rowMaximumBackwardVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(segmentedMeanBackwardVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
