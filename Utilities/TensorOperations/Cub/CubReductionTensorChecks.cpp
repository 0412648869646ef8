// Tensor checks of the reductions; see CubReductionTensorChecks.h.
#include "Utilities/TensorOperations/Cub/CubReductionTensorChecks.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <stdexcept>

namespace VexaImplementation::CubReductionChecks {

// Guards reductions against tensors they cannot handle, by storage type, placement and layout, and
// works out which bytes a view can reach. The overlap test builds on that address span, which is
// computed from dimensions and strides with every step checked for overflow. The checks report
// failure by throwing, while the type predicate and the overlap test return a bool for the caller
// to act on.
bool isSupportedFloatingStorageDType(DataType t) {
    return t == DataType::FP16 || t == DataType::FP32 || t == DataType::FP8_E4M3 || t == DataType::FP8_E5M2 ||
           t == DataType::BF16;
}

void requireSupportedFloatingStorageDType(DataType dataType, const std::string &role) {
    if (isSupportedFloatingStorageDType(dataType))
        return;
    // Only codes 10 to 25 are looked up by name; any other value is printed as a number, so a
    // stray code still gives a readable message.
    const int32_t code = static_cast<int32_t>(dataType);
    const std::string name =
        code >= 10 && code <= 25 ? TensorDescriptor::getElementTypeName(dataType) : "code " + std::to_string(code);
    throw std::invalid_argument("CUB tensor reduction does not support " + role + " dtype " + name +
                                ". Supported storage dtypes follow Vexa's VEXA_CUB_ENABLE_FP8_TYPES and "
                                "VEXA_CUB_ENABLE_64BIT_TYPES build policy; TF32 is not a storage dtype.");
}

void requireGpuTensorView(const Tensor &tensor, const char *name) {
    // Initialization is tested before the placement is read.
    if (!tensor.isInitialized())
        throw std::invalid_argument(std::string(name) + " must be initialized.");
    if (tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument(std::string(name) + " must be a GPU tensor.");
}

void requireDenseContiguousReductionOutput(const Tensor &tensor, const std::string &role) {
    if (!tensor.isInitialized())
        throw std::invalid_argument(role + " must be initialized.");
    if (tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument(role + " must be a GPU tensor.");
    if (!tensor.isDenseContiguous())
        throw std::invalid_argument(role + " must be dense contiguous.");
}

// Finds the highest reachable element offset, then turns it into bytes. Dimensions [3, 4] with
// strides [8, 1] give 2 x 8 + 3 = 19, so 20 elements, or 80 bytes for fp32.
AddressSpan tensorReachableAddressSpan(const Tensor &tensor) {
    const std::vector<uint64_t> dims = tensor.getDimensions();
    const std::vector<uint64_t> strides = tensor.getStridesElements();
    if (dims.empty() || strides.size() != dims.size())
        throw std::logic_error("CUB tensor reduction received invalid tensor view metadata while checking storage overlap.");
    uint64_t last = 0;
    for (size_t i = 0; i < dims.size(); ++i) {
        uint64_t step = 0;
        // A dimension of 0 wraps dims[i] - 1 to the largest uint64_t; with a non-zero stride that
        // ends in a throw, here or at the check after the loop.
        if (__builtin_mul_overflow(strides[i], dims[i] - 1, &step) || __builtin_add_overflow(last, step, &last))
            throw std::logic_error("CUB tensor reduction tensor view address span overflows uint64_t.");
    }
    // Otherwise last + 1 would wrap to 0 and give an empty span.
    if (last == ~0ull)
        throw std::logic_error("CUB tensor reduction tensor view address span overflows uint64_t.");
    const uint64_t elementBytes = static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(tensor.getDataType()));
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(last + 1, elementBytes, &bytes))
        throw std::logic_error("CUB tensor reduction tensor view byte span overflows uint64_t.");
    AddressSpan span;
    span.begin = reinterpret_cast<uint64_t>(tensor.getMemPtr<void>());
    if (__builtin_add_overflow(span.begin, bytes, &span.end))
        throw std::logic_error("CUB tensor reduction tensor view address span exceeds the process address space.");
    return span;
}

bool tensorStorageOverlaps(const Tensor &a, const Tensor &b) {
    const AddressSpan x = tensorReachableAddressSpan(a), y = tensorReachableAddressSpan(b);
    // The ends are exclusive, so views that merely touch do not overlap. Gaps between strided
    // elements count as reached, so two interleaved views that share no element still report an
    // overlap.
    return x.begin < y.end && y.begin < x.end;
}

uint64_t segmentedElementsPerValue(const Tensor &values) {
    const std::vector<uint64_t> dims = values.getDimensions();
    if (dims.empty())
        throw std::invalid_argument("CUB segmented reduction requires values with rank >= 1.");
    // Formed dimension by dimension in order: a product that overflows before a 0 is reached is
    // an overflow, one that is already 0 cannot overflow.
    uint64_t d = 1;
    // Starts at 1 because the first dimension counts the values: [10, 3, 4] gives 12, and rank 1
    // leaves the product at 1.
    for (size_t i = 1; i < dims.size(); ++i)
        if (__builtin_mul_overflow(d, dims[i], &d))
            throw std::invalid_argument("CUB segmented-reduction trailing value size overflows uint64_t.");
    if (d == 0)
        throw std::invalid_argument("CUB segmented reduction requires a non-zero trailing value size.");
    return d;
}

}  // namespace VexaImplementation::CubReductionChecks
