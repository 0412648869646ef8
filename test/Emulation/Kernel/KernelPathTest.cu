// Which path a launch takes through the engine: its kernel's thread loop, its block loop, or fibers
// for threads that wait, for a misaligned pointer argument and for kernels without a loop; counted
// per launch and, with the diagnostic setting on (as in this program), each kernel on fibers named once.
#include "BlockLoopTestSupport.h"
#include "KernelTestSupport.h"

#include <VexaEmulation/TestHooks.h>
#include <VexaPlatform/KernelLaunch.h>

#include <cstdlib>
#include <string>

namespace {

// Chosen while the program loads: the engine reads the setting once, at the first launch.
const bool reportingChosen = (::setenv("VEXA_EMULATION_REPORT_FIBER_KERNELS", "1", 1), true);

__global__ void pathScaleKernel(const float *unused, float *out, float factor) {
    out[blockIdx.x * blockDim.x + threadIdx.x] *= factor;
}

__global__ void pathReverseKernel(const float *unused, float *out, float factor) {
    __shared__ float staged[64];
    staged[threadIdx.x] = out[blockIdx.x * blockDim.x + threadIdx.x] * factor;
    __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = staged[blockDim.x - 1 - threadIdx.x];
}

__global__ void pathPointerOnlyKernel(const float *unused, float *out, float factor) {
    out[blockIdx.x * blockDim.x + threadIdx.x] += factor;
}

// pathReverseKernel as a block loop, written out.
unsigned pathReverseBody(VexaEmulation::BlockLoopContext *context, unsigned thread, unsigned word, const float *,
                         float *out, float factor) {
    __shared__ float staged[64];
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (word == 0) {
        staged[threadIdx.x] = out[i] * factor;
        return BlockLoopTest::stopAt(context, thread, 1, VexaEmulation::BlockLoopCall::Barrier);
    }
    out[i] = staged[blockDim.x - 1 - threadIdx.x];
    return VexaEmulation::blockLoopFinished;
}
struct NoFrame {};
constexpr VexaEmulation::KernelThreadLoopFunction pathReverseBlockLoop =
    &BlockLoopTest::blockLoop<NoFrame, pathReverseBody, const float *, float *, float>;

// Reached through a variable, the kernel is not known at compile time: it gets no thread loop.
void (*pathPointerOnlyLaunch)(const float *, float *, float) = &pathPointerOnlyKernel;

void launchScale(const float *argument, float *out) {
    vexaLaunch(pathScaleKernel, dim3(2), dim3(64), 0, nullptr, argument, out, 2.0f);
}
void launchReverse(const float *argument, float *out) {
    vexaLaunch(pathReverseKernel, dim3(2), dim3(64), 0, nullptr, argument, out, 2.0f);
}
void launchThroughPointer(const float *argument, float *out) {
    vexaLaunch(pathPointerOnlyLaunch, dim3(2), dim3(64), 0, nullptr, argument, out, 1.0f);
}

TEST(KernelPathTest, EachLaunchIsCountedByItsPathAndKernelsOnFibersAreNamedOnce) {
    ASSERT_TRUE(reportingChosen);
    KernelTest::GuardedBuffer<float> out(128, 1.0f);
    KernelTest::GuardedBuffer<float> spare(4, 0.0f);
    const float *aligned = spare.data();
    const float *misaligned = reinterpret_cast<const float *>(reinterpret_cast<const char *>(spare.data()) + 1);
    // Registered with its loops now, as its launches would, so that each case chooses its block loop.
    const VexaEmulation::KernelEntry &reverse =
        *VexaEmulation::kernelRegistrationOf([] { return &pathReverseKernel; }, "pathReverseKernel");
    enum class Path { ThreadLoop, Fibers, BlockLoop };
    struct Case {
        const char *what;
        void (*launch)(const float *, float *);
        const float *argument;
        VexaEmulation::KernelThreadLoopFunction reverseBlockLoop;
        Path path;
        const char *named;  // the kernel named on this launch, or null
        const char *reason;
        float expected;  // every element afterwards
    };
    const Case cases[] = {
        {"barrier-free", launchScale, aligned, nullptr, Path::ThreadLoop, nullptr, nullptr, 2.0f},
        {"barrier", launchReverse, aligned, nullptr, Path::Fibers, "pathReverseKernel", "its threads call into the engine",
         4.0f},
        {"barrier again", launchReverse, aligned, nullptr, Path::Fibers, nullptr, nullptr, 8.0f},
        {"barrier in a block loop", launchReverse, aligned, pathReverseBlockLoop, Path::BlockLoop, nullptr, nullptr, 16.0f},
        {"block loop with a misaligned argument", launchReverse, misaligned, pathReverseBlockLoop, Path::Fibers, nullptr,
         nullptr, 32.0f},
        {"misaligned argument", launchScale, misaligned, nullptr, Path::Fibers, "pathScaleKernel",
         "a pointer argument is not aligned", 64.0f},
        {"through a pointer", launchThroughPointer, aligned, nullptr, Path::Fibers, "pathPointerOnly",
         "it has no thread loop", 65.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reverse.blockLoop.store(c.reverseBlockLoop);
        VexaEmulation::resetKernelPathCounts();
        testing::internal::CaptureStderr();
        c.launch(c.argument, out.data());
        KernelTest::synchronize();
        const std::string report = testing::internal::GetCapturedStderr();
        const VexaEmulation::KernelPathCounts counts = VexaEmulation::kernelPathCounts();
        EXPECT_EQ(counts.threadLoop, c.path == Path::ThreadLoop ? 1u : 0u);
        EXPECT_EQ(counts.fibers, c.path == Path::Fibers ? 1u : 0u);
        EXPECT_EQ(counts.blockLoop, c.path == Path::BlockLoop ? 1u : 0u);
        if (c.named) {
            EXPECT_NE(report.find(c.named), std::string::npos) << report;
            EXPECT_NE(report.find(std::string("runs on fibers: ") + c.reason), std::string::npos) << report;
        } else {
            EXPECT_EQ(report.find("runs on fibers"), std::string::npos) << report;
        }
        EXPECT_EQ(out.download(), std::vector<float>(128, c.expected));
    }
}

}  // namespace
