// Stamped einsums on the GPU (the emulated one here) beside PyTorch's CPU einsum at its fastest thread count: a
// batched matrix product "bij,bjk->bik" with b=16 and 512x512x512, and a four-operand chain
// "ij,jk,kl,lm->im" of 512-square matrices. Each einsum is stamped once and run repeatedly. Prints
// PyTorch time / einsum time (above 1: the einsum is faster).
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Einsum/Einsum.h"
#include "Utilities/Expression/Einsum/StampedEinsum.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime_api.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;

// Fills a host vector and copies it to the GPU. The values repeat every 97 elements, so a scale of
// 0.01 spans -0.5 to 0.46.
Tensor filledTensor(const std::vector<uint64_t> &dims, float scale) {
    const Tensor tensor(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), TensorDescriptor(DataType::FP32, dims));
    std::vector<float> values(tensor.getTotalNumElements());
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = float(i % 97) * scale - 0.5f;
    // The cast is needed because the copy's destination must be a non-const pointer. The call
    // returns only once the host data has been read, so the local vector may go out of scope
    // afterwards.
    cudaMemcpy(const_cast<void *>(tensor.getMemPtr<void>()), values.data(), values.size() * sizeof(float),
               cudaMemcpyHostToDevice);
    return tensor;
}

// Stamps the equation once and times it twice: the benchmark's own iterations give the reported
// time, while the counters and the ratio come from the separate best-of measurement that follows
// them.
void runAgainstTorch(benchmark::State &state, const std::string &equation, const std::vector<Tensor> &inputs,
                     const std::string &torchSetup, const std::string &torchCall) {
    Stream stream(0);
    const std::shared_ptr<StampedEinsum> stamped = Einsum(equation).stamp(inputs, stream);
    // Synchronizing is part of the measured work, since launches on a stream can return before the
    // GPU has finished.
    const auto runEinsum = [&] {
        stamped->run();
        cudaStreamSynchronize(stream.getStream());
    };
    for (auto _ : state)
        runEinsum();
    const double einsum = VexaBench::bestSecondsInTurns({runEinsum})[0];
    const double torch = VexaBench::torchSeconds(torchSetup, torchCall);
    state.counters["einsum_ms"] = einsum * 1e3;
    state.counters["torch_ms"] = torch * 1e3;
    // A ratio of -1 marks a run without a PyTorch time; einsum_ms is still valid then.
    state.counters["torch_over_einsum"] = torch > 0 ? torch / einsum : -1;
    // Counters hold doubles, so the execution path is reported as its enumerator's number.
    state.counters["path"] = double(static_cast<uint32_t>(stamped->getExecutionPath()));
    state.SetLabel("peer: PyTorch CPU einsum at its fastest thread count");
    // The runtime keeps an error until it is read, so one check at the end can report a launch
    // that failed during the timed runs.
    if (cudaGetLastError() != cudaSuccess)
        state.SkipWithError("a launch failed");
}

void BM_BatchedMatrixProduct(benchmark::State &state) {
    // The shared index b is kept while j is summed, so each of the 16 matrix pairs is multiplied
    // independently. The PyTorch operands have the same shapes but random values.
    runAgainstTorch(state, "bij,bjk->bik", {filledTensor({16, 512, 512}, 0.01f), filledTensor({16, 512, 512}, 0.02f)},
                    "a=torch.rand(16,512,512)\nb=torch.rand(16,512,512)", "c=torch.einsum(\"bij,bjk->bik\",a,b)");
}
BENCHMARK(BM_BatchedMatrixProduct)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FourOperandChain(benchmark::State &state) {
    std::vector<Tensor> inputs;
    // Each operand gets its own scale, 0.001 to 0.004, so the four matrices differ; the last spans
    // -0.5 to about -0.116.
    for (int i = 0; i < 4; ++i)
        inputs.push_back(filledTensor({512, 512}, 0.001f * float(i + 1)));
    // Only i and m survive; j, k and l are summed away, leaving one 512x512 result.
    runAgainstTorch(state, "ij,jk,kl,lm->im", inputs,
                    "a=torch.rand(512,512)\nb=torch.rand(512,512)\nc=torch.rand(512,512)\nd=torch.rand(512,512)",
                    "e=torch.einsum(\"ij,jk,kl,lm->im\",a,b,c,d)");
}
BENCHMARK(BM_FourOperandChain)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
