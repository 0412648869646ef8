// Host side shared by extract and pad: the typed launch of either kernel. Included only by
// Extract.cu and Pad.cu.
#pragma once

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Misc/ExtractPadKernels.cuh"
#include "Utilities/TensorOperations/Misc/MiscTensorOperationSupport.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime_api.h>

#include <stdexcept>

namespace VexaImplementation::ExtractPadLaunch {

/// The arguments of launchExtract and launchPad without the data type.
struct ExtractPadArguments {
    void *dest_d;
    void *source_d;
    unsigned long numDestElements;
    unsigned int numDimensions;
    unsigned long *outerStrides_d;
    unsigned long *regionStrides_d;
    unsigned int *regionStart_d;
    unsigned int *regionLast_d;
    Stream stream;
};

/// Blocks of 2048 destination elements; none for an empty destination (nothing is launched then).
inline unsigned int extractPadBlocks(unsigned long numDestElements) {
    const unsigned long blocks = numDestElements / ExtractPadPolicy::elementsPerBlock +
                                 (numDestElements % ExtractPadPolicy::elementsPerBlock != 0 ? 1 : 0);
    if (blocks > 2147483647ul)
        throw std::invalid_argument("Extract and pad destinations are limited to 2147483647 blocks of 2048 elements.");
    return static_cast<unsigned int>(blocks);
}

/// Launches padKernel (Pad) or extractKernel of T's width with the arguments and checks the launch.
template <bool Pad, typename T>
void launchExtractPadTyped(const ExtractPadArguments &a) {
    using Bits = MiscTensorOperationSupport::SameSizeBitsOf<T>;
    const unsigned int blocks = extractPadBlocks(a.numDestElements);
    const cudaStream_t stream = a.stream.getStream();
    if (blocks == 0)
        return;
    const size_t sharedBytes = static_cast<size_t>(a.numDimensions) * ExtractPadPolicy::sharedBytesPerDimension;
    if constexpr (Pad)
        vexaLaunch((padKernel<Bits>), dim3(blocks), dim3(ExtractPadPolicy::threads), sharedBytes, stream,
                   static_cast<Bits *>(a.dest_d), static_cast<Bits *>(a.source_d), a.numDestElements, a.numDimensions,
                   a.outerStrides_d, a.regionStrides_d, a.regionStart_d, a.regionLast_d);
    else
        vexaLaunch((extractKernel<Bits>), dim3(blocks), dim3(ExtractPadPolicy::threads), sharedBytes, stream,
                   static_cast<Bits *>(a.dest_d), static_cast<Bits *>(a.source_d), a.numDestElements, a.numDimensions,
                   a.outerStrides_d, a.regionStrides_d, a.regionStart_d, a.regionLast_d);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace VexaImplementation::ExtractPadLaunch
