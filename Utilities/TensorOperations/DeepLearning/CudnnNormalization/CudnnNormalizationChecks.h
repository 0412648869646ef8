// What the cuDNN normalisation primitives share: argument checks whose messages name the primitive,
// the optional explicit physical layout and its key piece, and the workspace checks of a run.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace VexaImplementation {

using CudnnNormalizationDims = std::array<int64_t, 4>;

/// Either all six arrays or none: dimensions and strides of the IO, parameter and statistics tensors.
struct CudnnNormalizationLayout {
    std::optional<CudnnNormalizationDims> ioDims, ioStrides, parameterDims, parameterStrides, statsDims, statsStrides;
};

/// Checks with messages naming one primitive ("LayerNorm", "RMSNorm", ...). Descriptor rules throw
/// std::invalid_argument "Invalid cuDNN <word> descriptor: <rule>".
class CudnnNormalizationChecks {
public:
    explicit CudnnNormalizationChecks(std::string word) : word(std::move(word)) {}

    [[noreturn]] void descriptorError(const std::string &rule) const;
    /// The value as int64 for the frontend's dimensions; zero and values beyond int64 are refused.
    int64_t checkedI64(uint64_t value, const char *name) const;
    /// a * b, refusing an unsigned 64-bit overflow ("cuDNN <word> <name> element count overflows uint64_t").
    uint64_t checkedMul(uint64_t a, uint64_t b, const char *name) const;
    void requireSameGpu(const Tensor &tensor, int gpu, const char *name) const;
    void requireDtype(const Tensor &tensor, DataType dtype, const char *name) const;
    void requireNumElements(const Tensor &tensor, uint64_t count, const char *name) const;
    /// The three checks above in order.
    void requireTensor(const Tensor &tensor, int gpu, DataType dtype, uint64_t count, const char *name) const;
    /// Validates an explicit layout against the row count and row length (no-op without one).
    void validateLayout(const CudnnNormalizationLayout &layout, uint64_t outerSize, uint64_t normalizedFeatureCount) const;
    /// Refuses input/output types outside fp16, bf16, fp32.
    void requireIoType(DataType type, const char *field) const;

    const std::string &primitiveWord() const { return word; }

private:
    std::string word;
};

/// ":layout=contiguous", or ":iod=..:ios=..:pd=..:ps=..:sd=..:ss=.." for an explicit layout.
std::string cudnnNormalizationLayoutKey(const CudnnNormalizationLayout &layout);

/// Workspace bytes of an executable plan as a size for the caller's workspace tensor.
uint64_t checkedCudnnWorkspaceSizeInBytes(uint64_t workspaceSize, std::string_view label);
/// Checks that a workspace tensor of at least `bytes` on `gpu` is given when `bytes` is non-zero and
/// returns the pointer to pass (null for a zero size).
void *validateCudnnExecutionWorkspace(std::optional<Tensor> &workspace, uint64_t bytes, int gpu, std::string_view label);

}  // namespace VexaImplementation
