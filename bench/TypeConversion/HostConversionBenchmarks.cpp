// Host conversion throughput, fp32 to fp16 and bf16 and back, against a plain memcpy of the
// destination's bytes on the same machine. Bytes processed count the source and destination bytes
// once each, for both the conversions and the copy.
#include "Utilities/TensorOperations/DataTypeConversions/TypeConverter.h"

#include <benchmark/benchmark.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using VexaImplementation::TypeConverter;

template <typename From, typename To>
void convert(benchmark::State &state) {
    const int64_t n = state.range(0);
    std::vector<From> source(n);
    std::vector<To> dest(n);
    std::memset(static_cast<void *>(source.data()), 0x3C, sizeof(From) * n);
    for (auto _ : state) {
        TypeConverter::cpuConvertTypeImpl(source.data(), dest.data(), n);
        benchmark::DoNotOptimize(dest.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * n * static_cast<int64_t>(sizeof(From) + sizeof(To)));
}

/// The same bytes moved by memcpy: the source's bytes read and as many destination bytes written as
/// the conversion writes, so the ratio to a conversion is its cost over a copy.
template <typename From, typename To>
void memcpyOfTheSameBytes(benchmark::State &state) {
    const int64_t n = state.range(0);
    const size_t bytes = sizeof(To) * n;
    // The source holds at least the destination's bytes, so widening pairs copy within bounds.
    std::vector<unsigned char> source(std::max(sizeof(From), sizeof(To)) * n, 0x3C), dest(bytes);
    for (auto _ : state) {
        std::memcpy(dest.data(), source.data(), bytes);
        benchmark::DoNotOptimize(dest.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * n * static_cast<int64_t>(sizeof(From) + sizeof(To)));
}

// Below the parallel threshold (one thread) and above it (the OpenMP chunks).
#define VEXA_CONVERSION_SIZES ->Arg(1 << 18)->Arg(1 << 24)->UseRealTime()

BENCHMARK(convert<float, __half>) VEXA_CONVERSION_SIZES;
BENCHMARK(convert<__half, float>) VEXA_CONVERSION_SIZES;
BENCHMARK(convert<float, __nv_bfloat16>) VEXA_CONVERSION_SIZES;
BENCHMARK(convert<__nv_bfloat16, float>) VEXA_CONVERSION_SIZES;
BENCHMARK(memcpyOfTheSameBytes<float, __half>) VEXA_CONVERSION_SIZES;
BENCHMARK(memcpyOfTheSameBytes<__half, float>) VEXA_CONVERSION_SIZES;

}  // namespace
