// Two emulated GPUs, so plans, streams and tensors can disagree on their GPU. The emulation reads
// its settings on first use, before anything touches CUDA.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv) {
    setenv("VEXA_EMULATED_GPU_COUNT", "2", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
