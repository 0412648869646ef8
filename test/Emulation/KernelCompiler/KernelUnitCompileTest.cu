// Kernel units of a plain emulated build go through the block-loop pass, those of a sanitizer build
// do not.
#include "Emulation/KernelCompiler/CompilerExpectations.h"

#include <gtest/gtest.h>

namespace {

__global__ void copyOneValue(const int *in, int *out) { out[threadIdx.x] = in[threadIdx.x]; }

TEST(KernelCompiler, KernelUnitsGoThroughThePassExactlyInPlainBuilds) {
#if defined(VEXA_EMULATION_BLOCK_LOOPS)
    EXPECT_FALSE(VexaTest::sanitizerBuild);
    // The pass answers at compile time; a kernel without barriers keeps the thread loop.
    EXPECT_EQ(vexaBlockLoopFrameBytes(reinterpret_cast<const void *>(&copyOneValue)), VexaTest::unavailableFrame);
#else
    EXPECT_TRUE(VexaTest::sanitizerBuild) << "a plain build compiled this kernel unit without the block-loop pass";
#endif
}

}  // namespace
