// Instantiations and launcher of the per-item batch scaling; see MultiplyByScalar.h.
#include "Utilities/TensorOperations/Arithmetic/MultiplyByScalar.h"

#include "Utilities/TensorOperations/Arithmetic/ArithmeticLaunchChecks.h"
#include "Utilities/TensorOperations/Arithmetic/MultiplyByScalarKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

namespace VexaImplementation {

template <typename S, typename C, typename D>
void launchMultiplyByScalar(const S *source, const C *scalars, D *destination, uint32_t elementsPerBatchItem,
                            uint32_t batchSize, Stream stream) {
    if (elementsPerBatchItem == 0 || batchSize == 0)
        return;
    const uint32_t gridY = ArithmeticLaunchChecks::checkedGridDimY(batchSize, "launchMultiplyByScalar", "the batch items");
    const uint32_t gridX = static_cast<uint32_t>(
        (static_cast<uint64_t>(elementsPerBatchItem) + MultiplyByScalarPolicy::elementsPerBlock - 1) /
        MultiplyByScalarPolicy::elementsPerBlock);
    vexaLaunch((multiplyByScalar<S, C, D>), dim3(gridX, gridY), dim3(MultiplyByScalarPolicy::threads), 0,
               stream.getStream(), source, scalars, destination, elementsPerBatchItem, batchSize);
    ArithmeticLaunchChecks::checkLaunch();
}

#define VEXA_INSTANTIATE_MULTIPLY_BY_SCALAR(S, C, D) \
    template void launchMultiplyByScalar<S, C, D>(const S *, const C *, D *, uint32_t, uint32_t, Stream);
VEXA_INSTANTIATE_MULTIPLY_BY_SCALAR(__half, __half, float)
VEXA_INSTANTIATE_MULTIPLY_BY_SCALAR(float, __half, float)
VEXA_INSTANTIATE_MULTIPLY_BY_SCALAR(__half, float, float)
VEXA_INSTANTIATE_MULTIPLY_BY_SCALAR(float, float, float)
VEXA_INSTANTIATE_MULTIPLY_BY_SCALAR(__half, __half, __half)
VEXA_INSTANTIATE_MULTIPLY_BY_SCALAR(float, __half, __half)
VEXA_INSTANTIATE_MULTIPLY_BY_SCALAR(__half, float, __half)
VEXA_INSTANTIATE_MULTIPLY_BY_SCALAR(float, float, __half)
#undef VEXA_INSTANTIATE_MULTIPLY_BY_SCALAR

}  // namespace VexaImplementation
