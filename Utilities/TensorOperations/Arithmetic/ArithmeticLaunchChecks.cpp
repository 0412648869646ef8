// Grid-limit and launch-status checks of the arithmetic launchers; see ArithmeticLaunchChecks.h.
#include "Utilities/TensorOperations/Arithmetic/ArithmeticLaunchChecks.h"

#include "Utilities/Common/StatusCheck.h"

#include <cuda_runtime_api.h>

#include <stdexcept>
#include <string>

namespace VexaImplementation::ArithmeticLaunchChecks {

namespace {

// Takes the count in 64 bits so the limit is tested before narrowing: 4294967297 blocks would
// otherwise become a grid of 1. Only the upper bound is tested, so 0 comes back as 0.
uint32_t checkedGridDim(uint64_t blocks, uint64_t limit, const char *axis, const char *launcher, const char *what) {
    // The limit itself is allowed: in y, 65535 passes and 65536 throws.
    if (blocks > limit)
        throw std::invalid_argument(std::string(launcher) + " needs " + std::to_string(blocks) + " blocks for " + what +
                                    ", above the CUDA grid limit of " + std::to_string(limit) + " in " + axis + ".");
    return static_cast<uint32_t>(blocks);
}

}  // namespace

uint32_t checkedGridDimX(uint64_t blocks, const char *launcher, const char *what) {
    return checkedGridDim(blocks, maxGridDimX, "x", launcher, what);
}

uint32_t checkedGridDimY(uint64_t blocks, const char *launcher, const char *what) {
    return checkedGridDim(blocks, maxGridDimY, "y", launcher, what);
}

// Reading the error also clears it, and one left pending by an earlier CUDA call on this thread
// would surface here as well.
void checkLaunch() { VEXA_CHECK_STATUS(cudaGetLastError()); }

}  // namespace VexaImplementation::ArithmeticLaunchChecks
