// The launch geometry of a user CUDA kernel: grid, block and dynamic shared memory.
#pragma once

#include <cstdint>

namespace VexaImplementation {

/// Grid and block extents and the dynamic shared bytes of one user-kernel launch.
struct CudaKernelLaunchConfig {
    struct Extent {
        uint32_t x = 1;
        uint32_t y = 1;
        uint32_t z = 1;
    };

    Extent grid;
    Extent block;
    uint32_t dynamic_shared_bytes = 0;
};

}  // namespace VexaImplementation
