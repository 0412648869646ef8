// Instantiations and launcher of the element-wise exponential; see Exponentiation.h.
#include "Utilities/TensorOperations/Arithmetic/Exponentiation.h"

#include "Utilities/TensorOperations/Arithmetic/ArithmeticLaunchChecks.h"
#include "Utilities/TensorOperations/Arithmetic/ExponentiationKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

namespace VexaImplementation {

template <typename S, typename D>
void launchExponentiation(const S *source, D *destination, uint64_t numElements, Stream stream) {
    if (numElements == 0)
        return;
    const uint32_t blocks = ArithmeticLaunchChecks::checkedGridDimX(
        (numElements + ExponentiationPolicy::elementsPerBlock - 1) / ExponentiationPolicy::elementsPerBlock,
        "launchExponentiation", "the elements");
    vexaLaunch((exponentiation<S, D>), dim3(blocks), dim3(ExponentiationPolicy::threads), 0, stream.getStream(), source,
               destination, numElements);
    ArithmeticLaunchChecks::checkLaunch();
}

template void launchExponentiation<__half, float>(const __half *, float *, uint64_t, Stream);
template void launchExponentiation<float, float>(const float *, float *, uint64_t, Stream);
template void launchExponentiation<float, __half>(const float *, __half *, uint64_t, Stream);

}  // namespace VexaImplementation
