// Run-time compiled modules of a plain emulated build go through the block-loop pass as kernel units
// do; those of a sanitizer build do not.
#include "Emulation/KernelCompiler/CompilerExpectations.h"
#include "Emulation/Rtc/RtcTestSupport.h"

#include <cuda_runtime.h>

#include <string>

namespace {

using VexaTest::driver;

// The module's kernel writes what the pass made of its own frame query, or 0 without the pass.
constexpr char frameQuerySource[] = R"(
extern "C" unsigned vexaBlockLoopFrameBytes(const void *kernel);
extern "C" __global__ void frameQuery(unsigned *out) {
#if defined(VEXA_EMULATION_BLOCK_LOOPS)
    *out = vexaBlockLoopFrameBytes(reinterpret_cast<const void *>(&frameQuery));
#else
    *out = 0;
#endif
}
)";

TEST(KernelCompiler, RunTimeModulesGoThroughThePassLikeKernelUnits) {
    VexaTest::makePrimaryContextCurrent();
    // A program macro beside the prelude's own: the precompiled prelude serves programs with macros.
    std::vector<std::string> options = VexaTest::libraryCompileOptions();
    options.push_back("-DVEXA_TEST_UNUSED_MACRO=1");
    const VexaTest::CompileResult compiled = VexaTest::compileProgram(frameQuerySource, options, "frame_query.cu");
    ASSERT_EQ(compiled.status, NVRTC_SUCCESS) << compiled.log;
    const std::vector<char> image = VexaTest::linkProgram(compiled.ltoir);
    ASSERT_FALSE(image.empty());
    CUmodule module = nullptr;
    ASSERT_EQ(driver().cuModuleLoadData(&module, image.data()), CUDA_SUCCESS);
    CUfunction function = nullptr;
    ASSERT_EQ(driver().cuModuleGetFunction(&function, module, "frameQuery"), CUDA_SUCCESS);
    unsigned *result = nullptr;
    ASSERT_EQ(cudaMalloc(&result, sizeof(unsigned)), cudaSuccess);
    ASSERT_EQ(cudaMemset(result, 0x5a, sizeof(unsigned)), cudaSuccess);
    void *params[] = {&result};
    ASSERT_EQ(driver().cuLaunchKernel(function, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr), CUDA_SUCCESS);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    unsigned frame = 0;
    ASSERT_EQ(cudaMemcpy(&frame, result, sizeof(frame), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(frame, VexaTest::sanitizerBuild ? 0u : VexaTest::unavailableFrame);
    EXPECT_EQ(cudaFree(result), cudaSuccess);
    EXPECT_EQ(driver().cuModuleUnload(module), CUDA_SUCCESS);
}

}  // namespace
