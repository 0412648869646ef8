// One emulated GPU of compute capability 7.5, where persisting L2 is unavailable. Settings are read
// on first use, so they are set first.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv) {
    setenv("VEXA_EMULATED_GPU_COUNT", "1", 1);
    setenv("VEXA_EMULATED_GPU_COMPUTE_CAPABILITY", "7.5", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
