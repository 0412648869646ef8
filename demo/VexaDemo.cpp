// The demo program: lists the GPUs the platform offers, then moves a tensor through the library's
// runtime on the first one — random fill on the host, upload, a kernel, a converting copy to bf16
// and back, download — all in the order of one stream; then compiles a small expression into fused
// kernels and runs it; then writes the handwritten digits as a dataset, reads them back in batches,
// and trains the single-layer fully connected example network on them end to end.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/BuildInfo.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"
#include "demo/DemoKernels.h"
#include "demo/DigitsDemo.h"
#include "demo/FusedExpressionDemo.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

using namespace VexaImplementation;

namespace {

void listGpus() {
    MachineEvaluator &machine = MachineEvaluator::instance();
    std::printf("%u GPU%s:\n", machine.getNumGpus(), machine.getNumGpus() == 1 ? "" : "s");
    for (uint32_t gpu = 0; gpu < machine.getNumGpus(); ++gpu)
        std::printf("  GPU %u: %s, %d multiprocessors, %.1f GiB free of %.1f GiB\n", gpu, machine.getGpuType(gpu).c_str(),
                    machine.getNumMultiProcessors(gpu), machine.getFreeMemBytes(gpu) / 1073741824.0,
                    machine.getTotalGlobalMemBytes(gpu) / 1073741824.0);
}

void tensorRoundTrip() {
    const TensorPlacement cpu(TensorPlacement::MemDevices::CPU);
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    const std::vector<uint64_t> dimensions{512, 1024};
    Stream stream(0);

    Tensor hostInput = Tensor::randoms(cpu, TensorDescriptor(DataType::FP32, dimensions), stream, -1.0, 1.0);
    Tensor x(gpu, TensorDescriptor(DataType::FP32, dimensions));
    Tensor y = Tensor::values(gpu, TensorDescriptor(DataType::FP32, dimensions), stream, 0.5);
    x.copyFromAsync(hostInput, stream);

    // y = 2 x + 0.5, then through bf16 and back: the result keeps bf16's 8 significant bits.
    const cudaError_t launched = launchDemoSaxpy(2.0f, x.getMemPtr<float>(), y.getMemPtr<float>(),
                                                 x.getTotalNumElements(), stream.getStream());
    if (launched != cudaSuccess)
        throw std::runtime_error(std::string("The demo kernel failed to launch: ") + cudaGetErrorString(launched));
    Tensor yBf16(gpu, TensorDescriptor(DataType::BF16, dimensions));
    yBf16.copyFromAsync(y, stream);
    Tensor hostResult(cpu, TensorDescriptor(DataType::FP32, dimensions));
    hostResult.copyFromAsync(yBf16, stream);
    stream.synchronize();

    const float *input = hostInput.getMemPtr<float>();
    const float *result = hostResult.getMemPtr<float>();
    double worstRelativeError = 0.0;
    for (uint64_t i = 0; i < hostInput.getTotalNumElements(); ++i) {
        const double expected = 2.0 * input[i] + 0.5;
        const double error = std::fabs(result[i] - expected) / std::fmax(std::fabs(expected), 1e-3);
        worstRelativeError = std::fmax(worstRelativeError, error);
    }
    std::printf("Tensor [%llu, %llu] on GPU 0: fill, upload, a*x+y kernel, bf16 round trip, download: "
                "worst relative error %.2e (bf16 rounding allows 2^-8 = 3.9e-03)\n",
                static_cast<unsigned long long>(dimensions[0]), static_cast<unsigned long long>(dimensions[1]),
                worstRelativeError);
    if (!(worstRelativeError <= 1.0 / 256.0)) throw std::runtime_error("The tensor round trip returned wrong values.");
}

}  // namespace

int main() {
    // Line by line even into a pipe: the trainer's statistics lines are written straight to the
    // descriptor, and the demo's own lines must keep their place among them.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("Vexa %s (%s), platform %s\n", libraryVersion(), libraryBuildId(), libraryPlatformName());
    try {
        listGpus();
        tensorRoundTrip();
        fusedExpressionDemo();
        VexaDemo::digitsDemo();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "Vexa demo failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
