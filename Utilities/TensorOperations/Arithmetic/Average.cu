// Launcher of the fp16 average kernel; see Average.h.
#include "Utilities/TensorOperations/Arithmetic/Average.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/Arithmetic/ArithmeticLaunchChecks.h"
#include "Utilities/TensorOperations/Arithmetic/AverageKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <stdexcept>
#include <string>

namespace VexaImplementation {

void launchAverage(__half *destination, const __half *const *sources, int32_t numSources, int32_t numElements,
                   Stream stream) {
    // With no sources the kernel would read sources[0] past the end of the pointer array.
    if (numSources < 1)
        throw std::invalid_argument("launchAverage requires at least one source array, got " +
                                    std::to_string(numSources) + ".");
    if (numElements < 0)
        throw std::invalid_argument("launchAverage requires a non-negative number of elements, got " +
                                    std::to_string(numElements) + ".");
    if (numElements == 0)
        return;
    const uint64_t blocks =
        (static_cast<uint64_t>(numElements) + AveragePolicy::elementsPerBlock - 1) / AveragePolicy::elementsPerBlock;
    ScopedGpu scopedGpu(stream.getGpuNum());
    vexaLaunch(average, dim3(static_cast<uint32_t>(blocks)), dim3(AveragePolicy::threads), 0, stream.getStream(),
               destination, sources, numSources, numElements);
    ArithmeticLaunchChecks::checkLaunch();
}

}  // namespace VexaImplementation
