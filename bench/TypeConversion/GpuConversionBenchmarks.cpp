// GPU conversion throughput of 2^26 elements on the stream's GPU (the emulated one in emulated
// builds), with its peers measured in the same run: a device-to-device copy of the same bytes, a
// host memcpy of the same bytes, the library's host conversion loop and a plain one-thread C++ loop
// over the toolkit's own host conversions. "The same bytes" is a copy of (s + d) * n / 2 bytes,
// which reads and writes as many bytes in all as the conversion. Each ratio is the peer's time over
// the GPU conversion's: above 1 the GPU conversion is faster.
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DataTypeConversions/TypeConverter.h"

#include <benchmark/benchmark.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <cuda_runtime_api.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace {

using VexaImplementation::DataType;
using VexaImplementation::Stream;
using VexaImplementation::TypeConverter;

constexpr int64_t elementCount = int64_t(1) << 26;

void check(cudaError_t status) {
    if (status != cudaSuccess)
        throw std::runtime_error(cudaGetErrorString(status));
}

/// The shortest time of each of `contenders`, in seconds, over rounds that run every contender once,
/// so that a change in the machine's load affects all of them alike.
std::vector<double> shortestSeconds(const std::vector<std::function<void()>> &contenders) {
    std::vector<double> best(contenders.size(), 1e30);
    for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < contenders.size(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            contenders[i]();
            best[i] = std::min(best[i], std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    return best;
}

template <typename From, typename To>
To plainConversion(From value) {
    if constexpr (std::is_same_v<To, __half>)
        return __float2half_rn(value);
    else if constexpr (std::is_same_v<To, __nv_bfloat16>)
        return __float2bfloat16_rn(value);
    else if constexpr (std::is_same_v<From, __half>)
        return __half2float(value);
    else
        return To(value);  // fp8_e4m3: the toolkit's saturating conversion
}

template <typename From, typename To, DataType FromType, DataType ToType>
void gpuConversion(benchmark::State &state) {
    const size_t n = static_cast<size_t>(elementCount);
    const size_t sourceBytes = sizeof(From) * n, destBytes = sizeof(To) * n, copyBytes = (sourceBytes + destBytes) / 2;
    Stream stream(0);
    void *source = nullptr, *dest = nullptr, *copyDest = nullptr;
    check(cudaMalloc(&source, std::max(sourceBytes, copyBytes)));
    check(cudaMalloc(&dest, destBytes));
    check(cudaMalloc(&copyDest, copyBytes));
    std::vector<From> hostSource(n);
    for (size_t i = 0; i < n; ++i)
        hostSource[i] = From(static_cast<float>(static_cast<int64_t>(i % 2001) - 1000) * 0.37f);
    std::vector<To> hostDest(n);
    std::vector<unsigned char> hostCopySource(copyBytes, 0x3C), hostCopyDest(copyBytes);
    check(cudaMemcpy(source, hostSource.data(), sourceBytes, cudaMemcpyHostToDevice));

    const auto convertOnGpu = [&] {
        TypeConverter::gpuConvertType(source, dest, FromType, ToType, elementCount, stream);
        stream.synchronize();
    };
    for (auto _ : state)
        convertOnGpu();
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sourceBytes + destBytes));

    const std::vector<double> seconds = shortestSeconds({
        convertOnGpu,
        [&] {
            check(cudaMemcpyAsync(copyDest, source, copyBytes, cudaMemcpyDeviceToDevice, stream.getStream()));
            stream.synchronize();
        },
        [&] {
            std::memcpy(hostCopyDest.data(), hostCopySource.data(), copyBytes);
            benchmark::ClobberMemory();
        },
        [&] { TypeConverter::cpuConvertTypeImpl(hostSource.data(), hostDest.data(), elementCount); },
        [&] {
            for (size_t i = 0; i < n; ++i)
                hostDest[i] = plainConversion<From, To>(hostSource[i]);
            benchmark::ClobberMemory();
        },
    });
    const double gpu = seconds[0], gpuCopy = seconds[1], hostCopy = seconds[2], hostLoop = seconds[3],
                 plainLoop = seconds[4];
    state.counters["vs_gpu_memcpy"] = gpuCopy / gpu;
    state.counters["vs_host_memcpy"] = hostCopy / gpu;
    state.counters["vs_host_loop"] = hostLoop / gpu;
    state.counters["vs_plain_loop"] = plainLoop / gpu;

    check(cudaFree(source));
    check(cudaFree(dest));
    check(cudaFree(copyDest));
}

BENCHMARK(gpuConversion<float, __half, DataType::FP32, DataType::FP16>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gpuConversion<float, __nv_bfloat16, DataType::FP32, DataType::BF16>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(gpuConversion<__half, float, DataType::FP16, DataType::FP32>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gpuConversion<float, __nv_fp8_e4m3, DataType::FP32, DataType::FP8_E4M3>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
