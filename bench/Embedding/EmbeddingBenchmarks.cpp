// Embedding lookups and their sparse gradients on the stream's GPU (the emulated one in emulated
// builds), beside their peers in one run: a plain OpenMP loop over the same data in host memory and
// PyTorch on the CPU (Debian's python3-torch under /usr/bin/python3, its fastest thread count):
// torch.nn.functional.embedding for the lookup, index_add_ into a zeroed table for the gradient.
// Lookup: 65536 uint32 indices into a [100000, 256] fp32 table (the generated exact kernel). Gradient:
// the captured graph replayed for 65536 tokens over 100000 rows of 64 fp32, against a sort-free
// host scatter-add. Each ratio is the peer's time over the library's: above 1 the library is faster.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingKernels.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradient.h"
#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime_api.h>

#include <omp.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaBench::bestSecondsInTurns;
using VexaBench::torchSeconds;

constexpr uint64_t kTokens = 65536, kVocabulary = 100000;

std::vector<uint32_t> randomIndices() {
    std::mt19937 generator(5);
    std::vector<uint32_t> indices(kTokens);
    for (uint32_t &index : indices)
        index = generator() % kVocabulary;
    return indices;
}

void report(benchmark::State &state, const std::vector<double> &best, double torch) {
    state.counters["vexa_ms"] = best[0] * 1e3;
    state.counters["openmp_ms"] = best[1] * 1e3;
    state.counters["vexa_vs_openmp"] = best[1] / best[0];
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / best[0] : -1;
}

void lookupVersusPeers(benchmark::State &state) {
    constexpr uint64_t dim = 256;
    const std::vector<uint32_t> hostIndices = randomIndices();
    Stream stream(0);
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    Tensor indices(gpu, TensorDescriptor(DataType::UINT32, {kTokens}));
    Tensor weights(gpu, TensorDescriptor(DataType::FP32, {kVocabulary, dim}));
    Tensor output(gpu, TensorDescriptor(DataType::FP32, {kTokens, dim}));
    weights.fillRandom(-1.0, 1.0, stream);
    stream.synchronize();
    cudaMemcpy(indices.getMemPtr<void>(), hostIndices.data(), kTokens * 4, cudaMemcpyDefault);
    const auto plan = prepareEmbeddingForward(indices, weights, output, std::nullopt, {});
    std::vector<float> hostWeights(kVocabulary * dim, 0.5f), hostOutput(kTokens * dim);
    const auto vexa = [&] {
        launchPreparedEmbeddingForward(*plan, indices, weights, output, stream, {});
        stream.synchronize();
    };
    const auto openmp = [&] {
#pragma omp parallel for schedule(static)
        for (uint64_t t = 0; t < kTokens; ++t)
            std::copy_n(hostWeights.data() + hostIndices[t] * dim, dim, hostOutput.data() + t * dim);
        benchmark::DoNotOptimize(hostOutput.data());
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = bestSecondsInTurns({vexa, VexaBench::OpenMpPeer{"the OpenMP embedding loop", openmp}});
        state.SetIterationTime(best[0]);
    }
    report(state, best,
           torchSeconds("w=torch.rand(100000,256)\ni=torch.randint(0,100000,(65536,))",
                        "torch.nn.functional.embedding(i,w)"));
}

void sparseGradientVersusPeers(benchmark::State &state) {
    constexpr uint64_t dim = 64;
    const std::vector<uint32_t> hostIndices = randomIndices();
    Stream stream(0);
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    Tensor indices(gpu, TensorDescriptor(DataType::UINT32, {kTokens}));
    Tensor upstream(gpu, TensorDescriptor(DataType::FP32, {kTokens, dim}));
    upstream.fillRandom(-1.0, 1.0, stream);
    stream.synchronize();
    cudaMemcpy(indices.getMemPtr<void>(), hostIndices.data(), kTokens * 4, cudaMemcpyDefault);
    SparseRowGradient gradient;
    gradient.capacity = kTokens;
    gradient.vocabularySize = kVocabulary;
    gradient.embeddingDim = dim;
    gradient.rowDataType = DataType::UINT32;
    gradient.rows = Tensor(gpu, TensorDescriptor(DataType::UINT32, {kTokens + 1}));
    gradient.values = Tensor(gpu, TensorDescriptor(DataType::FP32, {kTokens, dim}));
    gradient.numRows = Tensor(gpu, TensorDescriptor(DataType::UINT32, {1}));
    const auto prepared = prepareEmbeddingSparseGradient(indices, upstream, gradient, std::nullopt);
    CapturedEmbeddingSparseGradient captured(0);
    CudaGraphCaptureBuilder builder(stream, cudaStreamCaptureModeGlobal);
    capturePreparedEmbeddingSparseGradient(builder, *prepared, indices, upstream, gradient, captured);
    CudaGraphExecutable executable = endCaptureAndInstantiatePreparedEmbeddingSparseGradientGraph(builder, captured, stream);
    uploadCapturedEmbeddingSparseGradientNodes(captured, stream);

    std::vector<float> hostUpstream(kTokens * dim, 0.25f), table(kVocabulary * dim);
    const auto vexa = [&] {
        executable.launch(stream);
        stream.synchronize();
    };
    // A dense scatter-add, rows split between threads so no two threads add into one row.
    const auto openmp = [&] {
        std::fill(table.begin(), table.end(), 0.0f);
#pragma omp parallel
        {
            const uint64_t self = static_cast<uint64_t>(omp_get_thread_num()), count = static_cast<uint64_t>(omp_get_num_threads());
            for (uint64_t t = 0; t < kTokens; ++t) {
                const uint64_t row = hostIndices[t];
                if (row % count != self)
                    continue;
                for (uint64_t d = 0; d < dim; ++d)
                    table[row * dim + d] += hostUpstream[t * dim + d];
            }
        }
        benchmark::DoNotOptimize(table.data());
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = bestSecondsInTurns({vexa, VexaBench::OpenMpPeer{"the OpenMP embedding loop", openmp}});
        state.SetIterationTime(best[0]);
    }
    report(state, best,
           torchSeconds("g=torch.rand(65536,64)\ni=torch.randint(0,100000,(65536,))",
                        "torch.zeros(100000,64).index_add_(0,i,g)"));
}

}  // namespace

BENCHMARK(lookupVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(sparseGradientVersusPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
