// 1000 batches of a [256, 1000] fp32 matrix through a staged network input (two slots), the softmax
// layer and a network output on the host (two slots), driven as a stamped network drives them, beside
// its peers in one run: the same row softmax with the same copies in and out under OpenMP on every
// processor, and PyTorch on the CPU (Debian's python3-torch under /usr/bin/python3, its fastest thread count;
// -1 when it is not installed). Each ratio is the peer's time over the library's: above 1 the library
// is faster.
#include "DeepLearning/Implementation/Layers/Activation/Softmax.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkOutput.h"

#include "Support/PeerTiming.h"
#include "Support/SoftmaxRows.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using namespace VexaImplementation;

constexpr uint64_t rows = 256, classes = 1000, batches = 1000, slots = 2;

struct Pipeline {
    const TensorPlacement gpu{TensorPlacement::MemDevices::GPU, 0};
    const TensorPlacement host{TensorPlacement::MemDevices::CPU, 0};
    NetworkInput input{gpu, DataType::FP32, std::vector<uint64_t>{rows, classes}};
    Softmax softmax;
    NetworkOutput output{host};
    std::vector<Tensor> hostBatches;

    Pipeline() {
        input.connectToNextLayer(&softmax);
        softmax.connectToNextLayer(&output);
        for (Layer *layer : {(Layer *)&input, (Layer *)&softmax, (Layer *)&output}) {
            layer->compile();
            layer->initialize();
        }
        input.preallocateInputSlots(slots);
        output.preallocateOutputSlots(slots);
        for (uint64_t s = 0; s < slots; ++s) {
            hostBatches.emplace_back(host, TensorDescriptor(DataType::FP32, {rows, classes}));
            float *values = hostBatches.back().getMemPtr<float>();
            for (uint64_t i = 0; i < rows * classes; ++i)
                values[i] = static_cast<float>((i * 7919 + s) % 10007) * 1.6e-3f - 8.0f;
        }
    }

    /// Every batch in, through the softmax and out to the host; the host waits for a slot's previous
    /// batch before that slot is used again, as a reader of the outputs would.
    void run() {
        for (uint64_t batch = 0; batch < batches; ++batch) {
            const uint32_t slot = static_cast<uint32_t>(batch % slots);
            if (batch >= slots)
                output.getOutputReadyEventForSlot(slot).synchronize();
            input.setActiveInputSlot(slot);
            output.setActiveOutputSlot(slot);
            input.forward(hostBatches[slot], false, rows);
        }
        for (uint32_t slot = 0; slot < slots; ++slot)
            output.getOutputReadyEventForSlot(slot).synchronize();
    }
};

void softmaxPipelineVersusPeers(benchmark::State &state) {
    Pipeline pipeline;
    std::vector<float> staged(rows * classes), result(rows * classes), delivered(rows * classes);
    const auto vexa = [&] { pipeline.run(); };
    const auto openmp = [&] {
        for (uint64_t batch = 0; batch < batches; ++batch) {
            const float *source = pipeline.hostBatches[batch % slots].getMemPtr<float>();
            std::memcpy(staged.data(), source, staged.size() * sizeof(float));
#pragma omp parallel for schedule(static)
            for (uint64_t r = 0; r < rows; ++r)
                VexaBench::softmaxRow(staged.data() + r * classes, result.data() + r * classes, classes);
            std::memcpy(delivered.data(), result.data(), result.size() * sizeof(float));
            benchmark::DoNotOptimize(delivered.data());
        }
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({vexa, VexaBench::OpenMpPeer{"the OpenMP softmax pipeline", openmp}});
        state.SetIterationTime(best[0]);
    }
    const double torch = VexaBench::torchSeconds(
        "x=torch.randn(256,1000)*4\nout=torch.empty(256,1000)",
        "[out.copy_(torch.softmax(x.clone(),1)) for _ in range(1000)]");
    state.counters["vexa_ms"] = best[0] * 1e3;
    state.counters["openmp_ms"] = best[1] * 1e3;
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["vexa_vs_openmp"] = best[1] / best[0];
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / best[0] : -1;
    state.SetLabel("1000 batches fp32 [256, 1000], 2 slots; peers: OpenMP loop, PyTorch CPU");
}

}  // namespace

BENCHMARK(softmaxPipelineVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
