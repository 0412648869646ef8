// The standalone sparse-row update kernel: one complete CUDA C++ translation unit holding one
// extern "C" kernel in the scalar, aligned vector-of-4 or masked vector-of-4 form.
#pragma once

#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdatePlan.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VexaImplementation {

/// The bounds a generated kernel enforces on the device: the active count is clamped to
/// `rowCapacity` and row ids at or above `vocabularySize` (the vacancy sentinel) are skipped.
struct SparseRowUpdateKernelBounds {
    uint64_t rowCapacity = 0;
    uint64_t vocabularySize = 0;
};

/// The vector-of-4 form when D > 255 or D % 4 == 0 (masked unless D % 4 == 0), else the scalar
/// form. std::runtime_error for an expression the update kernels do not support.
std::string emitKernelSource(const PhysicalOutputs &outputs,
                             const std::vector<SparseRowUpdatePlan::RuntimeInputSlot> &inputSlots,
                             const std::vector<SparseRowUpdatePlan::RuntimeOutputSlot> &outputSlots, DataType rowDType,
                             uint64_t embeddingDim, const std::string &kernelName, SparseRowUpdateKernelBounds bounds);

/// Whether D takes the vector-of-4 kernel.
inline bool sparseRowUpdateUsesVector4(uint64_t embeddingDim) { return embeddingDim > 255 || embeddingDim % 4 == 0; }

/// "vexa_sparse_row_update_v<V>_d<D><suffix>_r<row type code>", the suffix "_vec4", "_vec4_masked"
/// or empty by the form D takes.
std::string sparseRowUpdateKernelName(uint64_t vocabularySize, uint64_t embeddingDim, DataType rowDType);

}  // namespace VexaImplementation
