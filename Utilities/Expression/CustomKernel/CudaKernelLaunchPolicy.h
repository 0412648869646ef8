// Sizes a custom kernel only knows once tensors are bound, and how its launch grid is chosen.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/CustomKernel/CudaKernelLaunchConfig.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

class Tensor;

using CudaKernelTensorMap = std::unordered_map<std::string, Tensor>;
using CudaKernelShapeMap = std::unordered_map<std::string, std::vector<uint64_t>>;

/// A size named symbolically: a constant, one axis of a named tensor or a named tensor's element
/// count. A plain value; its fields are set directly.
struct CudaKernelDimExpr {
    enum Kind : uint8_t { CONSTANT = 0, TENSOR_DIM = 1, TENSOR_NUMEL = 2 };

    uint8_t kind = CONSTANT;
    /// The tensor for kinds 1 and 2, empty for constants.
    std::string tensorName;
    /// The axis for kind 1, else 0.
    uint32_t axis = 0;
    /// The constant for kind 0, else 0.
    uint64_t value = 0;

    /// "7", "dim(x, 3)", "numel(x)"; "<unknown>" for another kind.
    std::string describe() const;
    /// The value against tensor shapes. Throws std::runtime_error for an unknown tensor, an axis out
    /// of range, an element count beyond 64 bits and an unknown kind.
    uint64_t resolve(const CudaKernelShapeMap &shapes) const;
    /// The same against tensors' dimensions.
    uint64_t resolve(const CudaKernelTensorMap &tensors) const;

    /// {"kind", "tensor_name", "axis", "value"}, all four always.
    nlohmann::json architectureJson() const;
    /// Reads "kind" and then only the members that kind uses.
    static CudaKernelDimExpr deserialize(const nlohmann::json &object);

    bool operator==(const CudaKernelDimExpr &) const = default;
};

/// What a launch callback sees of the stamping in progress; the maps belong to the caller.
struct CudaKernelLaunchContext {
    const CudaKernelTensorMap *inputs = nullptr;
    const CudaKernelTensorMap *outputs = nullptr;
    int32_t gpuNum = 0;

    const Tensor &input(const std::string &name) const;
    const Tensor &output(const std::string &name) const;
    /// Inputs are searched first, then outputs.
    uint64_t dim(const std::string &name, uint32_t axis) const;
    uint64_t numel(const std::string &name) const;
    DataType dtype(const std::string &name) const;

   private:
    const Tensor &find(const std::string &name) const;
};

/// The serializable launch policy: a one-dimensional grid covering `elements` threads.
struct CudaKernelLaunchSpec {
    enum Kind : uint8_t { GRID_1D = 0 };

    uint8_t kind = GRID_1D;
    CudaKernelDimExpr elements;
    /// Threads per block, never 0.
    uint32_t blockSize = 256;
    uint32_t dynamicSharedBytes = 0;

    /// Throws std::invalid_argument for a block size of 0.
    static CudaKernelLaunchSpec grid1D(CudaKernelDimExpr elements, uint32_t blockSize, uint32_t dynamicSharedBytes);
    /// grid.x = ceil(n / blockSize) (1 for n = 0), block.x = blockSize. The kernel guards its tail.
    CudaKernelLaunchConfig resolve(const CudaKernelLaunchContext &context) const;

    nlohmann::json architectureJson() const;
    static CudaKernelLaunchSpec deserialize(const nlohmann::json &object);

    bool operator==(const CudaKernelLaunchSpec &) const = default;
};

/// The tensor of that name, or std::runtime_error "CudaKernelExpression missing tensor '<name>'
/// while resolving <words>.".
const Tensor &lookupCudaKernelTensor(const CudaKernelTensorMap &tensors, const std::string &name, const char *words);

/// Requires an initialized, dense-contiguous GPU tensor (checked in that order), else
/// std::invalid_argument naming the role ("input" or "output") and the tensor.
void validateCudaKernelDenseContiguous(const Tensor &tensor, const std::string &name, const char *role);

/// The product of the dimensions (1 for rank 0), or std::runtime_error "CudaKernelExpression tensor
/// numel overflow." beyond 64 bits. A zero dimension gives 0 whatever the others are.
uint64_t cudaKernelCheckedNumel(const std::vector<uint64_t> &dimensions);

}  // namespace VexaImplementation
