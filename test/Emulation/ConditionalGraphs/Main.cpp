// Two emulated GPUs, so plans can run on a stream of a GPU other than the one they were stamped on.
// The emulation reads its settings on first use, before anything touches CUDA.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv) {
    setenv("VEXA_EMULATED_GPU_COUNT", "2", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
