// Softmax over the rows of a [4096, 1024] fp32 matrix, forward and backward, through the dense
// softmax built from fused equations on the stream's GPU (the emulated one in emulated builds),
// beside its peers in one run: the same row loop in plain C++ on one thread and under OpenMP on every
// processor, over host memory, and PyTorch on the CPU (Debian's python3-torch under
// /usr/bin/python3, its fastest thread count). Each call of the library compiles nothing (the plan holds the
// compiled equations) but stamps its four (three) equations again and allocates its temporaries.
// Each ratio is the peer's time over the library's: above 1 the library is faster.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/ExpressionDenseSoftmax/ExpressionDenseSoftmax.h"

#include "Support/PeerTiming.h"
#include "Support/SoftmaxRows.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

namespace {

using namespace VexaImplementation;

constexpr uint64_t rows = 4096, channels = 1024;

void report(benchmark::State &state, const std::vector<double> &best, double torch) {
    VexaBench::reportVersusLoopsAndTorch(state, best, torch);
    state.SetLabel("fp32 [4096, 1024]; peers: one-thread loop, OpenMP loop, PyTorch CPU");
}

struct Problem {
    ExpressionDenseSoftmaxDescriptor descriptor;
    Stream stream{0};
    Tensor x, y, dy, dx;
    std::vector<float> hostX, hostY, hostDy, hostDx;

    Problem() : hostX(rows * channels), hostY(rows * channels), hostDy(rows * channels), hostDx(rows * channels) {
        descriptor.outerSize = rows;
        descriptor.channelCount = channels;
        descriptor.name = "bench_softmax";
        const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
        for (Tensor *t : {&x, &y, &dy, &dx})
            *t = Tensor(gpu, TensorDescriptor(DataType::FP32, {rows, channels}));
        x.fillRandom(-8.0, 8.0, stream);
        dy.fillRandom(-1.0, 1.0, stream);
        VexaBench::fillSoftmaxHostInputs(hostX, hostDy);
        VexaBench::softmaxRowsOnOneThread(hostX.data(), hostY.data(), rows, channels);
        stream.synchronize();
    }
};

void softmaxForwardVersusPeers(benchmark::State &state) {
    Problem p;
    const ExpressionDenseSoftmaxPlan plan = ExpressionDenseSoftmax::instance().prepareForward(p.descriptor, 0);
    const auto vexa = [&] {
        ExpressionDenseSoftmax::instance().forward(plan, {p.x, p.y}, p.stream);
        p.stream.synchronize();
    };
    const std::vector<double> best =
        VexaBench::softmaxForwardTurns(state, vexa, p.hostX.data(), p.hostY.data(), rows, channels);
    report(state, best, VexaBench::torchSeconds("x=torch.randn(4096,1024)*4", "torch.softmax(x,1)"));
}

void softmaxBackwardVersusPeers(benchmark::State &state) {
    Problem p;
    const ExpressionDenseSoftmaxPlan forward = ExpressionDenseSoftmax::instance().prepareForward(p.descriptor, 0);
    ExpressionDenseSoftmax::instance().forward(forward, {p.x, p.y}, p.stream);
    const ExpressionDenseSoftmaxPlan plan = ExpressionDenseSoftmax::instance().prepareBackward(p.descriptor, 0);
    const auto vexa = [&] {
        ExpressionDenseSoftmax::instance().backward(plan, {p.y, p.dy, p.dx}, p.stream);
        p.stream.synchronize();
    };
    const std::vector<double> best =
        VexaBench::softmaxBackwardTurns(state, vexa, p.hostY.data(), p.hostDy.data(), p.hostDx.data(), rows, channels);
    report(state, best,
           VexaBench::torchSeconds("y=torch.softmax(torch.randn(4096,1024)*4,1);g=torch.randn(4096,1024)",
                                   "torch._softmax_backward_data(g,y,1,torch.float32)"));
}

}  // namespace

BENCHMARK(softmaxForwardVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(softmaxBackwardVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
