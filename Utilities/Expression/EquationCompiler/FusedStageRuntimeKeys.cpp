// Runtime shape keys, the fused fast-path gate and the host runtime scalar check.
#include "Utilities/Expression/EquationCompiler/FusedStageRuntimeKeys.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/EquationCompiler/EquationSignature.h"

#include <stdexcept>

namespace VexaImplementation {

// Folds a runtime shape key into one hash, and separately guards stage compilation with two checks
// that throw std::runtime_error instead of returning a status. The hash takes the integers first
// and then both dimension members in a fixed order. The hash and the checks share no state and can
// be called in any order.
size_t RuntimeShapeKeyHash::operator()(const RuntimeShapeKey &key) const {
    uint64_t h = key.integers.size() + 0x9e3779b9ULL;
    for (const int32_t value : key.integers)
        h = hashCombine(h, static_cast<uint64_t>(static_cast<int64_t>(value)));
    for (const std::vector<std::vector<uint64_t>> *member : {&key.dims, &key.secondDims}) {
        // Counts go in ahead of the values, so {{2,3}} feeds 1, 2, 2, 3 while {{2},{3}} feeds 2,
        // 1, 2, 1, 3. Without them both would feed just 2, 3 and collide.
        h = hashCombine(h, member->size());
        for (const std::vector<uint64_t> &dims : *member) {
            h = hashCombine(h, dims.size());
            for (const uint64_t dim : dims)
                h = hashCombine(h, dim);
        }
    }
    return static_cast<size_t>(h);
}

void enforceFusedFastPathGate(const std::string &stageKindName, std::optional<uint32_t> requiredElementsPerThread,
                              uint32_t selectedElementsPerThread) {
    // An absent requirement passes, and so does an exact match: with 4 required, 4 selected
    // returns and 2 throws.
    if (!requiredElementsPerThread.has_value() || selectedElementsPerThread >= *requiredElementsPerThread)
        return;
    throw std::runtime_error("FUSED-GATE: ordinary eligible " + stageKindName + " stage requires at least " +
                             std::to_string(*requiredElementsPerThread) + " elements/thread, but dispatch selected " +
                             std::to_string(selectedElementsPerThread) +
                             ". Update the fast path or explicitly narrow the gate only with benchmark evidence.");
}

void validateHostRuntimeScalarDataType(DataType dtype) {
    if (dtype == DataType::FP32)
        return;
    throw std::runtime_error("CudaKernelExpression host runtime scalar dtype '" +
                             TensorDescriptor::getElementTypeName(dtype) +
                             "' is not supported. Host runtime scalars are currently bound as fp32 values.");
}

}  // namespace VexaImplementation
