// Geometry, instantiations and launchers of the scaled sums; see SumScale.h.
#include "Utilities/TensorOperations/Arithmetic/SumScale.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/Arithmetic/ArithmeticLaunchChecks.h"
#include "Utilities/TensorOperations/Arithmetic/SumScaleKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace SumScaleGeometry {

namespace {

uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// `elementsPerItem` is 1 for the general kernel, 2 for the pair kernels.
Launch forItems(uint64_t numElements, uint64_t elementsPerItem, const char *launcher) {
    const uint64_t perBlockAtOne = SumScalePolicy::threads * elementsPerItem;
    if (numElements + (SumScalePolicy::targetBlocks - 1) <= SumScalePolicy::targetBlocks * perBlockAtOne - 1)
        return Launch{1, static_cast<uint32_t>(ceilDiv(numElements, perBlockAtOne))};
    const uint64_t perBlock = ceilDiv(numElements, SumScalePolicy::targetBlocks);
    const uint64_t itemsPerThread = ceilDiv(perBlock, perBlockAtOne);
    if (itemsPerThread > UINT32_MAX)
        throw std::invalid_argument(std::string(launcher) + " cannot cover " + std::to_string(numElements) +
                                    " elements with 32-bit per-thread counts.");
    const uint64_t blocks = ceilDiv(numElements, perBlockAtOne * itemsPerThread);
    return Launch{static_cast<uint32_t>(itemsPerThread),
                  ArithmeticLaunchChecks::checkedGridDimX(blocks, launcher, "the elements")};
}

}  // namespace

Launch forElements(uint64_t numElements) { return forItems(numElements, 1, "launchSumScale"); }
Launch forPairs(uint64_t numElements) { return forItems(numElements, 2, "launchSumScaleHalf"); }

}  // namespace SumScaleGeometry

namespace {

template <typename T>
void requirePairAligned(const T *pointer, const char *launcher, const char *name) {
    if (reinterpret_cast<uintptr_t>(pointer) % (2 * sizeof(T)) != 0)
        throw std::invalid_argument(std::string(launcher) + " requires " + name +
                                    " to be aligned to two elements (" + std::to_string(2 * sizeof(T)) + " bytes).");
}

// The pair launchers' checks; false when there is nothing to launch.
template <typename Scaled>
bool checkPairLaunch(const char *launcher, const __half *destination, const __half *source, const Scaled *scaledSource,
                     uint64_t numElements) {
    requirePairAligned(destination, launcher, "the destination");
    requirePairAligned(source, launcher, "the source");
    requirePairAligned(scaledSource, launcher, "the scaled source");
    return numElements != 0;
}

}  // namespace

template <typename D, typename S, typename T, typename F>
void launchSumScale(D *destination, const S *source, const T *scaledSource, F scale, uint64_t numElements,
                    Stream stream) {
    if (numElements == 0)
        return;
    const SumScaleGeometry::Launch geometry = SumScaleGeometry::forElements(numElements);
    ScopedGpu scopedGpu(stream.getGpuNum());
    vexaLaunch((sumScale<D, S, T, F>), dim3(geometry.blocks), dim3(SumScalePolicy::threads), 0, stream.getStream(),
               destination, source, scaledSource, scale, numElements, geometry.itemsPerThread);
    ArithmeticLaunchChecks::checkLaunch();
}

void launchSumScaleHalfSourceDest(__half *destination, const __half *source, const float *scaledSource, float scale,
                                  uint64_t numElements, Stream stream) {
    if (!checkPairLaunch("launchSumScaleHalfSourceDest", destination, source, scaledSource, numElements))
        return;
    const SumScaleGeometry::Launch geometry = SumScaleGeometry::forPairs(numElements);
    ScopedGpu scopedGpu(stream.getGpuNum());
    vexaLaunch(sumScaleHalfSourceDest, dim3(geometry.blocks), dim3(SumScalePolicy::threads), 0, stream.getStream(),
               destination, source, scaledSource, scale, numElements, geometry.itemsPerThread);
    ArithmeticLaunchChecks::checkLaunch();
}

void launchSumScaleHalfSourceDestScaleSource(__half *destination, const __half *source, const __half *scaledSource,
                                             float scale, uint64_t numElements, Stream stream) {
    if (!checkPairLaunch("launchSumScaleHalfSourceDestScaleSource", destination, source, scaledSource, numElements))
        return;
    const SumScaleGeometry::Launch geometry = SumScaleGeometry::forPairs(numElements);
    ScopedGpu scopedGpu(stream.getGpuNum());
    vexaLaunch(sumScaleHalfSourceDestScaleSource, dim3(geometry.blocks), dim3(SumScalePolicy::threads), 0,
               stream.getStream(), destination, source, scaledSource, scale, numElements, geometry.itemsPerThread);
    ArithmeticLaunchChecks::checkLaunch();
}

void launchSumScaleHalfAll(__half *destination, const __half *source, const __half *scaledSource, __half scale,
                           uint64_t numElements, Stream stream) {
    if (!checkPairLaunch("launchSumScaleHalfAll", destination, source, scaledSource, numElements))
        return;
    const SumScaleGeometry::Launch geometry = SumScaleGeometry::forPairs(numElements);
    ScopedGpu scopedGpu(stream.getGpuNum());
    vexaLaunch(sumScaleHalfAll, dim3(geometry.blocks), dim3(SumScalePolicy::threads), 0, stream.getStream(),
               destination, source, scaledSource, scale, numElements, geometry.itemsPerThread);
    ArithmeticLaunchChecks::checkLaunch();
}

#define VEXA_INSTANTIATE_SUM_SCALE(D, S, T) \
    template void launchSumScale<D, S, T, float>(D *, const S *, const T *, float, uint64_t, Stream);
VEXA_INSTANTIATE_SUM_SCALE(__half, float, __half)
VEXA_INSTANTIATE_SUM_SCALE(__half, float, float)
VEXA_INSTANTIATE_SUM_SCALE(float, __half, __half)
VEXA_INSTANTIATE_SUM_SCALE(float, __half, float)
VEXA_INSTANTIATE_SUM_SCALE(float, float, __half)
VEXA_INSTANTIATE_SUM_SCALE(float, float, float)
#undef VEXA_INSTANTIATE_SUM_SCALE

}  // namespace VexaImplementation
