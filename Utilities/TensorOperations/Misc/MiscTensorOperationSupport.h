// The data-type dispatch of the element-generic copy operations (extract, pad, the index maps):
// a run-time DataType code becomes the element type of one typed launch.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/TensorOperations/DataTypeConversions/ElementTypeList.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace VexaImplementation::MiscTensorOperationSupport {

/// Invokes functor.template operator()<T>() once with the element type T of `dataType` (codes 10 to
/// 24: __half, float, double, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
/// uint64_t, bool, __nv_fp8_e4m3, __nv_fp8_e5m2, __nv_bfloat16) and returns what it returns. TF32
/// throws std::runtime_error "Unsupported tensor dtype tf32."; a value that is no DataType at all
/// reports unreachable code. The functor is neither copied nor stored.
template <typename Functor>
decltype(auto) dispatchTensorDataType(DataType dataType, Functor &&functor) {
    switch (dataType) {
#define VEXA_DISPATCH_TENSOR_DATA_TYPE_CASE(code, type, name) \
    case code:                                              \
        return std::forward<Functor>(functor).template operator()<type>();
        VEXA_FOR_EACH_STORAGE_ELEMENT_TYPE(VEXA_DISPATCH_TENSOR_DATA_TYPE_CASE)
#undef VEXA_DISPATCH_TENSOR_DATA_TYPE_CASE
        default:
            throw std::runtime_error("Unsupported tensor dtype " + TensorDescriptor::getElementTypeName(dataType) + ".");
    }
}

/// An unsigned integer of the same size as T: the copies move bits, so one kernel serves every
/// element type of a width.
template <typename T>
struct SameSizeBits;
template <typename T>
    requires(sizeof(T) == 1)
struct SameSizeBits<T> { using type = unsigned char; };
template <typename T>
    requires(sizeof(T) == 2)
struct SameSizeBits<T> { using type = unsigned short; };
template <typename T>
    requires(sizeof(T) == 4)
struct SameSizeBits<T> { using type = unsigned int; };
template <typename T>
    requires(sizeof(T) == 8)
struct SameSizeBits<T> { using type = unsigned long; };
template <typename T>
using SameSizeBitsOf = typename SameSizeBits<T>::type;

}  // namespace VexaImplementation::MiscTensorOperationSupport
