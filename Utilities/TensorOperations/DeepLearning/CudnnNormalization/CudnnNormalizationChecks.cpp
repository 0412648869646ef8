// Argument checks, layouts and workspace checks of the cuDNN normalisation primitives.
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnNormalizationChecks.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Turns bad descriptors, tensors and workspaces into std::invalid_argument before cuDNN sees them,
// and writes the layout part of a cache key. Descriptor rules report through descriptorError,
// while tensor and workspace checks build messages that name the tensor or the pass. Several
// functions rely on an earlier check: the layout key expects a layout that validateLayout
// accepted, and validateLayout expects sizes whose product is known to fit. The functions keep no
// state beyond the primitive's word, which is only read.
std::string joined(const CudnnNormalizationDims &values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
    return text;
}

}  // namespace

void CudnnNormalizationChecks::descriptorError(const std::string &rule) const {
    throw std::invalid_argument("Invalid cuDNN " + word + " descriptor: " + rule);
}

int64_t CudnnNormalizationChecks::checkedI64(uint64_t value, const char *name) const {
    if (value == 0) descriptorError(std::string(name) + " must be non-zero");
    // The largest accepted value is 2^63 - 1, so the cast below cannot change the value or make it
    // negative.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        descriptorError(std::string(name) + " is too large for cuDNN Frontend int64 dimensions");
    return static_cast<int64_t>(value);
}

// Zero factors pass here; refusing them is the job of checkedI64.
uint64_t CudnnNormalizationChecks::checkedMul(uint64_t a, uint64_t b, const char *name) const {
    uint64_t product = 0;
    // The builtin returns true when the exact product does not fit. For example, 2^32 times 2^32
    // is 2^64, one more than the largest uint64_t, and is refused.
    if (__builtin_mul_overflow(a, b, &product))
        throw std::invalid_argument("cuDNN " + word + " " + name + " element count overflows uint64_t");
    return product;
}

void CudnnNormalizationChecks::requireSameGpu(const Tensor &tensor, int gpu, const char *name) const {
    const std::string prefix = "cuDNN " + word + " tensor '" + name + "'";
    // Comes first so that the placement is read only from an initialized tensor.
    if (!tensor.isInitialized()) throw std::invalid_argument(prefix + " is not initialized.");
    const TensorPlacement placement = tensor.getPlacement();
    // The kind of memory is settled before the device number, so a tensor outside GPU memory is
    // reported as such and not as being on the wrong GPU.
    if (placement.getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument(prefix + " must be a GPU tensor.");
    if (placement.getDeviceNum() != gpu)
        throw std::invalid_argument(prefix + " is on GPU " + std::to_string(placement.getDeviceNum()) + ", expected GPU " +
                                    std::to_string(gpu) + ".");
}

// The match is exact: even a type the descriptor could have allowed is refused if the plan was
// prepared for another.
void CudnnNormalizationChecks::requireDtype(const Tensor &tensor, DataType dtype, const char *name) const {
    if (tensor.getDataType() == dtype) return;
    throw std::invalid_argument("cuDNN " + word + " tensor '" + name + "' dtype mismatch. Expected " +
                                TensorDescriptor::getElementTypeName(dtype) + ", got " +
                                TensorDescriptor::getElementTypeName(tensor.getDataType()) + ".");
}

// Only the total is compared, not the shape, so 4096x1024 and 1024x4096 tensors both satisfy a
// count of 4194304.
void CudnnNormalizationChecks::requireNumElements(const Tensor &tensor, uint64_t count, const char *name) const {
    if (tensor.getTotalNumElements() == count) return;
    throw std::invalid_argument("cuDNN " + word + " tensor '" + name + "' element-count mismatch. Expected " +
                                std::to_string(count) + ", got " + std::to_string(tensor.getTotalNumElements()) + ".");
}

void CudnnNormalizationChecks::requireTensor(const Tensor &tensor, int gpu, DataType dtype, uint64_t count,
                                             const char *name) const {
    // This order matters: the type and the element count are read only after the tensor is known
    // to be initialized and on the right GPU.
    requireSameGpu(tensor, gpu, name);
    requireDtype(tensor, dtype, name);
    requireNumElements(tensor, count, name);
}

void CudnnNormalizationChecks::validateLayout(const CudnnNormalizationLayout &layout, uint64_t outerSize,
                                              uint64_t normalizedFeatureCount) const {
    // Comparing "any" with "all" separates three cases: no layout, which is valid, a partial one,
    // which is refused, and a full one, which is checked below.
    const bool any = layout.ioDims || layout.ioStrides || layout.parameterDims || layout.parameterStrides ||
                     layout.statsDims || layout.statsStrides;
    const bool all = layout.ioDims && layout.ioStrides && layout.parameterDims && layout.parameterStrides &&
                     layout.statsDims && layout.statsStrides;
    if (!any) return;
    if (!all) descriptorError("explicit physical layout requires io/parameter/stats dimensions and strides together");
    // The table holds references into the layout's optionals, so it may be built only after all
    // six are known to be set.
    const struct {
        const char *group;
        const CudnnNormalizationDims &dims;
        const CudnnNormalizationDims &strides;
    } groups[] = {{"IO", *layout.ioDims, *layout.ioStrides},
                  {"parameter", *layout.parameterDims, *layout.parameterStrides},
                  {"stats", *layout.statsDims, *layout.statsStrides}};
    // Running products start at 1 and follow the order of the groups: IO, parameter, stats.
    uint64_t products[3] = {1, 1, 1};
    for (int g = 0; g < 3; ++g) {
        for (int64_t d : groups[g].dims) {
            // The sign is checked before the cast below, where a negative dimension would become a
            // huge unsigned value.
            if (d <= 0) descriptorError(std::string(groups[g].group) + " dimensions must be positive");
            if (__builtin_mul_overflow(products[g], static_cast<uint64_t>(d), &products[g]))
                descriptorError(std::string(groups[g].group) + " element count overflows uint64_t");
        }
    }
    // Strides need only be positive here; they are not compared with the dimensions.
    for (const auto &g : groups)
        for (int64_t s : g.strides)
            if (s <= 0) descriptorError(std::string(g.group) + " strides must be positive");
    // This multiplication is unchecked and relies on the caller having passed the same sizes
    // through checkedMul. For 8 rows of 32 elements, IO dimensions {8,32,1,1} give 256, parameter
    // dimensions {1,32,1,1} give 32 and stats dimensions {8,1,1,1} give 8, so all three tests
    // pass.
    if (products[0] != outerSize * normalizedFeatureCount)
        descriptorError("explicit IO dimensions do not match outerSize*normalizedFeatureCount");
    if (products[1] != normalizedFeatureCount) descriptorError("explicit parameter dimensions do not match normalizedFeatureCount");
    if (products[2] != outerSize) descriptorError("explicit stats dimensions do not match outerSize");
}

void CudnnNormalizationChecks::requireIoType(DataType type, const char *field) const {
    if (type == DataType::FP16 || type == DataType::FP32 || type == DataType::BF16) return;
    descriptorError(std::string(field) + " must be fp16, bf16, or fp32; got " + TensorDescriptor::getElementTypeName(type));
}

std::string cudnnNormalizationLayoutKey(const CudnnNormalizationLayout &layout) {
    // Testing one array is enough because a validated layout has all six or none; a partial one
    // would dereference an empty optional below.
    if (!layout.ioDims) return ":layout=contiguous";
    return ":iod=" + joined(*layout.ioDims) + ":ios=" + joined(*layout.ioStrides) + ":pd=" + joined(*layout.parameterDims) +
           ":ps=" + joined(*layout.parameterStrides) + ":sd=" + joined(*layout.statsDims) + ":ss=" + joined(*layout.statsStrides);
}

uint64_t checkedCudnnWorkspaceSizeInBytes(uint64_t workspaceSize, std::string_view label) {
    // The size stays unsigned, but anything above the int64 maximum is refused, so a later
    // conversion to a signed size keeps its value.
    if (workspaceSize > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw std::invalid_argument("cuDNN " + std::string(label) + " workspace size " + std::to_string(workspaceSize) +
                                    " is too large.");
    return workspaceSize;
}

void *validateCudnnExecutionWorkspace(std::optional<Tensor> &workspace, uint64_t bytes, int gpu, std::string_view label) {
    // A plan that needs no workspace ignores any tensor given, even one on another GPU.
    if (bytes == 0) return nullptr;
    const std::string prefix = "cuDNN " + std::string(label) + " workspace";
    // Covers both an empty optional and a tensor without storage, before its placement is read.
    if (!workspace || !workspace->isInitialized())
        throw std::invalid_argument(prefix + " of " + std::to_string(bytes) + " bytes is required but none was given.");
    const TensorPlacement placement = workspace->getPlacement();
    if (placement.getMemDevice() != TensorPlacement::MemDevices::GPU || placement.getDeviceNum() != gpu)
        throw std::invalid_argument(prefix + " must be a tensor on GPU " + std::to_string(gpu) + ".");
    // A larger workspace is accepted, so one tensor can serve several plans if it fits the largest
    // and their runs do not overlap.
    if (workspace->getArraySizeInBytes() < bytes)
        throw std::invalid_argument(prefix + " holds " + std::to_string(workspace->getArraySizeInBytes()) + " bytes; the plan needs " +
                                    std::to_string(bytes) + ".");
    return workspace->getMemPtr<void>();
}

}  // namespace VexaImplementation
