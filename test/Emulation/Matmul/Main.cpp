// A small L2 cache keeps the measured contest's rotation pools small; the emulation reads its
// settings on first use, so they are set before anything touches CUDA.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv) {
    setenv("VEXA_EMULATED_GPU_L2_BYTES", "1048576", 1);
    setenv("VEXA_EMULATED_GPU_PERSISTING_L2_MAX_BYTES", "524288", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
