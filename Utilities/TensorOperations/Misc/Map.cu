// The index maps: dispatch on the data type, the typed launches and their instances; see Map.h.
#include "Utilities/TensorOperations/Misc/Map.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Misc/MapKernels.cuh"
#include "Utilities/TensorOperations/Misc/MiscTensorOperationSupport.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime_api.h>

#include <stdexcept>
#include <utility>

namespace {

using VexaImplementation::MapPolicy;
using VexaImplementation::Stream;

/// Blocks of 512 records; none for no records (nothing is launched then).
template <typename IndexT>
unsigned int mapBlocks(IndexT numElements) {
    const unsigned long count = numElements;
    const unsigned long blocks = count / MapPolicy::recordsPerBlock + (count % MapPolicy::recordsPerBlock != 0 ? 1 : 0);
    if (blocks > 2147483647ul)
        throw std::invalid_argument("Index maps are limited to 2147483647 blocks of 512 records.");
    return static_cast<unsigned int>(blocks);
}

template <typename IndexT, typename T>
void launchMapTyped(T *dest_d, T *source_d, IndexT *map_d, IndexT numElements, Stream stream) {
    using Bits = VexaImplementation::MiscTensorOperationSupport::SameSizeBitsOf<T>;
    const unsigned int blocks = mapBlocks(numElements);
    VEXA_CHECK(dest_d != source_d);
    const cudaStream_t cudaStream = stream.getStream();
    if (blocks == 0)
        return;
    vexaLaunch((VexaImplementation::mapKernel<IndexT, Bits>), dim3(blocks), dim3(MapPolicy::threads), 0, cudaStream,
               reinterpret_cast<Bits *>(dest_d), reinterpret_cast<Bits *>(source_d), map_d, numElements);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <typename IndexT, typename T>
void launchMapNInto1Typed(unsigned int n, T *dest_d, T *source_d, IndexT *map_d, IndexT numElements, Stream stream) {
    const unsigned int blocks = mapBlocks(numElements);
    VEXA_CHECK(dest_d != source_d);
    const cudaStream_t cudaStream = stream.getStream();
    if (blocks == 0)
        return;
    vexaLaunch((VexaImplementation::mapNInto1Kernel<IndexT, T>), dim3(blocks), dim3(MapPolicy::threads), 0, cudaStream,
               n, dest_d, source_d, map_d, numElements);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <typename IndexT>
struct LaunchMapFunctor {
    void *dest_d;
    void *source_d;
    IndexT *map_d;
    IndexT numElements;
    Stream stream;
    template <typename T>
    void operator()() const {
        launchMapTyped<IndexT, T>(static_cast<T *>(dest_d), static_cast<T *>(source_d), map_d, numElements, stream);
    }
};

template <typename IndexT>
struct LaunchMapNInto1Functor {
    unsigned int n;
    void *dest_d;
    void *source_d;
    IndexT *map_d;
    IndexT numElements;
    Stream stream;
    template <typename T>
    void operator()() const {
        launchMapNInto1Typed<IndexT, T>(n, static_cast<T *>(dest_d), static_cast<T *>(source_d), map_d, numElements,
                                        stream);
    }
};

}  // namespace

template <typename IndexT>
void launchMap(void *dest_d, void *source_d, IndexT *map_d, IndexT numElements, VexaImplementation::DataType dataType,
               Stream stream) {
    VexaImplementation::MiscTensorOperationSupport::dispatchTensorDataType(
        dataType, LaunchMapFunctor<IndexT>{dest_d, source_d, map_d, numElements, stream});
}

template <typename IndexT>
void launchMapNInto1(unsigned int n, void *dest_d, void *source_d, IndexT *map_d, IndexT numElements,
                     VexaImplementation::DataType dataType, Stream stream) {
    VexaImplementation::MiscTensorOperationSupport::dispatchTensorDataType(
        dataType, LaunchMapNInto1Functor<IndexT>{n, dest_d, source_d, map_d, numElements, stream});
}

#define VEXA_INSTANTIATE_MAPS(IndexT)                                                                                 \
    template void launchMap<IndexT>(void *, void *, IndexT *, IndexT, VexaImplementation::DataType, Stream);          \
    template void launchMapNInto1<IndexT>(unsigned int, void *, void *, IndexT *, IndexT, VexaImplementation::DataType, \
                                          Stream)
VEXA_INSTANTIATE_MAPS(unsigned char);
VEXA_INSTANTIATE_MAPS(unsigned short);
VEXA_INSTANTIATE_MAPS(unsigned int);
VEXA_INSTANTIATE_MAPS(unsigned long);
