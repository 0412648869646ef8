// Two emulated GPUs of the default kind (compute capability 8.9, persisting L2 available), so device
// selection and restoring can be shown. Settings are read on first use, so they are set first.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv) {
    setenv("VEXA_EMULATED_GPU_COUNT", "2", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
