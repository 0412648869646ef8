// The GPU conversion dispatcher (the source type picks the per-source launchers) and the launchers'
// shared alignment check.
#include "Utilities/TensorOperations/DataTypeConversions/TypeConverter.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/TensorOperations/DataTypeConversions/ElementTypeList.h"
#include "Utilities/TensorOperations/DataTypeConversions/GpuTypeConversionDispatch.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

// Turns two runtime type codes into one compiled conversion in two steps: the switch fixes the
// source type, then that type's convertFrom resolves destDataType. The element count and
// destination code pass through unexamined here, and alignment is left to the separate check
// below.
void TypeConverter::gpuConvertType(void *source, void *dest, DataType sourceDataType, DataType destDataType,
                                   int64_t numElements, Stream stream) {
    switch (sourceDataType) {
// The return matters twice: falling into the next case would convert again, and with a stream
// already moved from.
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

void GpuConversion::checkElementAlignment(const void *source, size_t sourceElementBytes, const void *dest,
                                          size_t destElementBytes) {
    const auto misaligned = [](const void *pointer, size_t elementBytes) {
        // Address 0x1006 leaves 2 for 4-byte elements and is misaligned, but 0 for 2-byte ones;
        // 1-byte elements pass at every address.
        return reinterpret_cast<uintptr_t>(pointer) % elementBytes != 0;
    };
    // One bad side is enough to throw. GpuConversionPlan::outOfPlace advances its head by whole
    // elements, so it cannot correct an offset within an element.
    if (misaligned(source, sourceElementBytes) || misaligned(dest, destElementBytes))
        throw std::invalid_argument("gpuConvertType needs the source aligned to its " + std::to_string(sourceElementBytes) +
                                    "-byte elements and the destination to its " + std::to_string(destElementBytes) +
                                    "-byte elements.");
}

}  // namespace VexaImplementation
