// Softmax over the active values of ragged rows packed into [4096, 1024] fp32 values (3000 active
// values, each normalised over its 1024 elements), forward and backward, through the prepared
// ragged softmax on the stream's GPU (the emulated one in emulated builds), beside its peers in one
// run: the same row loop over the active values in plain C++ on one thread and under OpenMP on every
// processor, over host memory, and PyTorch on the CPU over the [3000, 1024] active rows (Debian's
// python3-torch under /usr/bin/python3, its fastest thread count). The library's plans are prepared once; each
// call writes the end offset and runs one graph. Each ratio is the peer's time over the library's:
// above 1 the library is faster.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnRaggedSoftmax/CudnnRaggedSoftmax.h"

#include "Support/PeerTiming.h"
#include "Support/SoftmaxRows.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

namespace {

using namespace VexaImplementation;

constexpr uint64_t capacity = 4096, active = 3000, width = 1024;

void report(benchmark::State &state, const std::vector<double> &best, double torch) {
    VexaBench::reportVersusLoopsAndTorch(state, best, torch);
    state.SetLabel("fp32 3000 of [4096, 1024] values; peers: one-thread loop, OpenMP loop, PyTorch CPU");
}

struct Problem {
    Stream stream{0};
    CudnnRaggedSoftmaxExecutionState state;
    Tensor x, y, dy, dx;
    std::vector<float> hostX, hostY, hostDy, hostDx;

    Problem() : hostX(capacity * width), hostY(capacity * width), hostDy(capacity * width), hostDx(capacity * width) {
        CudnnRaggedSoftmaxDescriptor descriptor;
        descriptor.maxTotalValues = capacity;
        descriptor.trailingDims = {width};
        descriptor.ioDataType = DataType::FP32;
        descriptor.name = "bench_ragged_softmax";
        state = CudnnRaggedSoftmax::instance().prepare(descriptor, stream);
        const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
        for (Tensor *t : {&x, &y, &dy, &dx})
            *t = Tensor(gpu, TensorDescriptor(DataType::FP32, {capacity, width}));
        x.fillRandom(-8.0, 8.0, stream);
        dy.fillRandom(-1.0, 1.0, stream);
        VexaBench::fillSoftmaxHostInputs(hostX, hostDy);
        VexaBench::softmaxRowsOnOneThread(hostX.data(), hostY.data(), active, width);
        stream.synchronize();
    }
};

void raggedSoftmaxForwardVersusPeers(benchmark::State &state) {
    Problem p;
    const auto vexa = [&] {
        CudnnRaggedSoftmax::instance().forward(p.state, {p.x, p.y, active}, p.stream);
        p.stream.synchronize();
    };
    const std::vector<double> best =
        VexaBench::softmaxForwardTurns(state, vexa, p.hostX.data(), p.hostY.data(), active, width);
    report(state, best, VexaBench::torchSeconds("x=torch.randn(3000,1024)*4", "torch.softmax(x,1)"));
}

void raggedSoftmaxBackwardVersusPeers(benchmark::State &state) {
    Problem p;
    CudnnRaggedSoftmax::instance().forward(p.state, {p.x, p.y, active}, p.stream);
    const auto vexa = [&] {
        CudnnRaggedSoftmax::instance().backward(p.state, {p.y, p.dy, p.dx, active}, p.stream);
        p.stream.synchronize();
    };
    const std::vector<double> best =
        VexaBench::softmaxBackwardTurns(state, vexa, p.hostY.data(), p.hostDy.data(), p.hostDx.data(), active, width);
    report(state, best,
           VexaBench::torchSeconds("y=torch.softmax(torch.randn(3000,1024)*4,1);g=torch.randn(3000,1024)",
                                   "torch._softmax_backward_data(g,y,1,torch.float32)"));
}

}  // namespace

BENCHMARK(raggedSoftmaxForwardVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(raggedSoftmaxBackwardVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
