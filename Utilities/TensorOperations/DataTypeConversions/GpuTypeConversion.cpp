// The GPU conversion dispatcher: the source type picks the per-source launchers.
#include "Utilities/TensorOperations/DataTypeConversions/TypeConverter.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/TensorOperations/DataTypeConversions/ElementTypeList.h"
#include "Utilities/TensorOperations/DataTypeConversions/GpuTypeConversionDispatch.h"

namespace VexaImplementation {

void TypeConverter::gpuConvertType(void *source, void *dest, DataType sourceDataType, DataType destDataType,
                                   int64_t numElements, Stream stream) {
    switch (sourceDataType) {
#define VEXA_GPU_DISPATCH_CASE(code, type, name)                                                     \
    case code:                                                                                       \
        GpuConversion::convertFrom<type>(destDataType, source, dest, numElements, std::move(stream)); \
        return;
        VEXA_FOR_EACH_STORAGE_ELEMENT_TYPE(VEXA_GPU_DISPATCH_CASE)
#undef VEXA_GPU_DISPATCH_CASE
        default:
            VexaError::throwUnreachable(__FILE__, __LINE__, "gpuConvertType");
    }
}

}  // namespace VexaImplementation
