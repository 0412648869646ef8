// Two emulated GPUs that report the same bus id and support no peer access. The emulation reads its
// settings on first use, so they are set before anything touches CUDA.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv) {
    setenv("VEXA_EMULATED_GPU_COUNT", "2", 1);
    setenv("VEXA_EMULATED_GPU_PCI_BUS_IDS", "5,5", 1);
    setenv("VEXA_EMULATED_GPU_PEER_ACCESS", "0", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
