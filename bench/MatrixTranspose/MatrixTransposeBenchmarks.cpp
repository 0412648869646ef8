// The [8192, 8192] transpose on the GPU (fp32, and fp32 into bf16) against its peers on the host in
// one run: memcpy of the same bytes, a blocked C++ transpose and OpenBLAS's out-of-place transpose
// (fp32 only). Each benchmark reports bytes moved (source plus destination) and, for the GPU runs,
// the ratios of the peers' times to its own (above 1: the GPU run is faster).
#include "Support/PeerTiming.h"
#include "Utilities/TensorOperations/GpuMatrixTranspose/MatrixTranspose.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cuda_bf16.h>
#include <cuda_runtime_api.h>

#include <cstring>
#include <vector>

namespace {

using VexaImplementation::DataType;
using VexaBench::secondsOf;

constexpr unsigned edge = 8192;
constexpr size_t elements = static_cast<size_t>(edge) * edge;

/// 64 x 64 blocks, so the rows of one block stay in cache while they are read and written.
template <typename Out>
void blockedTranspose(const float *input, Out *output) {
    constexpr unsigned block = 64;
    for (unsigned r0 = 0; r0 < edge; r0 += block)
        for (unsigned c0 = 0; c0 < edge; c0 += block)
            for (unsigned r = r0; r < r0 + block; ++r)
                for (unsigned c = c0; c < c0 + block; ++c) {
                    if constexpr (std::is_same_v<Out, float>)
                        output[static_cast<size_t>(c) * edge + r] = input[static_cast<size_t>(r) * edge + c];
                    else
                        output[static_cast<size_t>(c) * edge + r] = __float2bfloat16_rn(input[static_cast<size_t>(r) * edge + c]);
                }
}

template <typename Out>
void transpose(benchmark::State &state) {
    constexpr DataType outputType = std::is_same_v<Out, float> ? DataType::FP32 : DataType::BF16;
    std::vector<float> hostInput(elements);
    for (size_t i = 0; i < elements; ++i)
        hostInput[i] = static_cast<float>(i % 1000) * 0.25f;
    std::vector<Out> hostOutput(elements);
    std::vector<unsigned char> copySource(elements * sizeof(float)), copyDestination(elements * sizeof(Out));
    void *deviceInput = nullptr, *deviceOutput = nullptr;
    cudaStream_t stream = nullptr;
    if (cudaMalloc(&deviceInput, elements * sizeof(float)) != cudaSuccess ||
        cudaMalloc(&deviceOutput, elements * sizeof(Out)) != cudaSuccess || cudaStreamCreate(&stream) != cudaSuccess) {
        state.SkipWithError("device setup failed");
        return;
    }
    cudaMemcpy(deviceInput, hostInput.data(), elements * sizeof(float), cudaMemcpyHostToDevice);

    double gpu = 0, copy = 0, blocked = 0, openBlas = 0;
    for (auto _ : state) {
        gpu += secondsOf([&] {
            VexaImplementation::launchMatrixTransposeByType(deviceOutput, deviceInput, edge, edge, DataType::FP32,
                                                            outputType, stream);
            cudaStreamSynchronize(stream);
        });
        copy += secondsOf([&] {
            // The bytes a transpose reads and writes: the whole source into a destination of the output's size.
            std::memcpy(copyDestination.data(), copySource.data(), copyDestination.size());
            benchmark::ClobberMemory();
        });
        blocked += secondsOf([&] {
            blockedTranspose(hostInput.data(), hostOutput.data());
            benchmark::ClobberMemory();
        });
        if constexpr (std::is_same_v<Out, float>)
            openBlas += secondsOf([&] {
                cblas_somatcopy(CblasRowMajor, CblasTrans, edge, edge, 1.0f, hostInput.data(), edge, hostOutput.data(),
                                edge);
                benchmark::ClobberMemory();
            });
    }
    state.counters["gpu_ms"] = 1e3 * gpu / state.iterations();
    state.counters["memcpy_over_gpu"] = copy / gpu;
    state.counters["blocked_cpp_over_gpu"] = blocked / gpu;
    if constexpr (std::is_same_v<Out, float>)
        state.counters["openblas_over_gpu"] = openBlas / gpu;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * elements * (sizeof(float) + sizeof(Out)));
    cudaStreamDestroy(stream);
    cudaFree(deviceInput);
    cudaFree(deviceOutput);
}

BENCHMARK(transpose<float>)->Name("transpose_8192_fp32")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(transpose<__nv_bfloat16>)->Name("transpose_8192_fp32_to_bf16")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
