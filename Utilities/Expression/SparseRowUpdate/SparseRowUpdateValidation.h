// The validation that compiling a sparse-row update and emitting its fused source share: bindings,
// shapes, element types, capacities and the resolved types of the expression.
#pragma once

#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdatePlan.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

/// The validated inputs of an emitter.
struct SparseRowUpdateFusionBuild {
    /// With resolved node types.
    PhysicalOutputs outputs;
    uint64_t rowCapacity = 0;
    uint64_t vocabularySize = 0;
    uint64_t embeddingDim = 0;
    DataType rowDType = DataType::UINT64;
    std::vector<SparseRowUpdatePlan::RuntimeInputSlot> inputSlots;
    std::vector<SparseRowUpdatePlan::RuntimeOutputSlot> outputSlots;
};

/// Which entry point validates: the texts of its failures begin "Sparse row update " (compile) or
/// "Sparse row update fusion source " (fusion).
enum class SparseRowUpdateEntryPoint { Compile, FusionSource };

/// Every check of a sparse-row update before any GPU work, in the documented order. `localInputs`
/// is only consulted for the fused source (null for compile).
SparseRowUpdateFusionBuild validateSparseRowUpdate(PhysicalOutputs outputs, const Tensor &rows, const Tensor &numRows,
                                                   const std::unordered_map<std::string, SparseRowUpdateTensorBinding> &bindings,
                                                   const std::unordered_map<std::string, Tensor> &outputTensors,
                                                   SparseRowUpdateEntryPoint entryPoint,
                                                   const std::unordered_map<std::string, std::string> *localInputs);

/// a * b; std::overflow_error "Sparse row update <what> exceeds uint64_t range." when it does not
/// fit in 64 bits.
uint64_t sparseRowUpdateCheckedProduct(uint64_t a, uint64_t b, const std::string &what);

/// Work items per row: ceil(D / lanes).
inline uint64_t sparseRowUpdateItemsPerRow(uint64_t embeddingDim, uint32_t lanes) {
    return (embeddingDim + lanes - 1) / lanes;
}

}  // namespace VexaImplementation
