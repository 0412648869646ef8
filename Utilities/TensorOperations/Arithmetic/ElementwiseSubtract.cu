// Instantiations and launcher of the element-wise subtraction; see ElementwiseSubtract.h.
#include "Utilities/TensorOperations/Arithmetic/ElementwiseSubtract.h"

#include "Utilities/TensorOperations/Arithmetic/ArithmeticLaunchChecks.h"
#include "Utilities/TensorOperations/Arithmetic/ElementwiseSubtractKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

namespace VexaImplementation {

template <typename A, typename B, typename D>
void launchElementwiseSubtract(const A *minuend, const B *subtrahend, D *destination, uint64_t numElements,
                               Stream stream) {
    if (numElements == 0)
        return;
    const uint32_t blocks = ArithmeticLaunchChecks::checkedGridDimX(
        (numElements + ElementwisePolicy::elementsPerBlock - 1) / ElementwisePolicy::elementsPerBlock,
        "launchElementwiseSubtract", "the elements");
    vexaLaunch((elementwiseSubtract<A, B, D>), dim3(blocks), dim3(ElementwisePolicy::threads), 0, stream.getStream(),
               minuend, subtrahend, destination, numElements);
    ArithmeticLaunchChecks::checkLaunch();
}

#define VEXA_INSTANTIATE_ELEMENTWISE_SUBTRACT(A, B, D) \
    template void launchElementwiseSubtract<A, B, D>(const A *, const B *, D *, uint64_t, Stream);
VEXA_INSTANTIATE_ELEMENTWISE_SUBTRACT(__half, __half, float)
VEXA_INSTANTIATE_ELEMENTWISE_SUBTRACT(float, __half, float)
VEXA_INSTANTIATE_ELEMENTWISE_SUBTRACT(__half, float, float)
VEXA_INSTANTIATE_ELEMENTWISE_SUBTRACT(float, float, float)
VEXA_INSTANTIATE_ELEMENTWISE_SUBTRACT(__half, __half, __half)
VEXA_INSTANTIATE_ELEMENTWISE_SUBTRACT(float, __half, __half)
VEXA_INSTANTIATE_ELEMENTWISE_SUBTRACT(__half, float, __half)
VEXA_INSTANTIATE_ELEMENTWISE_SUBTRACT(float, float, __half)
VEXA_INSTANTIATE_ELEMENTWISE_SUBTRACT(__half, unsigned char, __half)
VEXA_INSTANTIATE_ELEMENTWISE_SUBTRACT(__half, unsigned char, float)
VEXA_INSTANTIATE_ELEMENTWISE_SUBTRACT(float, unsigned char, __half)
VEXA_INSTANTIATE_ELEMENTWISE_SUBTRACT(float, unsigned char, float)
#undef VEXA_INSTANTIATE_ELEMENTWISE_SUBTRACT

}  // namespace VexaImplementation
