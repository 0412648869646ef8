// Five emulated GPUs of equal compute capability: the compiled-equation tests build for the first
// two, and the gather range checks fault the other three (a kernel fault is sticky on its device). The
// emulation reads its settings on first use, so they are set before anything touches CUDA; they have
// no effect on real GPUs.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv) {
    setenv("VEXA_EMULATED_GPU_COUNT", "5", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
