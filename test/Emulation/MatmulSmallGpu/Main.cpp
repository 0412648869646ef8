// One emulated GPU of 16 MiB: ten copies of the operands below would not fit it.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv) {
    setenv("VEXA_EMULATED_GPU_MEMORY_BYTES", "16777216", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
