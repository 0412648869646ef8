/*
 * Turns symbolic sizes into the grid and block extents of a one-dimensional kernel launch, and
 * moves both the sizes and the launch policy to and from JSON. At launch, the spec merges the
 * context's input and output maps, resolves its element expression against the result and rounds
 * up to whole blocks. Element counts from shapes, bound tensors and the launch context all go
 * through one overflow-checked product, so they agree for equal dimensions. Bad names, axes, kinds
 * and sizes are reported by throwing.
 */
#include "Utilities/Expression/CustomKernel/CudaKernelLaunchPolicy.h"

#include "Utilities/Expression/Serialization/JsonFieldReaders.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {
namespace {

using nlohmann::json;

const char *const kNumelOverflow = "CudaKernelExpression tensor numel overflow.";

// These strings are the serialized form that CudaKernelDimExpr::deserialize compares against, so
// both must change together. The kind is a plain byte that callers may set to a value outside the
// enum, hence the throwing default.
const char *dimKindName(uint8_t kind) {
    switch (kind) {
        case CudaKernelDimExpr::CONSTANT: return "constant";
        case CudaKernelDimExpr::TENSOR_DIM: return "tensor_dim";
        case CudaKernelDimExpr::TENSOR_NUMEL: return "tensor_numel";
        default: throw std::runtime_error("Unknown CudaKernelExpression DimExpr kind.");
    }
}

}  // namespace

uint64_t cudaKernelCheckedNumel(const std::vector<uint64_t> &dimensions) {
    // Zeros are looked for in a pass of their own because the overflow test below divides by each
    // dimension. It also lets {2^40, 2^40, 0} return 0, where a single pass would report overflow
    // before it reached the zero.
    for (const uint64_t dimension : dimensions)
        if (dimension == 0)
            return 0;
    uint64_t product = 1;
    for (const uint64_t dimension : dimensions) {
        // Tests for overflow before multiplying, since an unsigned product would wrap silently.
        // With product 2^32 and dimension 2^32, the quotient is 2^32 - 1, the product is larger,
        // and the call throws; with dimension 2^31 the quotient is 2^33 - 1 and the multiplication
        // goes ahead.
        if (product > std::numeric_limits<uint64_t>::max() / dimension)
            throw std::runtime_error(kNumelOverflow);
        product *= dimension;
    }
    return product;
}

std::string CudaKernelDimExpr::describe() const {
    switch (kind) {
        case CONSTANT: return std::to_string(value);
        case TENSOR_DIM: return "dim(" + tensorName + ", " + std::to_string(axis) + ")";
        case TENSOR_NUMEL: return "numel(" + tensorName + ")";
        default: return "<unknown>";
    }
}

uint64_t CudaKernelDimExpr::resolve(const CudaKernelShapeMap &shapes) const {
    switch (kind) {
        case CONSTANT: return value;
        case TENSOR_DIM: {
            const auto found = shapes.find(tensorName);
            if (found == shapes.end())
                throw std::runtime_error("CudaKernelExpression dimension expression references unknown tensor shape '" +
                                         tensorName + "'.");
            // The indexing below does no bounds check of its own, so an axis equal to the rank
            // must already be refused here.
            if (axis >= found->second.size())
                throw std::runtime_error("CudaKernelExpression dimension expression axis " + std::to_string(axis) +
                                         " is out of range for tensor shape '" + tensorName + "'.");
            return found->second[axis];
        }
        case TENSOR_NUMEL: {
            const auto found = shapes.find(tensorName);
            if (found == shapes.end())
                throw std::runtime_error("CudaKernelExpression numel expression references unknown tensor shape '" +
                                         tensorName + "'.");
            return cudaKernelCheckedNumel(found->second);
        }
        default: throw std::runtime_error("CudaKernelExpression encountered unknown dimension expression kind.");
    }
}

// Follows the same cases as the shape overload, so equal dimensions give equal sizes; only the
// source of the dimensions and the error texts differ. A new kind has to be added to both.
uint64_t CudaKernelDimExpr::resolve(const CudaKernelTensorMap &tensors) const {
    switch (kind) {
        case CONSTANT: return value;
        case TENSOR_DIM: {
            const std::vector<uint64_t> dimensions =
                lookupCudaKernelTensor(tensors, tensorName, "dimension expression").getDimensions();
            if (axis >= dimensions.size())
                throw std::runtime_error("CudaKernelExpression dimension expression axis " + std::to_string(axis) +
                                         " is out of range for tensor '" + tensorName + "' with rank " +
                                         std::to_string(dimensions.size()) + ".");
            return dimensions[axis];
        }
        case TENSOR_NUMEL:
            return cudaKernelCheckedNumel(lookupCudaKernelTensor(tensors, tensorName, "numel expression").getDimensions());
        default: throw std::runtime_error("CudaKernelExpression encountered unknown dimension expression kind.");
    }
}

// Writes the fields as they stand, including ones the kind does not use, whereas deserialize
// leaves those at their defaults. A constant with a stray axis of 3 therefore comes back with axis
// 0 and compares unequal, so unused fields should stay at their defaults.
json CudaKernelDimExpr::architectureJson() const {
    json object = json::object();
    object["kind"] = dimKindName(kind);
    object["tensor_name"] = tensorName;
    object["axis"] = axis;
    object["value"] = value;
    return object;
}

CudaKernelDimExpr CudaKernelDimExpr::deserialize(const json &object) {
    const std::string kindText = object.at("kind").get<std::string>();
    CudaKernelDimExpr dim;
    if (kindText == "constant") {
        dim.kind = CONSTANT;
        dim.value = readJsonRequiredInteger<uint64_t>(object, "value");
    } else if (kindText == "tensor_dim") {
        dim.kind = TENSOR_DIM;
        dim.axis = readJsonRequiredInteger<uint32_t>(object, "axis");
        dim.tensorName = object.at("tensor_name").get<std::string>();
    } else if (kindText == "tensor_numel") {
        dim.kind = TENSOR_NUMEL;
        dim.tensorName = object.at("tensor_name").get<std::string>();
    } else {
        throw std::runtime_error("Unknown CudaKernelExpression DimExpr kind in serialized expression: " + kindText);
    }
    return dim;
}

// The reference points into the caller's map and is valid only while that entry exists. The words
// argument serves only to complete the error message.
const Tensor &lookupCudaKernelTensor(const CudaKernelTensorMap &tensors, const std::string &name, const char *words) {
    const auto found = tensors.find(name);
    if (found == tensors.end())
        throw std::runtime_error("CudaKernelExpression missing tensor '" + name + "' while resolving " + words + ".");
    return found->second;
}

void validateCudaKernelDenseContiguous(const Tensor &tensor, const std::string &name, const char *role) {
    // The prefix ends inside an open quote, which each message below closes.
    const std::string prefix = std::string("CudaKernelExpression ") + role + " tensor '" + name;
    if (!tensor.isInitialized())
        throw std::invalid_argument(prefix + "' is not initialized.");
    if (tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument(prefix + "' is not on GPU.");
    if (!tensor.isDenseContiguous())
        throw std::invalid_argument(prefix +
                                    "' is not dense-contiguous. CudaKernelExpression raw pointer ABI requires "
                                    "contiguous tensors.");
}

// Dereferences the inputs pointer directly, so the map must be set; output has the same
// precondition for its own map. The name-based queries dim, numel and dtype go through find
// instead, which accepts a null map.
const Tensor &CudaKernelLaunchContext::input(const std::string &name) const {
    return lookupCudaKernelTensor(*inputs, name, "launch input");
}

const Tensor &CudaKernelLaunchContext::output(const std::string &name) const {
    return lookupCudaKernelTensor(*outputs, name, "launch output");
}

// A null map is skipped as if it were empty. A name present in both maps yields the input, the
// same precedence CudaKernelLaunchSpec::resolve applies when it merges them.
const Tensor &CudaKernelLaunchContext::find(const std::string &name) const {
    if (inputs != nullptr)
        if (const auto found = inputs->find(name); found != inputs->end())
            return found->second;
    if (outputs != nullptr)
        if (const auto found = outputs->find(name); found != outputs->end())
            return found->second;
    throw std::runtime_error("CudaKernelExpression launch context has no tensor named '" + name + "'.");
}

uint64_t CudaKernelLaunchContext::dim(const std::string &name, uint32_t axis) const {
    const std::vector<uint64_t> dimensions = find(name).getDimensions();
    if (axis >= dimensions.size())
        throw std::runtime_error("CudaKernelExpression launch context dim axis out of range for tensor '" + name + "'.");
    return dimensions[axis];
}

uint64_t CudaKernelLaunchContext::numel(const std::string &name) const {
    return cudaKernelCheckedNumel(find(name).getDimensions());
}

DataType CudaKernelLaunchContext::dtype(const std::string &name) const { return find(name).getDataType(); }

CudaKernelLaunchSpec CudaKernelLaunchSpec::grid1D(CudaKernelDimExpr elements, uint32_t blockSize,
                                                  uint32_t dynamicSharedBytes) {
    if (blockSize == 0)
        throw std::invalid_argument("CudaKernelExpression grid_1d launch block_size must be nonzero.");
    CudaKernelLaunchSpec spec;
    spec.elements = std::move(elements);
    spec.blockSize = blockSize;
    spec.dynamicSharedBytes = dynamicSharedBytes;
    return spec;
}

CudaKernelLaunchConfig CudaKernelLaunchSpec::resolve(const CudaKernelLaunchContext &context) const {
    if (kind != GRID_1D)
        throw std::runtime_error("Unknown CudaKernelExpression launch spec kind.");
    // Repeats the check in grid1D because blockSize is a public field that can be set without the
    // factory, and the division below needs it nonzero.
    if (blockSize == 0)
        throw std::runtime_error("CudaKernelExpression grid_1d launch block_size must be nonzero.");
    // The element expression resolves against a single map, so both sides are gathered in a local
    // one. emplace does not replace an existing entry, which is why an input wins over an output
    // of the same name.
    CudaKernelTensorMap merged;
    if (context.inputs != nullptr)
        merged = *context.inputs;
    if (context.outputs != nullptr)
        for (const auto &[name, tensor] : *context.outputs)
            merged.emplace(name, tensor);
    const uint64_t n = elements.resolve(merged);
    // Rounds up without computing n + blockSize - 1, which could wrap for n near 2^64. With 256
    // threads per block, 1000 elements give 3 + 1 = 4 blocks, or 1024 threads, 24 of them past the
    // end, and 1024 elements give exactly 4. Zero elements still give one block because CUDA
    // rejects a grid extent of 0.
    const uint64_t blocks = n == 0 ? 1 : n / blockSize + (n % blockSize != 0 ? 1 : 0);
    // Must come before the narrowing cast, which would otherwise drop the high bits: 2^32 blocks
    // would become a grid of 0.
    if (blocks > std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("CudaKernelExpression grid_1d launch grid.x exceeds uint32_t range.");
    // The y and z extents of grid and block keep their default of 1, which makes the launch
    // one-dimensional.
    CudaKernelLaunchConfig config;
    config.grid.x = static_cast<uint32_t>(blocks);
    config.block.x = blockSize;
    config.dynamic_shared_bytes = dynamicSharedBytes;
    return config;
}

json CudaKernelLaunchSpec::architectureJson() const {
    // The kind is written below as fixed text, so any other value has to be refused first or it
    // would be saved as grid_1d.
    if (kind != GRID_1D)
        throw std::runtime_error("Unknown CudaKernelExpression launch spec kind.");
    json object = json::object();
    object["kind"] = "grid_1d";
    object["elements"] = elements.architectureJson();
    object["block_size"] = blockSize;
    object["dynamic_shared_bytes"] = dynamicSharedBytes;
    return object;
}

CudaKernelLaunchSpec CudaKernelLaunchSpec::deserialize(const json &object) {
    const std::string kindText = object.at("kind").get<std::string>();
    if (kindText != "grid_1d")
        throw std::runtime_error("Unknown CudaKernelExpression launch spec kind in serialized expression: " + kindText);
    // Both numbers are optional and fall back to the struct's own defaults, 0 and 256, which
    // should be kept in step with the header. The elements member is required. Building through
    // grid1D means a stored block size of 0 is refused on load.
    const uint32_t dynamicShared = readJsonIntegerOr<uint32_t>(object, "dynamic_shared_bytes", 0);
    const uint32_t block = readJsonIntegerOr<uint32_t>(object, "block_size", 256);
    return grid1D(CudaKernelDimExpr::deserialize(object.at("elements")), block, dynamicShared);
}

}  // namespace VexaImplementation
