// Two emulated GPUs of 5.5 GiB each: room for one model of 2 or 3 GiB beside the 2 GiB safety
// reserve, never for two. The emulation reads its settings on first use, so they are set before
// anything touches CUDA.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv) {
    setenv("VEXA_EMULATED_GPU_COUNT", "2", 1);
    setenv("VEXA_EMULATED_GPU_MEMORY_BYTES", "5905580032", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
