// Instantiations and launcher of the element-wise sum; see Sum.h.
#include "Utilities/TensorOperations/Arithmetic/Sum.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/Arithmetic/ArithmeticLaunchChecks.h"
#include "Utilities/TensorOperations/Arithmetic/SumKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

namespace VexaImplementation {

template <typename T>
void launchSum(T *destination, T **sources, uint32_t numInstances, uint64_t numElements, Stream stream) {
    VEXA_CHECK(numElements > 0);
    VEXA_CHECK(numInstances > 0);
    // Indices are 64-bit; the grid is the only bound left.
    const uint32_t blocks = ArithmeticLaunchChecks::checkedGridDimX(
        (numElements + SumPolicy::elementsPerBlock - 1) / SumPolicy::elementsPerBlock, "launchSum", "the elements");
    ScopedGpu scopedGpu(stream.getGpuNum());
    vexaLaunch((sum<T>), dim3(blocks), dim3(SumPolicy::threads), 0, stream.getStream(), destination, sources,
               numInstances, numElements);
    ArithmeticLaunchChecks::checkLaunch();
}

#define VEXA_INSTANTIATE_SUM(T) template void launchSum<T>(T *, T **, uint32_t, uint64_t, Stream);
VEXA_INSTANTIATE_SUM(__half)
VEXA_INSTANTIATE_SUM(__nv_bfloat16)
VEXA_INSTANTIATE_SUM(__nv_fp8_e4m3)
VEXA_INSTANTIATE_SUM(__nv_fp8_e5m2)
VEXA_INSTANTIATE_SUM(float)
VEXA_INSTANTIATE_SUM(double)
VEXA_INSTANTIATE_SUM(signed char)
VEXA_INSTANTIATE_SUM(short)
VEXA_INSTANTIATE_SUM(int)
VEXA_INSTANTIATE_SUM(long)
VEXA_INSTANTIATE_SUM(unsigned char)
VEXA_INSTANTIATE_SUM(unsigned short)
VEXA_INSTANTIATE_SUM(unsigned int)
VEXA_INSTANTIATE_SUM(unsigned long)
#undef VEXA_INSTANTIATE_SUM

}  // namespace VexaImplementation
