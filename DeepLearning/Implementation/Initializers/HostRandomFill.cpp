// The host-side random fill shared by the random initializers.
#include "DeepLearning/Implementation/Initializers/HostRandomFill.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/HostFunction.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace VexaImplementation {

uint32_t hostRandomFillThreadCount(uint64_t numElements, uint32_t numProcessors) {
    uint64_t threads = numProcessors >= 2 ? numProcessors - 1 : numProcessors;
    const uint64_t byElements = (numElements + 99999) / 100000;
    return static_cast<uint32_t>(std::min(threads, byElements));
}

float uniformUnitDraw(std::mt19937 &generator) {
    const float u = static_cast<float>(generator()) * 0x1p-32f;
    // The largest outputs round to 2^32 in single precision.
    return u < 1.0f ? u : std::nextafter(1.0f, 0.0f);
}

namespace {

/// Keeps the pinned host values alive until the stream has passed the copy that reads them.
struct HostBufferKeepAlive : HostFunctionArgsBase {
    explicit HostBufferKeepAlive(Tensor buffer) : buffer(std::move(buffer)) {}
    static void run(void *) {}
    Tensor buffer;
};

// Note [Fill region ordering for the thread sanitizer]
// The OpenMP runtime is not instrumented, so the thread sanitizer does not see that the threads of the
// parallel region start after the filling thread reached it and that the region ends after every one
// of them: it takes the copy of the filled values after the region, and the next call's use of the
// frame the team read the shared variables from, for races with the team. The fill states both orders
// itself: every thread of the region acquires what the filling thread released before it, and
// releases what that thread acquires after the region. Both calls are empty in other builds.
void releaseFillOrder(void *order) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(order);
#else
    (void)order;
#endif
}

void acquireFillOrder(void *order) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(order);
#else
    (void)order;
#endif
}

template <typename T, typename Convert>
void storeConverted(const std::vector<float> &values, T *destination, Convert convert) {
    for (size_t i = 0; i < values.size(); ++i)
        destination[i] = convert(values[i]);
}

}  // namespace

void hostRandomFill(Tensor target, Stream stream, const HostRandomChunkFill &fillChunk) {
    const DataType dataType = target.getDataType();
    if (dataType != DataType::FP32 && dataType != DataType::FP16 && dataType != DataType::BF16)
        VEXA_UNREACHABLE();

    Tensor host(TensorPlacement(TensorPlacement::MemDevices::CPU, 0), target.getDescriptor());
    const uint64_t n = target.getTotalNumElements();
    const uint32_t numProcessors = hostRandomFillThreadCount(n, static_cast<uint32_t>(omp_get_num_procs()));
    VEXA_CHECK(numProcessors >= 1);
    const uint64_t chunk = (n + numProcessors - 1) / numProcessors;
    // Note [Initializer seeds]: fills that start within one clock tick (same-shaped parameters of a
    // network initialized back to back) must still draw different values, so every fill takes a
    // process-wide sequence number besides the high-resolution clock, and each thread adds its index.
    static std::atomic<uint64_t> fillSequence{0};
    const uint64_t fillIndex = fillSequence.fetch_add(1, std::memory_order_relaxed);
    const uint64_t clockCount =
        static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    void *hostValues = host.getMemPtr<void>();

    // Nothing below may throw out of the parallel region: every check ran above.
    char fillOrder = 0;  // Note [Fill region ordering for the thread sanitizer]
    releaseFillOrder(&fillOrder);
#pragma omp parallel num_threads(numProcessors)
    {
        acquireFillOrder(&fillOrder);
        const uint64_t t = static_cast<uint64_t>(omp_get_thread_num());
        const uint64_t begin = std::min(n, t * chunk);
        const uint64_t end = std::min(n, begin + chunk);
        std::seed_seq seeds{static_cast<uint32_t>(clockCount), static_cast<uint32_t>(clockCount >> 32),
                            static_cast<uint32_t>(fillIndex), static_cast<uint32_t>(fillIndex >> 32),
                            static_cast<uint32_t>(t)};
        std::mt19937 generator(seeds);
        if (dataType == DataType::FP32) {
            fillChunk(generator, static_cast<float *>(hostValues) + begin, end - begin);
        } else {
            std::vector<float> values(end - begin);
            fillChunk(generator, values.data(), values.size());
            if (dataType == DataType::FP16)
                storeConverted(values, static_cast<__half *>(hostValues) + begin, [](float v) { return __float2half_rn(v); });
            else
                storeConverted(values, static_cast<__nv_bfloat16 *>(hostValues) + begin,
                               [](float v) { return __float2bfloat16_rn(v); });
        }
        releaseFillOrder(&fillOrder);
    }
    acquireFillOrder(&fillOrder);

    target.copyFromAsync(host, stream);
    stream.enqueueHostFunction(&HostBufferKeepAlive::run, std::make_unique<HostBufferKeepAlive>(std::move(host)));
}

}  // namespace VexaImplementation
