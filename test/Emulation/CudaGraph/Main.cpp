// Two emulated GPUs, so the graph wrappers' same-GPU checks and device restoring can be shown. The
// emulation reads its settings on first use, so they are set before anything touches CUDA.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv) {
    setenv("VEXA_EMULATED_GPU_COUNT", "2", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
