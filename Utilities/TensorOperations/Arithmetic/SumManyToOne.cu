// Instantiations and launchers of the batch summations; see SumManyToOne.h.
#include "Utilities/TensorOperations/Arithmetic/SumManyToOne.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/TensorOperations/Arithmetic/ArithmeticLaunchChecks.h"
#include "Utilities/TensorOperations/Arithmetic/SumManyToOneKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

namespace VexaImplementation {

template <typename A, typename B>
void launchSumManyToOne(const A *source, B *destination, uint32_t numElementsPerBatchItem, uint32_t batchSize,
                        bool invert, bool accumulate, Stream stream) {
    VEXA_CHECK(numElementsPerBatchItem > 0);
    VEXA_CHECK(batchSize > 0);
    const uint32_t blocks = ArithmeticLaunchChecks::checkedGridDimX(batchSize, "launchSumManyToOne", "the batch items");
    vexaLaunch((sumManyToOne<A, B>), dim3(blocks), dim3(SumManyToOnePolicy::threads), 0, stream.getStream(), source,
               destination, numElementsPerBatchItem, batchSize, invert, accumulate);
    ArithmeticLaunchChecks::checkLaunch();
}

template <typename A, typename B>
void launchSumBatch(const A *source, B *destination, uint32_t numElementsPerBatchItem, uint32_t batchSize,
                    bool accumulate, Stream stream) {
    VEXA_CHECK(numElementsPerBatchItem > 0);
    VEXA_CHECK(batchSize > 0);
    // In 64 bits: an item near 2^32 elements would wrap the 32-bit block count to 0.
    const uint64_t blocks =
        (static_cast<uint64_t>(numElementsPerBatchItem) + SumManyToOnePolicy::threads - 1) / SumManyToOnePolicy::threads;
    vexaLaunch((sumBatch<A, B>), dim3(static_cast<uint32_t>(blocks)), dim3(SumManyToOnePolicy::threads), 0,
               stream.getStream(), source, destination, numElementsPerBatchItem, batchSize, accumulate);
    ArithmeticLaunchChecks::checkLaunch();
}

#define VEXA_INSTANTIATE_SUM_MANY_TO_ONE(A, B)                                                                   \
    template void launchSumManyToOne<A, B>(const A *, B *, uint32_t, uint32_t, bool, bool, Stream);             \
    template void launchSumBatch<A, B>(const A *, B *, uint32_t, uint32_t, bool, Stream);
VEXA_INSTANTIATE_SUM_MANY_TO_ONE(__half, __half)
VEXA_INSTANTIATE_SUM_MANY_TO_ONE(__half, float)
VEXA_INSTANTIATE_SUM_MANY_TO_ONE(float, float)
VEXA_INSTANTIATE_SUM_MANY_TO_ONE(float, __half)
#undef VEXA_INSTANTIATE_SUM_MANY_TO_ONE

}  // namespace VexaImplementation
