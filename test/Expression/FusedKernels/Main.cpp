// Two emulated GPUs: the kernels run on the first, and the runner's device checks use the second.
// The emulation reads its settings on first use, so they are set before anything touches CUDA; they
// have no effect on real GPUs.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv) {
    setenv("VEXA_EMULATED_GPU_COUNT", "2", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
