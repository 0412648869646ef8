// Conversion of contiguous element arrays between element types, in stream order, on the host or on
// a GPU.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/HostFunction.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>

namespace VexaImplementation {

/// Stateless: every member is static. The host path applies the rules of ElementConversionRules.h,
/// the GPU path those of GpuElementConversionRules.h; they differ for fp32 and fp64 into integers,
/// narrow-float NaN into 64-bit integers and bool bytes other than 0 and 1 (Note [GPU and host
/// element rules]). A source equal to the destination converts in place; for a wider destination
/// type the memory must then hold numElements destination elements. Distinct buffers must not share
/// a single byte.
class TypeConverter {
   public:
    TypeConverter() = delete;

    /// The argument block of the host path. The base members are filled by Stream::enqueueHostFunction.
    struct Args : HostFunctionArgsBase {
        void *source = nullptr;
        void *dest = nullptr;
        int64_t numElements = 0;
        DataType sourceDataType = static_cast<DataType>(0);
        DataType destDataType = static_cast<DataType>(0);
    };

    /// The host path's block for tensors: the handles keep both memories alive until the conversion
    /// has run (destroyed destination first, then source).
    struct TensorArgs : Args {
        Tensor sourceTensor;
        Tensor destTensor;
    };

    /// Converts numElements elements from `source` to `dest`. deviceNum -1: host memory, converted by
    /// a host function on `stream` (any GPU's stream). Otherwise memory of GPU deviceNum, converted by
    /// kernels on `stream`, which must belong to that GPU. Asynchronous: returns once enqueued; 0
    /// elements enqueue nothing. The arrays must stay allocated and the source unchanged until the
    /// stream has passed the conversion.
    static void convertType(void *source, void *dest, DataType sourceDataType, DataType destDataType,
                            int64_t numElements, Stream stream, int32_t deviceNum);

    /// Converts numElements elements between two host tensors, from each tensor's first element, by a
    /// host function on `stream`. The block holds handles of both tensors, so the caller may drop its
    /// own at once. numElements must fit both tensors (as the given element types).
    static void convertType(Tensor source, Tensor dest, DataType sourceDataType, DataType destDataType,
                            int64_t numElements, Stream stream);

    /// The host function of both forms: `args` is an Args or TensorArgs block. Runs on the CUDA
    /// callback thread; its failures are kept by the stream (Stream::rethrowHostFunctionFailure).
    static void cpuConvertType(void *args);

    /// Converts numElements elements on the calling thread, in parallel for large arrays (one thread
    /// per 500000 elements, at most one per processor). In place when source == dest.
    template <typename FROM_TYPE, typename TO_TYPE>
    static void cpuConvertTypeImpl(FROM_TYPE *source, TO_TYPE *dest, int64_t numElements);

    /// The GPU path: enqueues the conversion kernels on `stream` with the stream's GPU active (the
    /// caller's active device is restored). Asynchronous; the kernels touch no byte outside the two
    /// arrays, which must be aligned to their element widths (else std::invalid_argument). Every
    /// launch is checked: a refused launch throws its CUDA failure.
    static void gpuConvertType(void *source, void *dest, DataType sourceDataType, DataType destDataType,
                               int64_t numElements, Stream stream);

    /// One ordered pair of gpuConvertType.
    template <typename FROM_TYPE, typename TO_TYPE>
    static void gpuConvertTypeImpl(void *source, void *dest, int64_t numElements, Stream stream);

   private:
    /// In-place GPU conversions between element types of different widths: the launch sequences of
    /// GpuConversionPlan::widening and ::narrowing (Note [In-place conversion schedules]), on
    /// `stream`, whose GPU is active. Widening takes numElements >= 0, narrowing numElements > 0.
    template <typename FROM_TYPE, typename TO_TYPE>
    static void convertToBiggerElementsInPlaceOnGpu(void *memory, int64_t numElements, Stream stream);
    template <typename FROM_TYPE, typename TO_TYPE>
    static void convertToSmallerElementsInPlaceOnGpu(void *memory, int64_t numElements, Stream stream);
};

}  // namespace VexaImplementation
