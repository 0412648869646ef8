// The demo program: lists the GPUs the platform offers and runs a little stream-ordered work on the
// first one. It grows into training a small network end to end.
#include "Utilities/Common/BuildInfo.h"
#include "demo/DemoKernels.h"

#include <cuda_runtime.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void check(cudaError_t status, const char *call) {
    if (status != cudaSuccess)
        throw std::runtime_error(std::string(call) + " failed with " + cudaGetErrorName(status) + ": " +
                                 cudaGetErrorString(status));
}

#define DEMO_CHECK(call) check((call), #call)

void listGpus() {
    int count = 0;
    DEMO_CHECK(cudaGetDeviceCount(&count));
    std::printf("%d GPU%s:\n", count, count == 1 ? "" : "s");
    for (int device = 0; device < count; ++device) {
        cudaDeviceProp properties;
        DEMO_CHECK(cudaGetDeviceProperties(&properties, device));
        size_t freeBytes = 0, totalBytes = 0;
        DEMO_CHECK(cudaSetDevice(device));
        DEMO_CHECK(cudaMemGetInfo(&freeBytes, &totalBytes));
        std::printf("  GPU %d: %s, compute capability %d.%d, %d multiprocessors, %.1f GiB free of %.1f GiB\n",
                    device, properties.name, properties.major, properties.minor, properties.multiProcessorCount,
                    freeBytes / 1073741824.0, totalBytes / 1073741824.0);
    }
}

/// Uploads a vector, copies it on the GPU, runs a kernel over it, downloads it and checks it in a host
/// function, all in the order of one stream.
void streamWork() {
    DEMO_CHECK(cudaSetDevice(0));
    cudaStream_t stream;
    DEMO_CHECK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    const size_t count = 1 << 20;
    float *host = nullptr;
    DEMO_CHECK(cudaHostAlloc(reinterpret_cast<void **>(&host), count * sizeof(float), cudaHostAllocDefault));
    for (size_t i = 0; i < count; ++i) host[i] = static_cast<float>(i);
    float *first = nullptr, *second = nullptr;
    DEMO_CHECK(cudaMalloc(reinterpret_cast<void **>(&first), count * sizeof(float)));
    DEMO_CHECK(cudaMalloc(reinterpret_cast<void **>(&second), count * sizeof(float)));
    DEMO_CHECK(cudaMemcpyAsync(first, host, count * sizeof(float), cudaMemcpyHostToDevice, stream));
    DEMO_CHECK(cudaMemsetAsync(host, 0, count * sizeof(float), stream));
    DEMO_CHECK(cudaMemcpyAsync(second, first, count * sizeof(float), cudaMemcpyDeviceToDevice, stream));
    DEMO_CHECK(launchDemoSaxpy(2.0f, first, second, count, stream));  // second = 3 * i
    DEMO_CHECK(cudaMemcpyAsync(host, second, count * sizeof(float), cudaMemcpyDeviceToHost, stream));
    struct Verification {
        const float *values;
        size_t count;
        size_t mismatches = 0;
    } verification{host, count};
    DEMO_CHECK(cudaLaunchHostFunc(
        stream,
        [](void *argument) {
            auto *v = static_cast<Verification *>(argument);
            for (size_t i = 0; i < v->count; ++i)
                if (v->values[i] != 3.0f * static_cast<float>(i)) ++v->mismatches;
        },
        &verification));
    DEMO_CHECK(cudaStreamSynchronize(stream));
    std::printf("Stream round trip with a kernel over %zu floats on GPU 0: %s\n", count,
                verification.mismatches == 0 ? "verified" : "MISMATCH");
    DEMO_CHECK(cudaFree(first));
    DEMO_CHECK(cudaFree(second));
    DEMO_CHECK(cudaFreeHost(host));
    DEMO_CHECK(cudaStreamDestroy(stream));
    if (verification.mismatches != 0) throw std::runtime_error("The stream round trip returned wrong values.");
}

}  // namespace

int main() {
    std::printf("Vexa %s (%s), platform %s\n", VexaImplementation::libraryVersion(),
                VexaImplementation::libraryBuildId(), VexaImplementation::libraryPlatformName());
    try {
        listGpus();
        streamWork();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "Vexa demo failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
